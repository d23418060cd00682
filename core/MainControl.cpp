#include "core/MainControl.h"

#include <stdexcept>
#include <string>

#include "core/Log.h"
#include "core/ServiceInterface.h"
#include "core/ServiceRunner.h"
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

}  // namespace

TMainControl& MainControl() {
  static TMainControl control;
  return control;
}

void TMainControl::Bind(IMainForm* AForm) {
  FForm = AForm;
  FRunning = false;
  FMonitorNames.clear();
  FMonitorRows.clear();
}

IMainForm& TMainControl::Form() const {
  if (FForm == nullptr) throw std::logic_error("The controller needs the main window");
  return *FForm;
}

void TMainControl::StartButtonClick() {
  IMainForm& form = Form();
  if (FRunning) {
    FRunning = false;
    form.SetMonitorTimerEnabled(false);
    Core().ClearUptimeStart();
    form.SetUptimeText("00:00:00");
    StopServices();
    {
      TMonitorUpdate bracket(form);
      for (size_t row = 0; row < FMonitorNames.size(); ++row)
        form.SetRow(static_cast<int>(row), TMonitorRow{FMonitorNames[row], {}});
    }
    form.SetMonitorSums({});
    form.SetStartButtonCaption("Start");
    return;
  }
  if (Core().Proxies().empty() && Core().Mappers().empty() && !form.IsStartingUp()) {
    ShowError("No servers to be started");
    return;
  }
  StartServices();
  form.SetStartButtonCaption("Stop");
  Core().StartUptimeIfUnset();
  FRunning = true;
  form.SetMonitorTimerEnabled(true);
}

void TMainControl::MonitorTimerTimer() {
  IMainForm& form = Form();
  if (const auto start = Core().UptimeStart()) form.SetUptimeText(GetUptime(*start));
  if (form.Option(TOption::Update)) CheckUpdate();
  if (form.ActiveTab() != MonitorTabIndex) return;
  TMonitorCounters sums;
  TMonitorUpdate bracket(form);
  ReadMonitorCounters([this](const std::string& AName) { return MonitorRow(AName); },
                      [this, &form, &sums](int ARow, const TMonitorCounters& ACounters) {
                        form.SetRow(ARow, TMonitorRow{FMonitorNames[static_cast<size_t>(ARow)], ACounters});
                        sums += ACounters;
                      });
  form.SetMonitorSums(sums);
}

void TMainControl::AddMonitorRow(const std::string& AName) {
  Form().AddRow(TMonitorRow{AName, {}});
  FMonitorRows.emplace(AName, static_cast<int>(FMonitorNames.size()));
  FMonitorNames.push_back(AName);
  ShowMonitorCount();
}

void TMainControl::RenameMonitorRow(const std::string& AOldName, const std::string& ANewName) {
  const int row = MonitorRow(AOldName);
  if (row < 0) return;
  Form().SetRow(row, TMonitorRow{ANewName, {}});
  FMonitorRows.erase(AOldName);
  FMonitorRows.emplace(ANewName, row);
  FMonitorNames[static_cast<size_t>(row)] = ANewName;
}

void TMainControl::RemoveMonitorRow(const std::string& AName) {
  const int row = MonitorRow(AName);
  if (row >= 0) {
    Form().RemoveRow(TGrid::Monitor, row);
    FMonitorNames.erase(FMonitorNames.begin() + row);
    FMonitorRows.erase(AName);
    for (size_t r = static_cast<size_t>(row); r < FMonitorNames.size(); ++r)
      FMonitorRows[FMonitorNames[r]] = static_cast<int>(r);
  }
  ShowMonitorCount();
}

int TMainControl::MonitorRow(const std::string& AName) const {
  const auto it = FMonitorRows.find(AName);
  return it != FMonitorRows.end() ? it->second : -1;
}

void TMainControl::ShowMonitorCount() { Form().SetMonitorNameHeader("Name: " + std::to_string(FMonitorNames.size())); }
