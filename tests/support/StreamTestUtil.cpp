/*
 * Plays the awkward peer on a raw socket descriptor and measures what the kernel still holds for
 * it. The paced reader and the filler use calls that don't block, so their loops keep the time
 * limits themselves. On the main thread their waits also run pending hand-overs, so a service
 * thread that needs one isn't held up. The descriptor stays the caller's: no helper here closes
 * it.
 */
#include "tests/support/StreamTestUtil.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/MainThread.h"
#include "tests/support/Origin.h"
#include "tests/support/Pump.h"

namespace Kit {

void NeverRead(int AFd) {
  for (;;) {
    // Data isn't asked for, so bytes that pile up don't wake the poll; the peer's end, an error or
    // a hang-up does.
    pollfd p{AFd, POLLRDHUP, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    if (p.revents) return;
  }
}

using Clock = std::chrono::steady_clock;

static void Pause(Clock::time_point AUntil) {
  if (MainThread::IsMainThread()) MainThread::RunPending();
  std::this_thread::sleep_until(AUntil);
}

std::string ChattyRead(int AFd, size_t ARate, int ATimeoutMs, bool* AClosed) {
  if (AClosed) *AClosed = false;
  std::string got;
  std::string buf(ARate, '\0');
  const auto end = Clock::now() + std::chrono::milliseconds(ATimeoutMs);
  auto tick = Clock::now();
  while (Clock::now() < end) {
    size_t budget = ARate;
    while (budget > 0) {
      const ssize_t k = ::recv(AFd, buf.data(), budget, MSG_DONTWAIT);
      if (k == 0) {
        if (AClosed) *AClosed = true;
        return got;
      }
      if (k < 0) {
        if (errno == EINTR) continue;
        // Nothing more has come: the rest of this tick's budget is dropped, not carried over.
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return got;  // a reset
      }
      got.append(buf.data(), static_cast<size_t>(k));
      budget -= static_cast<size_t>(k);
    }
    (void)::send(AFd, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    // Stepped from the last due time and not from now, so a late tick is made up for and the
    // average pace holds.
    tick += std::chrono::milliseconds(5);
    Pause(tick);
  }
  return got;
}

void SendThenDrain(int AFd, const std::string& AData, int ATimeoutMs) {
  SendAll(AFd, AData);
  ::shutdown(AFd, SHUT_WR);
  RecvUntilClose(AFd, ATimeoutMs);
}

size_t FillUntilStalled(int AFd, int AStallMs) {
  const std::string chunk = PatternBytes(65536);
  size_t sent = 0;
  // Moves forward with each accepted chunk, so the stall time counts from the last progress.
  auto last = Clock::now();
  while (Clock::now() - last < std::chrono::milliseconds(AStallMs)) {
    const ssize_t k = ::send(AFd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (k > 0) {
      sent += static_cast<size_t>(k);
      last = Clock::now();
      continue;
    }
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    pollfd p{AFd, POLLOUT, 0};
    // Kept short so that the stall limit is checked about every 10 ms while the path is full.
    PumpPoll(&p, 1, 10);
  }
  return sent;
}

void ResetOnClose(int AFd) {
  linger l{1, 0};
  ::setsockopt(AFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

TTcpQueues TcpQueues(uint16_t ALocalPort, uint16_t ARemotePort) {
  TTcpQueues q;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream s(line);
      std::string slot, local, remote, state, queues;
      s >> slot >> local >> remote >> state >> queues;
      const auto portOf = [](const std::string& A) {
        // The port is hexadecimal after the colon: 0100007F:1F90 gives 8080.
        return static_cast<uint16_t>(std::stoul(A.substr(A.find(':') + 1), nullptr, 16));
      };
      // State 01 is an established connection. The addresses aren't compared, so the pair of ports
      // alone picks the socket.
      if (state != "01" || portOf(local) != ALocalPort || portOf(remote) != ARemotePort) continue;
      const size_t colon = queues.find(':');
      q.Found = true;
      // The field holds both queues in hexadecimal: 00000010:00000000 gives Tx 16 and Rx 0.
      q.Tx = static_cast<int64_t>(std::stoull(queues.substr(0, colon), nullptr, 16));
      q.Rx = static_cast<int64_t>(std::stoull(queues.substr(colon + 1), nullptr, 16));
      return q;
    }
  }
  return q;
}

int64_t Unread(int AFd) {
  int n = 0;
  return ::ioctl(AFd, FIONREAD, &n) == 0 ? n : -1;
}

int64_t Unsent(int AFd) {
  int n = 0;
  return ::ioctl(AFd, SIOCOUTQ, &n) == 0 ? n : -1;
}

uint16_t LocalPortOf(int AFd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(AFd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace Kit
