#include "core/ServiceBase.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Access.h"
#include "core/UlvoBase.h"
#include "platform/NetServerContext.h"
#include "platform/NetTcpServer.h"
#include "tests/support/CoreTestUtil.h"

namespace {

// The base alone, with the parts these tests look at opened up.
class TBareService : public TServiceBase {
public:
  using TServiceBase::Admitted;
  using TServiceBase::Connected;
  using TServiceBase::ConnectionException;
  using TServiceBase::CountTraffic;
  using TServiceBase::Disconnected;
  using TServiceBase::FDeny;
  using TServiceBase::FDropTot;
  using TServiceBase::FName;
  using TServiceBase::FOnNow;
  using TServiceBase::FOnTot;
  using TServiceBase::FStop;
  using TServiceBase::FTrafNow;
  using TServiceBase::FTrafTot;
  using TServiceBase::Line;
  using TServiceBase::Refused;
  using TServiceBase::ResetCounters;
};

TEST(ServiceBaseTest, LinesCarryTheCurrentName) {
  TBareService service;
  service.FName.SetValue("Web");
  EXPECT_EQ(service.Line("Started"), "[Web] Started");
  service.FName.SetValue("Web 2");
  EXPECT_EQ(service.Line("Stopped"), "[Web 2] Stopped");
  EXPECT_EQ(TServiceBase::PeerText("::1", 5000), "::1:5000");
}

TEST(ServiceBaseTest, CleanMessageKeepsOneLine) {
  const struct {
    const char* In;
    const char* Out;
  } cases[] = {
      {"", ""}, {"plain", "plain"}, {"a\r\nb", "a b"}, {"\r\r", ""}, {"a\nb\n", "a b "}, {"tab\tstays", "tab\tstays"},
  };
  for (const auto& c : cases) EXPECT_EQ(TServiceBase::CleanMessage(c.In), c.Out) << c.In;
}

TEST(ServiceBaseTest, TrafficPerSecondCountsOnlyWhileTheMonitorIsShown) {
  TBareService service;
  Core().FMonitorShown.SetValue(false);
  service.CountTraffic(100);
  EXPECT_EQ(service.FTrafTot.Value(), 100);
  EXPECT_EQ(service.FTrafNow.Value(), 0);
  Core().FMonitorShown.SetValue(true);
  service.CountTraffic(50);
  EXPECT_EQ(service.FTrafTot.Value(), 150);
  EXPECT_EQ(service.FTrafNow.Value(), 50);
  Core().FMonitorShown.SetValue(false);
}

TEST(ServiceBaseTest, ResetClearsCountersAndTheRefusedPeerButNotTheStopFlag) {
  TBareService service;
  EXPECT_FALSE(service.FStop.Value());
  for (TThreadSafeInt64* c :
       {&service.FOnNow, &service.FOnTot, &service.FDropTot, &service.FTrafNow, &service.FTrafTot})
    c->Add(3);
  service.FDeny.SetValue("10.0.0.1:5");
  service.FStop.SetValue(true);
  service.ResetCounters();
  for (TThreadSafeInt64* c :
       {&service.FOnNow, &service.FOnTot, &service.FDropTot, &service.FTrafNow, &service.FTrafTot})
    EXPECT_EQ(c->Value(), 0);
  EXPECT_EQ(service.FDeny.Value(), "");
  EXPECT_TRUE(service.FStop.Value());  // a stop keeps it raised until the next start
}

// The shared steps of a connection's life on real loopback connections, driven by hand
// in the order a server fires them, so that the order of two connections' ends is ours.
class ServiceConnectionTest : public Kit::TCoreFixture {
protected:
  struct TPeer {
    Kit::TTcpPair Pair;
    std::unique_ptr<TServerContext> Context;
    std::string Text;  // as logged: "127.0.0.1:" + the client's port
  };

  void SetUp() override {
    TCoreFixture::SetUp();
    Core().FLogErrors.SetValue(true);
    Core().FLogHTTPS.SetValue(true);
    FService.FName.SetValue("S");
    auto rule = std::make_unique<TAccessRestriction>();
    rule->Name().SetValue("NoLoopback");
    rule->OwnHost().SetValue("0.0.0.0");
    rule->RemHost().SetValue("127.0.0.1");
    rule->IsEnable().SetValue(true);
    rule->IsAllow().SetValue(false);
    Core().AddRule(std::move(rule));
  }
  void TearDown() override {
    Core().ClearEntries();
    TCoreFixture::TearDown();
  }

  TPeer Accept() {
    TPeer p;
    p.Pair = Kit::MakeTcpPair();
    p.Context = std::make_unique<TServerContext>(FServer, std::make_unique<TConnection>(std::move(p.Pair.Server)));
    p.Text = "127.0.0.1:" + std::to_string(p.Context->PeerPort());
    return p;
  }
  // The listening host decides: the peer's own address text is let through without
  // rules, the wildcard meets the rule that refuses loopback peers.
  bool Admit(TPeer& APeer, bool AAdmitted) {
    return FService.Admitted(*APeer.Context, AAdmitted ? "127.0.0.1" : "0.0.0.0", 1080);
  }
  // Log lines without their time stamp, from index AFrom on.
  std::vector<std::string> Lines(size_t AFrom = 0) const { return Kit::LogTexts(FForm, AFrom); }
  // Whether the client end sees the connection closed.
  static bool ClosedForTheClient(const TPeer& APeer) {
    char c;
    return ::recv(APeer.Pair.Client.Get(), &c, 1, MSG_DONTWAIT) == 0;
  }

  TTcpServerOf<TTcpServer> FServer;
  TBareService FService;
};

TEST_F(ServiceConnectionTest, RefusedPeerYieldsItsDeniedLineAndOneDropAndNothingElse) {
  TPeer a = Accept();
  EXPECT_FALSE(Admit(a, false));
  EXPECT_TRUE(FService.Refused(*a.Context));
  EXPECT_TRUE(ClosedForTheClient(a));
  FService.Connected(*a.Context, false);
  FService.ConnectionException(*a.Context, std::runtime_error("Connection Closed Gracefully."));
  FService.Disconnected(*a.Context, false);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"[S] Denied: " + a.Text}));
  EXPECT_EQ(FService.FDropTot.Value(), 1);
  EXPECT_EQ(FService.FOnNow.Value(), 0);
  EXPECT_EQ(FService.FOnTot.Value(), 0);
  EXPECT_EQ(FService.FDeny.Value(), "");  // its end settled the remembered peer
}

TEST_F(ServiceConnectionTest, OnlyTheLastRefusedPeerEndsQuietly) {
  TPeer a = Accept(), b = Accept();
  Admit(a, false);
  Admit(b, false);
  EXPECT_EQ(FService.FDeny.Value(), b.Text);
  FService.Disconnected(*a.Context, false);
  FService.Disconnected(*b.Context, false);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"[S] Denied: " + a.Text, "[S] Denied: " + b.Text,
                                               "[S] Disconnected: " + a.Text}));
  EXPECT_EQ(FService.FOnNow.Value(), 0);  // neither was counted, so neither is counted off
  EXPECT_EQ(FService.FDropTot.Value(), 2);
}

TEST_F(ServiceConnectionTest, EndsOfAdmittedConnections) {
  const struct {
    const char* Name;
    bool Connect;  // the connect handler ran
    bool Stop;  // the end comes during a stop
    bool HTTPS;  // the HTTP proxy's lines, held back without "Log HTTPS"
    bool LogHTTPS;
    int64_t OnNowAfter;
    bool EndLogged;
  } cases[] = {
      {"counted", true, false, false, false, 0, true},
      {"counted, HTTP lines shown", true, false, true, true, 0, true},
      {"counted, HTTP lines held back", true, false, true, false, 0, true},
      {"never counted", false, false, false, false, 0, true},
      {"during a stop", true, true, false, false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t from = FForm.LogLines().size();
    FService.ResetCounters();
    FService.FStop.SetValue(false);
    Core().FLogHTTPS.SetValue(c.LogHTTPS);
    TPeer a = Accept();
    EXPECT_TRUE(Admit(a, true));
    EXPECT_FALSE(FService.Refused(*a.Context));
    const bool shown = !c.HTTPS || c.LogHTTPS;
    std::vector<std::string> expected;
    if (c.Connect) {
      FService.Connected(*a.Context, c.HTTPS);
      EXPECT_EQ(FService.FOnNow.Value(), 1);
      EXPECT_EQ(FService.FOnTot.Value(), 1);
      if (shown) expected.push_back("[S] Connected: " + a.Text);
    }
    FService.FStop.SetValue(c.Stop);
    FService.Disconnected(*a.Context, c.HTTPS);
    FService.ConnectionException(*a.Context, std::runtime_error("two\r\nlines"));
    if (c.EndLogged && shown) expected.push_back("[S] Disconnected: " + a.Text);
    // Errors have their own switch, whatever the server.
    if (c.EndLogged) expected.push_back("[S] Exception: two lines");
    EXPECT_EQ(Lines(from), expected);
    EXPECT_EQ(FService.FOnNow.Value(), c.OnNowAfter);
    EXPECT_EQ(FService.FDropTot.Value(), 0);
  }
}

}  // namespace
