// The number box as the user types into it: what it refuses leaves it as it was, also
// over a selected number, and an emptied box takes back its number when left.
#include <thread>

#include "tests/ui/UiFixture.h"

using namespace Kit;

namespace {

// A key typed into W (which has the keyboard focus), as the X server delivers it.
void Type(Gtk::Widget& W, guint AKeyval, GdkModifierType AState = GdkModifierType(0)) {
  GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
  e->key.window = static_cast<GdkWindow*>(g_object_ref(W.get_window()->gobj()));
  e->key.send_event = TRUE;
  e->key.time = GDK_CURRENT_TIME;
  e->key.keyval = AKeyval;
  e->key.state = AState;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), AKeyval, &keys,
                                        &count) &&
      count > 0)
    e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(W.gobj(), e);
  e->type = GDK_KEY_RELEASE;
  gtk_widget_event(W.gobj(), e);
  gdk_event_free(e);
}

}  // namespace

class NumberBoxTest : public TUiFixture {
protected:
  // The port box of the open proxy dialog holding 1080, all of it selected.
  TNumberBox& SelectedPort() {
    TNumberBox& box = FProxy->PortNumberBox;
    box.SetValue(1080);
    // The dialog may take the focus only now; its focus-in would move the selection.
    PumpUntil([this] { return FProxy->is_active(); });
    box.grab_focus();
    box.select_region(0, -1);
    PumpUntil([&box] {
      int start = 0, end = 0;
      return box.get_selection_bounds(start, end) && end - start == 4;
    });
    return box;
  }
};

TEST_F(NumberBoxTest, ARefusedKeyOverASelectedNumberLeavesTheBoxAsItWas) {
  CreateForm().NewProxyButtonClick();
  PumpGtk();
  struct {
    guint Key;
    const char* Name;
  } refused[] = {{GDK_KEY_a, "a"},         {GDK_KEY_Z, "Z"},      {GDK_KEY_minus, "-"},
                 {GDK_KEY_space, "blank"}, {GDK_KEY_period, "."}, {GDK_KEY_KP_Add, "keypad +"},
                 {GDK_KEY_adiaeresis, "ä"}};
  for (const auto& k : refused) {
    TNumberBox& box = SelectedPort();
    Type(box, k.Key);
    int start = 0, end = 0;
    EXPECT_EQ(box.get_text(), "1080") << k.Name;
    EXPECT_TRUE(box.get_selection_bounds(start, end)) << k.Name;
    EXPECT_EQ(end - start, 4) << k.Name;
    // Leaving the box keeps the number.
    EXPECT_EQ(box.Text(), "1080") << k.Name;
  }
  // A digit replaces the selection, and arrow keys still step.
  TNumberBox& box = SelectedPort();
  Type(box, GDK_KEY_7);
  EXPECT_EQ(box.get_text(), "7");
  Type(box, GDK_KEY_KP_3);
  EXPECT_EQ(box.get_text(), "73");
  Type(box, GDK_KEY_Up);
  EXPECT_EQ(box.get_text(), "74");
  // Ctrl+A is a command, not a character: it selects all.
  Type(box, GDK_KEY_a, GDK_CONTROL_MASK);
  int start = 0, end = 0;
  EXPECT_TRUE(box.get_selection_bounds(start, end));
  EXPECT_EQ(box.get_text(), "74");
}

TEST_F(NumberBoxTest, AnEmptiedBoxTakesBackItsNumberAndLimitsStillHold) {
  CreateForm().NewProxyButtonClick();
  PumpGtk();
  TNumberBox& box = SelectedPort();
  Type(box, GDK_KEY_BackSpace);
  EXPECT_EQ(box.get_text(), "");
  EXPECT_EQ(box.Text(), "1080");
  EXPECT_EQ(box.Value(), 1080);
  struct {
    const char* Typed;
    const char* Kept;
  } cases[] = {{"0", "1"}, {"99999", "65535"}, {"443", "443"}, {"00080", "80"}};
  for (const auto& c : cases) {
    box.set_text(c.Typed);
    EXPECT_EQ(box.Text(), c.Kept) << c.Typed;
  }
  // The last number held is what an emptied box returns to.
  box.set_text("");
  EXPECT_EQ(box.Text(), "80");
}

TEST_F(NumberBoxTest, APasteWithOtherCharactersIsRefusedWhole) {
  CreateForm().NewProxyButtonClick();
  PumpGtk();
  auto clipboard = Gtk::Clipboard::get();
  struct {
    const char* Pasted;
    const char* Shown;
  } cases[] = {{"12ab", "1080"}, {" 443", "1080"}, {"3128", "3128"}};
  for (const auto& c : cases) {
    clipboard->set_text(c.Pasted);
    PumpGtk();
    TNumberBox& box = SelectedPort();
    box.paste_clipboard();
    bool done = false;
    // The paste reaches the box through the clipboard; a second request returns after it.
    clipboard->request_text([&done](const Glib::ustring&) { done = true; });
    ASSERT_TRUE(PumpUntil([&done] { return done; })) << c.Pasted;
    PumpGtk();
    EXPECT_EQ(box.get_text(), c.Shown) << c.Pasted;
  }
}
