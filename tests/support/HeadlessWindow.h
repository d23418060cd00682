#pragma once
// The in-memory window with the window's own Start/Stop button and monitor timer, for
// the headless host and the tests that need services started the way the window starts
// them. Header-only, so that the host and the test programs share one copy; the flow
// itself is the window's, in core/MainControl.
#include "core/MainControl.h"
#include "core/MemoryMainForm.h"

namespace Kit {

class THeadlessWindow : public TMemoryMainForm {
public:
  THeadlessWindow() {
    SetOnStartButtonClick([] { MainControl().StartButtonClick(); });
  }

  // Stop while running, else Start; as the Start/Stop button does.
  void StartStop() { MainControl().StartButtonClick(); }

  // One second of the monitor timer, which ticks only while the services run.
  void MonitorTick() {
    if (MainControl().Running()) MainControl().MonitorTimerTimer();
  }
};

}  // namespace Kit
