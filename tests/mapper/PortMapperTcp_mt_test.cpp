// TCP side of a port mapper against real loopback remotes: relay, lines and their order,
// counters, half-closes and map hosts it cannot reach. What it shares with the proxies
// (refusal, limit, drop, stop, listen failure, IPv6) is in services/SharedBehaviour.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/MapperFixture.h"
#include "tests/support/StreamTestUtil.h"

using namespace std::chrono_literals;
using namespace Kit;
using Strings = std::vector<std::string>;

class TPortMapperTcpTest : public TMapperFixture {};

TEST_F(TPortMapperTcpTest, RelaysBothWaysCountsClientBytesOnlyAndLogsInOrder) {
  const int remotePort = FreeTcpPort(), own = FreeTcpPort();
  TChild remote = RunRemote({"tcp-answer", std::to_string(remotePort), "1000", "5000"});
  ASSERT_TRUE(remote.WaitOutput("ready", 10s));
  TPortMapper& m = NewMapper("m", own, remotePort);
  m.DoStart();
  ASSERT_EQ(Lines(), Strings{"[m] Started"});

  std::string answer;
  int clientPort = 0;
  RunPumping(
      [&] {
        int fd = ConnectTcp("127.0.0.1", own);
        ASSERT_GE(fd, 0);
        clientPort = LocalPortOf(fd);
        ASSERT_TRUE(SendAll(fd, std::string(1000, 'q')));
        answer = RecvUpTo(fd, 5000);
        close(fd);
      },
      20s);
  EXPECT_EQ(answer, std::string(5000, 'a'));
  ASSERT_TRUE(WaitLines("Exception:", 1));
  const std::string peer = "127.0.0.1:" + std::to_string(clientPort);
  EXPECT_EQ(Lines(), (Strings{"[m] Started", "[m] Connected: " + peer, "[m] Disconnected: " + peer,
                              "[m] Exception: Connection Closed Gracefully."}));
  EXPECT_EQ(m.TrafTot().Value(), 1000);  // the 5000 answered bytes are not counted
  EXPECT_EQ(m.OnTot().Value(), 1);
  EXPECT_EQ(m.OnNow().Value(), 0);
  EXPECT_EQ(m.DropTot().Value(), 0);
  EXPECT_EQ(m.TrafNow().Value(), 0);  // monitor tab not shown
  EXPECT_TRUE(remote.WaitOutput("got 1000", 5s));
}

TEST_F(TPortMapperTcpTest, RefusedRemoteWritesConnectedExceptionDisconnectedException) {
  struct TCase {
    bool LogErrors;
    Strings Expected;  // after Started, with PEER for the client's address
  };
  const std::vector<TCase> cases = {
      {true,
       {"[m] Connected: PEER", "[m] Exception: Connection refused", "[m] Disconnected: PEER",
        "[m] Exception: Connection refused"}},
      {false, {"[m] Connected: PEER", "[m] Disconnected: PEER"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.LogErrors);
    Form.SetOption(TOption::Error, c.LogErrors);
    const int closedPort = FreeTcpPort(), own = FreeTcpPort();
    TPortMapper& m = NewMapper("m", own, closedPort);
    const size_t from = Form.LogLines().size();
    m.DoStart();
    int clientPort = 0;
    bool closed = false;
    RunPumping(
        [&] {
          int fd = ConnectTcp("127.0.0.1", own);
          ASSERT_GE(fd, 0);
          clientPort = LocalPortOf(fd);
          closed = WaitClosed(fd, 5000);
          close(fd);
        },
        20s);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(WaitFor([&] { return Lines(from).size() >= c.Expected.size() + 1; }));
    Kit::PumpUntil([] { return false; }, 100ms);  // nothing more may follow
    Strings expected{"[m] Started"};
    for (auto l : c.Expected) {
      auto p = l.find("PEER");
      if (p != std::string::npos) l.replace(p, 4, "127.0.0.1:" + std::to_string(clientPort));
      expected.push_back(l);
    }
    EXPECT_EQ(Lines(from), expected);
    EXPECT_EQ(m.OnNow().Value(), 0);
    EXPECT_EQ(m.OnTot().Value(), 1);
    m.DoStop();
  }
}

TEST_F(TPortMapperTcpTest, TrafNowGrowsOnlyWhileTheMonitorTabIsShown) {
  const int remotePort = FreeTcpPort(), own = FreeTcpPort();
  TChild remote = RunRemote({"tcp-echo", std::to_string(remotePort)});
  ASSERT_TRUE(remote.WaitOutput("ready", 10s));
  TPortMapper& m = NewMapper("m", own, remotePort);
  m.DoStart();
  int fd = -1;
  RunPumping(
      [&] {
        fd = ConnectTcp("127.0.0.1", own);
        SendAll(fd, std::string(100, 'x'));
        RecvUpTo(fd, 100);
      },
      20s);
  EXPECT_EQ(m.TrafTot().Value(), 100);
  EXPECT_EQ(m.TrafNow().Value(), 0);
  Form.SetActiveTab(3);
  RunPumping(
      [&] {
        SendAll(fd, std::string(50, 'y'));
        RecvUpTo(fd, 50);
      },
      20s);
  EXPECT_EQ(m.TrafTot().Value(), 150);
  EXPECT_EQ(m.TrafNow().Value(), 50);
  close(fd);
}

// A drop on a mapper that only forwards datagrams changes nothing.
TEST_F(TPortMapperTcpTest, DropOnAMapperThatOnlyForwardsDatagramsChangesNothing) {
  TMapperFixture::TOptions o;
  o.TCP = false;
  o.UDP = true;
  TPortMapper& u = NewMapper("u", FreeUdpPort(), FreeUdpPort(), o);
  u.DoStart();
  const size_t from = Form.LogLines().size();
  u.DoDrop();
  EXPECT_EQ(u.DropTot().Value(), 0);
  EXPECT_EQ(Form.LogLines().size(), from);
}

TEST_F(TPortMapperTcpTest, ClientHalfCloseEndsBothConnectionsAfterTheRequestArrived) {
  const int remotePort = FreeTcpPort(), own = FreeTcpPort();
  // The remote answers only 300 ms after the request: too late, the half-close ends it all.
  TChild remote = RunRemote({"tcp-answer", std::to_string(remotePort), "7", "10", "300"});
  ASSERT_TRUE(remote.WaitOutput("ready", 10s));
  TPortMapper& m = NewMapper("m", own, remotePort);
  m.DoStart();
  std::string answer;
  bool closed = false;
  RunPumping(
      [&] {
        int fd = ConnectTcp("127.0.0.1", own);
        ASSERT_GE(fd, 0);
        SendAll(fd, "request");
        shutdown(fd, SHUT_WR);
        answer = RecvUpTo(fd, 100, &closed);
        close(fd);
      },
      20s);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(remote.WaitOutput("got 7", 5s));
  EXPECT_TRUE(remote.WaitOutput("closed", 5s));
  ASSERT_TRUE(WaitLines("Exception:", 1));
  EXPECT_EQ(CountLines("Exception: Connection Closed Gracefully."), 1u);
  EXPECT_EQ(m.TrafTot().Value(), 7);
}

TEST_F(TPortMapperTcpTest, RemoteThatSendsAndClosesIsRelayedThenTheClientIsClosed) {
  const int remotePort = FreeTcpPort(), own = FreeTcpPort();
  TChild remote = RunRemote({"tcp-send-close", std::to_string(remotePort), "10"});
  ASSERT_TRUE(remote.WaitOutput("ready", 10s));
  TPortMapper& m = NewMapper("m", own, remotePort);
  m.DoStart();
  std::string got;
  bool closed = false;
  RunPumping(
      [&] {
        int fd = ConnectTcp("127.0.0.1", own);
        ASSERT_GE(fd, 0);
        got = RecvUpTo(fd, 100, &closed);
        close(fd);
      },
      20s);
  EXPECT_EQ(got, std::string(10, 'r'));
  EXPECT_TRUE(closed);
  ASSERT_TRUE(WaitLines("Exception:", 1));
  EXPECT_EQ(m.OnNow().Value(), 0);
  EXPECT_EQ(m.TrafTot().Value(), 0);
}

TEST_F(TPortMapperTcpTest, BytesSentBeforeTheOutboundConnectReachTheRemote) {
  const int remotePort = FreeTcpPort(), own = FreeTcpPort();
  TChild remote = RunRemote({"tcp-echo", std::to_string(remotePort)});
  ASSERT_TRUE(remote.WaitOutput("ready", 10s));
  TPortMapper& m = NewMapper("m", own, remotePort);
  m.DoStart();
  std::string got;
  // The Connected line waits for the main thread, so these bytes arrive while the
  // outbound connection does not exist yet.
  int fd = ConnectTcp("127.0.0.1", own);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "early bytes"));
  RunPumping([&] { got = RecvUpTo(fd, 11); }, 20s);
  EXPECT_EQ(got, "early bytes");
  close(fd);
}

TEST_F(TPortMapperTcpTest, IPv6OrNonAddressMapHostFailsEveryConnection) {
  // The map host has to be an IPv4 address in digits; "localhost" is not looked up and fails like
  // the others.
  for (const std::string host : {"::1", "localhost", ""}) {
    SCOPED_TRACE(host);
    const int remotePort = FreeTcpPort(), own = FreeTcpPort();
    TMapperFixture::TOptions o;
    o.MapHost = host;
    TPortMapper& m = NewMapper("m", own, remotePort, o);
    const size_t from = Form.LogLines().size();
    m.DoStart();
    bool closed = false;
    RunPumping(
        [&] {
          int fd = ConnectTcp("127.0.0.1", own);
          ASSERT_GE(fd, 0);
          closed = WaitClosed(fd, 5000);
          close(fd);
        },
        20s);
    EXPECT_TRUE(closed);
    // Each pass adds a mapper and two Exception lines, and the log keeps those of earlier passes.
    // The wait is therefore for 2, then 4, then 6 lines.
    ASSERT_TRUE(WaitLines("Exception:", 2 * (Mappers.size())));
    const Strings l = Lines(from);
    // Started, Connected, Exception, Disconnected, and the same Exception again.
    ASSERT_EQ(l.size(), 5u);
    EXPECT_NE(l[1].find("Connected:"), std::string::npos);
    EXPECT_NE(l[2].find("Exception:"), std::string::npos);
    EXPECT_NE(l[3].find("Disconnected:"), std::string::npos);
    EXPECT_EQ(l[4], l[2]);
    m.DoStop();
  }
}
