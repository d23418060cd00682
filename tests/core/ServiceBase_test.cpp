#include "core/ServiceBase.h"

#include <gtest/gtest.h>

#include "core/UlvoBase.h"

namespace {

// The base alone, with the parts these tests look at opened up.
class TBareService : public TServiceBase {
public:
  using TServiceBase::CountTraffic;
  using TServiceBase::FDeny;
  using TServiceBase::FDropTot;
  using TServiceBase::FName;
  using TServiceBase::FOnNow;
  using TServiceBase::FOnTot;
  using TServiceBase::FStop;
  using TServiceBase::FTrafNow;
  using TServiceBase::FTrafTot;
  using TServiceBase::Line;
  using TServiceBase::Reset;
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
  FMonitorShown.SetValue(false);
  service.CountTraffic(100);
  EXPECT_EQ(service.FTrafTot.Value(), 100);
  EXPECT_EQ(service.FTrafNow.Value(), 0);
  FMonitorShown.SetValue(true);
  service.CountTraffic(50);
  EXPECT_EQ(service.FTrafTot.Value(), 150);
  EXPECT_EQ(service.FTrafNow.Value(), 50);
  FMonitorShown.SetValue(false);
}

TEST(ServiceBaseTest, ResetClearsCountersAndTheRefusedPeerButNotTheStopFlag) {
  TBareService service;
  EXPECT_FALSE(service.FStop.Value());
  for (TThreadSafeInt64* c :
       {&service.FOnNow, &service.FOnTot, &service.FDropTot, &service.FTrafNow, &service.FTrafTot})
    c->Add(3);
  service.FDeny.SetValue("10.0.0.1:5");
  service.FStop.SetValue(true);
  service.Reset();
  for (TThreadSafeInt64* c :
       {&service.FOnNow, &service.FOnTot, &service.FDropTot, &service.FTrafNow, &service.FTrafTot})
    EXPECT_EQ(c->Value(), 0);
  EXPECT_EQ(service.FDeny.Value(), "");
  EXPECT_TRUE(service.FStop.Value());  // a stop keeps it raised until the next start
}

}  // namespace
