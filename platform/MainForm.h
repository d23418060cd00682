#pragma once
// What the core and the services need of the main window. The GTK window implements
// it; tests and the headless host use TMemoryMainForm. Every operation runs on the
// main thread only; workers reach the log view through LogLine's hand-over.
#include <string>

enum class TGrid { Proxy, Mapper, Access, Monitor };

// The index of the traffic monitor tab.
constexpr int MonitorTab = 3;

// The eight option check boxes kept in the settings file.
enum class TOption { Start, Exit, Delete, Minimize, Update, Log, HTTPS, Error };

class IMainForm {
public:
  virtual ~IMainForm() = default;

  // Appends one finished line to the log view.
  virtual void LogMemoLine(const std::string& ALine) = 0;
  // Refreshes the time-pattern preview from TimeEdit.
  virtual void TimeEditTyping() = 0;
  // The Start/Stop button: starts every enabled service, or stops them all.
  virtual void StartButtonClick() = 0;
  // Modal error box with one OK button; returns when the user closed it.
  virtual void ShowErrorBox(const std::string& AText) = 0;

  // True from the creation of the window until it is first shown.
  virtual bool FStart() const = 0;
  // Whether the services run: the monitor timer is enabled.
  virtual bool MonitorTimerEnabled() const = 0;
  virtual void SetMonitorTimerEnabled(bool AValue) = 0;
  // The Start/Stop button's caption, "Start" or "Stop".
  virtual void SetStartButtonCaption(const std::string& AText) = 0;
  // The status bar's uptime text.
  virtual void SetUptimeText(const std::string& AText) = 0;

  virtual bool Option(TOption AOption) const = 0;
  // Setting a switch also updates the thread-safe copy that worker threads read.
  virtual void SetOption(TOption AOption, bool AValue) = 0;
  virtual std::string TimeEdit() const = 0;
  virtual void SetTimeEdit(const std::string& AText) = 0;

  virtual int Top() const = 0;
  virtual int Left() const = 0;
  virtual void SetTop(int AValue) = 0;
  virtual void SetLeft(int AValue) = 0;
  // From now on the window is placed at its stored position instead of centred.
  virtual void UseStoredPosition() = 0;
  virtual int ActiveTab() const = 0;
  virtual void SetActiveTab(int AIndex) = 0;

  virtual int RowCount(TGrid AGrid) const = 0;
  virtual void SetRowCount(TGrid AGrid, int ACount) = 0;
  virtual std::string Cell(TGrid AGrid, int ACol, int ARow) const = 0;
  virtual void SetCell(TGrid AGrid, int ACol, int ARow, const std::string& AText) = 0;
  // -1 when no row is selected.
  virtual int Selected(TGrid AGrid) const = 0;
  // Selects a row and scrolls it into view.
  virtual void SetSelected(TGrid AGrid, int ARow) = 0;
  virtual void SetMonitorNameHeader(const std::string& AText) = 0;
  // The header of a monitor column after the name (ACol 1..5).
  virtual void SetMonitorHeader(int ACol, const std::string& AText) = 0;
  // Update mode: the grid does not redraw until EndUpdate.
  virtual void BeginUpdate(TGrid AGrid) = 0;
  virtual void EndUpdate(TGrid AGrid) = 0;
};

// The window the core talks to; set by the window (or a test) before LoadSettings.
IMainForm* MainForm();
void SetMainForm(IMainForm* AForm);
