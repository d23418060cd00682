#pragma once
// Owner of one file descriptor (socket, eventfd): closes it exactly once.
#include <optional>
#include <utility>

#include "platform/SocketAddress.h"

class TSocketFd {
public:
  TSocketFd() = default;
  explicit TSocketFd(int Fd) : FFd(Fd) {}
  ~TSocketFd() { Reset(); }
  TSocketFd(TSocketFd&& Other) noexcept : FFd(Other.Release()) {}
  TSocketFd& operator=(TSocketFd&& Other) noexcept {
    if (this != &Other) Reset(Other.Release());
    return *this;
  }
  TSocketFd(const TSocketFd&) = delete;
  TSocketFd& operator=(const TSocketFd&) = delete;

  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  int Release() { return std::exchange(FFd, -1); }
  void Reset(int Fd = -1);

private:
  int FFd = -1;
};

namespace Net {
// Process-wide set-up, idempotent and thread-safe: SIGPIPE ignored (writes also pass
// MSG_NOSIGNAL). Every server, client and listener calls it when made.
void Init();
// Sets O_NONBLOCK; throws ESocketError on failure.
void SetNonBlocking(int Fd);
// Binds Fd to Addr; an IPv6 socket is made dual-stack first, so it takes IPv4 peers too.
// Throws ESocketError on failure.
void BindDualStack(int Fd, const TSocketAddress& Addr);
// The address Fd is bound to (getsockname); nothing when it cannot be read.
std::optional<TSocketAddress> LocalAddress(int Fd);
}  // namespace Net
