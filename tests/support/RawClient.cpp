/*
 * Provides the client side of the tests as plain sockets, with failures reported through return
 * values or FError and not by exceptions. Most transfers wait in PumpPoll against one overall
 * deadline, so the main thread can serve log hand-overs while data is under way. RecvUpTo differs:
 * it blocks in recv and depends on the socket's own receive time-out, which ConnectTcp sets.
 */
#include "tests/support/RawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/support/NetTestUtil.h"
#include "tests/support/Pump.h"

namespace Kit {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as waiting forever.
int Remaining(Clock::time_point AEnd) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(AEnd - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// MSG_DONTWAIT keeps a full send buffer from blocking the thread even on a blocking socket; the
// wait happens in PumpPoll instead. MSG_NOSIGNAL turns a write to a closed connection into an
// error, where SIGPIPE would end the test program. The 60 s limit is checked only while the buffer
// is full. On false, part of the data may already have been sent.
bool SendAll(int AFd, const std::string& AData) {
  size_t off = 0;
  auto end = Clock::now() + std::chrono::seconds(60);
  while (off < AData.size()) {
    ssize_t n = ::send(AFd, AData.data() + off, AData.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (Clock::now() >= end) return false;
        pollfd p{AFd, POLLOUT, 0};
        PumpPoll(&p, 1, 1000);
        continue;
      }
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// The result is shorter than ACount after a close, an error or the time-out. No read asks for more
// than is still missing, so later bytes stay in the socket for the next call: for 70000 bytes the
// first read takes at most 65536, and the last ones no more than the rest.
std::string RecvExact(int AFd, size_t ACount, int ATimeoutMs) {
  std::string out;
  auto end = Clock::now() + std::chrono::milliseconds(ATimeoutMs);
  char buf[65536];
  while (out.size() < ACount) {
    pollfd p{AFd, POLLIN, 0};
    int r = PumpPoll(&p, 1, Remaining(end));
    if (r <= 0) break;
    ssize_t n = ::recv(AFd, buf, std::min(sizeof buf, ACount - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The deadline covers the whole call, not each read. AClosed tells the two endings apart: it is
// true after an end of stream or a receive error such as a reset, and false when time ran out.
std::string RecvUntilClose(int AFd, int ATimeoutMs, bool* AClosed) {
  std::string out;
  auto end = Clock::now() + std::chrono::milliseconds(ATimeoutMs);
  char buf[65536];
  if (AClosed) *AClosed = false;
  for (;;) {
    pollfd p{AFd, POLLIN, 0};
    int r = PumpPoll(&p, 1, Remaining(end));
    if (r <= 0) break;
    ssize_t n = ::recv(AFd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (AClosed) *AClosed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Data that arrives before the close is read and dropped.
bool WaitClosed(int AFd, int ATimeoutMs) {
  bool closed = false;
  RecvUntilClose(AFd, ATimeoutMs, &closed);
  return closed;
}

// Takes numeric addresses only; a host name gives -1, as does each failed step after it. On
// success the caller owns the descriptor and has to close it.
int ConnectTcp(const std::string& AHost, int APort, int ATimeoutMs, const std::string& AFrom) {
  sockaddr_storage ss{};
  bool parsed;
  const socklen_t len = FillSockaddr(AHost, static_cast<uint16_t>(APort), ss, &parsed);
  if (!parsed) return -1;
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // 2500 ms becomes 2 s and 500000 µs. On Linux the send time-out also limits connect, so it has
  // to be set before that call.
  timeval tv{ATimeoutMs / 1000, (ATimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!AFrom.empty()) {
    // The source port stays 0, so the system picks one; AFrom must be an IPv4 address.
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (inet_pton(AF_INET, AFrom.c_str(), &src.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The socket's time-out applies to each recv, so a slow but steady sender can keep this going
// longer than one time-out. It does not pump.
std::string RecvUpTo(int AFd, size_t AMax, bool* AClosed) {
  std::string out;
  if (AClosed) *AClosed = false;
  char buf[65536];
  while (out.size() < AMax) {
    ssize_t n = ::recv(AFd, buf, std::min(sizeof buf, AMax - out.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      if (AClosed) *AClosed = true;
      break;
    }
    // A time-out is not a close, so AClosed stays false.
    if (n < 0) break;  // time-out
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Does not throw on a failed connection: the reason is put into FError and the descriptor is
// closed. ASource is used for IPv4 targets only.
TRawClient::TRawClient(const std::string& AHost, uint16_t APort, const std::string& ASource, int ATimeoutMs)
    : FTimeoutMs(ATimeoutMs) {
  sockaddr_storage ss{};
  bool parsed;
  const socklen_t len = FillSockaddr(AHost, APort, ss, &parsed);
  if (!parsed) {
    FError = "not an address: " + AHost;
    return;
  }
  FFd.Reset(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!FFd.Valid()) {
    FError = std::string("socket: ") + std::strerror(errno);
    return;
  }
  if (!ASource.empty() && ss.ss_family == AF_INET) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, ASource.c_str(), &src.sin_addr);
    if (::bind(FFd.Get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      // The text is built before Close, which could change errno.
      FError = "bind " + ASource + ": " + std::strerror(errno);
      Close();
      return;
    }
  }
  if (::connect(FFd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    FError = "connect: " + std::string(std::strerror(errno));
    Close();
  }
}

// Reads one byte at a time, so nothing after the line is taken from the socket. The newline is
// part of the result; if it is missing, the peer closed or the time ran out.
std::string TRawClient::RecvLine() {
  std::string out;
  auto end = Clock::now() + std::chrono::milliseconds(FTimeoutMs);
  char c;
  for (;;) {
    pollfd p{Fd(), POLLIN, 0};
    if (PumpPoll(&p, 1, Remaining(end)) <= 0 || ::recv(Fd(), &c, 1, 0) != 1) break;
    out += c;
    if (c == '\n') break;
  }
  return out;
}

// The peer sees the end of the stream, while its answer can still be read here.
void TRawClient::ShutdownWrite() { ::shutdown(Fd(), SHUT_WR); }

std::string TRawClient::LocalIP() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(Fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  return buf;
}

uint16_t TRawClient::LocalPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(Fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace Kit
