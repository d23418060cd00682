#pragma once
// The window's Start/Stop button and monitor tick, for the headless host and the tests
// that need services started the way the window starts them. Header-only, so that the
// host (linked with the engine alone) and the test programs share one copy; the service
// and counter logic itself is the window's own, in core/Services.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/MemoryMainForm.h"
#include "core/Log.h"
#include "core/Services.h"
#include "core/UlvoBase.h"
#include "core/Update.h"

class THeadlessWindow : public TMemoryMainForm {
public:
  THeadlessWindow() {
    SetOnStartButtonClick([this] { StartStop(); });
  }

  // Stop while running, else Start; as the Start/Stop button does.
  void StartStop() {
    if (MonitorTimerEnabled()) {
      SetMonitorTimerEnabled(false);
      FTimer = TDateTime{};
      StopServices();
      for (int row = 0; row < RowCount(TGrid::Monitor); ++row)
        for (int c = 0; c < 5; ++c) SetCell(TGrid::Monitor, c + 1, row, MonitorZeros[c]);
      return;
    }
    if (RowCount(TGrid::Proxy) == 0 && RowCount(TGrid::Mapper) == 0 && !FStart()) {
      ShowError("No servers to be started");
      return;
    }
    StartServices();
    if (FTimer == TDateTime{}) FTimer = std::chrono::system_clock::now();
    SetMonitorTimerEnabled(true);
  }

  // One tick of the monitor timer while the services run.
  void MonitorTick() {
    if (!MonitorTimerEnabled()) return;
    if (Option(TOption::Update)) CheckUpdate();
    if (ActiveTab() != 3) return;
    ReadMonitorCounters(
        [this](const std::string& AName) {
          for (int row = 0; row < RowCount(TGrid::Monitor); ++row)
            if (Cell(TGrid::Monitor, 0, row) == AName) return row;
          return -1;
        },
        [this](int ARow, const TMonitorCounters& ACounters) {
          const auto texts = ACounters.Texts();
          for (int c = 0; c < 5; ++c) SetCell(TGrid::Monitor, c + 1, ARow, texts[c]);
        });
  }
};
