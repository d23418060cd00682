// The end of a SOCKS relay and of an HTTP CONNECT tunnel: a receiver that reads slowly and
// talks meanwhile still gets every byte; a client that resets while the relay waits on a
// target that never reads ends its connection at once; and the traffic count follows what
// the client's socket took.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/NetRelay.h"
#include "tests/support/Origin.h"
#include "tests/support/SocksTestUtil.h"
#include "tests/support/StreamTestUtil.h"

using namespace Kit;
using namespace std::chrono_literals;

namespace {

class RelayEnd : public TProxyFixture {
protected:
  TChildResult Peer(std::vector<std::string> AArgs) {
    std::vector<std::string> a{"python3", SupportScript("StreamPeer.py"), "--connect", std::to_string(Port())};
    a.insert(a.end(), AArgs.begin(), AArgs.end());
    return RunChild(a, 60s);
  }
  static std::string Target(uint16_t APort) { return "127.0.0.1:" + std::to_string(APort); }
};

}  // namespace

TEST_F(RelayEnd, SlowChattyReceiverGetsEveryByte) {
  const std::string stream = PatternBytes(StreamBytes);
  const std::string expected = "got " + std::to_string(StreamBytes) + " " + Fnv1aHex(stream);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    MakeProxy();
    FProxy->Secure().SetValue(tls ? 3 : 0);
    Start();
    std::vector<std::string> tlsArg;
    if (tls) tlsArg.push_back("--tls");
    {
      // Target to client: the target sends and closes at once.
      TLoopbackServer talker([&](int fd) { SendThenDrain(fd, stream); });
      std::vector<std::string> a = tlsArg;
      a.insert(a.end(), {"--socks", Target(talker.Port()), "--chatty", std::to_string(ChattyRate)});
      auto r = Peer(a);
      EXPECT_EQ(r.ExitCode, 0) << r.Err;
      EXPECT_NE(r.Out.find(expected), std::string::npos) << r.Out;
    }
    {
      // Client to target: the client sends and closes at once.
      std::mutex lock;
      std::string got;
      std::atomic<bool> done{false}, closed{false};
      TLoopbackServer chatty([&](int fd) {
        bool c = false;
        std::string all = ChattyRead(fd, ChattyRate, 30000, &c);
        std::lock_guard<std::mutex> g(lock);
        got = std::move(all);
        closed = c;
        done = true;
      });
      std::vector<std::string> a = tlsArg;
      a.insert(a.end(), {"--socks", Target(chatty.Port()), "--send", std::to_string(StreamBytes)});
      auto r = Peer(a);
      EXPECT_EQ(r.ExitCode, 0) << r.Err;
      ASSERT_TRUE(PumpUntil([&] { return done.load(); }, 40s));
      std::lock_guard<std::mutex> g(lock);
      EXPECT_TRUE(closed.load());
      EXPECT_EQ(got.size(), StreamBytes);
      EXPECT_TRUE(got == stream);
    }
    EXPECT_TRUE(WaitOnNow(0));
    FProxy->DoStop();
  }
}

// A client that resets while its relay waits to write toward a target that never reads:
// the connection ends at once on every front and gives its descriptors back.
TEST_F(RelayEnd, ResetClientEndsRelayBlockedOnSilentTarget) {
  enum class TFront { Socks, SocksTls, HttpConnect };
  struct {
    TFront Front;
    const char* Name;
    int Clients;
  } cases[] = {
      {TFront::Socks, "SOCKS", 20}, {TFront::SocksTls, "SOCKS over TLS", 4}, {TFront::HttpConnect, "HTTP", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TLoopbackServer silent(NeverRead);
    MakeProxy();
    if (c.Front == TFront::SocksTls) FProxy->Secure().SetValue(3);
    if (c.Front == TFront::HttpConnect) FProxy->IsHTTP().SetValue(true);
    Start();
    const int fdsBefore = Kit::CountOpenFds();
    long slowest = 0;
    for (int i = 0; i < c.Clients; ++i) {
      auto reset = std::chrono::steady_clock::now();
      if (c.Front == TFront::SocksTls) {
        // The child fills the path over TLS and resets as its last act.
        auto r = Peer({"--tls", "--socks", Target(silent.Port()), "--fill-reset"});
        ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
        reset = std::chrono::steady_clock::now();
      } else {
        TRawClient cl("127.0.0.1", Port());
        if (c.Front == TFront::Socks) {
          ASSERT_EQ(Socks5Connect(cl, "127.0.0.1", silent.Port()).substr(0, 2), Bytes({5, 0}));
        } else {
          cl.Send("CONNECT " + Target(silent.Port()) + " HTTP/1.1\r\n\r\n");
          const std::string head = "HTTP/1.0 200 Connection established\r\n";
          ASSERT_EQ(cl.Recv(head.size()), head);
        }
        EXPECT_GT(FillUntilStalled(cl.Fd()), 0u);
        ASSERT_EQ(FProxy->OnNow().Value(), 1);
        ResetOnClose(cl.Fd());
        reset = std::chrono::steady_clock::now();
        cl.Close();
      }
      if (!WaitOnNow(0, 3s)) {
        ADD_FAILURE() << "client " << i << " still open 3 s after its reset";
        slowest = 3000;
        break;
      }
      slowest = std::max(slowest, Kit::MsSince(reset));
    }
    std::printf("%s: the slowest of the reset clients ended after %ld ms\n", c.Name, slowest);
    EXPECT_LT(slowest, 1000);
    // The target side of each stream stays with the test's server until it stops.
    EXPECT_LE(Kit::CountOpenFds(), fdsBefore + c.Clients + 2);
    FProxy->DoStop();
  }
}

// The count is of the bytes that have gone to the client: never ahead of what it received
// and what waits in its socket, although the proxy's own send queue holds megabytes for a
// slow reader, and behind by no more than one write.
TEST_F(RelayEnd, SocksCountFollowsWhatTheClientGot) {
  const std::string stream = PatternBytes(24 * 1024 * 1024);
  TLoopbackServer talker([&](int fd) { SendThenDrain(fd, stream); });
  MakeProxy();
  Start();
  TRawClient cl("127.0.0.1", Port());
  ASSERT_EQ(Socks5Connect(cl, "127.0.0.1", talker.Port()).substr(0, 2), Bytes({5, 0}));
  const uint16_t clientPort = LocalPortOf(cl.Fd());
  const int64_t relaySize = 64 * 1024;
  int64_t received = 0;
  auto got = [&] { return received + Unread(cl.Fd()); };
  std::string buf(3000, '\0');
  int64_t mostAhead = INT64_MIN, mostBehind = 0, mostQueued = 0;
  for (int round = 0; round < 6; ++round) {
    // About 300 KB/s for half a second, then a pause in which the relay stands still.
    for (int i = 0; i < 50; ++i) {
      const ssize_t k = ::recv(cl.Fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (k > 0) received += k;
      const int64_t count = FProxy->TrafTot().Value();
      mostAhead = std::max(mostAhead, count - got());
      Settle(10ms);
    }
    Settle(300ms);
    const int64_t count = FProxy->TrafTot().Value();
    mostBehind = std::max(mostBehind, got() - count);
    mostQueued = std::max(mostQueued, TcpQueues(Port(), clientPort).Tx);
  }
  std::printf("count at most %lld ahead of what the client got, %lld behind at rest; proxy's own queue up to %lld\n",
              static_cast<long long>(mostAhead), static_cast<long long>(mostBehind),
              static_cast<long long>(mostQueued));
  EXPECT_LE(mostAhead, 0) << "the count ran ahead of what the client got";
  EXPECT_LE(mostBehind, relaySize);
  EXPECT_GT(mostQueued, 1 << 20);  // the proxy's own socket really held much more
  EXPECT_LT(received, static_cast<int64_t>(stream.size()));
}

// The linger is bounded: a client that has everything but never closes, or a client that
// closes its sending side while the target never reads, holds its connection for the
// linger only; a drop or a stop ends that wait at once.
TEST_F(RelayEnd, LingerIsBoundedAndEndsAtOnceOnDropAndStop) {
  enum class TEnd { Bound, Drop, Stop };
  enum class TCase { ClientKeepsOpen, FinTowardSilentTarget };
  const std::string answer = PatternBytes(100000);
  TLoopbackServer talker([&](int fd) { SendThenDrain(fd, answer); });
  // A small window toward the target: the client's bytes and its FIN still all reach the
  // proxy, whose relay then waits to write.
  TLoopbackServer silent(NeverRead, "127.0.0.1", 4096);
  for (const TCase kind : {TCase::ClientKeepsOpen, TCase::FinTowardSilentTarget}) {
    for (const TEnd end : {TEnd::Bound, TEnd::Drop, TEnd::Stop}) {
      SCOPED_TRACE(std::string(kind == TCase::ClientKeepsOpen ? "client keeps open" : "FIN toward a silent target") +
                   (end == TEnd::Bound  ? ", bound"
                    : end == TEnd::Drop ? ", drop"
                                        : ", stop"));
      MakeProxy();
      Start();
      TRawClient cl("127.0.0.1", Port());
      if (kind == TCase::ClientKeepsOpen) {
        ASSERT_EQ(Socks5Connect(cl, "127.0.0.1", talker.Port()).substr(0, 2), Bytes({5, 0}));
        EXPECT_TRUE(cl.Recv(answer.size()) == answer);
      } else {
        ASSERT_EQ(Socks5Connect(cl, "127.0.0.1", silent.Port()).substr(0, 2), Bytes({5, 0}));
        cl.Send(PatternBytes(96 * 1024));
        ::shutdown(cl.Fd(), SHUT_WR);
        ASSERT_TRUE(PumpUntil([&] { return Unsent(cl.Fd()) == 0; }, 3s)) << "the FIN did not reach the proxy";
      }
      const auto since = std::chrono::steady_clock::now();
      Settle(500ms);
      EXPECT_EQ(FProxy->OnNow().Value(), 1);  // still lingering
      if (end == TEnd::Drop) FProxy->DoDrop();
      if (end == TEnd::Stop) FProxy->DoStop();
      const auto ended = std::chrono::steady_clock::now();
      if (end == TEnd::Stop) {
        EXPECT_LT(Kit::MsSince(ended), 1000);
        EXPECT_TRUE(cl.Closed(1000));
        continue;
      }
      ASSERT_TRUE(WaitOnNow(0, 10s));
      const long took = Kit::MsSince(end == TEnd::Drop ? ended : since);
      if (end == TEnd::Drop) {
        EXPECT_LT(took, 500);
      } else {
        EXPECT_GE(took, Net::RelayLingerMs - 200);
        EXPECT_LT(took, Net::RelayLingerMs + 2000);
      }
      EXPECT_TRUE(cl.Closed(1000));
      FProxy->DoStop();
    }
  }
}
