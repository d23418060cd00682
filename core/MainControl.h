#pragma once
// The window's Start/Stop button and its one-second monitor tick, on the window
// interface alone: the GTK window and the headless host both run these, so the
// end-to-end tests exercise the window's own flow. Main thread only.
#include "platform/MainForm.h"

class TMainControl {
public:
  explicit TMainControl(IMainForm& AForm) : FForm(AForm) {}

  // Stops every enabled service while they run (zeros on the monitor, uptime reset),
  // else starts them; with no entry at all that is refused, except at start-up.
  void StartButtonClick();
  // The timer's tick: uptime, the update check when switched on, and on the monitor tab
  // every service's counters and their sums in the headers.
  void MonitorTimerTimer();

private:
  IMainForm& FForm;
};
