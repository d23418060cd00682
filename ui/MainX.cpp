#include "ui/MainX.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "core/Log.h"
#include "core/Settings.h"
#include "core/TimeFormat.h"
#include "core/UlvoBase.h"
#include "ui/AccessDialog.h"
#include "ui/Guard.h"
#include "ui/MapperDialog.h"
#include "ui/ProxyDialog.h"

namespace {

TMainForm* TheWindow = nullptr;

const char* const RightsNotice = "All rights reserved.";

int CurrentYear() {
  const TDateTimeParts now = DecodeDateTime(std::chrono::system_clock::now());
  return now.Year;
}

std::vector<TGridColumn> ListColumns(const std::string& AKind) {
  return {{AKind + "NameColumn", "Name", 185, false},
          {AKind + "HostColumn", "Host", 190, false},
          {AKind + "PortColumn", "Port", 0, false},
          {AKind + "ProtocolColumn", "Protocol", 0, false},
          {AKind + "EnableCheckColumn", "Enable", 45, true}};
}

// The counter columns start with the headers of zero sums.
std::vector<TGridColumn> MonitorColumns() {
  const auto zero = TMonitorCounters{}.HeaderTexts();
  return {{"MonitorNameColumn", "Name: 0", 119, false},    {"MonitorOnlineColumn", zero[0], 0, false},
          {"MonitorOnlineTotalColumn", zero[1], 0, false}, {"MonitorDropsColumn", zero[2], 0, false},
          {"MonitorTrafficColumn", zero[3], 0, false},     {"MonitorTrafficTotalColumn", zero[4], 0, false}};
}

}  // namespace

// ---- the exception hook ----

void OnException(const std::string& ASender, const std::string& AMessage) {
  const std::string line = "[" + (ASender.empty() ? std::string("Main") : ASender) + "] Exception: " + AMessage;
  try {
    LogLineOrReport(line, false, false);
  } catch (...) {
    // Nothing raised while reporting may turn one failure into a second one.
  }
}

TMainForm* MainWindow() { return TheWindow; }

// ---- construction ----

TMainForm::TMainForm()
    : MonitorTimer(1000, [this] { Guarded("TTimer", [this] { MonitorTimerTimer(); }); }),
      ProxyStringGrid(ListColumns("Proxy")),
      MapperStringGrid(ListColumns("Mapper")),
      AccessStringGrid({{"AccessNameColumn", "Name", 128, false},
                        {"AccessOwnHostColumn", "Host", 130, false},
                        {"AccessOwnPortColumn", "Port", 70, false},
                        {"AccessRemHostColumn", "Remote", 130, false},
                        {"AccessRemPortColumn", "Port", 70, false},
                        {"AccessAllowCheckColumn", "Allow", 45, true},
                        {"AccessEnableCheckColumn", "Enable", 45, true}}),
      MonitorStringGrid(MonitorColumns()) {
  BuildLayout();
  ConnectHandlers();
  show_all_children();
  TheWindow = this;
  SetMainForm(this);
  Guarded("TMainForm", [this] { FormCreate(); });
}

TMainForm::~TMainForm() {
  // The tabs go after the check boxes, each one switching the page.
  FSwitchPage.disconnect();
  MonitorTimer.SetEnabled(false);
  SetHintHandler(nullptr);
  if (MainForm() == this) SetMainForm(nullptr);
  if (TheWindow == this) TheWindow = nullptr;
}

void TMainForm::FormCreate() {
  // Every handler is guarded where it is connected; this catches what a slot of the
  // toolkit itself may raise.
  static bool hookInstalled = false;  // one hook for the process, however many windows
  if (!hookInstalled) {
    hookInstalled = true;
    Glib::add_exception_handler([] {
      try {
        throw;
      } catch (const std::exception& e) {
        OnException("", e.what());
      } catch (const Glib::Exception& e) {
        OnException("", e.what());
      } catch (...) {
        OnException("", "Unknown exception");
      }
    });
  }
  set_title(Caption);
  // There is no tray: these two options cannot be used.
  HideCheckBox.set_sensitive(false);
  TrayCheckBox.set_sensitive(false);
  TrayCheckBox.set_active(false);
  ApplicationLabel.set_text(std::string("Quillmor Demo 0.0.5.0 ") + "x64");
  CopyrightLabel.set_text(CopyrightText(CurrentYear()));
  RightsLabel.set_text(RightsNotice);
  OSSLLabel.set_text(OpenSSLLabelText(OpenSSL_version(OPENSSL_VERSION)));
  ZLibLabel.set_text(std::string("ZLib: ") + ZLIB_VERSION);
  // Worker threads read copies of these switches; give them the controls' first values.
  MirrorLogSettings(ActiveTab());
  FStart = true;
  // A file that exists but cannot be read must not be replaced by an empty one at exit.
  FSettingsUnread = true;
  LoadSettings();
  FSettingsUnread = false;
  if (StartCheckBox.get_active()) StartButtonClick();
  if (MinimizeCheckBox.get_active()) iconify();
}

void TMainForm::FormShow() {
  FStart = false;
  SetHintHandler([this](const std::string& AHint) { StatusBarHint(AHint); });
}

void TMainForm::StatusBarHint(const std::string& AHint) { RightLabel.set_text(AHint); }

bool TMainForm::FormClose() {
  if (!FClosed && ExitCheckBox.get_active() && !Confirm("Really exit?")) {
    // The session may have ended while the question was shown: the window is gone then.
    return FClosed;
  }
  CloseNow();
  return true;
}

void TMainForm::CloseNow(bool AShowError) {
  if (!FClosed) {
    FClosed = true;
    std::string error;
    try {
      SaveAndClose(!FSettingsUnread);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // A save that failed is told (SaveAndClose has logged it), and the window still ends.
    if (!error.empty() && AShowError) ShowErrorBox(error);
  }
  hide();  // the main window: hiding it ends the event loop
}

void TMainForm::SessionEnd() {
  FSessionEnded = true;
  // A question or an error box in its own loop would hold the end until answered; it
  // ends as if closed, and whoever asked sees the window closed.
  for (Gtk::Dialog* box : FOpenBoxes) box->response(Gtk::RESPONSE_DELETE_EVENT);
  CloseNow(false);
}

TEditDialog* TMainForm::ShownDialog() {
  for (TEditDialog* d : {static_cast<TEditDialog*>(ProxyDialog), static_cast<TEditDialog*>(MapperDialog),
                         static_cast<TEditDialog*>(AccessDialog)})
    if (d != nullptr && d->Showing()) return d;
  return nullptr;
}

Gtk::Window& TMainForm::BoxParent() {
  // An open edit dialog stays on top; a box under it could not be answered.
  if (TEditDialog* d = ShownDialog()) return *d;
  return *this;
}

bool TMainForm::Confirm(const std::string& AQuestion) {
  if (FConfirmHook) return FConfirmHook(AQuestion);
  Gtk::MessageDialog box(BoxParent(), AQuestion, false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_YES_NO, true);
  OnlyTheCloseBox(box, "TMessageBox");
  box.set_keep_above(true);
  box.set_title("Quillmor");
  box.set_default_response(Gtk::RESPONSE_NO);
  return RunBox(box) == Gtk::RESPONSE_YES;
}

int TMainForm::RunBox(Gtk::Dialog& ABox) {
  FOpenBoxes.push_back(&ABox);
  struct TPop {
    std::vector<Gtk::Dialog*>& Boxes;
    ~TPop() { Boxes.pop_back(); }
  } pop{FOpenBoxes};
  // After the session's end nothing is asked any more.
  if (FSessionEnded) return Gtk::RESPONSE_DELETE_EVENT;
  return ABox.run();
}

void TMainForm::ShowErrorBox(const std::string& AText) {
  if (FErrorBoxHook) {
    FErrorBoxHook(AText);
    return;
  }
  Gtk::MessageDialog box(BoxParent(), AText, false, Gtk::MESSAGE_ERROR, Gtk::BUTTONS_OK, true);
  OnlyTheCloseBox(box, "TMessageBox");
  box.set_keep_above(true);
  box.set_title("Quillmor");
  RunBox(box);
}

namespace {

// Where a centred window of the client size goes on the primary monitor.
Gdk::Point CentredPosition() {
  auto display = Gdk::Display::get_default();
  Glib::RefPtr<Gdk::Monitor> monitor = display ? display->get_primary_monitor() : Glib::RefPtr<Gdk::Monitor>();
  if (!monitor && display && display->get_n_monitors() > 0) monitor = display->get_monitor(0);
  if (!monitor) return Gdk::Point(0, 0);
  Gdk::Rectangle area;
  monitor->get_workarea(area);
  return Gdk::Point(area.get_x() + std::max(0, (area.get_width() - TMainForm::ClientWidth) / 2),
                    area.get_y() + std::max(0, (area.get_height() - TMainForm::ClientHeight) / 2));
}

}  // namespace

// Before the window is first shown GTK knows no position yet: the edges are then the
// stored ones, or those of the centred placement it is about to get.
int TMainForm::Top() const {
  if (!get_mapped()) return FPendingTop >= 0 ? FPendingTop : CentredPosition().get_y();
  int x = 0, y = 0;
  const_cast<TMainForm*>(this)->get_position(x, y);
  return y;
}

int TMainForm::Left() const {
  if (!get_mapped()) return FPendingLeft >= 0 ? FPendingLeft : CentredPosition().get_x();
  int x = 0, y = 0;
  const_cast<TMainForm*>(this)->get_position(x, y);
  return x;
}

void TMainForm::SetTop(int AValue) {
  const int left = Left();
  FPendingTop = AValue;
  FPendingLeft = left;
  move(left, AValue);
}

void TMainForm::SetLeft(int AValue) {
  const int top = Top();
  FPendingLeft = AValue;
  FPendingTop = top;
  move(AValue, top);
}

void TMainForm::UseStoredPosition() {
  // Not yet shown: the current edges are the centred ones, so a file without Top and
  // Left still gets the centred window.
  if (!get_mapped()) {
    const int top = Top(), left = Left();
    FPendingTop = top;
    FPendingLeft = left;
    move(left, top);
  }
  set_position(Gtk::WIN_POS_NONE);
}

int TMainForm::ActiveTab() const { return TabControl.get_current_page(); }

void TMainForm::SetActiveTab(int AIndex) {
  // An index without a tab leaves the current tab active.
  if (AIndex >= 0 && AIndex < TabControl.get_n_pages()) TabControl.set_current_page(AIndex);
  MirrorLogSettings(ActiveTab());
}

// ---- IMainForm: grids ----

TStringGrid& TMainForm::GridOf(TGrid AGrid) {
  return const_cast<TStringGrid&>(static_cast<const TMainForm*>(this)->GridOf(AGrid));
}

const TStringGrid& TMainForm::GridOf(TGrid AGrid) const {
  switch (AGrid) {
    case TGrid::Proxy: return ProxyStringGrid;
    case TGrid::Mapper: return MapperStringGrid;
    case TGrid::Access: return AccessStringGrid;
    case TGrid::Monitor: return MonitorStringGrid;
  }
  throw std::out_of_range("grid");
}

int TMainForm::RowCount(TGrid AGrid) const { return GridOf(AGrid).RowCount(); }

void TMainForm::SetRowCount(TGrid AGrid, int ACount) { GridOf(AGrid).SetRowCount(ACount); }
std::string TMainForm::Cell(TGrid AGrid, int ACol, int ARow) const { return GridOf(AGrid).Cell(ACol, ARow); }

void TMainForm::SetCell(TGrid AGrid, int ACol, int ARow, const std::string& AText) {
  GridOf(AGrid).SetCell(ACol, ARow, AText);
}

int TMainForm::Selected(TGrid AGrid) const { return GridOf(AGrid).Selected(); }
void TMainForm::SetSelected(TGrid AGrid, int ARow) { GridOf(AGrid).SetSelected(ARow); }

void TMainForm::SetMonitorNameHeader(const std::string& AText) { MonitorStringGrid.SetHeader(0, AText); }

void TMainForm::SetMonitorSums(const TMonitorCounters& ASums) {
  const auto texts = ASums.HeaderTexts();
  for (size_t c = 0; c < texts.size(); ++c) MonitorStringGrid.SetHeader(static_cast<int>(c) + 1, texts[c]);
}

void TMainForm::AddListRow(TStringGrid& AGrid, const std::vector<std::string>& ACells) {
  const int row = AGrid.RowCount();
  AGrid.SetRowCount(row + 1);
  SetCells(AGrid, row, ACells);
  if (AGrid.Selected() != row) AGrid.SetSelected(row);
}

void TMainForm::AddRow(const TMonitorRow& ARow) {
  const int row = MonitorStringGrid.RowCount();
  MonitorStringGrid.SetRowCount(row + 1);
  SetCells(MonitorStringGrid, row, RowCells(ARow));
}

void TMainForm::SetCells(TStringGrid& AGrid, int ARow, const std::vector<std::string>& ACells) {
  for (size_t c = 0; c < ACells.size(); ++c) AGrid.SetCell(static_cast<int>(c), ARow, ACells[c]);
}

void TMainForm::BeginUpdate(TGrid AGrid) { GridOf(AGrid).BeginUpdate(); }
void TMainForm::EndUpdate(TGrid AGrid) { GridOf(AGrid).EndUpdate(); }

void TMainForm::SetMonitorTimerEnabled(bool AValue) { MonitorTimer.SetEnabled(AValue); }

void TMainForm::SetStartButtonCaption(const std::string& AText) { StartButton.set_label(AText); }
void TMainForm::SetUptimeText(const std::string& AText) { LeftLabel.set_text(AText); }

void TMainForm::LockForDialog(bool ALocked) {
  TabControl.set_sensitive(!ALocked);
  StartButton.set_sensitive(!ALocked);
}
