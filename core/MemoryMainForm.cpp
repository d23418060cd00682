#include "core/MemoryMainForm.h"

#include <cstdio>
#include <stdexcept>

#include "core/UlvoBase.h"

TMemoryMainForm::TMemoryMainForm()
    : FOptions{{TOption::Start, false}, {TOption::Exit, true}, {TOption::Delete, true}, {TOption::Minimize, false},
               {TOption::Update, true}, {TOption::Log, false}, {TOption::HTTPS, false}, {TOption::Error, false}} {
  MirrorLogSettings();
  SetMonitorSums({});
}

void TMemoryMainForm::LogMemoLine(const std::string& ALine) {
  FLogLines.push_back(ALine);
  // The oldest lines go a tenth of the limit at a time, so a line costs no shift of all.
  if (FLogLimit > 0 && FLogLines.size() >= FLogLimit + FLogLimit / 10 + 1) {
    FLogLines.erase(FLogLines.begin(), FLogLines.end() - static_cast<std::ptrdiff_t>(FLogLimit));
  }
  if (FEchoLog) {
    std::fwrite(ALine.data(), 1, ALine.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

bool TMemoryMainForm::Option(TOption AOption) const { return FOptions.at(AOption); }

void TMemoryMainForm::SetOption(TOption AOption, bool AValue) {
  FOptions[AOption] = AValue;
  MirrorLogSettings();
}

void TMemoryMainForm::SetTimeEdit(const std::string& AText) {
  FTimeEdit = AText;
  MirrorLogSettings();
}

void TMemoryMainForm::SetActiveTab(int AIndex) {
  FActiveTab = AIndex;
  MirrorLogSettings();
}

int TMemoryMainForm::RowCount(TGrid AGrid) const { return static_cast<int>(GridOf(AGrid).Rows.size()); }

void TMemoryMainForm::SetRowCount(TGrid AGrid, int ACount) {
  if (ACount < 0) throw std::out_of_range("negative row count");
  TGridData& g = GridOf(AGrid);
  g.Rows.resize(static_cast<size_t>(ACount));
  // A selection beyond the new end is dropped: with 4 rows left, row 3 stays selected, while a
  // selected row 4 becomes -1, meaning none.
  if (g.Selected >= ACount) g.Selected = -1;
}

const std::vector<std::string>& TMemoryMainForm::RowOf(TGrid AGrid, int ARow) const {
  const TGridData& g = GridOf(AGrid);
  if (ARow < 0 || ARow >= static_cast<int>(g.Rows.size())) throw std::out_of_range("grid row");
  return g.Rows[static_cast<size_t>(ARow)];
}

std::string TMemoryMainForm::Cell(TGrid AGrid, int ACol, int ARow) const {
  const std::vector<std::string>& row = RowOf(AGrid, ARow);
  if (ACol < 0) throw std::out_of_range("grid column");
  // Rows hold only as many cells as were needed so far, so a column past the end reads as empty
  // text.
  return static_cast<size_t>(ACol) < row.size() ? row[static_cast<size_t>(ACol)] : std::string();
}

void TMemoryMainForm::SetCell(TGrid AGrid, int ACol, int ARow, const std::string& AText) {
  RowOf(AGrid, ARow);  // range check
  if (ACol < 0) throw std::out_of_range("grid column");
  std::vector<std::string>& row = GridOf(AGrid).Rows[static_cast<size_t>(ARow)];
  // Setting column 4 of an empty row grows it to 5 cells, with 0 to 3 left empty.
  if (static_cast<size_t>(ACol) >= row.size()) row.resize(static_cast<size_t>(ACol) + 1);
  row[static_cast<size_t>(ACol)] = AText;
}

int TMemoryMainForm::Selected(TGrid AGrid) const { return GridOf(AGrid).Selected; }

void TMemoryMainForm::SetSelected(TGrid AGrid, int ARow) {
  if (ARow != -1) RowOf(AGrid, ARow);  // range check
  GridOf(AGrid).Selected = ARow;
}

void TMemoryMainForm::SetMonitorHeader(int ACol, const std::string& AText) {
  if (ACol < 1 || ACol > 5) throw std::out_of_range("monitor column");
  FMonitorHeaders[ACol] = AText;
}

void TMemoryMainForm::EndUpdate(TGrid AGrid) {
  TGridData& g = GridOf(AGrid);
  // Tested before the decrement, so a surplus call throws and leaves the depth at zero.
  if (g.UpdateDepth == 0) throw std::logic_error("EndUpdate without BeginUpdate");
  --g.UpdateDepth;
}

std::vector<std::string> TMemoryMainForm::Row(TGrid AGrid, int ARow) const { return RowOf(AGrid, ARow); }

void TMemoryMainForm::AddListRow(TGrid AGrid, std::vector<std::string> ACells) {
  TGridData& g = GridOf(AGrid);
  g.Rows.push_back(std::move(ACells));
  g.Selected = static_cast<int>(g.Rows.size()) - 1;
}

void TMemoryMainForm::AddRow(const TMonitorRow& ARow) { GridOf(TGrid::Monitor).Rows.push_back(RowCells(ARow)); }

void TMemoryMainForm::SetCells(TGrid AGrid, int ARow, std::vector<std::string> ACells) {
  RowOf(AGrid, ARow);  // range check
  GridOf(AGrid).Rows[static_cast<size_t>(ARow)] = std::move(ACells);
}

void TMemoryMainForm::RemoveRow(TGrid AGrid, int AIndex) {
  RowOf(AGrid, AIndex);  // range check
  TGridData& g = GridOf(AGrid);
  g.Rows.erase(g.Rows.begin() + AIndex);
  if (g.Selected >= static_cast<int>(g.Rows.size())) g.Selected = -1;
}

void TMemoryMainForm::SetMonitorSums(const TMonitorCounters& ASums) {
  const auto texts = ASums.HeaderTexts();
  for (size_t c = 0; c < texts.size(); ++c) FMonitorHeaders[c + 1] = texts[c];
}

void TMemoryMainForm::MirrorLogSettings() {
  Core().SetLogSettings(
      {Option(TOption::Log), Option(TOption::HTTPS), Option(TOption::Error), FTimeEdit, FActiveTab == MonitorTabIndex});
}
