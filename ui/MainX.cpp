#include "ui/MainX.h"

#include <gio/gio.h>
#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "core/Access.h"
#include "core/Log.h"
#include "core/MainControl.h"
#include "core/Registry.h"
#include "core/Service.h"
#include "core/Settings.h"
#include "core/TimeFormat.h"
#include "core/UlvoBase.h"
#include "core/Validators.h"
#include "platform/MainThread.h"
#include "ui/AccessDialog.h"
#include "ui/Guard.h"
#include "ui/MapperDialog.h"
#include "ui/ProxyDialog.h"
#include "ui/Style.h"

const char* const WebsiteAddress = "https://www.tarsyn.example/quillmor/";

namespace {

TMainForm* TheWindow = nullptr;

const char* const Caption = "Quillmor Demo - by Tarsyn";
const char* const RightsNotice = "All rights reserved.";

// The messages of the selected-entry look-up, per kind.
struct TKindTexts {
  const char* NoSelection;
  const char* NotFound;
};
const TKindTexts ProxyTexts{"This action requires selected proxy server", "Requested proxy server not found: "};
const TKindTexts MapperTexts{"This action requires selected port mapper", "Requested port mapper not found: "};
const TKindTexts AccessTexts{"This action requires selected access restriction",
                             "Requested access restriction not found: "};

// Selected row's name and the entry's index; -1 after the refusal was reported.
int LookUpSelected(const TStringGrid& AGrid, const TKindTexts& ATexts, int (*AGet)(const std::string&),
                   std::string& AName) {
  const int row = AGrid.Selected();
  if (row == -1) {
    ShowError(ATexts.NoSelection);
    return -1;
  }
  AName = AGrid.Cell(0, row);
  const int index = AGet(AName);
  if (index == -1) ShowError(ATexts.NotFound + AName);
  return index;
}

// Frees the selected service (its destructor stops it first) and moves the later entries
// up; false after the refusal was reported.
template <typename TService>
bool FreeSelected(const TStringGrid& AGrid, const TKindTexts& ATexts, int (*AGet)(const std::string&),
                  std::vector<std::unique_ptr<TService>>& AList, std::string& AName) {
  const int index = LookUpSelected(AGrid, ATexts, AGet, AName);
  if (index == -1) return false;
  AList[static_cast<size_t>(index)].reset();
  AList.erase(AList.begin() + index);
  return true;
}

// Closes every client connection of the selected service.
template <typename TService>
void DropSelected(const TStringGrid& AGrid, const TKindTexts& ATexts, int (*AGet)(const std::string&),
                  std::vector<std::unique_ptr<TService>>& AList) {
  std::string name;
  const int index = LookUpSelected(AGrid, ATexts, AGet, name);
  if (index != -1) AList[static_cast<size_t>(index)]->DoDrop();
}

int CurrentYear() {
  const TDateTimeParts now = DecodeDateTime(std::chrono::system_clock::now());
  return now.Year;
}

// Keeps a grid's update bracket closed whatever happens inside it.
class TUpdateBracket {
public:
  explicit TUpdateBracket(TStringGrid& AGrid) : FGrid(AGrid) { FGrid.BeginUpdate(); }
  ~TUpdateBracket() { FGrid.EndUpdate(); }
  TUpdateBracket(const TUpdateBracket&) = delete;
  TUpdateBracket& operator=(const TUpdateBracket&) = delete;

private:
  TStringGrid& FGrid;
};

std::vector<TGridColumn> ListColumns(const std::string& AKind) {
  return {{AKind + "NameColumn", "Name", 185, false},
          {AKind + "HostColumn", "Host", 190, false},
          {AKind + "PortColumn", "Port", 0, false},
          {AKind + "ProtocolColumn", "Protocol", 0, false},
          {AKind + "EnableCheckColumn", "Enable", 45, true}};
}

}  // namespace

// ---- the exception hook ----

void OnException(const std::string& ASender, const std::string& AMessage) {
  const std::string line = "[" + (ASender.empty() ? std::string("Main") : ASender) + "] Exception: " + AMessage;
  try {
    LogLine(line, false, false);
  } catch (...) {
    // A log file that cannot be written must not turn one failure into a second one.
  }
}

std::string OpenSSLLabelText(const std::string& AVersion) {
  const std::string prefix = "OpenSSL ";
  if (AVersion.compare(0, prefix.size(), prefix) == 0) return "OpenSSL: " + AVersion.substr(prefix.size());
  return "OpenSSL: " + AVersion;
}

std::string CopyrightText(int AYear) { return "Copyright \xC2\xA9 2024-" + std::to_string(AYear) + " Tarsyn"; }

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
      MonitorStringGrid({{"MonitorNameColumn", "Name: 0", 119, false},
                         {"MonitorOnlineColumn", "Online: 0", 0, false},
                         {"MonitorOnlineTotalColumn", "Total: 0", 0, false},
                         {"MonitorDropsColumn", "Drops: 0", 0, false},
                         {"MonitorTrafficColumn", "Traffic: 0 B/s", 0, false},
                         {"MonitorTrafficTotalColumn", "Total: 0 B", 0, false}}) {
  BuildLayout();
  ConnectHandlers();
  show_all_children();
  TheWindow = this;
  SetMainForm(this);
  Guarded("TMainForm", [this] { FormCreate(); });
}

TMainForm::~TMainForm() {
  MonitorTimer.SetEnabled(false);
  SetHintHandler(nullptr);
  if (MainForm() == this) SetMainForm(nullptr);
  if (TheWindow == this) TheWindow = nullptr;
}

void TMainForm::BuildLayout() {
  set_title(Caption);
  set_resizable(false);
  set_position(Gtk::WIN_POS_CENTER);
  UseCompactStyle(*this);
  FClient.set_size_request(ClientWidth, ClientHeight);
  add(FClient);

  Place(FClient, TabControl, 8, 8, 665, 429);
  TabControl.append_page(ProxyTabItem, "Proxy server");
  TabControl.append_page(MapperTabItem, "Port mapper");
  TabControl.append_page(AccessTabItem, "Access restriction");
  TabControl.append_page(MonitorTabItem, "Traffic monitor");
  TabControl.append_page(SettingsTabItem, "Settings manager");
  TabControl.append_page(AboutTabItem, "About Quillmor");
  Place(FClient, StartButton, 8, 445, 665, 21);

  // Status bar along the bottom edge: uptime on the left, the current hint beside it.
  StatusBar.set_name("StatusBar");
  LeftLabel.set_size_request(80, 21);  // and the bar's 1 px top line
  LeftLabel.set_justify(Gtk::JUSTIFY_CENTER);
  StatusBar.pack_start(LeftLabel, false, false);
  StatusBar.pack_start(RightLabel, true, true);
  Place(FClient, StatusBar, 0, ClientHeight - 22, ClientWidth, 22);

  // Lists.
  struct TListTab {
    Gtk::Fixed& Tab;
    TStringGrid& Grid;
    Gtk::Button& New;
    Gtk::Button& Edit;
    Gtk::Button& Delete;
    Gtk::Button* Drop;
  };
  for (const TListTab& t : {TListTab{ProxyTabItem, ProxyStringGrid, NewProxyButton, EditProxyButton, DeleteProxyButton,
                                     &DropProxyButton},
                            TListTab{MapperTabItem, MapperStringGrid, NewMapperButton, EditMapperButton,
                                     DeleteMapperButton, &DropMapperButton},
                            TListTab{AccessTabItem, AccessStringGrid, NewAccessButton, EditAccessButton,
                                     DeleteAccessButton, nullptr}}) {
    Place(t.Tab, t.Grid, 8, 8, 649, 358);
    Place(t.Tab, t.New, 8, 374, 80, 21);
    Place(t.Tab, t.Edit, 96, 374, 80, 21);
    Place(t.Tab, t.Delete, 184, 374, 80, 21);
    t.Edit.set_sensitive(false);
    t.Delete.set_sensitive(false);
    if (t.Drop != nullptr) {
      Place(t.Tab, *t.Drop, 577, 374, 80, 21);
      t.Drop->set_sensitive(false);
    }
  }

  // Traffic monitor and the log view.
  Place(MonitorTabItem, MonitorStringGrid, 8, 8, 649, 258);
  LogMemo.set_editable(false);
  LogMemo.set_cursor_visible(false);
  LogMemo.set_wrap_mode(Gtk::WRAP_NONE);
  LogMemoScroll.set_shadow_type(Gtk::SHADOW_IN);
  LogMemoScroll.add(LogMemo);
  Place(MonitorTabItem, LogMemoScroll, 8, 274, 649, 120);
  ClearButton.set_name("ClearButton");
  SetHint(ClearButton, "Clear log");
  Place(MonitorTabItem, ClearButton, 641, 377, 13, 13);
  // Stays at the end of the text, so the view can be scrolled there after each line.
  LogMemo.get_buffer()->create_mark("end", LogMemo.get_buffer()->end(), false);

  // Settings.
  OptionGroupBox.add(OptionFixed);
  Place(SettingsTabItem, OptionGroupBox, 8, 8, 137, 138);
  int y = 0;
  for (Gtk::CheckButton* c : {&StartCheckBox, &MinimizeCheckBox, &HideCheckBox, &TrayCheckBox, &ExitCheckBox,
                              &DeleteCheckBox, &UpdateCheckBox}) {
    Place(OptionFixed, *c, 6, y, 125, 17);
    y += 17;
  }
  ExitCheckBox.set_active(true);
  DeleteCheckBox.set_active(true);
  UpdateCheckBox.set_active(true);
  LogGroupBox.add(LogFixed);
  Place(SettingsTabItem, LogGroupBox, 153, 8, 192, 138);
  TimeLabel.set_xalign(0.0);
  Place(LogFixed, TimeLabel, 8, 0, 176, 17);
  TimeEditControl.set_text("hh:nn:ss.zzz");
  TimeEditControl.set_width_chars(1);
  SetHint(TimeEditControl, "Time format");
  Place(LogFixed, TimeEditControl, 8, 19, 176, 21);
  Place(LogFixed, LogCheckBox, 8, 46, 176, 17);
  Place(LogFixed, HTTPSCheckBox, 8, 65, 176, 17);
  SetHint(HTTPSCheckBox, "Log HTTPS proxy requests");
  Place(LogFixed, ErrorCheckBox, 8, 84, 176, 17);
  SetHint(ErrorCheckBox, "Log connection exceptions");
  Place(SettingsTabItem, SaveButton, 8, 372, 137, 21);

  // About.
  LogoImage.signal_draw().connect(sigc::mem_fun(*this, &TMainForm::DrawLogo));
  Place(AboutTabItem, LogoImage, 8, 8, 128, 128);
  int ly[] = {8, 24, 40, 72, 89};
  Gtk::Label* labels[] = {&ApplicationLabel, &CopyrightLabel, &RightsLabel, &OSSLLabel, &ZLibLabel};
  for (int i = 0; i < 5; ++i) {
    labels[i]->set_xalign(0.0);
    AboutTabItem.put(*labels[i], 144, ly[i]);
  }
  SetHint(WebsiteButton, "Visit website");
  Place(AboutTabItem, WebsiteButton, 8, 144, 128, 21);
}

void TMainForm::ConnectHandlers() {
  auto button = [](Gtk::Button& B, void (TMainForm::*AHandler)(), TMainForm* AForm) {
    B.signal_clicked().connect([AForm, AHandler] { Guarded("TButton", [AForm, AHandler] { (AForm->*AHandler)(); }); });
  };
  button(StartButton, &TMainForm::StartButtonClick, this);
  button(NewProxyButton, &TMainForm::NewProxyButtonClick, this);
  button(EditProxyButton, &TMainForm::EditProxyButtonClick, this);
  button(DeleteProxyButton, &TMainForm::DeleteProxyButtonClick, this);
  button(DropProxyButton, &TMainForm::DropProxyButtonClick, this);
  button(NewMapperButton, &TMainForm::NewMapperButtonClick, this);
  button(EditMapperButton, &TMainForm::EditMapperButtonClick, this);
  button(DeleteMapperButton, &TMainForm::DeleteMapperButtonClick, this);
  button(DropMapperButton, &TMainForm::DropMapperButtonClick, this);
  button(NewAccessButton, &TMainForm::NewAccessButtonClick, this);
  button(EditAccessButton, &TMainForm::EditAccessButtonClick, this);
  button(DeleteAccessButton, &TMainForm::DeleteAccessButtonClick, this);
  button(ClearButton, &TMainForm::ClearButtonClick, this);
  button(SaveButton, &TMainForm::SaveButtonClick, this);
  button(WebsiteButton, &TMainForm::WebsiteButtonClick, this);

  auto grid = [this](TStringGrid& G, void (TMainForm::*ASel)(), void (TMainForm::*AEdit)()) {
    G.SignalSelChanged().connect([this, ASel] { Guarded("TStringGrid", [this, ASel] { (this->*ASel)(); }); });
    G.SignalCellDblClick().connect(
        [this, AEdit](int, int) { Guarded("TStringGrid", [this, AEdit] { (this->*AEdit)(); }); });
  };
  grid(ProxyStringGrid, &TMainForm::ProxyStringGridSelChanged, &TMainForm::EditProxyButtonClick);
  grid(MapperStringGrid, &TMainForm::MapperStringGridSelChanged, &TMainForm::EditMapperButtonClick);
  grid(AccessStringGrid, &TMainForm::AccessStringGridSelChanged, &TMainForm::EditAccessButtonClick);

  TimeEditControl.signal_changed().connect([this] { Guarded("TEdit", [this] { TimeEditTyping(); }); });
  // The switches that worker threads read follow their check boxes at once.
  LogCheckBox.signal_toggled().connect([this] { FLogToFile.SetValue(LogCheckBox.get_active()); });
  HTTPSCheckBox.signal_toggled().connect([this] { FLogHTTPS.SetValue(HTTPSCheckBox.get_active()); });
  ErrorCheckBox.signal_toggled().connect([this] { FLogErrors.SetValue(ErrorCheckBox.get_active()); });
  // "Show tray icon" has no effect on this platform (TrayCheckBoxChange).
  TabControl.signal_switch_page().connect(
      [](Gtk::Widget*, guint APage) { FMonitorShown.SetValue(APage == static_cast<guint>(MonitorTabIndex)); });

  // Locked while a dialog is open: activating the window brings the dialog back up,
  // also from where a window manager may have minimised it.
  signal_focus_in_event().connect([this](GdkEventFocus*) {
    Guarded("TMainForm", [this] {
      if (TEditDialog* d = OpenDialog()) d->present();
    });
    return false;
  });
  signal_show().connect([this] { Guarded("TMainForm", [this] { FormShow(); }); });
  signal_delete_event().connect([this](GdkEventAny*) {
    Guarded("TMainForm", [this] { FormClose(); });
    return true;  // FormClose hides the window itself when it may close
  });
}

void TMainForm::FormCreate() {
  // 1. Exceptions of every handler are caught where the handler is connected (Guarded);
  //    this catches what a slot of the toolkit itself may raise.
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
  // 2.
  set_title(Caption);
  // 3.
  HideCheckBox.set_sensitive(false);
  TrayCheckBox.set_sensitive(false);
  TrayCheckBox.set_active(false);
  // 4.
  ApplicationLabel.set_text(std::string("Quillmor Demo 0.0.5.0 ") + "x64");
  CopyrightLabel.set_text(CopyrightText(CurrentYear()));
  RightsLabel.set_text(RightsNotice);
  OSSLLabel.set_text(OpenSSLLabelText(OpenSSL_version(OPENSSL_VERSION)));
  ZLibLabel.set_text(std::string("ZLib: ") + ZLIB_VERSION);
  // 5. The copies worker threads read, from the controls' initial values.
  FLogToFile.SetValue(LogCheckBox.get_active());
  FLogHTTPS.SetValue(HTTPSCheckBox.get_active());
  FLogErrors.SetValue(ErrorCheckBox.get_active());
  FTimeFormat.SetValue(TimeEdit());
  FMonitorShown.SetValue(ActiveTab() == MonitorTabIndex);
  // 6.-9.
  FStartFlag = true;
  // A file that exists but cannot be read must not be replaced by an empty one at exit.
  FSettingsUnread = true;
  LoadSettings();
  FSettingsUnread = false;
  if (StartCheckBox.get_active()) StartButtonClick();
  if (MinimizeCheckBox.get_active()) iconify();
}

void TMainForm::FormShow() {
  FStartFlag = false;
  SetHintHandler([this](const std::string& AHint) { StatusBarHint(AHint); });
}

void TMainForm::StatusBarHint(const std::string& AHint) { RightLabel.set_text(AHint); }

bool TMainForm::FormClose() {
  if (ExitCheckBox.get_active() && !Confirm("Really exit?")) return false;
  CloseNow();
  return true;
}

void TMainForm::CloseNow() {
  SaveAndClose(!FSettingsUnread);
  hide();  // the main window: hiding it ends the event loop
}

TEditDialog* TMainForm::OpenDialog() {
  for (TEditDialog* d : {static_cast<TEditDialog*>(ProxyDialog), static_cast<TEditDialog*>(MapperDialog),
                         static_cast<TEditDialog*>(AccessDialog)})
    if (d != nullptr && d->Showing()) return d;
  return nullptr;
}

Gtk::Window& TMainForm::BoxParent() {
  // An open edit dialog stays on top; a box under it could not be answered.
  if (TEditDialog* d = OpenDialog()) return *d;
  return *this;
}

bool TMainForm::Confirm(const std::string& AQuestion) {
  if (FConfirmHook) return FConfirmHook(AQuestion);
  Gtk::MessageDialog box(BoxParent(), AQuestion, false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_YES_NO, true);
  box.set_keep_above(true);
  box.set_title("Quillmor");
  box.set_default_response(Gtk::RESPONSE_NO);
  return box.run() == Gtk::RESPONSE_YES;
}

void TMainForm::ShowErrorBox(const std::string& AText) {
  if (FErrorBoxHook) {
    FErrorBoxHook(AText);
    return;
  }
  Gtk::MessageDialog box(BoxParent(), AText, false, Gtk::MESSAGE_ERROR, Gtk::BUTTONS_OK, true);
  box.set_keep_above(true);
  box.set_title("Quillmor");
  box.run();
}

// ---- log view ----

void TMainForm::LogMemoLine(const std::string& ALine) {
  if (MainThread::IsMainThread()) {
    AppendLogLine(ALine);
    return;
  }
  MainThread::Synchronize([this, &ALine] { AppendLogLine(ALine); });
}

void TMainForm::AppendLogLine(const std::string& ALine) {
  auto buffer = LogMemo.get_buffer();
  std::string text = ALine;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = valid;
    g_free(valid);
  }
  // A new last line: after a line break when the view holds a line already.
  if (buffer->size() > 0 || FLogLines > 0) text = "\n" + text;
  buffer->insert(buffer->end(), text);
  ++FLogLines;
  // A text that ends in CR LF loses exactly those two characters.
  Gtk::TextIter end = buffer->end();
  Gtk::TextIter from = end;
  if (from.backward_chars(2) && buffer->get_text(from, end, true) == "\r\n") buffer->erase(from, end);
  // Only the most recent lines stay in the view (the log file keeps them all): the
  // oldest go from its start, which costs no more than the line itself.
  while (buffer->get_line_count() > MaxLogLines) {
    Gtk::TextIter second = buffer->begin();
    second.forward_line();
    buffer->erase(buffer->begin(), second);
  }
  LogMemo.scroll_to(buffer->get_mark("end"));
}

std::string TMainForm::LogText() const {
  auto buffer = const_cast<Gtk::TextView&>(LogMemo).get_buffer();
  return buffer->get_text(true);
}

void TMainForm::ClearButtonClick() {
  LogMemo.get_buffer()->set_text("");
  FLogLines = 0;
}

// ---- settings tab ----

void TMainForm::TimeEditTyping() {
  const std::string pattern = TimeEdit();
  TimeLabel.set_text(FormatDateTime(pattern, DecodeDateTime(std::chrono::system_clock::now())));
  FTimeFormat.SetValue(pattern);
}

void TMainForm::SaveButtonClick() {
  SaveSettings();
  FSettingsUnread = false;  // the user chose to write the window's state over it
}

void TMainForm::WebsiteButtonClick() {
  if (FOpenUrlHook) {
    FOpenUrlHook(WebsiteAddress);
    return;
  }
  // The fixed address goes to the desktop's URI handler as one argument; no shell.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(WebsiteAddress, nullptr, &error) && error != nullptr) g_error_free(error);
}

bool TMainForm::DrawLogo(const Cairo::RefPtr<Cairo::Context>& ACr) {
  // A quill in a ring: the product's mark, drawn rather than shipped as a file.
  ACr->set_source_rgb(0.13, 0.33, 0.55);
  ACr->arc(64, 64, 58, 0, 2 * M_PI);
  ACr->fill();
  ACr->set_source_rgb(1, 1, 1);
  ACr->set_line_width(7);
  ACr->arc(64, 60, 30, 0, 2 * M_PI);
  ACr->stroke();
  ACr->move_to(74, 78);
  ACr->line_to(98, 104);
  ACr->stroke();
  return true;
}

// ---- IMainForm: options, position, tabs ----

Gtk::CheckButton& TMainForm::OptionBox(TOption AOption) {
  return const_cast<Gtk::CheckButton&>(static_cast<const TMainForm*>(this)->OptionBox(AOption));
}

const Gtk::CheckButton& TMainForm::OptionBox(TOption AOption) const {
  switch (AOption) {
    case TOption::Start: return StartCheckBox;
    case TOption::Exit: return ExitCheckBox;
    case TOption::Delete: return DeleteCheckBox;
    case TOption::Minimize: return MinimizeCheckBox;
    case TOption::Update: return UpdateCheckBox;
    case TOption::Log: return LogCheckBox;
    case TOption::HTTPS: return HTTPSCheckBox;
    case TOption::Error: return ErrorCheckBox;
  }
  throw std::out_of_range("option");
}

bool TMainForm::Option(TOption AOption) const { return OptionBox(AOption).get_active(); }

void TMainForm::SetOption(TOption AOption, bool AValue) {
  OptionBox(AOption).set_active(AValue);  // its toggled handler updates the copy
}

std::string TMainForm::TimeEdit() const { return TimeEditControl.get_text(); }

void TMainForm::SetTimeEdit(const std::string& AText) { TimeEditControl.set_text(AText); }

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
  FMonitorShown.SetValue(ActiveTab() == MonitorTabIndex);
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
void TMainForm::SetMonitorHeader(int ACol, const std::string& AText) { MonitorStringGrid.SetHeader(ACol, AText); }
void TMainForm::BeginUpdate(TGrid AGrid) { GridOf(AGrid).BeginUpdate(); }
void TMainForm::EndUpdate(TGrid AGrid) { GridOf(AGrid).EndUpdate(); }

void TMainForm::SetMonitorTimerEnabled(bool AValue) { MonitorTimer.SetEnabled(AValue); }
void TMainForm::SetStartButtonCaption(const std::string& AText) { StartButton.set_label(AText); }
void TMainForm::SetUptimeText(const std::string& AText) { LeftLabel.set_text(AText); }

void TMainForm::LockForDialog(bool ALocked) {
  TabControl.set_sensitive(!ALocked);
  StartButton.set_sensitive(!ALocked);
}

// ---- lists ----

void TMainForm::RemoveSelectedGridRow(TStringGrid& AGrid, int ARow) {
  TUpdateBracket bracket(AGrid);
  for (int r = ARow; r < AGrid.RowCount() - 1; ++r)
    for (int c = 0; c < AGrid.ColCount(); ++c) AGrid.SetCell(c, r, AGrid.Cell(c, r + 1));
  AGrid.SetRowCount(AGrid.RowCount() - 1);
}

void TMainForm::RemoveNamedGridRow(TStringGrid& AGrid, const std::string& AName) {
  for (int r = 0; r < AGrid.RowCount(); ++r) {
    if (AGrid.Cell(0, r) == AName) {
      RemoveSelectedGridRow(AGrid, r);
      return;
    }
  }
}

void TMainForm::ProxyStringGridSelChanged() {
  const bool any = ProxyStringGrid.Selected() != -1;
  EditProxyButton.set_sensitive(any);
  DropProxyButton.set_sensitive(any);
  DeleteProxyButton.set_sensitive(any);
}

void TMainForm::MapperStringGridSelChanged() {
  const bool any = MapperStringGrid.Selected() != -1;
  EditMapperButton.set_sensitive(any);
  DropMapperButton.set_sensitive(any);
  DeleteMapperButton.set_sensitive(any);
}

void TMainForm::AccessStringGridSelChanged() {
  const bool any = AccessStringGrid.Selected() != -1;
  EditAccessButton.set_sensitive(any);
  DeleteAccessButton.set_sensitive(any);
}

namespace {

TProxyDialog& TheProxyDialog() {
  if (ProxyDialog == nullptr) throw std::logic_error("The proxy server dialog does not exist");
  return *ProxyDialog;
}
TMapperDialog& TheMapperDialog() {
  if (MapperDialog == nullptr) throw std::logic_error("The port mapper dialog does not exist");
  return *MapperDialog;
}
TAccessDialog& TheAccessDialog() {
  if (AccessDialog == nullptr) throw std::logic_error("The access restriction dialog does not exist");
  return *AccessDialog;
}

// New and Edit, step 1: the local list, and for two-host dialogs its copy as remote list.
template <typename TDialog>
void FillHostLists(TDialog& D) {
  std::vector<std::string> list;
  const bool ok = LocalHostList(list);
  D.SetLocalHostList(list);
  if (ok) D.SetRemoteHostList(list);
}

int ProxyProtocolIndex(bool AFive, bool AFour, bool AHTTP) {
  if (AHTTP) return 3;
  if (AFive && AFour) return 2;
  if (AFive) return 0;
  return 1;
}

int MapperProtocolIndex(bool ATCP, bool AUDP) {
  if (ATCP && AUDP) return 2;
  if (ATCP) return 0;
  return 1;
}

// Levels beyond the list (a hand-edited file) show the nearest entry.
int EncryptIndex(int ASecure) { return std::clamp(ASecure, 0, 4); }

}  // namespace

void TMainForm::NewProxyButtonClick() {
  TProxyDialog& d = TheProxyDialog();
  std::vector<std::string> list;
  LocalHostList(list);
  d.SetHostList(list);
  d.SetCaption("New proxy server");
  d.NameEdit.set_text("Proxy" + std::to_string(ProxyStringGrid.RowCount() + 1));
  d.SetHost("");
  d.PortNumberBox.SetValue(1080);
  d.UsernameEdit.set_text("");
  d.PasswordEdit.set_text("");
  d.QueueNumberBox.SetValue(15);
  d.LimitNumberBox.SetValue(0);
  d.BufferNumberBox.SetValue(64);
  d.WaitNumberBox.SetValue(5);
  d.EnableCheckBox.set_active(true);
  d.ProtocolComboBox.set_active(0);
  d.EncryptComboBox.set_active(0);
  d.Show();
}

void TMainForm::EditProxyButtonClick() {
  std::string name;
  const int index = LookUpSelected(ProxyStringGrid, ProxyTexts, &GetProxyServer, name);
  if (index == -1) return;
  IProxyServer& p = *FProxyList[static_cast<size_t>(index)];
  TProxyDialog& d = TheProxyDialog();
  std::vector<std::string> list;
  LocalHostList(list);
  d.SetHostList(list);
  d.SetCaption("Edit proxy server");
  d.NameEdit.set_text(p.Name().Value());
  d.SetHost(p.Host().Value());
  d.PortNumberBox.SetValue(p.Port().Value());
  d.UsernameEdit.set_text(p.User().Value());
  d.PasswordEdit.set_text(p.Pass().Value());
  d.QueueNumberBox.SetValue(p.Queue().Value());
  d.LimitNumberBox.SetValue(p.Limit().Value());
  d.BufferNumberBox.SetValue(p.Buffer().Value());
  d.WaitNumberBox.SetValue(p.Wait().Value());
  d.EnableCheckBox.set_active(p.IsEnable().Value());
  d.EncryptComboBox.set_active(EncryptIndex(p.Secure().Value()));
  d.ProtocolComboBox.set_active(ProxyProtocolIndex(p.IsFive().Value(), p.IsFour().Value(), p.IsHTTP().Value()));
  d.Show();
}

bool TMainForm::DeleteAllowed(const TStringGrid& AGrid, const std::string& ANoSelection) {
  if (AGrid.Selected() == -1) {
    ShowError(ANoSelection);
    return false;
  }
  return !DeleteCheckBox.get_active() || Confirm("Really delete?");
}

void TMainForm::RemoveServiceRows(TStringGrid& AGrid, const std::string& AName) {
  RemoveNamedGridRow(MonitorStringGrid, AName);
  SetMonitorNameHeader("Name: " + std::to_string(MonitorStringGrid.RowCount()));
  RemoveSelectedGridRow(AGrid, AGrid.Selected());
  SaveSettings();
}

void TMainForm::DeleteProxyButtonClick() {
  if (!DeleteAllowed(ProxyStringGrid, ProxyTexts.NoSelection)) return;
  std::string name;
  if (FreeSelected(ProxyStringGrid, ProxyTexts, &GetProxyServer, FProxyList, name))
    RemoveServiceRows(ProxyStringGrid, name);
}

void TMainForm::DropProxyButtonClick() { DropSelected(ProxyStringGrid, ProxyTexts, &GetProxyServer, FProxyList); }

void TMainForm::NewMapperButtonClick() {
  TMapperDialog& d = TheMapperDialog();
  FillHostLists(d);
  d.SetCaption("New port mapper");
  d.NameEdit.set_text("Mapper" + std::to_string(MapperStringGrid.RowCount() + 1));
  d.SetLocalHost("");
  d.LocalPortNumberBox.SetValue(9000);
  d.SetRemoteHost("");
  d.RemotePortNumberBox.SetValue(9001);
  d.QueueNumberBox.SetValue(15);
  d.LimitNumberBox.SetValue(0);
  d.BufferNumberBox.SetValue(64);
  d.WaitNumberBox.SetValue(5);
  d.EnableCheckBox.set_active(true);
  d.ProtocolComboBox.set_active(0);
  d.EncryptComboBox.set_active(0);
  d.ProtocolComboBoxChange();
  d.Show();
}

void TMainForm::EditMapperButtonClick() {
  std::string name;
  const int index = LookUpSelected(MapperStringGrid, MapperTexts, &GetPortMapper, name);
  if (index == -1) return;
  IPortMapper& m = *FMapperList[static_cast<size_t>(index)];
  TMapperDialog& d = TheMapperDialog();
  FillHostLists(d);
  d.SetCaption("Edit port mapper");
  d.NameEdit.set_text(m.Name().Value());
  d.SetLocalHost(m.OwnHost().Value());
  d.LocalPortNumberBox.SetValue(m.OwnPort().Value());
  d.SetRemoteHost(m.MapHost().Value());
  d.RemotePortNumberBox.SetValue(m.MapPort().Value());
  d.QueueNumberBox.SetValue(m.Queue().Value());
  d.LimitNumberBox.SetValue(m.Limit().Value());
  d.BufferNumberBox.SetValue(m.Buffer().Value());
  d.WaitNumberBox.SetValue(m.Wait().Value());
  d.EnableCheckBox.set_active(m.IsEnable().Value());
  d.ProtocolComboBox.set_active(MapperProtocolIndex(m.IsTCP().Value(), m.IsUDP().Value()));
  d.EncryptComboBox.set_active(EncryptIndex(m.Secure().Value()));
  d.ProtocolComboBoxChange();  // a UDP-only mapper shows "None"
  d.Show();
}

void TMainForm::DeleteMapperButtonClick() {
  if (!DeleteAllowed(MapperStringGrid, MapperTexts.NoSelection)) return;
  std::string name;
  if (FreeSelected(MapperStringGrid, MapperTexts, &GetPortMapper, FMapperList, name))
    RemoveServiceRows(MapperStringGrid, name);
}

void TMainForm::DropMapperButtonClick() { DropSelected(MapperStringGrid, MapperTexts, &GetPortMapper, FMapperList); }

void TMainForm::NewAccessButtonClick() {
  TAccessDialog& d = TheAccessDialog();
  FillHostLists(d);
  d.SetCaption("New access restriction");
  d.NameEdit.set_text("Access" + std::to_string(AccessStringGrid.RowCount() + 1));
  d.SetLocalHost("");
  d.LocalPortNumberBox.SetValue(1080);
  d.SetRemoteHost("");
  d.RemotePortNumberBox.SetValue(0);
  d.EnableCheckBox.set_active(true);
  d.ActionComboBox.set_active(0);
  d.Show();
}

void TMainForm::EditAccessButtonClick() {
  std::string name;
  const int index = LookUpSelected(AccessStringGrid, AccessTexts, &GetAccessRestriction, name);
  if (index == -1) return;
  TAccessDialog& d = TheAccessDialog();
  TAccessRestriction& r = *FAccessList[static_cast<size_t>(index)];
  // The rule's fields are read one holder at a time; only the main thread changes them.
  FillHostLists(d);
  d.SetCaption("Edit access restriction");
  d.NameEdit.set_text(r.Name().Value());
  d.SetLocalHost(r.OwnHost().Value());
  d.LocalPortNumberBox.SetValue(r.OwnPort().Value());
  d.SetRemoteHost(r.RemHost().Value());
  d.RemotePortNumberBox.SetValue(r.RemPort().Value());
  d.EnableCheckBox.set_active(r.IsEnable().Value());
  d.ActionComboBox.set_active(r.IsAllow().Value() ? 0 : 1);
  d.Show();
}

void TMainForm::DeleteAccessButtonClick() {
  if (!DeleteAllowed(AccessStringGrid, AccessTexts.NoSelection)) return;
  std::string name;
  const int index = LookUpSelected(AccessStringGrid, AccessTexts, &GetAccessRestriction, name);
  if (index == -1) return;
  {
    // No access decision may see the list between freeing the rule and closing the gap.
    std::lock_guard<std::mutex> g(FAccessLock);
    FAccessList[static_cast<size_t>(index)].reset();
    FAccessList.erase(FAccessList.begin() + index);
  }
  RemoveSelectedGridRow(AccessStringGrid, AccessStringGrid.Selected());
  SaveSettings();
}

// ---- Start/Stop and the monitor ----

void TMainForm::StartButtonClick() { TMainControl(*this).StartButtonClick(); }

void TMainForm::MonitorTimerTimer() { TMainControl(*this).MonitorTimerTimer(); }
