#pragma once
// What the core and the services need of the main window: typed rows of the three lists
// and the traffic monitor, the options, the log view and the Start/Stop controls. The
// GTK window implements it; tests and the headless host use TMemoryMainForm. Every
// operation runs on the main thread only; workers reach the log view through LogLine's
// hand-over.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

enum class TGrid { Proxy, Mapper, Access, Monitor };

// The traffic monitor among the window's tabs: the tick shows counters, and the
// services count the traffic rate, only while it is the active tab.
constexpr int MonitorTabIndex = 3;

// The eight option check boxes kept in the settings file.
enum class TOption { Start, Exit, Delete, Minimize, Update, Log, HTTPS, Error };

// The ports as they were passed: the lists show "080" as typed.
struct TProxyRow {
  std::string Name{}, Host{}, Port{};
  bool Five = false, Four = false, HTTP = false, Enable = false;
};
struct TMapperRow {
  std::string Name{}, OwnHost{}, OwnPort{};
  bool TCP = false, UDP = false, Enable = false;
};
struct TRuleRow {
  std::string Name{}, OwnHost{}, OwnPort{}, RemHost{}, RemPort{};
  bool Allow = false, Enable = false;
};

// One service's counters as one monitor tick read them, or their sums.
struct TMonitorCounters {
  int64_t On = 0, Tot = 0, Drop = 0, Traf = 0, TrafTot = 0;

  // Columns 1..5: online, total, drops, traffic per second, traffic total.
  std::array<std::string, 5> Texts() const;
  // The headers of those columns for the sums: "Online: 3" and so on.
  std::array<std::string, 5> HeaderTexts() const;
  TMonitorCounters& operator+=(const TMonitorCounters& A);
};
struct TMonitorRow {
  std::string Name{};
  TMonitorCounters Counters{};
};

// A row's cells, left to right, as both windows show them.
std::vector<std::string> RowCells(const TProxyRow& ARow);
std::vector<std::string> RowCells(const TMapperRow& ARow);
std::vector<std::string> RowCells(const TRuleRow& ARow);
std::vector<std::string> RowCells(const TMonitorRow& ARow);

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

  // True from the creation of the window until it is first shown: errors are then
  // logged instead of shown, and Start does not refuse an empty configuration.
  virtual bool IsStartingUp() const = 0;
  // The one-second monitor timer; the controller switches it with the services.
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

  // A list row is appended and selected (and scrolled into view); a monitor row is
  // appended only.
  virtual void AddRow(const TProxyRow& ARow) = 0;
  virtual void AddRow(const TMapperRow& ARow) = 0;
  virtual void AddRow(const TRuleRow& ARow) = 0;
  virtual void AddRow(const TMonitorRow& ARow) = 0;
  virtual void SetRow(int AIndex, const TProxyRow& ARow) = 0;
  virtual void SetRow(int AIndex, const TMapperRow& ARow) = 0;
  virtual void SetRow(int AIndex, const TRuleRow& ARow) = 0;
  virtual void SetRow(int AIndex, const TMonitorRow& ARow) = 0;
  // The later rows move up.
  virtual void RemoveRow(TGrid AGrid, int AIndex) = 0;
  // -1 when no row is selected.
  virtual int Selected(TGrid AGrid) const = 0;
  virtual void SetMonitorNameHeader(const std::string& AText) = 0;
  // The headers of the monitor's counter columns.
  virtual void SetMonitorSums(const TMonitorCounters& ASums) = 0;
  // Update mode: the grid does not redraw until EndUpdate.
  virtual void BeginUpdate(TGrid AGrid) = 0;
  virtual void EndUpdate(TGrid AGrid) = 0;
};

// The window the core talks to; set by the window (or a test) before LoadSettings.
// Setting one also gives the controller (core/MainControl) a fresh start on it.
IMainForm* MainForm();
void SetMainForm(IMainForm* AForm);
