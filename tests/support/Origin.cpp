#include "tests/support/Origin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/MainThread.h"
#include "tests/support/NetTestUtil.h"

extern char** environ;

namespace Kit {

using Clock = std::chrono::steady_clock;

std::string PatternBytes(size_t ACount) {
  std::string s(ACount, '\0');
  for (size_t i = 0; i < ACount; ++i) s[i] = static_cast<char>((i * 131 + (i >> 9) * 7 + 3) & 0xFF);
  return s;
}

std::string Fnv1aHex(const std::string& AData) {
  uint64_t h = 1469598103934665603ull;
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
  socklen_t len = FillSockaddr(AHost, 0, ss);
  if (::bind(FListen, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(FListen, 1024) != 0) {
    ::close(FListen);
    throw std::runtime_error("bind/listen failed");
  }
  ::getsockname(FListen, reinterpret_cast<sockaddr*>(&ss), &len);
  FPort = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (::pipe2(FWake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  FAcceptThread = std::thread([this] { AcceptLoop(); });
}

TLoopbackServer::~TLoopbackServer() { Stop(); }

void TLoopbackServer::AcceptLoop() {
  for (;;) {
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
    if (FStopped) {
      ::close(fd);
      return;
    }
    FAccepted.fetch_add(1);
    FFds.push_back(fd);
    FThreads.emplace_back([this, fd] {
      try {
        FHandler(fd);
      } catch (...) {
      }
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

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
    size_t cl = lower.find("\r\ncontent-length:");
    size_t want = cl == std::string::npos ? 0 : std::strtoull(lower.c_str() + cl + 17, nullptr, 10);
    if (lower.find("expect: 100-continue") != std::string::npos) SendAll(AFd, "HTTP/1.1 100 Continue\r\n\r\n");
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

// ---- child processes ----

TChildResult RunChild(const std::vector<std::string>& AArgv, std::chrono::milliseconds ATimeout,
                      const std::string& AStdin) {
  TChildResult r;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv;
  for (auto& a : AArgv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    r.Err = "spawn failed";
    return r;
  }
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t inOff = 0;
  if (AStdin.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  auto end = Clock::now() + ATimeout;
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    if (MainThread::IsMainThread()) MainThread::RunPending();
    if (Clock::now() >= end) {
      r.TimedOut = true;
      break;
    }
    pollfd p[3] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}, {in[1], POLLOUT, 0}};
    ::poll(p, 3, 10);
    if (p[0].revents) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0)
        r.Out.append(buf, static_cast<size_t>(n));
      else
        outOpen = false;
    }
    if (p[1].revents) {
      ssize_t n = ::read(err[0], buf, sizeof buf);
      if (n > 0)
        r.Err.append(buf, static_cast<size_t>(n));
      else
        errOpen = false;
    }
    if (in[1] >= 0 && p[2].revents) {
      ssize_t n = ::write(in[1], AStdin.data() + inOff, AStdin.size() - inOff);
      if (n > 0) inOff += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) inOff = AStdin.size();
      if (inOff >= AStdin.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  if (r.TimedOut) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return r;
  }
  // Output closed; the child is ending: keep pumping until it has.
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (Clock::now() >= end) {
      r.TimedOut = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return r;
    }
    if (MainThread::IsMainThread()) MainThread::RunPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace Kit
