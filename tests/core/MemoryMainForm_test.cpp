/*
 * Exercises TMemoryMainForm, a main form that keeps its options, grids, boxes and log lines in
 * memory, so they can be read back directly. Each test builds its own form, but the option copies
 * live in Core(), which is reached before a form exists and outlasts it. The form writes those
 * copies once on construction and again when a control changes, and the first two tests check
 * these two paths. The others check the grid bounds, the calls the form records and the trimming
 * of its log.
 */
#include <gtest/gtest.h>

#include "core/MemoryMainForm.h"
#include "core/UlvoBase.h"

TEST(MemoryMainForm, InitialStateAndCopies) {
  // These values are the opposite of what a new form holds, so the checks on the copies below pass
  // only if building the form overwrote them.
  Core().FLogToFile.SetValue(true);
  Core().FTimeFormat.SetValue("x");
  Core().FMonitorShown.SetValue(true);
  TMemoryMainForm f;
  const std::pair<TOption, bool> initial[] = {
      {TOption::Start, false}, {TOption::Exit, true}, {TOption::Delete, true}, {TOption::Minimize, false},
      {TOption::Update, true}, {TOption::Log, false}, {TOption::HTTPS, false}, {TOption::Error, false}};
  for (const auto& [opt, value] : initial) EXPECT_EQ(f.Option(opt), value) << int(opt);
  EXPECT_EQ(f.TimeEdit(), "hh:nn:ss.zzz");
  // The copies start from the controls, as the real window writes them.
  EXPECT_FALSE(Core().FLogToFile.Value());
  EXPECT_EQ(Core().FTimeFormat.Value(), "hh:nn:ss.zzz");
  EXPECT_FALSE(Core().FMonitorShown.Value());
  EXPECT_FALSE(f.IsStartingUp());
  EXPECT_FALSE(f.MonitorTimerEnabled());
  EXPECT_EQ(f.ActiveTab(), 0);
  EXPECT_FALSE(f.StoredPosition());
}

TEST(MemoryMainForm, ControlsWriteTheThreadSafeCopies) {
  TMemoryMainForm f;
  f.SetOption(TOption::Log, true);
  f.SetOption(TOption::HTTPS, true);
  f.SetOption(TOption::Error, true);
  EXPECT_TRUE(Core().FLogToFile.Value());
  EXPECT_TRUE(Core().FLogHTTPS.Value());
  EXPECT_TRUE(Core().FLogErrors.Value());
  f.SetOption(TOption::HTTPS, false);
  EXPECT_FALSE(Core().FLogHTTPS.Value());
  EXPECT_TRUE(Core().FLogToFile.Value());
  f.SetOption(TOption::Start, true);
  EXPECT_TRUE(f.Option(TOption::Start));
  f.SetTimeEdit("hh:nn");
  EXPECT_EQ(Core().FTimeFormat.Value(), "hh:nn");
  // The monitor flag follows the tab: tab 3 sets it, tab 2 clears it again.
  f.SetActiveTab(3);
  EXPECT_TRUE(Core().FMonitorShown.Value());
  f.SetActiveTab(2);
  EXPECT_FALSE(Core().FMonitorShown.Value());
  // Core() outlives this form, so these copies would otherwise stay changed after the test.
  f.SetOption(TOption::Log, false);
  f.SetOption(TOption::Error, false);
  f.SetTimeEdit("hh:nn:ss.zzz");
}

TEST(MemoryMainForm, Grids) {
  TMemoryMainForm f;
  EXPECT_EQ(f.RowCount(TGrid::Proxy), 0);
  EXPECT_EQ(f.Selected(TGrid::Proxy), -1);
  f.SetRowCount(TGrid::Proxy, 2);
  // The column comes before the row: this is column 3 of row 1, the last of two rows.
  f.SetCell(TGrid::Proxy, 3, 1, "1080");
  EXPECT_EQ(f.Cell(TGrid::Proxy, 3, 1), "1080");
  // A cell never written reads as empty, even in column 9, while a row outside the grid throws.
  EXPECT_EQ(f.Cell(TGrid::Proxy, 0, 1), "");
  EXPECT_EQ(f.Cell(TGrid::Proxy, 9, 0), "");
  EXPECT_THROW(f.SetCell(TGrid::Proxy, 0, 2, "x"), std::out_of_range);
  EXPECT_THROW(f.Cell(TGrid::Proxy, 0, -1), std::out_of_range);
  EXPECT_EQ(f.RowCount(TGrid::Mapper), 0);  // grids are apart
  f.SetSelected(TGrid::Proxy, 1);
  EXPECT_EQ(f.Selected(TGrid::Proxy), 1);
  EXPECT_THROW(f.SetSelected(TGrid::Proxy, 2), std::out_of_range);
  // Shrinking to one row removes the selected row 1, so the selection falls back to -1.
  f.SetRowCount(TGrid::Proxy, 1);
  EXPECT_EQ(f.Selected(TGrid::Proxy), -1);
  f.BeginUpdate(TGrid::Monitor);
  EXPECT_EQ(f.UpdateDepth(TGrid::Monitor), 1);
  f.EndUpdate(TGrid::Monitor);
  EXPECT_EQ(f.UpdateDepth(TGrid::Monitor), 0);
  EXPECT_THROW(f.EndUpdate(TGrid::Monitor), std::logic_error);
  f.SetMonitorNameHeader("Name: 3");
  EXPECT_EQ(f.MonitorNameHeader(), "Name: 3");
}

TEST(MemoryMainForm, CallsAreRecorded) {
  TMemoryMainForm f;
  int clicks = 0;
  f.StartButtonClick();  // nothing set: nothing happens
  f.SetOnStartButtonClick([&] { ++clicks; });
  f.StartButtonClick();
  EXPECT_EQ(clicks, 1);
  f.TimeEditTyping();
  f.TimeEditTyping();
  EXPECT_EQ(f.TimeEditTypingCalls(), 2);
  f.ShowErrorBox("a");
  f.LogMemoLine("line");
  EXPECT_EQ(f.ErrorBoxes(), std::vector<std::string>{"a"});
  EXPECT_EQ(f.LogLines(), std::vector<std::string>{"line"});
  f.SetTop(10);
  f.SetLeft(20);
  f.UseStoredPosition();
  EXPECT_EQ(f.Top(), 10);
  EXPECT_EQ(f.Left(), 20);
  EXPECT_TRUE(f.StoredPosition());
  f.SetStartingUp(true);
  f.SetMonitorTimerEnabled(true);
  EXPECT_TRUE(f.IsStartingUp());
  EXPECT_TRUE(f.MonitorTimerEnabled());
}

// With a limit the log keeps its newest lines, at most a tenth more than the limit.
TEST(MemoryMainForm, LogLimitKeepsTheNewestLines) {
  TMemoryMainForm f;
  for (int i = 0; i < 250; ++i) f.LogMemoLine(std::to_string(i));
  EXPECT_EQ(f.LogLines().size(), 250u);  // no limit by default
  f.SetLogLimit(100);
  for (int i = 250; i < 1000; ++i) {
    f.LogMemoLine(std::to_string(i));
    // The first append under the limit meets 250 stored lines and must already cut them to between
    // 100 and 110.
    ASSERT_LE(f.LogLines().size(), 110u);
    ASSERT_GE(f.LogLines().size(), 100u);
    ASSERT_EQ(f.LogLines().back(), std::to_string(i));
  }
  // Every line kept is in order and none of the newest is missing.
  const auto& lines = f.LogLines();
  // With 105 lines kept, for example, index 0 must hold 895 and index 104 must hold 999.
  for (size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(lines[k], std::to_string(1000 - lines.size() + k));
}
