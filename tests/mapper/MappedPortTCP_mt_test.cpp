// The mapped-port TCP server on its own: order of its events, NetData rewriting by the
// data events, the outbound disconnect, a refusal in OnContextCreated, and no client
// certificate without a certificate file.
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
using namespace MapperTest;
using Strings = std::vector<std::string>;

class TMappedPortTCPTest : public ::testing::Test {
protected:
  void SetUp() override { MainThread::SetMainThread(); }

  // Records every event of the server, in order.
  void Record(TIdMappedPortTCP& S) {
    auto add = [this](const std::string& E) {
      std::lock_guard<std::mutex> g(FLock);
      FEvents.push_back(E);
    };
    S.OnContextCreated = [add](TServerContext&) { add("ContextCreated"); };
    S.OnBeforeConnect = [add](TIdMappedPortContext&) { add("BeforeConnect"); };
    S.OnConnect = [add](TServerContext& C) {
      add(std::string("Connect") + (static_cast<TIdMappedPortContext&>(C).OutboundClient()->Handle() < 0 ? "" : "!"));
    };
    S.OnOutboundConnect = [add](TIdMappedPortContext&) { add("OutboundConnect"); };
    S.OnExecute = [add](TServerContext& C) {
      auto& m = static_cast<TIdMappedPortContext&>(C);
      add("Execute " + m.NetData);
      m.NetData = "<" + m.NetData + ">";  // rewritten before it reaches the remote
    };
    S.OnOutboundData = [add](TIdMappedPortContext& C) {
      add("OutboundData " + C.NetData);
      C.NetData += "!";
    };
    S.OnOutboundDisconnect = [add](TIdMappedPortContext&) { add("OutboundDisconnect"); };
    S.OnDisconnect = [add](TServerContext&) { add("Disconnect"); };
    S.OnException = [add](TServerContext&, const std::exception& E) { add(std::string("Exception ") + E.what()); };
  }
  Strings Events() {
    std::lock_guard<std::mutex> g(FLock);
    return FEvents;
  }
  void Start(TIdMappedPortTCP& S, int AOwn, int ARemote) {
    S.Bindings = {TBinding{"127.0.0.1", static_cast<uint16_t>(AOwn), TIPVersion::IPv4}};
    S.MappedHost = "127.0.0.1";
    S.MappedPort = static_cast<uint16_t>(ARemote);
    S.BufferSize = 65536;
    S.SetActive(true);
  }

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
        got = RecvAll(fd, 100, &closed);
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
  char dir[] = "/tmp/quillmor-mapped-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string crt = std::string(dir) + "/r.crt", key = std::string(dir) + "/r.key";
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
  std::filesystem::remove_all(dir);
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
  EXPECT_EQ(e[3].rfind("Exception ", 0), 0u);
  EXPECT_EQ(e[4], "Disconnect");
  EXPECT_EQ(e[5], e[3]);
  s.SetActive(false);
}

TEST_F(TMappedPortTCPTest, ActivationThroughTheBaseServerPreparesOutboundTls) {
  TTcpServerOf<TIdMappedPortTCP> s;
  s.Bindings = {TBinding{"127.0.0.1", 0, TIPVersion::IPv4}};
  s.MappedHost = "127.0.0.1";
  s.MappedPort = 9;
  s.TLSVersion = 3;  // TLS 1.3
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
