// The window and its dialogs under openbox, driven with the real pointer: dialogs that
// offer only what a locked main window allows and come back when minimised anyway, combo
// hints that leave after a pick from the list, and screenshots of every tab and dialog.
#include <algorithm>
#include <iostream>

#include "core/Log.h"
#include "core/Registry.h"
#include "tests/desktop/Desktop.h"

#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include "tests/ui/UiFixture.h"

using namespace Kit;

namespace {

class OpenboxTest : public Kit::TUiFixture {
protected:
  void SetUp() override {
    ASSERT_EQ(TOpenboxEnvironment::Failure(), "");
    TUiFixture::SetUp();
  }

  // Shown, and taken over by the window manager (it has framed the window and told it
  // what it may do).
  static bool Managed(Gtk::Window& W) {
    return W.get_window() && Viewable(W) && WmState(W) == 1 && !AtomProperty(W, "_NET_WM_ALLOWED_ACTIONS").empty();
  }

  std::vector<TEditDialog*> Dialogs() { return {FProxy.get(), FMapper.get(), FAccess.get()}; }
};

bool Has(const std::vector<std::string>& AList, const std::string& AItem) {
  return std::find(AList.begin(), AList.end(), AItem) != AList.end();
}

std::string Joined(const std::vector<std::string>& AList) {
  std::string out;
  for (const std::string& s : AList) out += (out.empty() ? "" : " ") + s;
  return out;
}

// A window manager action that a locked main window and its dialog must survive.
struct TRequest {
  const char* Name;
  std::function<void(Gtk::Window& ADialog, Gtk::Window& AMain)> Send;
};

const std::vector<TRequest>& Requests() {
  static const std::vector<TRequest> requests = {
      {"xdotool windowminimize on the dialog",
       [](Gtk::Window& D, Gtk::Window&) {
         XDoTool({"windowminimize", std::to_string(XId(D))});
       }},
      {"WM_CHANGE_STATE iconic on the dialog",
       [](Gtk::Window& D, Gtk::Window&) { SendToRoot(D, "WM_CHANGE_STATE", 3); }},
      {"WM_CHANGE_STATE iconic on the main window",
       [](Gtk::Window&, Gtk::Window& M) { SendToRoot(M, "WM_CHANGE_STATE", 3); }},
      {"_NET_WM_STATE full screen on the dialog",
       [](Gtk::Window& D, Gtk::Window&) {
         SendToRoot(D, "_NET_WM_STATE", 1, static_cast<long>(gdk_x11_get_xatom_by_name("_NET_WM_STATE_FULLSCREEN")));
       }},
  };
  return requests;
}

}  // namespace

TEST_F(OpenboxTest, DialogsAreTransientDialogsWithoutMaximiseOrResize) {
  TMainForm& f = CreateForm();
  ASSERT_TRUE(PumpUntil([&] { return Managed(f); }));
  for (TEditDialog* d : Dialogs()) {
    d->Show();
    ASSERT_TRUE(PumpUntil([&] { return Managed(*d); })) << d->ClassName();
    EXPECT_EQ(AtomProperty(*d, "_NET_WM_WINDOW_TYPE"), std::vector<std::string>{"_NET_WM_WINDOW_TYPE_DIALOG"});
    Window parent = 0;
    XGetTransientForHint(gdk_x11_display_get_xdisplay(gdk_display_get_default()), XId(*d), &parent);
    EXPECT_EQ(parent, XId(f)) << d->ClassName();
    const std::vector<std::string> actions = AtomProperty(*d, "_NET_WM_ALLOWED_ACTIONS");
    std::cout << d->ClassName() << " _NET_WM_ALLOWED_ACTIONS: " << Joined(actions) << "\n";
    EXPECT_TRUE(Has(actions, "_NET_WM_ACTION_CLOSE")) << Joined(actions);
    EXPECT_TRUE(Has(actions, "_NET_WM_ACTION_MOVE")) << Joined(actions);
    for (const char* refused :
         {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"})
      EXPECT_FALSE(Has(actions, refused)) << d->ClassName() << ": " << refused;
    d->CloseButtonClick();
  }
}

TEST_F(OpenboxTest, ADialogMinimisedOrMadeFullScreenAnywayComesBackWithItsMainWindow) {
  TMainForm& f = CreateForm();
  ASSERT_TRUE(PumpUntil([&] { return Managed(f); }));
  for (TEditDialog* d : Dialogs()) {
    for (const TRequest& r : Requests()) {
      d->Show();
      ASSERT_TRUE(PumpUntil([&] { return Managed(*d) && Managed(f); })) << d->ClassName() << ", " << r.Name;
      r.Send(*d, f);
      // The window manager acts, the dialog answers; then both have to be on the screen.
      Pump(std::chrono::milliseconds(400));
      EXPECT_TRUE(PumpUntil([&] { return Managed(*d) && Managed(f); }))
          << d->ClassName() << ", " << r.Name << ": dialog state " << WmState(*d) << ", main window state "
          << WmState(f);
      EXPECT_FALSE(Has(AtomProperty(*d, "_NET_WM_STATE"), "_NET_WM_STATE_FULLSCREEN")) << r.Name;
      EXPECT_FALSE(Has(AtomProperty(*d, "_NET_WM_STATE"), "_NET_WM_STATE_HIDDEN")) << r.Name;
      EXPECT_EQ(d->get_window()->get_width(), TEditDialog::ClientWidth) << r.Name;
      EXPECT_TRUE(d->Showing());
      EXPECT_FALSE(f.TabControl.get_sensitive());
      d->CloseButtonClick();
      Pump(std::chrono::milliseconds(100));
    }
  }
  // A click on the locked main window activates it, and that brings its dialog up.
  FMapper->Show();
  ASSERT_TRUE(PumpUntil([&] { return Managed(*FMapper); }));
  const Gdk::Point onMain = ScreenPoint(f.StatusBar, 300, 11);
  MovePointer(onMain.get_x(), onMain.get_y());
  Click();
  EXPECT_TRUE(
      PumpUntil([&] { return RootWindowProperty("_NET_ACTIVE_WINDOW") == std::vector<unsigned long>{XId(*FMapper)}; }));
  const std::vector<unsigned long> stacking = RootWindowProperty("_NET_CLIENT_LIST_STACKING");
  const auto mainAt = std::find(stacking.begin(), stacking.end(), XId(f));
  const auto dialogAt = std::find(stacking.begin(), stacking.end(), XId(*FMapper));
  EXPECT_TRUE(mainAt < dialogAt && dialogAt != stacking.end()) << "the dialog is not above its main window";
  FMapper->CloseButtonClick();
  Pump(std::chrono::milliseconds(100));
  // With no dialog open the main window minimises as before.
  SendToRoot(f, "WM_CHANGE_STATE", 3);
  EXPECT_TRUE(PumpUntil([&] { return WmState(f) == 3; }));
}

TEST_F(OpenboxTest, TheExitQuestionCannotBeMinimisedAway) {
  TMainForm& f = CreateForm();
  f.SetConfirmHook(nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Managed(f); }));
  std::string seen, actions;
  bool cameBack = false;
  OnNextMessageBox(
      [&](Gtk::MessageDialog& ABox) {
        seen = ABox.property_text().get_value();
        actions = Joined(AtomProperty(ABox, "_NET_WM_ALLOWED_ACTIONS"));
        SendToRoot(ABox, "WM_CHANGE_STATE", 3);
        Pump(std::chrono::milliseconds(400));
        cameBack = PumpUntil([&] { return Managed(ABox) && Managed(f); });
        ABox.response(Gtk::RESPONSE_NO);
      },
      [](Gtk::MessageDialog& ABox) { return Managed(ABox); });
  EXPECT_FALSE(f.FormClose());
  EXPECT_EQ(seen, "Really exit?");
  EXPECT_TRUE(cameBack);
  EXPECT_EQ(actions.find("MAXIMIZE"), std::string::npos) << actions;
  EXPECT_TRUE(f.get_visible());
}

namespace {

// The shown item of an open combo list whose text is AText, or null.
Gtk::Widget* ListItem(const std::string& AText) {
  for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
    if (w->get_window_type() != Gtk::WINDOW_POPUP || !w->get_mapped()) continue;
    Gtk::Widget* found = nullptr;
    ForEachPart(*w, [&found, &AText](Gtk::Widget& APart) {
      auto* item = dynamic_cast<Gtk::MenuItem*>(&APart);
      if (item == nullptr || found != nullptr || !item->get_mapped()) return;
      // A combo box's menu item shows its text through a cell view.
      auto* view = dynamic_cast<Gtk::CellView*>(item->get_child());
      if (view == nullptr || !view->get_displayed_row()) return;
      Glib::ustring text;
      auto model = view->get_model();
      auto it = model->get_iter(view->get_displayed_row());
      if (it) it->get_value(0, text);
      if (text == AText) found = item;
    });
    if (found != nullptr) return found;
  }
  return nullptr;
}

// The middle of W on the screen.
Gdk::Point Middle(Gtk::Widget& W) { return ScreenPoint(W, W.get_allocated_width() / 2, W.get_allocated_height() / 2); }

void PointAt(const Gdk::Point& P) { MovePointer(P.get_x(), P.get_y()); }

// The arrow button of a combo box (its only toggle button).
Gtk::Widget* Arrow(Gtk::ComboBox& ACombo) {
  Gtk::Widget* arrow = nullptr;
  ForEachPart(ACombo, [&arrow](Gtk::Widget& APart) {
    if (arrow == nullptr && dynamic_cast<Gtk::ToggleButton*>(&APart) != nullptr) arrow = &APart;
  });
  return arrow;
}

}  // namespace

TEST_F(OpenboxTest, AComboHintLeavesAfterAPickFromItsListWithTheMouse) {
  TMainForm& f = CreateForm();
  f.NewProxyButtonClick();
  TProxyDialog& d = *FProxy;
  ASSERT_TRUE(PumpUntil([&] { return Managed(d); }));
  std::vector<std::string> hosts;
  for (const auto& row : d.HostComboEdit.get_model()->children()) {
    Glib::ustring text;
    row.get_value(0, text);
    hosts.push_back(text);
  }
  ASSERT_GE(hosts.size(), 2u);
  struct {
    Gtk::ComboBox* Combo;
    std::string Pick;
    std::string Picked;
  } picks[] = {{&d.HostComboEdit, hosts.back(), ""}, {&d.EncryptComboBox, "TLS 1.3", ""}};
  for (auto& p : picks) {
    const std::string hint = HintOf(*p.Combo);
    Gtk::Widget* arrow = Arrow(*p.Combo);
    ASSERT_NE(arrow, nullptr) << hint;
    // Resting on the arrow shows the hint; a click opens the list.
    PointAt(Middle(d.NameLabel));
    PointAt(Middle(*arrow));
    ASSERT_TRUE(PumpUntil([&] { return f.StatusRight() == hint; })) << hint;
    Click();
    ASSERT_TRUE(PumpUntil([&] { return ListItem(p.Pick) != nullptr; })) << hint << ": no list item " << p.Pick;
    Gtk::Widget* item = ListItem(p.Pick);
    PointAt(Middle(*item));
    Pump(std::chrono::milliseconds(100));
    Click();
    ASSERT_TRUE(PumpUntil([&] { return !p.Combo->property_popup_shown().get_value(); })) << hint;
    Pump(std::chrono::milliseconds(100));
    auto* combo = dynamic_cast<Gtk::ComboBoxText*>(p.Combo);
    p.Picked = combo->get_active_text();
    EXPECT_EQ(p.Picked, p.Pick) << hint;
    // The pointer is off the combo now (where the item was, maybe over another control):
    // the combo's hint has gone.
    EXPECT_NE(f.StatusRight(), hint) << hint << " stays after the pick";
    // Over a control without a hint, and off the window: still none.
    PointAt(Middle(d.NameEdit));
    Pump(std::chrono::milliseconds(700));
    EXPECT_EQ(f.StatusRight(), "") << hint;
    PointAt(ScreenPoint(d, -40, -40));
    Pump(std::chrono::milliseconds(300));
    EXPECT_EQ(f.StatusRight(), "") << hint;
  }
  // A list closed with the pointer back on its combo keeps the hint: it still rests there.
  Gtk::Widget* arrow = Arrow(d.EncryptComboBox);
  PointAt(Middle(*arrow));
  ASSERT_TRUE(PumpUntil([&] { return f.StatusRight() == HintOf(d.EncryptComboBox); }));
  Click();
  ASSERT_TRUE(PumpUntil([&] { return d.EncryptComboBox.property_popup_shown().get_value(); }));
  Pump(std::chrono::milliseconds(200));
  Click();  // the selected item sits over the combo
  ASSERT_TRUE(PumpUntil([&] { return !d.EncryptComboBox.property_popup_shown().get_value(); }));
  Pump(std::chrono::milliseconds(200));
  EXPECT_EQ(f.StatusRight(), HintOf(d.EncryptComboBox));
  d.CloseButtonClick();
}

TEST_F(OpenboxTest, Screenshots) {
  TMainForm& f = CreateForm();
  f.SetConfirmHook(nullptr);
  ASSERT_NO_FATAL_FAILURE(AddPictureEntries());
  for (int i = 0; i < 12; ++i) LogLine("[Main] Line " + std::to_string(i) + " of a busy log");
  // Sums as large as the header shows whole, rows as a busy run shows them.
  const std::vector<std::vector<std::string>> figures = {{"200", "9999990", "3", "1023.99 MB/s", "999.98 GB"},
                                                         {"0", "17", "0", "0 B/s", "1.20 GB"},
                                                         {"5", "1234567890", "0", "12 KB/s", "99.99 KB"}};
  ShowCounters(f.MonitorStringGrid, figures,
               {"Online: 205", "Total: 9999999", "Drops: 3", "Traffic: 1023.99 MB/s", "Total: 999.99 GB"});
  f.ProxyStringGrid.SetSelected(1);
  const std::string out = ScreenshotDir() + "/openbox";
  ASSERT_EQ(g_mkdir_with_parents(out.c_str(), 0755), 0) << out;
  std::cout << "Screenshots under openbox: " << out << "\n";
  ASSERT_TRUE(PumpUntil([&] { return Managed(f); }));
  for (int tab = 0; tab < 6; ++tab) {
    f.TabControl.set_current_page(tab);
    EXPECT_TRUE(Screenshot(f, out, "tab" + std::to_string(tab)));
  }
  f.TabControl.set_current_page(0);
  f.ProxyStringGrid.SetSelected(0);
  f.EditProxyButtonClick();
  const std::pair<TEditDialog*, const char*> shots[] = {
      {FProxy.get(), "proxydialog"}, {FMapper.get(), "mapperdialog"}, {FAccess.get(), "accessdialog"}};
  for (auto& [d, name] : shots) {
    if (d == FMapper.get()) f.NewMapperButtonClick();
    if (d == FAccess.get()) f.NewAccessButtonClick();
    ASSERT_TRUE(PumpUntil([&] { return Managed(*d); })) << name;
    EXPECT_TRUE(Screenshot(*d, out, name));
    d->CloseButtonClick();
    Pump(std::chrono::milliseconds(100));
  }
  // The exit question as the window asks it, answered No.
  bool shot = false;
  OnNextMessageBox(
      [&](Gtk::MessageDialog& ABox) {
        shot = Screenshot(ABox, out, "messagebox");
        ABox.response(Gtk::RESPONSE_NO);
      },
      [](Gtk::MessageDialog& ABox) { return Managed(ABox); });
  EXPECT_FALSE(f.FormClose());
  EXPECT_TRUE(shot);
}
