#include "ui/DialogBase.h"

#include "core/Log.h"
#include "ui/Guard.h"
#include "ui/MainX.h"
#include "ui/Style.h"

TEditDialog::TEditDialog(TMainForm& AOwner, const std::string& AClassName, const std::string& ACaption,
                         int AClientHeight)
    : FOwner(AOwner), FClassName(AClassName) {
  set_title(ACaption);
  set_resizable(false);
  set_keep_above(true);
  set_transient_for(AOwner);
  set_position(Gtk::WIN_POS_CENTER_ON_PARENT);
  set_type_hint(Gdk::WINDOW_TYPE_HINT_DIALOG);
  set_skip_taskbar_hint(true);
  UseCompactStyle(*this);
  OnlyTheCloseBox(*this, FClassName.c_str());
  FClient.set_size_request(ClientWidth, AClientHeight);
  add(FClient);
  signal_show().connect([this] { Guarded(FClassName.c_str(), [this] { FormShow(); }); });
  signal_hide().connect([this] { Guarded(FClassName.c_str(), [this] { FormClose(); }); });
  // The close box only hides the dialog: it lives for the whole run.
  signal_delete_event().connect([this](GdkEventAny*) {
    Guarded(FClassName.c_str(), [this] { hide(); });
    return true;
  });
}

void OnlyTheCloseBox(Gtk::Window& AWindow, const char* AClassName) {
  // A minimised dialog would leave the main window locked with nothing on the screen to
  // unlock it. Managers that honour these hints draw only the close box.
  AWindow.signal_realize().connect([&AWindow] {
    AWindow.get_window()->set_functions(Gdk::FUNC_MOVE | Gdk::FUNC_CLOSE);
    AWindow.get_window()->set_decorations(Gdk::DECOR_BORDER | Gdk::DECOR_TITLE | Gdk::DECOR_MENU);
  });
  // Others (openbox among them) offer minimise and full screen to every dialog whatever
  // it asks, and minimise the main window with it: both come back at once.
  AWindow.signal_window_state_event().connect([&AWindow, AClassName](GdkEventWindowState* AEvent) {
    Guarded(AClassName, [&AWindow, AEvent] {
      const auto entered = AEvent->changed_mask & AEvent->new_window_state;
      if (entered & GDK_WINDOW_STATE_ICONIFIED) {
        if (Gtk::Window* owner = AWindow.get_transient_for()) owner->deiconify();
        AWindow.deiconify();
      }
      if (entered & GDK_WINDOW_STATE_FULLSCREEN) AWindow.unfullscreen();
      if (entered & GDK_WINDOW_STATE_MAXIMIZED) AWindow.unmaximize();
    });
    return false;
  });
  // A message box is as narrow as its text; the buttons such a manager draws on it anyway
  // would leave no room for its title.
  if (dynamic_cast<Gtk::MessageDialog*>(&AWindow) != nullptr) AWindow.set_size_request(240, -1);
}

void TEditDialog::PlaceButtons(int Y) {
  // Two 80 px buttons with 8 px gaps fill the width: 8 + 80 + 8 + 80 + 8 = 184, which is
  // ClientWidth.
  Place(FClient, SaveButton, 8, Y, 80, 21);
  Place(FClient, CloseButton, 96, Y, 80, 21);
  SaveButton.signal_clicked().connect([this] { Guarded("TButton", [this] { SaveButtonClick(); }); });
  CloseButton.signal_clicked().connect([this] { Guarded("TButton", [this] { CloseButtonClick(); }); });
}

void TEditDialog::PlaceServiceBoxes(TNumberBox& AQueue, TNumberBox& AWait, TNumberBox& ABuffer, TNumberBox& ALimit) {
  SetHint(AQueue, "Listening queue limit");
  Place(FClient, AQueue, 8, 168, 80, 21);
  SetHint(AWait, "Timeout time in seconds");
  Place(FClient, AWait, 96, 168, 80, 21);
  SetHint(ABuffer, "Buffer size in KB");
  Place(FClient, ABuffer, 8, 208, 80, 21);
  SetHint(ALimit, "Maximum number of connections");
  Place(FClient, ALimit, 96, 208, 80, 21);
}

void TEditDialog::Show() {
  // On a dialog already visible this emits no second show signal, so the lock is not taken again;
  // present() then just raises it.
  show_all();
  present();
}

void TEditDialog::FormShow() { FOwner.LockForDialog(true); }

void TEditDialog::FormClose() { FOwner.LockForDialog(false); }

void TEditDialog::CloseButtonClick() { hide(); }

void TEditDialog::FillList(Gtk::ComboBoxText& ACombo, const std::vector<std::string>& AItems) {
  // Keeps the typed text: only the list changes.
  const std::string text = ComboText(ACombo);
  ACombo.remove_all();
  for (const std::string& item : AItems) ACombo.append(item);
  ACombo.set_active(-1);
  // Written last, so the saved text stands whatever the list changes did to the edit.
  if (auto* entry = ACombo.get_entry()) entry->set_text(text);
}

void TEditDialog::SetComboText(Gtk::ComboBoxText& ACombo, const std::string& AText) {
  ACombo.set_active(-1);
  if (auto* entry = ACombo.get_entry()) entry->set_text(AText);
}

std::string TEditDialog::ComboText(Gtk::ComboBoxText& ACombo) {
  if (auto* entry = ACombo.get_entry()) return entry->get_text();
  return ACombo.get_active_text();
}

void TEditDialog::WidenList(Gtk::ComboBoxText& ACombo, int ABoxWidth) {
  ACombo.set_popup_fixed_width(false);
  // A box 80 px wide gets a 240 px list; -1 leaves the row height to GTK.
  if (auto* cell = ACombo.get_first_cell()) cell->set_fixed_size(3 * ABoxWidth, -1);
}

void TEditDialog::OneTabStop(Gtk::ComboBoxText& ACombo) {
  // The edit is the box's stop; the arrow still opens the list by mouse.
  ForEachPart(ACombo, [](Gtk::Widget& APart) {
    if (dynamic_cast<Gtk::ToggleButton*>(&APart) != nullptr) APart.set_can_focus(false);
  });
}

void TEditDialog::PlaceLabel(Gtk::Label& ALabel, const std::string& AText, int X, int Y, int W, int H) {
  ALabel.set_text(AText);
  ALabel.set_xalign(0.0);
  Place(FClient, ALabel, X, Y, W, H);
}

bool TEditDialog::SelectedName(TGrid AGrid, const std::string& ANoSelection, std::string& AName) {
  const int row = FOwner.Selected(AGrid);
  if (row == -1) {
    ShowError(ANoSelection);
    return false;
  }
  AName = FOwner.Cell(AGrid, 0, row);
  return true;
}
