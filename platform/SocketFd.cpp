#include "platform/SocketFd.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/NetError.h"

void TSocketFd::Reset(int Fd) {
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
  int flags = ::fcntl(Fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(Fd, F_SETFL, flags | O_NONBLOCK) < 0) throw ESocketError(errno);
}

}  // namespace Net
