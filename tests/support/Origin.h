#pragma once
// Loopback peers for the proxy tests: a small threaded TCP server with a per-connection
// handler, and an HTTP origin on top of it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/NetTestUtil.h"

namespace Kit {

// Deterministic body bytes: byte i of every pattern of any length is the same.
std::string PatternBytes(size_t ACount);
// FNV-1a 64 as 16 lower-case hex digits.
std::string Fnv1aHex(const std::string& AData);

// Listens on Host (port chosen by the system) and runs Handler(fd) in a thread per
// accepted connection; the handler must not close fd. Stop (or the destructor) shuts
// every connection down and joins all threads.
class TLoopbackServer {
public:
  using THandler = std::function<void(int AFd)>;
  // ARecvBuffer > 0: the accepted sockets' receive buffer size (set before listening, so
  // that the window is small from the first byte).
  TLoopbackServer(THandler AHandler, const std::string& AHost = "127.0.0.1", int ARecvBuffer = 0);
  ~TLoopbackServer();
  TLoopbackServer(const TLoopbackServer&) = delete;
  TLoopbackServer& operator=(const TLoopbackServer&) = delete;

  uint16_t Port() const { return FPort; }
  const std::string& Host() const { return FHost; }
  int Accepted() const { return FAccepted.load(); }
  void Stop();

private:
  void AcceptLoop();
  THandler FHandler;
  std::string FHost;
  uint16_t FPort = 0;
  int FListen = -1;
  int FWake[2] = {-1, -1};
  std::atomic<int> FAccepted{0};
  std::thread FAcceptThread;
  std::mutex FLock;
  std::vector<int> FFds;
  std::vector<std::thread> FThreads;
  bool FStopped = false;
};

// HTTP/1.x origin: "GET /bytes/N" answers 200 with PatternBytes(N) and Content-Length;
// "POST" or "PUT" with Content-Length answers 200 with "<size> <fnv1a-hex>" of the body;
// anything else 404. One request per connection, then close.
class TOrigin {
public:
  explicit TOrigin(const std::string& AHost = "127.0.0.1");
  uint16_t Port() const { return FServer.Port(); }
  int Requests() const { return FRequests.load(); }
  // Request line and headers of the last request, as received.
  std::string LastHead() const;

private:
  void Serve(int AFd);
  std::atomic<int> FRequests{0};
  mutable std::mutex FLock;
  std::string FLastHead;
  TLoopbackServer FServer;  // last: its threads use the members above
};

// Echoes every byte back until the peer closes.
void EchoHandler(int AFd);

}  // namespace Kit
