// The mapped-port TCP server on its own: order of its events, NetData rewriting by the
// data events, the outbound disconnect, a refusal in OnContextCreated, and no client
// certificate without a certificate file.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mapper/MappedPortTCP.h"
#include "platform/MainThread.h"
#include "platform/NetError.h"
#include "support/MapperTestUtil.h"

using namespace std::chrono_literals;
using namespace Kit;
using Strings = std::vector<std::string>;

// Runs a TIdMappedPortTCP alone on loopback ports and compares the events it raises, and the bytes
// both ends see, with exact expectations. A test sets handlers and settings first, then activates
// the server, and hands its blocking client socket work to RunPumping under a time limit. The
// handlers append to one shared list under a lock, and the assertions work on copies of that list.
// Events can still arrive after the client has seen its socket close, so tests wait for the
// expected number before comparing.
class TMappedPortTCPTest : public ::testing::Test {
protected:
  void SetUp() override { MainThread::SetMainThread(); }

  // Records every event of the server, in order.
  void Record(TIdMappedPortTCP& S) {
    // Each handler keeps its own copy of this lambda, which holds the fixture pointer. The
    // handlers may outlive Record but not the fixture, so a server is a local of its test.
    auto add = [this](const std::string& E) {
      std::lock_guard<std::mutex> g(FLock);
      FEvents.push_back(E);
    };
    S.OnContextCreated = [add](TServerContext&) { add("ContextCreated"); };
    S.OnBeforeConnect = [add](TIdMappedPortContext&) { add("BeforeConnect"); };
    S.OnConnect = [add](TServerContext& C) {
      // The "!" is added only if the outbound socket already has a handle. A plain "Connect" in an
      // expected list therefore proves that OnConnect comes before the outbound connection is
      // opened.
      add(std::string("Connect") + (static_cast<TIdMappedPortContext&>(C).OutboundClient()->Handle() < 0 ? "" : "!"));
    };
    S.OnOutboundConnect = [add](TIdMappedPortContext&) { add("OutboundConnect"); };
    S.OnExecute = [add](TServerContext& C) {
      auto& m = static_cast<TIdMappedPortContext&>(C);
      // Recorded before the rewrite, so the list shows "abc" while the remote counts the 5 bytes
      // of "<abc>".
      add("Execute " + m.NetData);
      m.NetData = "<" + m.NetData + ">";  // rewritten before it reaches the remote
    };
    S.OnOutboundData = [add](TIdMappedPortContext& C) {
      add("OutboundData " + C.NetData);
      C.NetData += "!";
    };
    // No expected list contains this event, so raising it would fail the exact comparisons.
    S.OnOutboundDisconnect = [add](TIdMappedPortContext&) { add("OutboundDisconnect"); };
    S.OnDisconnect = [add](TServerContext&) { add("Disconnect"); };
    S.OnException = [add](TServerContext&, const std::exception& E) { add(std::string("Exception ") + E.what()); };
  }
  // Returns a copy, so a caller can compare it while handlers go on appending.
  Strings Events() {
    std::lock_guard<std::mutex> g(FLock);
    return FEvents;
  }
  // All settings are in place before SetActive(true), because each activation prepares its run
  // from them. BufferSize is 0 on a new server and has to be given a value here.
  void Start(TIdMappedPortTCP& S, int AOwn, int ARemote) {
    S.Bindings = {TBinding{"127.0.0.1", static_cast<uint16_t>(AOwn), TIPVersion::IPv4}};
    S.MappedHost = "127.0.0.1";
    S.MappedPort = static_cast<uint16_t>(ARemote);
    S.BufferSize = 65536;
    S.SetActive(true);
  }

  // Guards FEvents against handlers that append while the test reads.
  std::mutex FLock;
  Strings FEvents;
};

TEST_F(TMappedPortTCPTest, DefaultsAfterConstruction) {
  TTcpServerOf<TIdMappedPortTCP> s;
  EXPECT_EQ(s.MappedHost, "");
  EXPECT_EQ(s.MappedPort, 0);
  EXPECT_EQ(s.BufferSize, 0);
  EXPECT_EQ(s.TLSVersion, -1);
  EXPECT_EQ(s.CertFile, "");
  EXPECT_EQ(s.KeyFile, "");
  EXPECT_EQ(s.TlsHandshakeTimeOut, 10000);
  EXPECT_EQ(s.MaxConnections, 0);
  EXPECT_EQ(s.TerminateWaitTime, 5000);
  EXPECT_FALSE(s.Active());
}

TEST_F(TMappedPortTCPTest, EventOrderAndDataRewritingWhenTheRemoteSendsAndCloses) {
  const int remotePort = FreeTcpPort(), own = FreeTcpPort();
  TChild remote = RunRemote({"tcp-answer-close", std::to_string(remotePort), "5", "3", "200"});
  ASSERT_TRUE(remote.WaitOutput("ready", 10s));
  TTcpServerOf<TIdMappedPortTCP> s;
  Record(s);
  Start(s, own, remotePort);
  std::string got;
  bool closed = false;
  RunPumping(
      [&] {
        int fd = ConnectTcp("127.0.0.1", own);
        ASSERT_GE(fd, 0);
        SendAll(fd, "abc");
        got = RecvUpTo(fd, 100, &closed);
        close(fd);
      },
      20s);
  // "abc" became "<abc>" (5 bytes) on its way; the answer "aaa" got its "!".
  EXPECT_TRUE(remote.WaitOutput("got 5", 5s));
  EXPECT_EQ(got, "aaa!");
  EXPECT_TRUE(closed);
  ASSERT_TRUE(PumpUntil([&] { return Events().size() >= 8; }, 5s));
  EXPECT_EQ(Events(), (Strings{"ContextCreated", "BeforeConnect", "Connect", "OutboundConnect", "Execute abc",
                               "OutboundData aaa", "Disconnect", "Exception Connection Closed Gracefully."}))
      << ::testing::PrintToString(Events());
  s.SetActive(false);
}

TEST_F(TMappedPortTCPTest, RefusedInContextCreatedReachesOnlyOnDisconnect) {
  const int remotePort = FreeTcpPort(), own = FreeTcpPort();
  TChild remote = RunRemote({"tcp-echo", std::to_string(remotePort)});
  ASSERT_TRUE(remote.WaitOutput("ready", 10s));
  TTcpServerOf<TIdMappedPortTCP> s;
  Record(s);
  s.OnContextCreated = [this](TServerContext& C) {
    {
      std::lock_guard<std::mutex> g(FLock);
      FEvents.push_back("ContextCreated");
    }
    C.Connection().Close();
  };
  Start(s, own, remotePort);
  bool closed = false;
  RunPumping(
      [&] {
        int fd = ConnectTcp("127.0.0.1", own);
        ASSERT_GE(fd, 0);
        SendAll(fd, "x");
        closed = WaitClosed(fd, 5000);
        close(fd);
      },
      20s);
  EXPECT_TRUE(closed);
  ASSERT_TRUE(PumpUntil([&] { return Events().size() >= 2; }, 5s));
  PumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(Events(), (Strings{"ContextCreated", "Disconnect"}));
  EXPECT_EQ(CountOf(remote.Output(), "conn"), 0u);
  s.SetActive(false);
}

TEST_F(TMappedPortTCPTest, NoClientCertificateWithoutACertificateFile) {
  const int remotePort = FreeTcpPort(), own = FreeTcpPort();
  TTempDir dir;
  const std::string crt = dir.File("r.crt"), key = dir.File("r.key");
  TChild req({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt, "-days", "2",
              "-subj", "/CN=remote"});
  ASSERT_TRUE(req.WaitExit(60s));
  TChild remote({"openssl", "s_server", "-accept", std::to_string(remotePort), "-cert", crt, "-key", key, "-verify",
                 "1", "-brief"});
  ASSERT_TRUE(WaitListening(remote, remotePort, 10s));
  TTcpServerOf<TIdMappedPortTCP> s;
  s.TLSVersion = 0;
  Start(s, own, remotePort);
  RunPumping(
      [&] {
        int fd = ConnectTcp("127.0.0.1", own);
        ASSERT_GE(fd, 0);
        SendAll(fd, "no cert here\n");
        WaitClosed(fd, 1000);
        close(fd);
      },
      20s);
  EXPECT_TRUE(remote.WaitOutput("no cert here", 10s)) << remote.Output();
  EXPECT_EQ(remote.Output().find("CN = QuillmorDemo"), std::string::npos);
  EXPECT_EQ(remote.Output().find("depth=0"), std::string::npos) << remote.Output();
  s.SetActive(false);
}

TEST_F(TMappedPortTCPTest, CertificateFileThatDoesNotLoadFailsEachConnection) {
  const int remotePort = FreeTcpPort(), own = FreeTcpPort();
  TTcpServerOf<TIdMappedPortTCP> s;
  Record(s);
  s.TLSVersion = 2;
  s.CertFile = "/nonexistent/quillmor.crt";
  s.KeyFile = "/nonexistent/quillmor.key";
  Start(s, own, remotePort);  // the activation itself succeeds
  ASSERT_TRUE(s.Active());
  RunPumping(
      [&] {
        int fd = ConnectTcp("127.0.0.1", own);
        ASSERT_GE(fd, 0);
        WaitClosed(fd, 5000);
        close(fd);
      },
      20s);
  ASSERT_TRUE(PumpUntil([&] { return Events().size() >= 6; }, 5s));
  const Strings e = Events();
  ASSERT_EQ(e.size(), 6u) << ::testing::PrintToString(e);
  EXPECT_EQ(e[1], "BeforeConnect");
  // The local client is taken on first; the certificate fails where the connect would.
  EXPECT_EQ(e[2], "Connect");
  // Tests only the prefix, since the rest is the error text of the failed load.
  EXPECT_EQ(e[3].rfind("Exception ", 0), 0u);
  EXPECT_EQ(e[4], "Disconnect");
  // The same error is reported twice, before and after Disconnect.
  EXPECT_EQ(e[5], e[3]);
  s.SetActive(false);
}

TEST_F(TMappedPortTCPTest, ActivationThroughTheBaseServerPreparesOutboundTls) {
  TTcpServerOf<TIdMappedPortTCP> s;
  // Port 0 lets the system choose; no client connects in this test.
  s.Bindings = {TBinding{"127.0.0.1", 0, TIPVersion::IPv4}};
  s.MappedHost = "127.0.0.1";
  s.MappedPort = 9;
  s.TLSVersion = 3;  // TLS 1.3
  // Activating through a base reference checks that the TLS preparation does not depend on the
  // caller knowing the derived type.
  TTcpServer& base = s;
  base.SetActive(true);
  ASSERT_TRUE(s.Active());
  EXPECT_NO_THROW(s.OutboundTls());
  base.SetActive(false);
  // Every activation prepares its run afresh: without TLS the previous settings are gone.
  s.TLSVersion = -1;
  base.SetActive(true);
  EXPECT_THROW(s.OutboundTls(), ETlsError);
  base.SetActive(false);
}

// A remote that takes the TCP connection and never answers the ClientHello: the outbound
// handshake ends at its bound, and at once when the local client goes; a client that sent
// bytes before its close still has them waited for, up to the bound.
TEST_F(TMappedPortTCPTest, OutboundHandshakeIsBoundedAndEndsWhenTheClientGoes) {
  // Connections complete in the kernel's queue and are never accepted, so never answered.
  TSocketFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent.Get(), 64), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  const int remotePort = ntohs(a.sin_port), own = FreeTcpPort();

  TTcpServerOf<TIdMappedPortTCP> s;
  Record(s);
  s.TLSVersion = 0;
  s.TlsHandshakeTimeOut = 1500;
  Start(s, own, remotePort);

  enum class TAct { Stay, Close, Reset, SendThenClose };
  struct TCase {
    const char* Name;
    TAct Act;
    long MinMs, MaxMs;  // from the client's connect to the connection's end
    const char* Error;
  };
  const TCase cases[] = {
      {"client stays", TAct::Stay, 1400, 4000, "TLS handshake timed out"},
      {"client closes", TAct::Close, 0, 1000, "Connection Closed Gracefully."},
      {"client resets", TAct::Reset, 0, 1000, "Connection reset by peer"},
      {"client sends, then closes", TAct::SendThenClose, 1400, 4000, "TLS handshake timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      std::lock_guard<std::mutex> g(FLock);
      FEvents.clear();
    }
    const int fdsBefore = CountOpenFds();
    const auto t0 = std::chrono::steady_clock::now();
    int fd = ConnectTcp("127.0.0.1", own);
    ASSERT_GE(fd, 0);
    // The outbound connect is made and the ClientHello sent: the handshake waits.
    ASSERT_TRUE(PumpUntil([&] { return Events().size() >= 3; }, 5s));
    PumpUntil([] { return false; }, 200ms);
    switch (c.Act) {
      case TAct::Stay: break;
      case TAct::Close: ::close(fd), fd = -1; break;
      case TAct::Reset: {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd), fd = -1;
        break;
      }
      case TAct::SendThenClose:
        SendAll(fd, "early");
        ::close(fd), fd = -1;
        break;
    }
    ASSERT_TRUE(PumpUntil([&] { return Events().size() >= 6; }, 8s)) << ::testing::PrintToString(Events());
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_GE(ms, c.MinMs);
    EXPECT_LT(ms, c.MaxMs);
    const std::string e = std::string("Exception ") + c.Error;
    EXPECT_EQ(Events(), (Strings{"ContextCreated", "BeforeConnect", "Connect", e, "Disconnect", e}))
        << ::testing::PrintToString(Events());
    if (fd >= 0) {
      EXPECT_TRUE(WaitClosed(fd, 2000));
      ::close(fd);
    }
    // Both of the connection's sockets are gone with it.
    EXPECT_TRUE(PumpUntil([&] { return CountOpenFds() <= fdsBefore; }, 2s)) << CountOpenFds() << " " << fdsBefore;
  }
  s.SetActive(false);
}
