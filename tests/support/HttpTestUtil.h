#pragma once
// HTTP proxy tests: an origin that records the exact bytes of every request it receives
// and answers with a scripted reply, a fixture for an HTTP proxy service, and a test CA.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/Origin.h"
#include "tests/support/SocksTestUtil.h"

namespace Kit {

// Reads one request (head up to the empty line, then Content-Length bytes), records it
// exactly and sends Reply(request); then closes. With Hang set it never answers and
// waits until the peer closes (or the origin stops).
class TRecordingOrigin {
public:
  using TReply = std::function<std::string(const std::string& ARequest)>;
  explicit TRecordingOrigin(TReply AReply = {}, const std::string& AHost = "127.0.0.1");

  uint16_t Port() const { return FServer.Port(); }
  // Every request received so far, in the order they completed.
  std::vector<std::string> Received() const;
  std::string Last() const;
  int Connections() const { return FServer.Accepted(); }
  std::atomic<bool> Hang{false};
  // Connections that are waiting in a hang right now.
  std::atomic<int> Hanging{0};
  // 200 with a body of "/bytes/N" pattern bytes, or "ok" for other paths.
  static std::string DefaultReply(const std::string& ARequest);

private:
  void Serve(int AFd);
  TReply FReply;
  mutable std::mutex FLock;
  std::vector<std::string> FReceived;
  TLoopbackServer FServer;  // last: its threads use the members above
};

// Response of a raw exchange: bytes until the proxy closed or the time-out passed.
struct TExchange {
  std::string Bytes;
  bool Closed = false;
};

// Everything until the proxy closes or ATimeoutMs passes, running hand-overs meanwhile.
TExchange RecvAll(int AFd, int ATimeoutMs = 5000);

// Up to ACount bytes (fewer when the proxy closes or ATimeoutMs passes), pumping.
std::string RecvCount(int AFd, size_t ACount, int ATimeoutMs = 5000);

// The head of a response (up to and including the empty line), its status line and one
// header's value; empty when absent.
std::string HeadOf(const std::string& AResponse);
std::string HeaderValue(const std::string& AHead, const std::string& AName);

// Reads one HTTP response from AFd: head and Content-Length body (or until close),
// running hand-overs meanwhile.
std::string ReadResponse(int AFd, int ATimeoutMs = 5000);

// A fixture: an HTTP proxy service "S" on a free loopback port, "Log HTTPS" and "Log
// errors" on.
class THttpFixture : public TProxyFixture {
protected:
  void SetUp() override;
  void TearDown() override;
  TProxyServer& MakeHttp(const std::string& AHost = "127.0.0.1");
  std::string ProxyUrl() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  // Waits (pumping) until a log text begins with APrefix; returns that text or empty.
  std::string WaitPrefix(const std::string& APrefix, std::chrono::milliseconds ATimeout = std::chrono::seconds(10));
  // Runs curl with the given arguments (plus -s -S), pumping; it gives up after
  // AMaxTime, and is killed 5 s later.
  TChildResult Curl(std::vector<std::string> AArgs, std::chrono::seconds AMaxTime = std::chrono::seconds(15));
};

// A CA and a server certificate for "localhost" signed by it, made with the openssl
// command line in ADir: ca.crt, server.crt, server.key. False when openssl failed.
bool MakeTestCA(const std::string& ADir);

}  // namespace Kit
