/*
 * Checks the counters and log text of one service. Lines are built from a name object owned by the
 * caller, and traffic counting also depends on the global FMonitorShown. Reset zeroes the counters
 * and clears the refused peer, but leaves the stop flag to whoever raised it.
 */
#include "core/ServiceStats.h"

#include <gtest/gtest.h>

#include "core/UlvoBase.h"

namespace {

TEST(ServiceStatsTest, LinesCarryTheCurrentName) {
  TThreadSafeString name{"Web"};
  TServiceStats stats(name);
  EXPECT_EQ(stats.Line("Started"), "[Web] Started");
  // The rename comes after stats was built and still shows in the next line, so the name is read
  // at each call.
  name.SetValue("Web 2");
  EXPECT_EQ(stats.Line("Stopped"), "[Web 2] Stopped");
  EXPECT_EQ(TServiceStats::PeerText("::1", 5000), "::1:5000");
}

// A carriage return is dropped and a line feed becomes one blank, so "a\r\nb" gives "a b".
TEST(ServiceStatsTest, CleanMessageKeepsOneLine) {
  const struct {
    const char* In;
    const char* Out;
  } cases[] = {
      {"", ""}, {"plain", "plain"}, {"a\r\nb", "a b"}, {"\r\r", ""}, {"a\nb\n", "a b "}, {"tab\tstays", "tab\tstays"},
  };
  for (const auto& c : cases) EXPECT_EQ(TServiceStats::CleanMessage(c.In), c.Out) << c.In;
}

TEST(ServiceStatsTest, TrafficPerSecondCountsOnlyWhileTheMonitorIsShown) {
  TThreadSafeString name{"M"};
  TServiceStats stats(name);
  FMonitorShown.SetValue(false);
  stats.CountTraffic(100);
  EXPECT_EQ(stats.FTrafTot.Value(), 100);
  EXPECT_EQ(stats.FTrafNow.Value(), 0);
  FMonitorShown.SetValue(true);
  stats.CountTraffic(50);
  EXPECT_EQ(stats.FTrafTot.Value(), 150);
  EXPECT_EQ(stats.FTrafNow.Value(), 50);
  // The flag is shared by the whole process, so it is lowered again for later tests.
  FMonitorShown.SetValue(false);
}

TEST(ServiceStatsTest, ResetClearsCountersAndTheRefusedPeerButNotTheStopFlag) {
  TThreadSafeString name{"M"};
  TServiceStats stats(name);
  EXPECT_FALSE(stats.FStop.Value());
  for (TThreadSafeInt64* c : {&stats.FOnNow, &stats.FOnTot, &stats.FDropTot, &stats.FTrafNow, &stats.FTrafTot})
    c->Add(3);
  stats.FDeny.SetValue("10.0.0.1:5");
  stats.FStop.SetValue(true);
  stats.Reset();
  for (TThreadSafeInt64* c : {&stats.FOnNow, &stats.FOnTot, &stats.FDropTot, &stats.FTrafNow, &stats.FTrafTot})
    EXPECT_EQ(c->Value(), 0);
  EXPECT_EQ(stats.FDeny.Value(), "");
  EXPECT_TRUE(stats.FStop.Value());  // a stop keeps it raised until the next start
}

}  // namespace
