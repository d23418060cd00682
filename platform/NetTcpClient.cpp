#include "platform/NetTcpClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/Deadline.h"
#include "platform/NetError.h"
#include "platform/NetResolver.h"
#include "platform/TlsClientContext.h"

TTcpClient::TTcpClient() = default;

void TTcpClient::UseTls(const TTlsClientContext* Context, std::string ServerName) {
  FTlsContext = Context;
  FTlsServerName = std::move(ServerName);
}

void TTcpClient::Connect() {
  if (Host.empty()) throw EHostRequired();
  if (Port == 0) throw EPortRequired();
  if (Aborted()) throw EClosedSocket();

  const TDeadline until = TDeadline::After(ConnectTimeOut > 0 ? ConnectTimeOut : -1);

  // The resolver reads a name up to its first NUL, so "localhost\0.invalid" would reach
  // localhost; no host name holds a control byte, so such a text resolves to nothing.
  if (std::any_of(Host.begin(), Host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    throw EResolveError(gai_strerror(EAI_NONAME));

  // A text that is an address, or that the C library would read as one (inet_aton takes
  // "80", "127.1", "0x7f.1" and octal "010.0.0.5"), goes through inet_pton only; only
  // real names reach the resolver.
  in_addr loose{};
  bool literalLike = Host.find(':') != std::string::npos || ::inet_aton(Host.c_str(), &loose) != 0;
  NetResolver::TAddrList list;
  addrinfo literal{};
  TSocketAddress literalAddr;
  addrinfo* first = nullptr;
  if (literalLike) {
    auto addr = TSocketAddress::FromText(Host, Port, IPVersion);
    if (!addr)
      throw EResolveError(
          std::string(IPVersion == TIPVersion::IPv6 ? "Not an IPv6 address: " : "Not an IPv4 address: ") + Host);
    literalAddr = *addr;
    literal.ai_family = literalAddr.Family();
    literal.ai_socktype = SOCK_STREAM;
    literal.ai_protocol = IPPROTO_TCP;
    literal.ai_addr = literalAddr.Raw();
    literal.ai_addrlen = literalAddr.Length();
    first = &literal;
  } else {
    addrinfo hints{};
    hints.ai_family = IPVersion == TIPVersion::IPv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    // Name look-up cannot be interrupted: it runs on a helper, and a cancel or the
    // deadline ends this wait at once, leaving the look-up behind.
    auto lookup = NetResolver::Start(Host, std::to_string(Port), hints);
    bool got;
    {
      TOutboundLink link(*this, *lookup);
      got = lookup->Wait(until.MsLeft());
    }
    if (!got) {
      NetResolver::Forget(lookup);
      if (Aborted() || lookup->Cancelled()) throw EClosedSocket();
      throw EConnectTimeOut();
    }
    list = lookup->TakeList();
    if (int rc = lookup->Code(); rc != 0) {
      if (rc == EAI_SYSTEM) throw ESocketError(lookup->SystemError());
      throw EResolveError(gai_strerror(rc));
    }
    first = list.get();
  }
  if (Aborted()) throw EClosedSocket();

  int lastErr = ECONNREFUSED;
  bool timedOut = false;
  for (addrinfo* a = first; a; a = a->ai_next) {
    TSocketFd s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!s.Valid()) {
      lastErr = errno;
      continue;
    }
    int fd = s.Get();
    Attach(std::move(s));  // from here an Abort shuts this socket down
    int r;
    do {
      r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno != EINPROGRESS) {
      lastErr = errno;
      Close();
      continue;
    }
    if (r < 0) {
      if (!WaitFd(fd, POLLOUT, until.MsLeft())) {
        timedOut = true;
        Close();
        break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
      if (err != 0) {
        lastErr = err;
        Close();
        if (until.Passed()) {
          timedOut = true;
          break;
        }
        continue;
      }
    }
    // Connected: the addresses are known only now.
    RefreshAddresses();
    if (FTlsContext) {
      try {
        StartTlsClient(*FTlsContext, FTlsServerName.empty() ? Host : FTlsServerName, until.MsLeft(),
                       TlsHandshakeTimeOut > 0 ? TlsHandshakeTimeOut : -1);
      } catch (...) {
        Close();
        throw;
      }
    }
    return;
  }
  if (Aborted()) throw EClosedSocket();
  if (timedOut) throw EConnectTimeOut();
  throw ESocketError(lastErr);
}
