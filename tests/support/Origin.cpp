/*
 * Runs the far end of a proxied connection: one accept thread gives each connection a thread of
 * its own, and the HTTP origin is a handler on top of that. Bodies come from a formula and uploads
 * are answered with size and hash, so a test can verify a transfer without keeping files. The
 * server owns the accepted descriptors; handlers just use them, and Stop closes them after the
 * threads are joined. The lists and the last request head are guarded by a mutex in their own
 * class.
 */
#include "tests/support/Origin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tests/support/NetTestUtil.h"

namespace Kit {

using Clock = std::chrono::steady_clock;

std::string PatternBytes(size_t ACount) {
  std::string s(ACount, '\0');
  // The product alone would repeat every 256 bytes; the shifted term adds 7 for each further block
  // of 512, so misplaced blocks show. Byte 0 is 3, byte 1 is 134, and byte 512 is 10 (67072 + 7 +
  // 3, low eight bits).
  for (size_t i = 0; i < ACount; ++i) s[i] = static_cast<char>((i * 131 + (i >> 9) * 7 + 3) & 0xFF);
  return s;
}

std::string Fnv1aHex(const std::string& AData) {
  uint64_t h = 1469598103934665603ull;
  // Reading bytes as unsigned char keeps values from 0x80 up from being sign-extended into the
  // upper bits of h.
  for (unsigned char c : AData) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// ---- TLoopbackServer ----

TLoopbackServer::TLoopbackServer(THandler AHandler, const std::string& AHost, int ARecvBuffer)
    : FHandler(std::move(AHandler)), FHost(AHost) {
  const bool v6 = AHost.find(':') != std::string::npos;
  FListen = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListen < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ARecvBuffer > 0) ::setsockopt(FListen, SOL_SOCKET, SO_RCVBUF, &ARecvBuffer, sizeof ARecvBuffer);
  sockaddr_storage ss{};
  // Port 0 lets the system choose; the real number is read back with getsockname after the bind.
  socklen_t len = FillSockaddr(AHost, 0, ss);
  if (::bind(FListen, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(FListen, 1024) != 0) {
    ::close(FListen);
    throw std::runtime_error("bind/listen failed");
  }
  ::getsockname(FListen, reinterpret_cast<sockaddr*>(&ss), &len);
  FPort = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (::pipe2(FWake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last, because the loop uses both the listening socket and the wake pipe.
  FAcceptThread = std::thread([this] { AcceptLoop(); });
}

TLoopbackServer::~TLoopbackServer() { Stop(); }

void TLoopbackServer::AcceptLoop() {
  for (;;) {
    // The loop sleeps without a time-out, so the pipe is what lets Stop end it.
    pollfd p[2] = {{FListen, POLLIN, 0}, {FWake[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> g(FLock);
    // A connection can be accepted just as Stop runs. Stop has then already gone through FFds, so
    // this one is closed here and gets no thread.
    if (FStopped) {
      ::close(fd);
      return;
    }
    FAccepted.fetch_add(1);
    FFds.push_back(fd);
    // The thread is added under the lock along with its descriptor. An exception leaving a thread
    // would end the whole program, so it is swallowed. The socket is shut down but not closed: its
    // number stays in FFds, and a closed number could be reused by another socket before Stop gets
    // to it.
    FThreads.emplace_back([this, fd] {
      try {
        FHandler(fd);
      } catch (...) {
      }
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

// Shutting the sockets down wakes handlers blocked in recv, and the pipe byte wakes the accept
// loop. After the accept thread is joined no new handler can appear, so the list is complete when
// it is swapped out. Handlers are joined without the lock held, and the descriptors are closed
// after that. A repeated call returns at once.
void TLoopbackServer::Stop() {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FStopped) return;
    FStopped = true;
    for (int fd : FFds) ::shutdown(fd, SHUT_RDWR);
  }
  char c = 1;
  (void)!::write(FWake[1], &c, 1);
  if (FAcceptThread.joinable()) FAcceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(FLock);
    threads.swap(FThreads);
  }
  for (auto& t : threads) t.join();
  for (int fd : FFds) ::close(fd);
  ::close(FListen);
  ::close(FWake[0]);
  ::close(FWake[1]);
}

void EchoHandler(int AFd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(AFd, buf, sizeof buf, 0);
    if (n <= 0) return;
    if (!SendAll(AFd, std::string(buf, static_cast<size_t>(n)))) return;
  }
}

// ---- TOrigin ----

TOrigin::TOrigin(const std::string& AHost) : FServer([this](int fd) { Serve(fd); }, AHost) {}

std::string TOrigin::LastHead() const {
  std::lock_guard<std::mutex> g(FLock);
  return FLastHead;
}

void TOrigin::Serve(int AFd) {
  std::string in;
  char buf[65536];
  size_t headEnd;
  // The head may arrive in pieces, so the search is repeated after each read. 30 s of silence, a
  // close or more than 1 MiB without an empty line ends the connection with no reply.
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    pollfd p{AFd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return;
    ssize_t n = ::recv(AFd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
    if (in.size() > 1 << 20) return;
  }
  std::string head = in.substr(0, headEnd + 4);
  {
    std::lock_guard<std::mutex> g(FLock);
    // Stored before the counter goes up, so a test that waits for Requests() to rise can then read
    // this head.
    FLastHead = head;
  }
  FRequests.fetch_add(1);
  std::string method = head.substr(0, head.find(' '));
  size_t p1 = head.find(' ');
  std::string path = head.substr(p1 + 1, head.find(' ', p1 + 1) - p1 - 1);
  if (path.rfind("http://", 0) == 0) {  // absolute form from a forwarding proxy
    size_t slash = path.find('/', 7);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  std::string body;
  if (method == "GET" && path.rfind("/bytes/", 0) == 0) {
    body = PatternBytes(std::strtoull(path.c_str() + 7, nullptr, 10));
    std::string h =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n";
    SendAll(AFd, h);
    SendAll(AFd, body);
    return;
  }
  if (method == "POST" || method == "PUT") {
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break makes the name match only at the start of a header line. The text is
    // 17 characters long, hence the offset to the value; strtoull skips the blank before the
    // digits. Without the header the expected size is 0.
    size_t cl = lower.find("\r\ncontent-length:");
    size_t want = cl == std::string::npos ? 0 : std::strtoull(lower.c_str() + cl + 17, nullptr, 10);
    // Sent before the body is read, since a client that asks for it may hold the body back until
    // then.
    if (lower.find("expect: 100-continue") != std::string::npos) SendAll(AFd, "HTTP/1.1 100 Continue\r\n\r\n");
    // Reads for the head may already have taken in part of the body.
    std::string data = in.substr(headEnd + 4);
    while (data.size() < want) {
      pollfd p{AFd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return;
      ssize_t n = ::recv(AFd, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    body = std::to_string(data.size()) + " " + Fnv1aHex(data);
    SendAll(AFd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                     body);
    return;
  }
  SendAll(AFd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace Kit
