// The end of a mapped TCP connection, plain and with outbound TLS: a receiver that reads
// slowly and talks meanwhile still gets every byte; a client that resets while the relay
// waits on a remote that never reads ends its connection at once; and the traffic count
// follows what was taken from the client, also at a drop.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "support/MapperFixture.h"
#include "tests/support/Origin.h"
#include "tests/support/StreamTestUtil.h"

using namespace std::chrono_literals;
using Kit::ChattyRate;
using Kit::NeverRead;
using Kit::StreamBytes;

class TMapperRelayEndTest : public Kit::TMapperFixture {
protected:
  // StreamPeer.py listening on APort, with TLS on the mapper's own certificate files.
  Kit::TChild TlsRemote(int APort, std::vector<std::string> AAction) {
    std::vector<std::string> a{"python3",
                               Kit::SupportScript("StreamPeer.py"),
                               "--listen",
                               std::to_string(APort),
                               "--tls",
                               "--cert",
                               "QuillmorDemo.crt",
                               "--key",
                               "QuillmorDemo.key"};
    a.insert(a.end(), AAction.begin(), AAction.end());
    return Kit::TChild(a);
  }
};

TEST_F(TMapperRelayEndTest, SlowChattyReceiverGetsEveryByte) {
  const std::string stream = Kit::PatternBytes(StreamBytes);
  const std::string expected = "got " + std::to_string(StreamBytes) + " " + Kit::Fnv1aHex(stream);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    {
      // Remote to client: the remote sends and closes at once.
      Kit::TLoopbackServer talker([&](int fd) { Kit::SendThenDrain(fd, stream); });
      const int remotePort = tls ? Kit::FreeTcpPort() : talker.Port(), own = Kit::FreeTcpPort();
      TOptions o;
      o.Secure = tls ? 3 : 0;
      TPortMapper& m = NewMapper(tls ? "tls1" : "plain1", own, remotePort, o);
      m.DoStart();
      Kit::TChild remote;
      if (tls) {
        remote = TlsRemote(remotePort, {"--send", std::to_string(StreamBytes)});
        ASSERT_TRUE(remote.WaitOutput("ready", 10s)) << remote.Output();
      }
      const int fd = Kit::ConnectTcp("127.0.0.1", own);
      ASSERT_GE(fd, 0);
      bool closed = false;
      const std::string got = Kit::ChattyRead(fd, ChattyRate, 30000, &closed);
      close(fd);
      EXPECT_TRUE(closed);
      EXPECT_EQ(got.size(), StreamBytes);
      EXPECT_TRUE(got == stream);
      EXPECT_TRUE(WaitFor([&] { return m.OnNow().Value() == 0; }));
      m.DoStop();
    }
    {
      // Client to remote: the client sends and closes at once.
      std::mutex lock;
      std::string got;
      std::atomic<bool> done{false}, closed{false};
      Kit::TLoopbackServer chatty([&](int fd) {
        bool c = false;
        std::string all = Kit::ChattyRead(fd, ChattyRate, 30000, &c);
        std::lock_guard<std::mutex> g(lock);
        got = std::move(all);
        closed = c;
        done = true;
      });
      const int remotePort = tls ? Kit::FreeTcpPort() : chatty.Port(), own = Kit::FreeTcpPort();
      TOptions o;
      o.Secure = tls ? 3 : 0;
      TPortMapper& m = NewMapper(tls ? "tls2" : "plain2", own, remotePort, o);
      m.DoStart();
      Kit::TChild remote;
      if (tls) {
        remote = TlsRemote(remotePort, {"--chatty", std::to_string(ChattyRate)});
        ASSERT_TRUE(remote.WaitOutput("ready", 10s)) << remote.Output();
      }
      const int fd = Kit::ConnectTcp("127.0.0.1", own);
      ASSERT_GE(fd, 0);
      Kit::SendThenDrain(fd, stream);
      close(fd);
      if (tls) {
        EXPECT_TRUE(remote.WaitOutput(expected, 40s)) << remote.Output();
      } else {
        ASSERT_TRUE(WaitFor([&] { return done.load(); }, 40s));
        std::lock_guard<std::mutex> g(lock);
        EXPECT_TRUE(closed.load());
        EXPECT_EQ(got.size(), StreamBytes);
        EXPECT_TRUE(got == stream);
      }
      EXPECT_TRUE(WaitFor([&] { return m.OnNow().Value() == 0; }));
      EXPECT_EQ(m.TrafTot().Value(), static_cast<int64_t>(StreamBytes));
      m.DoStop();
    }
  }
}

// A client that resets while its relay waits to write toward a remote that never reads:
// the connection ends at once and gives its descriptors back.
TEST_F(TMapperRelayEndTest, ResetClientEndsRelayBlockedOnSilentRemote) {
  constexpr int clients = 20;
  Kit::TLoopbackServer silent(NeverRead);
  const int own = Kit::FreeTcpPort();
  TPortMapper& m = NewMapper("m", own, silent.Port());
  m.DoStart();
  const int fdsBefore = Kit::CountOpenFds();
  long slowest = 0;
  for (int i = 0; i < clients; ++i) {
    const int fd = Kit::ConnectTcp("127.0.0.1", own);
    ASSERT_GE(fd, 0);
    EXPECT_GT(Kit::FillUntilStalled(fd), 0u);
    ASSERT_EQ(m.OnNow().Value(), 1);
    const auto reset = std::chrono::steady_clock::now();
    Kit::ResetOnClose(fd);
    close(fd);
    if (!WaitFor([&] { return m.OnNow().Value() == 0; }, 3s)) {
      ADD_FAILURE() << "client " << i << " still open 3 s after its reset";
      slowest = 3000;
      break;
    }
    slowest = std::max(slowest, Kit::MsSince(reset));
  }
  std::printf("the slowest of the reset clients ended after %ld ms\n", slowest);
  EXPECT_LT(slowest, 1000);
  EXPECT_LE(Kit::CountOpenFds(), fdsBefore + clients + 2);
}

// With a remote that never reads, the count is what the mapper took from the client, to
// the byte, while the relay is held and after a drop.
TEST_F(TMapperRelayEndTest, CountMatchesWhatWasTakenFromTheClient) {
  Kit::TLoopbackServer silent(NeverRead);
  const int own = Kit::FreeTcpPort();
  TPortMapper& m = NewMapper("m", own, silent.Port());
  m.DoStart();
  const int fd = Kit::ConnectTcp("127.0.0.1", own);
  ASSERT_GE(fd, 0);
  const int64_t sent = static_cast<int64_t>(Kit::FillUntilStalled(fd));
  const uint16_t clientPort = Kit::LocalPortOf(fd);
  // Sent by the client, less what its socket still holds and what waits unread at the mapper.
  auto taken = [&] { return sent - Kit::Unsent(fd) - Kit::TcpQueues(own, clientPort).Rx; };
  int64_t last = -1;
  ASSERT_TRUE(WaitFor(
      [&] {
        const int64_t now = taken();
        const bool still = now == last;
        last = now;
        return still && m.TrafTot().Value() == now;
      },
      10s))
      << "taken " << taken() << ", counted " << m.TrafTot().Value();
  std::printf("taken from the client %lld, counted %lld\n", static_cast<long long>(last),
              static_cast<long long>(m.TrafTot().Value()));
  EXPECT_GT(last, 1 << 20);
  m.DoDrop();
  ASSERT_TRUE(WaitFor([&] { return m.OnNow().Value() == 0; }));
  std::printf("after the drop: counted %lld\n", static_cast<long long>(m.TrafTot().Value()));
  EXPECT_EQ(m.TrafTot().Value(), last);
  close(fd);
}
