#pragma once
// The window's Start/Stop button and monitor tick, for the headless host and the tests
// that need services started the way the window starts them. Header-only, so that the
// host (linked with the engine alone) and the test programs share one copy.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/MemoryMainForm.h"
#include "core/Log.h"
#include "core/UlvoBase.h"
#include "core/Update.h"
#include "core/Validators.h"
#include "mapper/PortMapper.h"
#include "proxy/ProxyServer.h"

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
      for (auto& p : FProxyList)
        if (p && p->IsEnable().Value()) p->DoStop();
      for (auto& m : FMapperList)
        if (m && m->IsEnable().Value()) m->DoStop();
      const char* zeros[] = {"0", "0", "0", "0 B/s", "0 B"};
      for (int row = 0; row < RowCount(TGrid::Monitor); ++row)
        for (int c = 0; c < 5; ++c) SetCell(TGrid::Monitor, c + 1, row, zeros[c]);
      return;
    }
    if (RowCount(TGrid::Proxy) == 0 && RowCount(TGrid::Mapper) == 0 && !FStart()) {
      ShowError("No servers to be started");
      return;
    }
    for (auto& p : FProxyList)
      if (p && p->IsEnable().Value()) p->DoStart();
    for (auto& m : FMapperList)
      if (m && m->IsEnable().Value()) m->DoStart();
    if (FTimer == TDateTime{}) FTimer = std::chrono::system_clock::now();
    SetMonitorTimerEnabled(true);
  }

  // One tick of the monitor timer while the services run.
  void MonitorTick() {
    if (!MonitorTimerEnabled()) return;
    if (Option(TOption::Update)) CheckUpdate();
    if (ActiveTab() != 3) return;
    for (auto& p : FProxyList)
      if (p && p->IsEnable().Value()) ShowCounters(*p);
    for (auto& m : FMapperList)
      if (m && m->IsEnable().Value()) ShowCounters(*m);
  }

private:
  template <typename TService>
  void ShowCounters(TService& S) {
    const std::string name = S.Name().Value();
    for (int row = 0; row < RowCount(TGrid::Monitor); ++row) {
      if (Cell(TGrid::Monitor, 0, row) != name) continue;
      // Each counter read once, in this order; the per-second count is taken and reset.
      int64_t on = S.OnNow().Value();
      int64_t tot = S.OnTot().Value();
      int64_t drop = S.DropTot().Value();
      int64_t traf = S.TrafNow().TakeAndReset();
      int64_t trafTot = S.TrafTot().Value();
      SetCell(TGrid::Monitor, 1, row, std::to_string(on));
      SetCell(TGrid::Monitor, 2, row, std::to_string(tot));
      SetCell(TGrid::Monitor, 3, row, std::to_string(drop));
      SetCell(TGrid::Monitor, 4, row, ByteToSize(traf, true));
      SetCell(TGrid::Monitor, 5, row, ByteToSize(trafTot, false));
      return;
    }
  }
};
