#pragma once
// The window's Start/Stop button and its one-second monitor tick, on the window
// interface alone: the GTK window and the headless host both run these, so the
// end-to-end tests exercise the window's own flow. It also knows whether the services
// run and which monitor row shows which service. Main thread only.
#include <string>
#include <unordered_map>
#include <vector>

#include "core/MainForm.h"

class TMainControl {
public:
  // A new window: nothing runs, no monitor row. SetMainForm does this.
  void Bind(IMainForm* AForm);

  // From a Start until the next Stop.
  bool Running() const { return FRunning; }

  // Stops every enabled service while they run (zeros on the monitor, uptime reset),
  // else starts them; with no entry at all that is refused, except at start-up.
  void StartButtonClick();
  // The timer's tick: uptime, the update check when switched on, and on the monitor tab
  // every service's counters and their sums in the headers.
  void MonitorTimerTimer();

  // The monitor row of a new service, with zeros.
  void AddMonitorRow(const std::string& AName);
  // An edited service's row gets its new name and zeros.
  void RenameMonitorRow(const std::string& AOldName, const std::string& ANewName);
  // A deleted service's row goes; the later rows move up.
  void RemoveMonitorRow(const std::string& AName);
  // -1 when the name has no row.
  int MonitorRow(const std::string& AName) const;

private:
  IMainForm& Form() const;
  void ShowMonitorCount();

  IMainForm* FForm = nullptr;
  bool FRunning = false;
  std::vector<std::string> FMonitorNames;  // in row order
  std::unordered_map<std::string, int> FMonitorRows;
};

// The controller of the window set by SetMainForm.
TMainControl& MainControl();
