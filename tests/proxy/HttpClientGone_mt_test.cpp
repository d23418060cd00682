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

using namespace TestNet;
using namespace HttpTest;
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
  char Buf[4096];
  for (int I = 0; I < 300; ++I) {
    pollfd P{AFd, POLLIN, 0};
    if (::poll(&P, 1, 100) <= 0) continue;
    if (::recv(AFd, Buf, sizeof Buf, 0) <= 0) return;
  }
}

bool ReadHead(int AFd) {
  std::string In;
  char Buf[4096];
  while (In.find("\r\n\r\n") == std::string::npos) {
    pollfd P{AFd, POLLIN, 0};
    if (::poll(&P, 1, 10000) <= 0) return false;
    ssize_t N = ::recv(AFd, Buf, sizeof Buf, 0);
    if (N <= 0) return false;
    In.append(Buf, size_t(N));
  }
  return true;
}

// Closes AFd with an RST instead of a FIN.
void ResetClose(int AFd) {
  linger L{1, 0};
  ::setsockopt(AFd, SOL_SOCKET, SO_LINGER, &L, sizeof L);
}

class HttpClientGone : public THttpFixture {
protected:
  std::string Url(uint16_t APort, const char* AScheme = "http") const {
    return std::string(AScheme) + "://127.0.0.1:" + std::to_string(APort) + "/";
  }
  // Waits until AOrigin has no connection left; the time it took.
  std::chrono::milliseconds OriginEnds(TScriptedOrigin& AOrigin) {
    auto T0 = std::chrono::steady_clock::now();
    PumpUntil([&] { return AOrigin.Open.load() == 0; }, 5s);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - T0);
  }
};

}  // namespace

// A response without a length from an origin that never stops: once the client has
// gone, the origin connection is closed, the stored body freed and the request ended as
// a closed connection, whether the client closed or reset.
TEST_F(HttpClientGone, EndlessOriginStopsWithItsClient) {
  MakeHttp();
  Start();
  const int FdsBefore = NetTest::CountOpenFds();
  struct Case {
    bool Reset;
    std::string Exception;
  };
  const Case Cases[] = {{false, "Connection Closed Gracefully."}, {true, "Connection reset by peer"}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Exception);
    {
      TScriptedOrigin Origin([&Origin](int Fd) {
        if (!ReadHead(Fd)) return;
        std::string Head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
        if (::send(Fd, Head.data(), Head.size(), MSG_NOSIGNAL) < 0) return;
        const std::string Piece(64 << 10, 'e');
        // Bounded only so that a broken proxy cannot keep the test alive for ever.
        for (int I = 0; I < 6000; ++I) {
          ssize_t N = ::send(Fd, Piece.data(), Piece.size(), MSG_NOSIGNAL);
          if (N <= 0) return;
          Origin.Sent += N;
          std::this_thread::sleep_for(5ms);
        }
      });
      uint16_t Peer;
      {
        TRawClient Client("127.0.0.1", Port());
        Peer = Client.LocalPort();
        ASSERT_TRUE(Client.Send("GET " + Url(Origin.Port()) + " HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(PumpUntil([&] { return Origin.Sent.load() > (1 << 20); }, 10s));
        if (C.Reset) ResetClose(Client.Fd());
      }
      EXPECT_LT(OriginEnds(Origin), 1500ms);
      const std::string P = "127.0.0.1:" + std::to_string(Peer);
      EXPECT_TRUE(WaitLine(S("Disconnected: " + P)));
      EXPECT_TRUE(WaitLine(S("Exception: " + C.Exception)));
      EXPECT_TRUE(WaitOnNow(0));
      Origin.Stop();
    }
    // Client socket, origin socket and body all gone.
    EXPECT_TRUE(PumpUntil([&] { return NetTest::CountOpenFds() <= FdsBefore; }, 5s))
        << NetTest::CountOpenFds() << " open, " << FdsBefore << " before";
  }
}

// An origin that accepts and never answers, plain and over TLS (the proxy then waits in
// its handshake): the request ends once the client has closed.
TEST_F(HttpClientGone, SilentOriginStopsWithItsClient) {
  MakeHttp();
  Start();
  for (const char* Scheme : {"http", "https"}) {
    SCOPED_TRACE(Scheme);
    TScriptedOrigin Origin(SilentUntilClosed);
    uint16_t Peer;
    {
      TRawClient Client("127.0.0.1", Port());
      Peer = Client.LocalPort();
      ASSERT_TRUE(Client.Send("GET " + Url(Origin.Port(), Scheme) + " HTTP/1.1\r\n\r\n"));
      ASSERT_TRUE(PumpUntil([&] { return Origin.Open.load() == 1; }, 5s));
      Settle(200ms);  // the proxy is waiting on the origin now
      EXPECT_EQ(Origin.Open.load(), 1);
    }
    EXPECT_LT(OriginEnds(Origin), 1500ms);
    EXPECT_TRUE(WaitLine(S("Disconnected: 127.0.0.1:" + std::to_string(Peer))));
    EXPECT_TRUE(WaitOnNow(0));
  }
  EXPECT_TRUE(WaitLine(S("Exception: Connection Closed Gracefully."), 2));
}

// A client that stays is never timed out: a slow origin still gets its answer through.
TEST_F(HttpClientGone, ClientThatStaysWaitsForTheOrigin) {
  MakeHttp();
  Start();
  TScriptedOrigin Origin([](int Fd) {
    if (!ReadHead(Fd)) return;
    std::this_thread::sleep_for(1500ms);
    const std::string Reply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate";
    ::send(Fd, Reply.data(), Reply.size(), MSG_NOSIGNAL);
  });
  TRawClient Client("127.0.0.1", Port());
  ASSERT_TRUE(Client.Send("GET " + Url(Origin.Port()) + " HTTP/1.0\r\n\r\n"));
  TExchange E = RecvAll(Client.Fd(), 10000);
  EXPECT_EQ(E.Bytes, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nProxy-Connection: close\r\n\r\nlate");
  EXPECT_TRUE(E.Closed);
}

// The body's temporary file cannot be written (a full disk, here the file size limit):
// the request ends as when the client goes, and the client receives nothing of it.
TEST_F(HttpClientGone, BodyFileWriteErrorEndsTheRequest) {
  MakeHttp();
  Start();
  const int64_t Size = Http::TBodyStore::DefaultMemoryLimit + (8 << 20);
  TScriptedOrigin Origin([&](int Fd) {
    if (!ReadHead(Fd)) return;
    std::string Head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Size) + "\r\n\r\n";
    if (::send(Fd, Head.data(), Head.size(), MSG_NOSIGNAL) < 0) return;
    const std::string Piece(1 << 20, 'f');
    for (int64_t Left = Size; Left > 0;) {
      ssize_t N = ::send(Fd, Piece.data(), size_t(std::min<int64_t>(Left, int64_t(Piece.size()))), MSG_NOSIGNAL);
      if (N <= 0) return;
      Left -= N;
    }
    SilentUntilClosed(Fd);
  });
  // Files of this process may not grow past 1 MiB; a write beyond fails with EFBIG.
  rlimit Old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &Old), 0);
  auto OldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit Small = Old;
  Small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &Small), 0);
  TRawClient Client("127.0.0.1", Port());
  ASSERT_TRUE(Client.Send("GET " + Url(Origin.Port()) + " HTTP/1.1\r\n\r\n"));
  TExchange E = RecvAll(Client.Fd(), 20000);
  std::string Line = WaitPrefix(S("Exception: "));
  ::setrlimit(RLIMIT_FSIZE, &Old);
  ::signal(SIGXFSZ, OldHandler);
  EXPECT_EQ(E.Bytes, "");
  EXPECT_TRUE(E.Closed);
  EXPECT_EQ(Line, S("Exception: Body file: write: File too large"));
  EXPECT_LT(OriginEnds(Origin), 1500ms);
  EXPECT_TRUE(WaitOnNow(0));
}
