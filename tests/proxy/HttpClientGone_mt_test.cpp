// An HTTP request ends soon after its client has gone: while it connects to, waits on or
// stores from its origin, and when the body's temporary file cannot be written.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "proxy/HttpBody.h"
#include "tests/support/HttpTestUtil.h"
#include "tests/support/NetTestUtil.h"

using namespace Kit;
using namespace std::chrono_literals;

namespace {

// Reads the request head, then runs Body(fd) while counting the connection as open.
class TScriptedOrigin {
public:
  explicit TScriptedOrigin(std::function<void(int)> ABody)
      : FBody(std::move(ABody)), FServer([this](int Fd) { Serve(Fd); }) {}
  uint16_t Port() const { return FServer.Port(); }
  std::atomic<int> Open{0};
  std::atomic<int64_t> Sent{0};
  void Stop() { FServer.Stop(); }

private:
  void Serve(int AFd) {
    ++Open;
    FBody(AFd);
    --Open;
  }
  std::function<void(int)> FBody;
  TLoopbackServer FServer;  // last: its threads use the members above
};

// Waits (at most 30 s) until the peer closes; reads and drops whatever comes.
void SilentUntilClosed(int AFd) {
  char buf[4096];
  for (int i = 0; i < 300; ++i) {
    pollfd p{AFd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(AFd, buf, sizeof buf, 0) <= 0) return;
  }
}

bool ReadHead(int AFd) {
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    pollfd p{AFd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::recv(AFd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, size_t(n));
  }
  return true;
}

// Closes AFd with an RST instead of a FIN.
void ResetClose(int AFd) {
  linger l{1, 0};
  ::setsockopt(AFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

class HttpClientGone : public THttpFixture {
protected:
  std::string Url(uint16_t APort, const char* AScheme = "http") const {
    return std::string(AScheme) + "://127.0.0.1:" + std::to_string(APort) + "/";
  }
  // Waits until AOrigin has no connection left; the time it took.
  std::chrono::milliseconds OriginEnds(TScriptedOrigin& AOrigin) {
    auto t0 = std::chrono::steady_clock::now();
    PumpUntil([&] { return AOrigin.Open.load() == 0; }, 5s);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }
};

}  // namespace

// A response without a length from an origin that never stops: once the client has
// gone, the origin connection is closed, the stored body freed and the request ended as
// a closed connection, whether the client closed or reset.
TEST_F(HttpClientGone, EndlessOriginStopsWithItsClient) {
  MakeHttp();
  Start();
  const int fdsBefore = Kit::CountOpenFds();
  struct Case {
    bool Reset;
    std::string Exception;
  };
  const Case cases[] = {{false, "Connection Closed Gracefully."}, {true, "Connection reset by peer"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Exception);
    {
      TScriptedOrigin origin([&origin](int Fd) {
        if (!ReadHead(Fd)) return;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
        if (::send(Fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
        const std::string piece(64 << 10, 'e');
        // Bounded only so that a broken proxy cannot keep the test alive for ever.
        for (int i = 0; i < 6000; ++i) {
          ssize_t n = ::send(Fd, piece.data(), piece.size(), MSG_NOSIGNAL);
          if (n <= 0) return;
          origin.Sent += n;
          std::this_thread::sleep_for(5ms);
        }
      });
      uint16_t peer;
      {
        TRawClient client("127.0.0.1", Port());
        peer = client.LocalPort();
        ASSERT_TRUE(client.Send("GET " + Url(origin.Port()) + " HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(PumpUntil([&] { return origin.Sent.load() > (1 << 20); }, 10s));
        if (c.Reset) ResetClose(client.Fd());
      }
      EXPECT_LT(OriginEnds(origin), 1500ms);
      const std::string p = "127.0.0.1:" + std::to_string(peer);
      EXPECT_TRUE(WaitLine(S("Disconnected: " + p)));
      EXPECT_TRUE(WaitLine(S("Exception: " + c.Exception)));
      EXPECT_TRUE(WaitOnNow(0));
      origin.Stop();
    }
    // Client socket, origin socket and body all gone.
    EXPECT_TRUE(PumpUntil([&] { return Kit::CountOpenFds() <= fdsBefore; }, 5s))
        << Kit::CountOpenFds() << " open, " << fdsBefore << " before";
  }
}

// An origin that accepts and never answers, plain and over TLS (the proxy then waits in
// its handshake): the request ends once the client has closed.
TEST_F(HttpClientGone, SilentOriginStopsWithItsClient) {
  MakeHttp();
  Start();
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    TScriptedOrigin origin(SilentUntilClosed);
    uint16_t peer;
    {
      TRawClient client("127.0.0.1", Port());
      peer = client.LocalPort();
      ASSERT_TRUE(client.Send("GET " + Url(origin.Port(), scheme) + " HTTP/1.1\r\n\r\n"));
      ASSERT_TRUE(PumpUntil([&] { return origin.Open.load() == 1; }, 5s));
      Settle(200ms);  // the proxy is waiting on the origin now
      EXPECT_EQ(origin.Open.load(), 1);
    }
    EXPECT_LT(OriginEnds(origin), 1500ms);
    EXPECT_TRUE(WaitLine(S("Disconnected: 127.0.0.1:" + std::to_string(peer))));
    EXPECT_TRUE(WaitOnNow(0));
  }
  EXPECT_TRUE(WaitLine(S("Exception: Connection Closed Gracefully."), 2));
}

// A client that stays is never timed out: a slow origin still gets its answer through.
TEST_F(HttpClientGone, ClientThatStaysWaitsForTheOrigin) {
  MakeHttp();
  Start();
  TScriptedOrigin origin([](int Fd) {
    if (!ReadHead(Fd)) return;
    std::this_thread::sleep_for(1500ms);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate";
    ::send(Fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  });
  TRawClient client("127.0.0.1", Port());
  ASSERT_TRUE(client.Send("GET " + Url(origin.Port()) + " HTTP/1.0\r\n\r\n"));
  TExchange e = RecvAll(client.Fd(), 10000);
  EXPECT_EQ(e.Bytes, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nProxy-Connection: close\r\n\r\nlate");
  EXPECT_TRUE(e.Closed);
}

// The body's temporary file cannot be written (a full disk, here the file size limit):
// the request ends as when the client goes, and the client receives nothing of it.
TEST_F(HttpClientGone, BodyFileWriteErrorEndsTheRequest) {
  MakeHttp();
  Start();
  const int64_t size = Http::TBodyStore::DefaultMemoryLimit + (8 << 20);
  TScriptedOrigin origin([&](int Fd) {
    if (!ReadHead(Fd)) return;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    if (::send(Fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    const std::string piece(1 << 20, 'f');
    for (int64_t left = size; left > 0;) {
      ssize_t n = ::send(Fd, piece.data(), size_t(std::min<int64_t>(left, int64_t(piece.size()))), MSG_NOSIGNAL);
      if (n <= 0) return;
      left -= n;
    }
    SilentUntilClosed(Fd);
  });
  // Files of this process may not grow past 1 MiB; a write beyond fails with EFBIG.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  TRawClient client("127.0.0.1", Port());
  ASSERT_TRUE(client.Send("GET " + Url(origin.Port()) + " HTTP/1.1\r\n\r\n"));
  TExchange e = RecvAll(client.Fd(), 20000);
  std::string line = WaitPrefix(S("Exception: "));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(e.Bytes, "");
  EXPECT_TRUE(e.Closed);
  EXPECT_EQ(line, S("Exception: Body file: write: File too large"));
  EXPECT_LT(OriginEnds(origin), 1500ms);
  EXPECT_TRUE(WaitOnNow(0));
}
