// TCP side of a port mapper against real loopback remotes: relay, lines and their order,
// counters, access refusal, connection limit, drop and stop.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/MapperFixture.h"

using namespace std::chrono_literals;
using namespace Kit;
using Strings = std::vector<std::string>;

namespace {

int LocalPort(int AFd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(AFd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Opens N clients through the mapper and proves each one relays by an echo round trip.
std::vector<int> OpenEchoClients(int APort, int ACount, std::vector<int>& APorts) {
  std::vector<int> fds;
  RunPumping(
      [&] {
        for (int i = 0; i < ACount; ++i) {
          int fd = ConnectTcp("127.0.0.1", APort);
          if (fd < 0) return;
          SendAll(fd, "ping");
          if (RecvUpTo(fd, 4) != "ping") {
            close(fd);
            return;
          }
          fds.push_back(fd);
          APorts.push_back(LocalPort(fd));
        }
      },
      20s);
  return fds;
}

}  // namespace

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
        clientPort = LocalPort(fd);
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
          clientPort = LocalPort(fd);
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

TEST_F(TPortMapperTcpTest, RefusedPeerIsDeniedDroppedAndNeverReachesTheRemote) {
  const int remotePort = FreeTcpPort(), own = FreeTcpPort();
  TChild remote = RunRemote({"tcp-echo", std::to_string(remotePort)});
  ASSERT_TRUE(remote.WaitOutput("ready", 10s));
  AddRule("deny2", "0.0.0.0", "127.0.0.2", 0, 0, false);
  TPortMapper& m = NewMapper("m", own, remotePort);
  m.DoStart();

  int clientPort = 0;
  bool closed = false;
  std::string echoed;
  RunPumping(
      [&] {
        int fd = ConnectTcp("127.0.0.1", own, 5000, "127.0.0.2");
        ASSERT_GE(fd, 0);
        clientPort = LocalPort(fd);
        SendAll(fd, "secret");
        closed = WaitClosed(fd, 5000);
        close(fd);
        // The peer that matches the listening host text is let through without rules.
        fd = ConnectTcp("127.0.0.1", own);
        ASSERT_GE(fd, 0);
        SendAll(fd, "open");
        echoed = RecvUpTo(fd, 4);
        close(fd);
      },
      20s);
  EXPECT_TRUE(closed);
  EXPECT_EQ(echoed, "open");
  ASSERT_TRUE(WaitLines("Exception:", 1));
  const Strings lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[m] Denied: 127.0.0.2:" + std::to_string(clientPort));
  // The refused connection's end is quiet: no Connected, Disconnected or Exception of its own.
  EXPECT_EQ(LinesWith(lines, "127.0.0.2").size(), 1u);
  EXPECT_EQ(CountLines("Connected: 127.0.0.1"), 1u);
  EXPECT_EQ(m.DropTot().Value(), 1);
  EXPECT_EQ(m.OnTot().Value(), 1);
  EXPECT_EQ(m.TrafTot().Value(), 4);
  // Only the admitted client reached the remote.
  EXPECT_TRUE(remote.WaitOutput("closed 4", 5s));
  EXPECT_EQ(CountOf(remote.Output(), "conn\n"), 1u);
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

TEST_F(TPortMapperTcpTest, LimitClosesASurplusConnectionWithNothingLogged) {
  const int remotePort = FreeTcpPort(), own = FreeTcpPort();
  TChild remote = RunRemote({"tcp-echo", std::to_string(remotePort)});
  ASSERT_TRUE(remote.WaitOutput("ready", 10s));
  TMapperFixture::TOptions o;
  o.Limit = 2;
  TPortMapper& m = NewMapper("m", own, remotePort, o);
  m.DoStart();
  std::vector<int> ports;
  std::vector<int> fds = OpenEchoClients(own, 2, ports);
  ASSERT_EQ(fds.size(), 2u);
  const size_t before = Form.LogLines().size();
  bool closed = false;
  RunPumping(
      [&] {
        int fd = ConnectTcp("127.0.0.1", own);
        ASSERT_GE(fd, 0);
        SendAll(fd, "third");
        closed = WaitClosed(fd, 5000);
        close(fd);
      },
      20s);
  EXPECT_TRUE(closed);
  Kit::PumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(Form.LogLines().size(), before);
  EXPECT_EQ(m.OnTot().Value(), 2);
  EXPECT_EQ(m.OnNow().Value(), 2);
  EXPECT_EQ(m.DropTot().Value(), 0);
  EXPECT_EQ(m.TrafTot().Value(), 8);
  for (int fd : fds) close(fd);
}

TEST_F(TPortMapperTcpTest, StopWithOpenConnectionsLogsOnlyStoppedAndZeroesEveryCounter) {
  const int remotePort = FreeTcpPort(), own = FreeTcpPort();
  TChild remote = RunRemote({"tcp-echo", std::to_string(remotePort)});
  ASSERT_TRUE(remote.WaitOutput("ready", 10s));
  AddRule("deny2", "0.0.0.0", "127.0.0.2", 0, 0, false);
  TPortMapper& m = NewMapper("m", own, remotePort);
  Form.SetActiveTab(3);
  m.DoStart();
  std::vector<int> ports;
  std::vector<int> fds = OpenEchoClients(own, 3, ports);
  ASSERT_EQ(fds.size(), 3u);
  RunPumping([&] { close(ConnectTcp("127.0.0.1", own, 5000, "127.0.0.2")); }, 10s);
  ASSERT_TRUE(WaitFor([&] { return m.DropTot().Value() == 1; }));
  EXPECT_EQ(m.OnNow().Value(), 3);
  EXPECT_EQ(m.OnTot().Value(), 3);
  EXPECT_EQ(m.DropTot().Value(), 1);
  EXPECT_EQ(m.TrafTot().Value(), 12);
  EXPECT_EQ(m.TrafNow().Value(), 12);

  const size_t from = Form.LogLines().size();
  m.DoStop();
  EXPECT_EQ(Lines(from), Strings{"[m] Stopped"});
  EXPECT_EQ(m.OnNow().Value(), 0);
  EXPECT_EQ(m.OnTot().Value(), 0);
  EXPECT_EQ(m.DropTot().Value(), 0);
  EXPECT_EQ(m.TrafNow().Value(), 0);
  EXPECT_EQ(m.TrafTot().Value(), 0);
  RunPumping(
      [&] {
        for (int fd : fds) {
          EXPECT_TRUE(WaitClosed(fd, 5000));
          close(fd);
        }
      },
      20s);
  Kit::PumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(Lines(from), Strings{"[m] Stopped"});
  EXPECT_LT(ConnectTcp("127.0.0.1", own, 1000), 0);  // no longer listening

  // A second stop does nothing; a new start counts and logs again.
  m.DoStop();
  EXPECT_EQ(Lines(from).size(), 1u);
  m.DoStart();
  ports.clear();
  fds = OpenEchoClients(own, 1, ports);
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_EQ(m.OnTot().Value(), 1);
  EXPECT_EQ(CountLines("Connected: 127.0.0.1:" + std::to_string(ports[0])), 1u);
  close(fds[0]);
  ASSERT_TRUE(WaitLines("Disconnected: 127.0.0.1:" + std::to_string(ports[0]), 1));
}

TEST_F(TPortMapperTcpTest, DropClosesEveryClientAndCountsEach) {
  const int remotePort = FreeTcpPort(), own = FreeTcpPort();
  TChild remote = RunRemote({"tcp-echo", std::to_string(remotePort)});
  ASSERT_TRUE(remote.WaitOutput("ready", 10s));
  TPortMapper& m = NewMapper("m", own, remotePort);
  m.DoStart();
  std::vector<int> ports;
  std::vector<int> fds = OpenEchoClients(own, 2, ports);
  ASSERT_EQ(fds.size(), 2u);
  m.DoDrop();
  EXPECT_EQ(m.DropTot().Value(), 2);  // counted at once
  ASSERT_TRUE(WaitLines("Disconnected:", 2));
  ASSERT_TRUE(WaitLines("Exception:", 2));
  EXPECT_EQ(m.OnNow().Value(), 0);
  EXPECT_EQ(m.OnTot().Value(), 2);
  for (int p : ports) EXPECT_EQ(CountLines("Disconnected: 127.0.0.1:" + std::to_string(p)), 1u);
  RunPumping(
      [&] {
        for (int fd : fds) {
          EXPECT_TRUE(WaitClosed(fd, 5000));
          close(fd);
        }
      },
      20s);
  // The remote side of each dropped connection is closed too.
  EXPECT_TRUE(WaitFor([&] { return CountOf(remote.Output(), "closed 4") == 2; }, 5s)) << remote.Output();

  // A drop on a mapper that only forwards datagrams changes nothing.
  TMapperFixture::TOptions o;
  o.TCP = false;
  o.UDP = true;
  TPortMapper& u = NewMapper("u", FreeUdpPort(), remotePort, o);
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
    ASSERT_TRUE(WaitLines("Exception:", 2 * (Mappers.size())));
    const Strings l = Lines(from);
    ASSERT_EQ(l.size(), 5u);
    EXPECT_NE(l[1].find("Connected:"), std::string::npos);
    EXPECT_NE(l[2].find("Exception:"), std::string::npos);
    EXPECT_NE(l[3].find("Disconnected:"), std::string::npos);
    EXPECT_EQ(l[4], l[2]);
    m.DoStop();
  }
}

TEST_F(TPortMapperTcpTest, ListenFailureWritesOnlyItsLineAndTheNextStartBindsAfresh) {
  const int own = FreeTcpPort(), other = FreeTcpPort(), remotePort = FreeTcpPort();
  TChild holder = RunRemote({"tcp-noread", std::to_string(own)});
  ASSERT_TRUE(holder.WaitOutput("ready", 10s));
  TPortMapper& m = NewMapper("m", own, remotePort);
  m.DoStart();
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0], "[m] Listen failed: Address already in use");
  m.DoStop();
  EXPECT_EQ(Lines().size(), 1u);
  // Edited to another port after the failure: only that port listens.
  m.OwnPort().SetValue(other);
  m.DoStart();
  EXPECT_EQ(Lines().back(), "[m] Started");
  int fd = ConnectTcp("127.0.0.1", other, 1000);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  m.DoStop();
  EXPECT_EQ(Lines().back(), "[m] Stopped");
  holder.Kill();
  m.OwnPort().SetValue(own);
  m.DoStart();
  EXPECT_EQ(Lines().back(), "[m] Started");
  EXPECT_LT(ConnectTcp("127.0.0.1", other, 1000), 0);
}

TEST_F(TPortMapperTcpTest, WildcardIPv6ListensDualStack) {
  const int remotePort = FreeTcpPort(), own = FreeTcpPort();
  TChild remote = RunRemote({"tcp-echo", std::to_string(remotePort)});
  ASSERT_TRUE(remote.WaitOutput("ready", 10s));
  TMapperFixture::TOptions o;
  o.OwnHost = "::";
  TPortMapper& m = NewMapper("m", own, remotePort, o);
  m.DoStart();
  std::string v6, v4;
  int v4Port = 0;
  RunPumping(
      [&] {
        int fd = ConnectTcp("::1", own);
        ASSERT_GE(fd, 0);
        SendAll(fd, "six");
        v6 = RecvUpTo(fd, 3);
        close(fd);
        fd = ConnectTcp("127.0.0.1", own);
        ASSERT_GE(fd, 0);
        v4Port = LocalPort(fd);
        SendAll(fd, "four");
        v4 = RecvUpTo(fd, 4);
        close(fd);
      },
      20s);
  EXPECT_EQ(v6, "six");
  EXPECT_EQ(v4, "four");
  EXPECT_TRUE(WaitLines("Connected: ::1:", 1));
  EXPECT_TRUE(WaitLines("Connected: 127.0.0.1:" + std::to_string(v4Port), 1));
}
