#pragma once
// An in-memory window for the tests and the headless host: it keeps what the real
// window shows (grids, check boxes, TimeEdit, position, tab, log view) and records the
// calls the core makes, and updates the core's thread-safe copies as the real one does.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/MainForm.h"

class TMemoryMainForm : public IMainForm {
public:
  // Writes the core's copies from the initial control values, as the window does.
  TMemoryMainForm();

  void LogMemoLine(const std::string& ALine) override;
  void TimeEditTyping() override { ++FTimeEditTypingCalls; }
  void StartButtonClick() override {
    if (FOnStartButtonClick) FOnStartButtonClick();
  }
  void ShowErrorBox(const std::string& AText) override { FErrorBoxes.push_back(AText); }

  bool IsStartingUp() const override { return FStart; }
  void SetMonitorTimerEnabled(bool AValue) override { FMonitorTimer = AValue; }
  void SetStartButtonCaption(const std::string& AText) override { FStartButtonCaption = AText; }
  void SetUptimeText(const std::string& AText) override { FUptimeText = AText; }

  bool Option(TOption AOption) const override;
  void SetOption(TOption AOption, bool AValue) override;
  std::string TimeEdit() const override { return FTimeEdit; }
  void SetTimeEdit(const std::string& AText) override;

  int Top() const override { return FTop; }
  int Left() const override { return FLeft; }
  void SetTop(int AValue) override { FTop = AValue; }
  void SetLeft(int AValue) override { FLeft = AValue; }
  void UseStoredPosition() override { FStoredPosition = true; }
  int ActiveTab() const override { return FActiveTab; }
  void SetActiveTab(int AIndex) override;

  void AddRow(const TProxyRow& ARow) override { AddListRow(TGrid::Proxy, RowCells(ARow)); }
  void AddRow(const TMapperRow& ARow) override { AddListRow(TGrid::Mapper, RowCells(ARow)); }
  void AddRow(const TRuleRow& ARow) override { AddListRow(TGrid::Access, RowCells(ARow)); }
  void AddRow(const TMonitorRow& ARow) override;
  // Rows must exist (std::out_of_range otherwise).
  void SetRow(int AIndex, const TProxyRow& ARow) override { SetCells(TGrid::Proxy, AIndex, RowCells(ARow)); }
  void SetRow(int AIndex, const TMapperRow& ARow) override { SetCells(TGrid::Mapper, AIndex, RowCells(ARow)); }
  void SetRow(int AIndex, const TRuleRow& ARow) override { SetCells(TGrid::Access, AIndex, RowCells(ARow)); }
  void SetRow(int AIndex, const TMonitorRow& ARow) override { SetCells(TGrid::Monitor, AIndex, RowCells(ARow)); }
  void RemoveRow(TGrid AGrid, int AIndex) override;
  int Selected(TGrid AGrid) const override;
  void SetMonitorNameHeader(const std::string& AText) override { FMonitorNameHeader = AText; }
  void SetMonitorSums(const TMonitorCounters& ASums) override;
  void BeginUpdate(TGrid AGrid) override { ++GridOf(AGrid).UpdateDepth; }
  void EndUpdate(TGrid AGrid) override;

  // Test side: the grids cell by cell.
  int RowCount(TGrid AGrid) const;
  // Growing adds empty rows; shrinking drops rows and a selection beyond the end.
  void SetRowCount(TGrid AGrid, int ACount);
  // Rows must exist (std::out_of_range otherwise); columns grow as needed.
  std::string Cell(TGrid AGrid, int ACol, int ARow) const;
  void SetCell(TGrid AGrid, int ACol, int ARow, const std::string& AText);
  // -1 clears; other rows must exist.
  void SetSelected(TGrid AGrid, int ARow);
  // Columns outside 1..5 throw std::out_of_range.
  void SetMonitorHeader(int ACol, const std::string& AText);
  bool MonitorTimerEnabled() const { return FMonitorTimer; }

  void SetStartingUp(bool AValue) { FStart = AValue; }
  void SetOnStartButtonClick(std::function<void()> Fn) { FOnStartButtonClick = std::move(Fn); }
  void SetEchoLog(bool AValue) { FEchoLog = AValue; }
  // Keeps about the newest ALines log lines (at most a tenth more), as the window's view
  // keeps its last lines; 0 (the default) keeps every line.
  void SetLogLimit(size_t ALines) { FLogLimit = ALines; }
  const std::vector<std::string>& LogLines() const { return FLogLines; }
  const std::vector<std::string>& ErrorBoxes() const { return FErrorBoxes; }
  int TimeEditTypingCalls() const { return FTimeEditTypingCalls; }
  bool StoredPosition() const { return FStoredPosition; }
  std::string MonitorNameHeader() const { return FMonitorNameHeader; }
  // Columns 1..5 of the monitor's header, as the window starts with them.
  std::vector<std::string> MonitorHeaders() const { return {FMonitorHeaders + 1, FMonitorHeaders + 6}; }
  std::string StartButtonCaption() const { return FStartButtonCaption; }
  std::string UptimeText() const { return FUptimeText; }
  int UpdateDepth(TGrid AGrid) const { return GridOf(AGrid).UpdateDepth; }
  // One row's cells, as far as any was set.
  std::vector<std::string> Row(TGrid AGrid, int ARow) const;

private:
  struct TGridData {
    std::vector<std::vector<std::string>> Rows;
    int Selected = -1;
    int UpdateDepth = 0;
  };
  TGridData& GridOf(TGrid AGrid) { return FGrids[static_cast<int>(AGrid)]; }
  const TGridData& GridOf(TGrid AGrid) const { return FGrids[static_cast<int>(AGrid)]; }
  const std::vector<std::string>& RowOf(TGrid AGrid, int ARow) const;
  void AddListRow(TGrid AGrid, std::vector<std::string> ACells);
  // The core's copies of the log switches, the time pattern and the monitor tab.
  void MirrorLogSettings();
  void SetCells(TGrid AGrid, int ARow, std::vector<std::string> ACells);

  TGridData FGrids[4];
  std::map<TOption, bool> FOptions;
  std::string FTimeEdit = "hh:nn:ss.zzz";
  int FTop = 0;
  int FLeft = 0;
  bool FStoredPosition = false;
  int FActiveTab = 0;
  bool FStart = false;
  bool FMonitorTimer = false;
  bool FEchoLog = false;
  size_t FLogLimit = 0;
  std::function<void()> FOnStartButtonClick;
  std::vector<std::string> FLogLines;
  std::vector<std::string> FErrorBoxes;
  std::string FMonitorNameHeader;
  std::string FMonitorHeaders[6];
  std::string FStartButtonCaption = "Start";
  std::string FUptimeText = "00:00:00";
  int FTimeEditTypingCalls = 0;
};
