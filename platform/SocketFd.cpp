/*
 * Closes owned descriptors and wraps the few socket calls that servers and clients share, turning
 * most failures into ESocketError with the errno of the failed call.
 */
#include "platform/SocketFd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/NetError.h"

void TSocketFd::Reset(int Fd) {
  // The member takes the new value before the old descriptor is closed, so it never holds a closed
  // number.
  int old = std::exchange(FFd, Fd);
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (old >= 0) ::close(old);
}

namespace Net {

void Init() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void SetNonBlocking(int Fd) {
  // The existing flags are read first because F_SETFL replaces the whole set.
  int flags = ::fcntl(Fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(Fd, F_SETFL, flags | O_NONBLOCK) < 0) throw ESocketError(errno);
}

void BindDualStack(int Fd, const TSocketAddress& Addr) {
  int off = 0;
  // IPV6_V6ONLY has to be cleared before bind; Linux refuses the change afterwards.
  if (Addr.Family() == AF_INET6 && ::setsockopt(Fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0)
    throw ESocketError(errno);
  if (::bind(Fd, Addr.Raw(), Addr.Length()) < 0) throw ESocketError(errno);
}

std::optional<TSocketAddress> LocalAddress(int Fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(Fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return TSocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace Net
