// The window's layout and the wiring of its controls' signals to the handlers.
#include "ui/MainX.h"

#include "core/UlvoBase.h"
#include "ui/DialogBase.h"
#include "ui/Guard.h"
#include "ui/Style.h"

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
  for (const TListTab& t :
       {TListTab{ProxyTabItem, ProxyStringGrid, NewProxyButton, EditProxyButton, DeleteProxyButton, &DropProxyButton},
        TListTab{MapperTabItem, MapperStringGrid, NewMapperButton, EditMapperButton, DeleteMapperButton,
                 &DropMapperButton},
        TListTab{AccessTabItem, AccessStringGrid, NewAccessButton, EditAccessButton, DeleteAccessButton, nullptr}}) {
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
  MonitorStringGrid.SetFigureHeaders();
  LogMemo.set_editable(false);
  LogMemo.set_cursor_visible(false);
  LogMemo.set_wrap_mode(Gtk::WRAP_NONE);
  LogMemoScroll.set_shadow_type(Gtk::SHADOW_IN);
  LogMemoScroll.add(LogMemo);
  Place(MonitorTabItem, LogMemoScroll, 8, 274, 649, 120);
  ClearButton.set_name("ClearButton");
  SetHint(ClearButton, "Clear log");
  Place(MonitorTabItem, ClearButton, 641, 377, 13, 13);
  // The view knows a line's height only once it has laid the line out, later than the
  // line is added (more so after old lines have left its start): a new line keeps the
  // view at its end through that layout, until the user scrolls it.
  LogMemoScroll.get_vadjustment()->signal_changed().connect([this] {
    if (FLogAtEnd) ScrollLogToEnd();
  });
  LogMemoScroll.signal_scroll_event().connect([this](GdkEventScroll*) { return StopFollowingLog(); }, false);
  LogMemo.signal_key_press_event().connect([this](GdkEventKey*) { return StopFollowingLog(); }, false);
  if (Gtk::Scrollbar* bar = LogMemoScroll.get_vscrollbar())
    bar->signal_button_press_event().connect([this](GdkEventButton*) { return StopFollowingLog(); }, false);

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
  for (Gtk::CheckButton* box : {&LogCheckBox, &HTTPSCheckBox, &ErrorCheckBox})
    box->signal_toggled().connect([this] { MirrorLogSettings(ActiveTab()); });
  // "Show tray icon" gets no handler: there is no tray, and FormCreate disables the box.
  FSwitchPage = TabControl.signal_switch_page().connect(
      [this](Gtk::Widget*, guint APage) { MirrorLogSettings(static_cast<int>(APage)); });

  // Locked while a dialog is open: activating the window brings the dialog back up,
  // also from where a window manager may have minimised it.
  signal_focus_in_event().connect([this](GdkEventFocus*) {
    Guarded("TMainForm", [this] {
      if (TEditDialog* d = ShownDialog()) d->present();
    });
    return false;
  });
  signal_show().connect([this] { Guarded("TMainForm", [this] { FormShow(); }); });
  signal_delete_event().connect([this](GdkEventAny*) {
    Guarded("TMainForm", [this] { FormClose(); });
    return true;  // FormClose hides the window itself when it may close
  });
}
