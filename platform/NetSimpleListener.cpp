#include "platform/NetSimpleListener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/Deadline.h"
#include "platform/NetError.h"

TSimpleListener::TSimpleListener() = default;
TSimpleListener::~TSimpleListener() = default;

void TSimpleListener::BeginListen() {
  if (Aborted()) throw EClosedSocket();
  auto addr = TSocketAddress::FromText("", 0, IPVersion);
  int family = IPVersion == TIPVersion::IPv6 ? AF_INET6 : AF_INET;
  TSocketFd s(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.Valid()) throw ESocketError(errno);
  Net::BindDualStack(s.Get(), *addr);
  if (::listen(s.Get(), 1) < 0) throw ESocketError(errno);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&ss), &len) < 0) throw ESocketError(errno);
  FListenAddress = TSocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  // Stored last, so a throw above leaves no half-prepared socket for Listen to use.
  FListenSocket = std::move(s);
}

void TSimpleListener::Listen(int TimeOutMs) {
  if (!FListenSocket.Valid()) throw ESocketError(EINVAL);
  // The listening socket goes away after this one accept, whatever its outcome.
  TSocketFd listening = std::move(FListenSocket);
  const TDeadline until = TDeadline::After(TimeOutMs);
  for (;;) {
    const int left = until.MsLeft();
    if (!WaitFd(listening.Get(), POLLIN, left)) throw EAcceptTimeOut();
    int fd = ::accept4(listening.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Attach(TSocketFd(fd));
      return;
    }
    int e = errno;
    // A peer that went away between poll and accept: wait on for the next one.
    if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) {
      if (left == 0) throw EAcceptTimeOut();
      continue;
    }
    throw ESocketError(e);
  }
}
