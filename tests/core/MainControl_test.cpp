// The window's Start/Stop flow and monitor tick, driven through the in-memory window
// with fake services.
#include "core/MainControl.h"

#include <gtest/gtest.h>

#include "core/MainForm.h"
#include "core/Registry.h"
#include "core/ServiceInterface.h"
#include "core/ServiceRunner.h"
#include "core/UlvoBase.h"
#include "tests/support/CoreTestUtil.h"
#include "tests/support/FakeService.h"

namespace {

using Row = std::vector<std::string>;

class MainControl : public Kit::TCoreFixture {
protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    FForm.SetOption(TOption::Update, false);
    Kit::FakeServiceCalls().clear();
    Core().ClearUptimeStart();
  }
  void TearDown() override {
    Core().ClearEntries();
    Core().ClearUptimeStart();
    TCoreFixture::TearDown();
  }
  int Proxy(const std::string& AName, const std::string& APort, const std::string& AEnable = "") {
    return NewProxyServer({.Name = AName, .Host = "127.0.0.1", .Port = APort, .Enable = AEnable});
  }
  int Mapper(const std::string& AName, const std::string& APort, const std::string& AEnable = "") {
    return NewPortMapper({.Name = AName,
                          .OwnHost = "127.0.0.1",
                          .OwnPort = APort,
                          .MapHost = "10.1.1.1",
                          .MapPort = "7",
                          .Enable = AEnable});
  }
  Kit::TFakeProxyServer& FakeProxy(size_t AIndex) {
    return static_cast<Kit::TFakeProxyServer&>(*Core().Proxies()[AIndex]);
  }
  Kit::TFakePortMapper& FakeMapper(size_t AIndex) {
    return static_cast<Kit::TFakePortMapper&>(*Core().Mappers()[AIndex]);
  }

  TMainControl& FControl = ::MainControl();  // bound to FForm by SetUp
};

TEST_F(MainControl, StartWithNothingIsRefusedOutsideStartUp) {
  FControl.StartButtonClick();
  EXPECT_FALSE(FForm.MonitorTimerEnabled());
  EXPECT_EQ(FForm.ErrorBoxes(), Row{"No servers to be started"});
  EXPECT_EQ(FForm.StartButtonCaption(), "Start");
  EXPECT_EQ(Core().UptimeStart(), std::nullopt);
  // While the window is being created, "Start on run" starts an empty list all the same.
  FForm.SetStartingUp(true);
  FControl.StartButtonClick();
  EXPECT_TRUE(FForm.MonitorTimerEnabled());
  EXPECT_EQ(FForm.StartButtonCaption(), "Stop");
  EXPECT_EQ(FForm.ErrorBoxes().size(), 1u);
}

TEST_F(MainControl, StartAndStopDriveTheEnabledServicesInListOrder) {
  ASSERT_EQ(Mapper("Map", "9000"), 0);
  ASSERT_EQ(Proxy("Web", "1080"), 0);
  ASSERT_EQ(Proxy("Off", "1081", "0"), 1);
  ASSERT_EQ(Mapper("MapOff", "9001", "0"), 1);
  FControl.StartButtonClick();
  EXPECT_EQ(Kit::FakeServiceCalls(), (Row{"Start Web", "Start Map"}));
  EXPECT_TRUE(FForm.MonitorTimerEnabled());
  EXPECT_EQ(FForm.StartButtonCaption(), "Stop");
  ASSERT_TRUE(Core().UptimeStart().has_value());

  // Stop: the services, then zeros on every monitor row and in the headers.
  FForm.SetCell(TGrid::Monitor, 1, 0, "4");
  FForm.SetMonitorHeader(1, "Online: 4");
  FForm.SetUptimeText("00:00:09");
  Kit::FakeServiceCalls().clear();
  FControl.StartButtonClick();
  EXPECT_EQ(Kit::FakeServiceCalls(), (Row{"Stop Web", "Stop Map"}));
  EXPECT_FALSE(FForm.MonitorTimerEnabled());
  EXPECT_EQ(FForm.StartButtonCaption(), "Start");
  EXPECT_EQ(Core().UptimeStart(), std::nullopt);
  EXPECT_EQ(FForm.UptimeText(), "00:00:00");
  for (int row = 0; row < 4; ++row) EXPECT_EQ(FForm.Row(TGrid::Monitor, row)[1], "0") << row;
  EXPECT_EQ(FForm.Row(TGrid::Monitor, 0), (Row{"Map", "0", "0", "0", "0 B/s", "0 B"}));
  EXPECT_EQ(FForm.MonitorHeaders(), (Row{"Online: 0", "Total: 0", "Drops: 0", "Traffic: 0 B/s", "Total: 0 B"}));
  EXPECT_EQ(FForm.UpdateDepth(TGrid::Monitor), 0);
}

TEST_F(MainControl, UptimeRunsFromTheFirstStart) {
  ASSERT_EQ(Proxy("Web", "1080"), 0);
  const TDateTime earlier = std::chrono::system_clock::now() - std::chrono::hours(26) - std::chrono::minutes(3);
  Core().SetUptimeStart(earlier);  // a start at program start kept its time
  FControl.StartButtonClick();
  EXPECT_EQ(Core().UptimeStart(), earlier);
  FControl.MonitorTimerTimer();
  EXPECT_EQ(FForm.UptimeText(), "01:02:03");
}

TEST_F(MainControl, TickShowsCountersAndSumsOnlyOnTheMonitorTab) {
  ASSERT_EQ(Proxy("Web", "1080"), 0);
  ASSERT_EQ(Proxy("Off", "1081", "0"), 1);
  ASSERT_EQ(Mapper("Map", "9000"), 0);
  FControl.StartButtonClick();
  Kit::TFakeProxyServer& web = FakeProxy(0);
  web.FOnNow.SetValue(2);
  web.FOnTot.SetValue(5);
  web.FDropTot.SetValue(1);
  web.FTrafNow.SetValue(2048);
  web.FTrafTot.SetValue(3 * 1024 * 1024);
  FakeProxy(1).FOnTot.SetValue(7);  // disabled: never read
  Kit::TFakePortMapper& map = FakeMapper(0);
  map.FOnNow.SetValue(1);
  map.FOnTot.SetValue(1);
  map.FTrafNow.SetValue(2048);
  map.FTrafTot.SetValue(2048);

  FForm.SetActiveTab(0);
  FControl.MonitorTimerTimer();
  EXPECT_EQ(FForm.Row(TGrid::Monitor, 0), (Row{"Web", "0", "0", "0", "0 B/s", "0 B"}));
  EXPECT_EQ(web.TrafNow().Value(), 2048);  // left for the tick that shows it

  FForm.SetActiveTab(MonitorTabIndex);
  FControl.MonitorTimerTimer();
  EXPECT_EQ(FForm.Row(TGrid::Monitor, 0), (Row{"Web", "2", "5", "1", "2 KB/s", "3 MB"}));
  EXPECT_EQ(FForm.Row(TGrid::Monitor, 1), (Row{"Off", "0", "0", "0", "0 B/s", "0 B"}));
  EXPECT_EQ(FForm.Row(TGrid::Monitor, 2), (Row{"Map", "1", "1", "0", "2 KB/s", "2 KB"}));
  EXPECT_EQ(FForm.MonitorHeaders(), (Row{"Online: 3", "Total: 6", "Drops: 1", "Traffic: 4 KB/s", "Total: 3 MB"}));
  EXPECT_EQ(web.TrafNow().Value(), 0);
  EXPECT_EQ(map.TrafNow().Value(), 0);
  EXPECT_EQ(FForm.UpdateDepth(TGrid::Monitor), 0);

  // The next tick shows the bytes that came since.
  FControl.MonitorTimerTimer();
  EXPECT_EQ(FForm.Row(TGrid::Monitor, 0)[4], "0 B/s");
}

// The controller keeps the service of each monitor row: after a rename and a removal
// above them, the counters still land on the services' own rows, whatever the cells say.
TEST_F(MainControl, CountersFollowTheirServiceThroughRenamesAndRemovals) {
  ASSERT_EQ(Proxy("A", "1080"), 0);
  ASSERT_EQ(Proxy("B", "1081"), 1);
  ASSERT_EQ(Mapper("C", "9000"), 0);
  FForm.SetSelected(TGrid::Proxy, 1);
  ASSERT_TRUE(EditProxyServer("B", {.Name = "B2", .Host = "127.0.0.1", .Port = "1081"}));
  FControl.RemoveMonitorRow("A");
  EXPECT_EQ(FForm.MonitorNameHeader(), "Name: 2");
  EXPECT_EQ(FControl.MonitorRow("A"), -1);
  FForm.SetCell(TGrid::Monitor, 0, 0, "C");  // the cells are the window's, not the map
  FControl.StartButtonClick();
  EXPECT_TRUE(FControl.Running());
  FakeProxy(1).FOnTot.SetValue(4);
  FakeMapper(0).FOnTot.SetValue(9);
  FakeProxy(0).FOnTot.SetValue(100);  // no row any more: not shown, not summed
  FForm.SetActiveTab(MonitorTabIndex);
  FControl.MonitorTimerTimer();
  EXPECT_EQ(FForm.Row(TGrid::Monitor, 0), (Row{"B2", "0", "4", "0", "0 B/s", "0 B"}));
  EXPECT_EQ(FForm.Row(TGrid::Monitor, 1), (Row{"C", "0", "9", "0", "0 B/s", "0 B"}));
  EXPECT_EQ(FForm.MonitorHeaders()[1], "Total: 13");
  FControl.StartButtonClick();
  EXPECT_FALSE(FControl.Running());
  EXPECT_EQ(FForm.Row(TGrid::Monitor, 0), (Row{"B2", "0", "0", "0", "0 B/s", "0 B"}));
}

// A new window starts with nothing running and no monitor row known.
TEST_F(MainControl, ANewWindowForgetsTheRunningStateAndTheRows) {
  ASSERT_EQ(Proxy("A", "1080"), 0);
  FControl.StartButtonClick();
  ASSERT_TRUE(FControl.Running());
  TMemoryMainForm other;
  SetMainForm(&other);
  EXPECT_FALSE(FControl.Running());
  EXPECT_EQ(FControl.MonitorRow("A"), -1);
  SetMainForm(&FForm);
}

}  // namespace

// A service whose start raises does not keep the others from starting, and the window is
// running all the same, so that Stop reaches every service that listens; a service that
// listens already is not started a second time.
TEST_F(MainControl, AStartThatFailsLeavesTheOthersAndTheWindowRunning) {
  ASSERT_EQ(Proxy("A", "1080"), 0);
  ASSERT_EQ(Proxy("B", "1081"), 1);
  ASSERT_EQ(Mapper("C", "9000"), 0);
  FakeProxy(1).FailStart = true;
  FControl.StartButtonClick();
  EXPECT_TRUE(FForm.MonitorTimerEnabled());
  EXPECT_EQ(FForm.StartButtonCaption(), "Stop");
  EXPECT_EQ(Kit::FakeServiceCalls(), (Row{"Start A", "Start B", "Start C"}));
  ASSERT_FALSE(FForm.LogLines().empty());
  const std::string& line = FForm.LogLines().back();
  EXPECT_EQ(line.substr(line.find("] ") + 2), "[B] Exception: start of B failed");
  EXPECT_TRUE(FakeProxy(0).Listening());
  EXPECT_FALSE(FakeProxy(1).Listening());
  Kit::FakeServiceCalls().clear();
  StartServices();  // as a Start in a state that fell behind would
  EXPECT_EQ(Kit::FakeServiceCalls(), Row{"Start B"});
  Kit::FakeServiceCalls().clear();
  FControl.StartButtonClick();
  EXPECT_FALSE(FForm.MonitorTimerEnabled());
  EXPECT_EQ(Kit::FakeServiceCalls(), (Row{"Stop A", "Stop B", "Stop C"}));
  EXPECT_FALSE(FakeMapper(0).Listening());
}
