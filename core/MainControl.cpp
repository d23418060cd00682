/*
 * Runs the Start/Stop button and the periodic monitor refresh. The timer's enabled state doubles
 * as the running flag: StartButtonClick reads it to choose between stopping and starting, and
 * switches it either way. FTimer holds the start time, its default value standing for none, and
 * MonitorTimerTimer turns it into the uptime text.
 */
#include "core/MainControl.h"

#include <chrono>
#include <string>

#include "core/Log.h"
#include "core/Services.h"
#include "core/UlvoBase.h"
#include "core/Update.h"
#include "core/Validators.h"

namespace {

// Keeps the monitor grid's update bracket closed whatever happens inside it.
class TMonitorUpdate {
public:
  explicit TMonitorUpdate(IMainForm& AForm) : FForm(AForm) { FForm.BeginUpdate(TGrid::Monitor); }
  ~TMonitorUpdate() { FForm.EndUpdate(TGrid::Monitor); }
  TMonitorUpdate(const TMonitorUpdate&) = delete;
  TMonitorUpdate& operator=(const TMonitorUpdate&) = delete;

private:
  IMainForm& FForm;
};

void ShowSums(IMainForm& AForm, const TMonitorCounters& ASums) {
  AForm.SetMonitorHeader(1, "Online: " + std::to_string(ASums.On));
  AForm.SetMonitorHeader(2, "Total: " + std::to_string(ASums.Tot));
  AForm.SetMonitorHeader(3, "Drops: " + std::to_string(ASums.Drop));
  AForm.SetMonitorHeader(4, "Traffic: " + ByteToSize(ASums.Traf, true));
  AForm.SetMonitorHeader(5, "Total: " + ByteToSize(ASums.TrafTot, false));
}

}  // namespace

void TMainControl::StartButtonClick() {
  if (FForm.MonitorTimerEnabled()) {
    FForm.SetMonitorTimerEnabled(false);
    FTimer = TDateTime{};
    FForm.SetUptimeText("00:00:00");
    StopServices();
    {
      TMonitorUpdate bracket(FForm);
      for (int row = 0; row < FForm.RowCount(TGrid::Monitor); ++row)
        for (int c = 0; c < 5; ++c) FForm.SetCell(TGrid::Monitor, c + 1, row, MonitorZeros[c]);
    }
    // The labels must match those of ShowSums, which overwrites these headers on a later monitor
    // tick.
    const char* const headers[] = {"Online: 0", "Total: 0", "Drops: 0", "Traffic: 0 B/s", "Total: 0 B"};
    for (int c = 0; c < 5; ++c) FForm.SetMonitorHeader(c + 1, headers[c]);
    FForm.SetStartButtonCaption("Start");
    return;
  }
  if (FForm.RowCount(TGrid::Proxy) == 0 && FForm.RowCount(TGrid::Mapper) == 0 && !FForm.FStart()) {
    ShowError("No servers to be started");
    return;
  }
  StartServices();
  FForm.SetStartButtonCaption("Stop");
  // A start time already set is kept, so the uptime does not jump back to zero.
  if (FTimer == TDateTime{}) FTimer = std::chrono::system_clock::now();
  FForm.SetMonitorTimerEnabled(true);
}

void TMainControl::MonitorTimerTimer() {
  if (FTimer != TDateTime{}) FForm.SetUptimeText(GetUptime(FTimer));
  if (FForm.Option(TOption::Update)) CheckUpdate();
  // The grid is left alone while another tab is shown; the uptime and the update check above do
  // not depend on the tab.
  if (FForm.ActiveTab() != MonitorTab) return;
  TMonitorCounters sums;
  TMonitorUpdate bracket(FForm);
  ReadMonitorCounters(
      [this](const std::string& AName) {
        // Rows are found by the name in column 0, and -1 says there is no such row.
        for (int row = 0; row < FForm.RowCount(TGrid::Monitor); ++row)
          if (FForm.Cell(TGrid::Monitor, 0, row) == AName) return row;
        return -1;
      },
      [this, &sums](int ARow, const TMonitorCounters& ACounters) {
        const auto texts = ACounters.Texts();
        for (int c = 0; c < 5; ++c) FForm.SetCell(TGrid::Monitor, c + 1, ARow, texts[c]);
        sums += ACounters;
      });
  ShowSums(FForm, sums);
}
