// The window and its dialogs as the user meets them: every control at its place and
// size, captions that fit, cut texts marked and shown whole as a tooltip, grid columns
// at their widths, the Tab order, hints that leave with the pointer, dialogs that can
// only be closed, and the locked main window bringing its dialog back.
#include <algorithm>
#include <thread>

#include "core/Registry.h"
#include "tests/ui/UiFixture.h"

using namespace Kit;

namespace {

// Lets the window be mapped, allocated and drawn.
void Settle() { Pump(std::chrono::milliseconds(100)); }

// The expected allocation of one control in pixels. X and Y count from the parent handed to
// ExpectPlaces, which may be a page and not the window; Name just labels a failure.
struct TPlace {
  Gtk::Widget* W;
  const char* Name;
  int X, Y, Width, Height;
};

// Position of W within AParent and its size, as allocated.
void ExpectPlaces(Gtk::Widget& AParent, const std::vector<TPlace>& APlaces) {
  for (const TPlace& p : APlaces) {
    int x = -1, y = -1;
    // Fails when the two widgets have no common toplevel or aren't realized. The ASSERT then
    // leaves the function, so the places after this one go unchecked, while a wrong number lets
    // the loop go on.
    ASSERT_TRUE(p.W->translate_coordinates(AParent, 0, 0, x, y)) << p.Name;
    EXPECT_EQ(x, p.X) << p.Name;
    EXPECT_EQ(y, p.Y) << p.Name;
    EXPECT_EQ(p.W->get_allocated_width(), p.Width) << p.Name;
    EXPECT_EQ(p.W->get_allocated_height(), p.Height) << p.Name;
  }
}

// Every label in W (captions of buttons, check boxes, tabs and frames included) shows
// its whole text.
void ExpectNoCutCaption(Gtk::Widget& W, const std::string& AWhere) {
  // Starts with W itself, so that a label passed in directly is checked like the parts below it.
  std::vector<Gtk::Widget*> all{&W};
  ForEachPart(W, [&all](Gtk::Widget& APart) { all.push_back(&APart); });
  if (auto* notebook = dynamic_cast<Gtk::Notebook*>(&W))
    for (int i = 0; i < notebook->get_n_pages(); ++i)
      all.push_back(notebook->get_tab_label(*notebook->get_nth_page(i)));
  for (Gtk::Widget* w : all) {
    auto* label = dynamic_cast<Gtk::Label*>(w);
    // Labels that aren't mapped, such as those on a notebook page in the background, are passed
    // over. A caller therefore has to bring up each page and call again to cover them all.
    if (label == nullptr || !label->get_mapped() || label->get_text().empty()) continue;
    // Both checks are needed: a text cut with an ellipsis fits its width by definition, and a
    // label that doesn't ellipsize can be wider than its space without being marked as cut.
    EXPECT_FALSE(label->get_layout()->is_ellipsized()) << AWhere << ": \"" << label->get_text() << "\"";
    Pango::Rectangle ink, logical;
    // The logical rectangle is the one compared, as it covers the full line height and advance
    // width; ink covers just the pixels drawn and would be smaller for a text without tall
    // letters.
    label->get_layout()->get_pixel_extents(ink, logical);
    EXPECT_LE(logical.get_width(), label->get_allocated_width()) << AWhere << ": \"" << label->get_text() << "\"";
    EXPECT_LE(logical.get_height(), label->get_allocated_height()) << AWhere << ": \"" << label->get_text() << "\"";
  }
}

// A tooltip object for asking a widget's tooltip query directly.
struct TTooltip {
  // Owns the one reference that g_object_new returns; the destructor gives it back.
  TTooltip() : Object(static_cast<GtkTooltip*>(g_object_new(GTK_TYPE_TOOLTIP, nullptr))) {}
  ~TTooltip() { g_object_unref(Object); }
  GtkTooltip* Object;
};

// Emits the query as GTK does when the pointer rests at X, Y in W's own coordinates (the FALSE
// says it isn't the keyboard asking) and returns the handlers' answer. The handlers run before
// this returns, with their side effects: the hint test uses it to bring a hint into the status
// bar.
bool AsksForTooltip(Gtk::Widget& W, int X, int Y) {
  TTooltip tip;
  gboolean shown = FALSE;
  g_signal_emit_by_name(W.gobj(), "query-tooltip", X, Y, FALSE, tip.Object, &shown);
  return shown;
}

// The pointer leaves W towards another control, as the X server reports it.
void SendLeave(Gtk::Widget& W) {
  GdkEvent* e = gdk_event_new(GDK_LEAVE_NOTIFY);
  // gdk_event_free drops a reference to the event's window, so the event needs one of its own;
  // without it the widget's window would lose a reference at each call. W must be realized, or
  // there is no window to name.
  e->crossing.window = static_cast<GdkWindow*>(g_object_ref(W.get_window()->gobj()));
  e->crossing.send_event = TRUE;
  e->crossing.mode = GDK_CROSSING_NORMAL;
  // Nonlinear means the pointer went to a window that is neither above nor below this one.
  // GDK_NOTIFY_INFERIOR would mean it went into a child, which a handler may take as still being
  // inside.
  e->crossing.detail = GDK_NOTIFY_NONLINEAR;
  e->crossing.time = GDK_CURRENT_TIME;
  gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  // Delivered straight to the widget and not through the event queue, so its handlers have run
  // when SendLeave returns and the caller can look at the result at once.
  gtk_widget_event(W.gobj(), e);
  gdk_event_free(e);
}

// AWindow gets the keyboard focus, as the window manager gives it (other test programs
// on the same display may hold the real one meanwhile).
void FocusIn(Gtk::Window& AWindow) {
  GdkEvent* e = gdk_event_new(GDK_FOCUS_CHANGE);
  // Referenced for the same reason as in SendLeave: freeing the event releases the window.
  e->focus_change.window = static_cast<GdkWindow*>(g_object_ref(AWindow.get_window()->gobj()));
  e->focus_change.send_event = TRUE;
  e->focus_change.in = TRUE;
  gtk_widget_event(GTK_WIDGET(AWindow.gobj()), e);
  gdk_event_free(e);
}

// The Tab key pressed in AWindow, which has the keyboard focus: its key binding moves
// the focus forward.
void PressTab(Gtk::Window& AWindow) {
  FocusIn(AWindow);
  // Emits the action signal that the Tab key is bound to, so no key event has to travel through
  // the display, where another window could take it.
  g_signal_emit_by_name(AWindow.gobj(), "move-focus", GTK_DIR_TAB_FORWARD);
}

// The control of AStops that holds the focus (a combo box holds it in its edit).
int FocusedStop(Gtk::Window& AWindow, const std::vector<Gtk::Widget*>& AStops) {
  Gtk::Widget* focus = AWindow.get_focus();
  if (focus == nullptr) return -1;
  // The ancestor test covers controls made of parts: the focus then sits on an inner widget, and
  // the stop is the control around it.
  for (size_t i = 0; i < AStops.size(); ++i)
    if (focus == AStops[i] || focus->is_ancestor(*AStops[i])) return static_cast<int>(i);
  return -2;
}

// Widgets that own the windows the pointer crosses: W itself, or a combo box's edit and
// arrow button.
std::vector<Gtk::Widget*> PointerParts(Gtk::Widget& W) {
  std::vector<Gtk::Widget*> out;
  // A plain edit or button is its own single part; its inner widgets, if it has some, aren't
  // searched.
  if (dynamic_cast<Gtk::Entry*>(&W) != nullptr || dynamic_cast<Gtk::Button*>(&W) != nullptr) return {&W};
  ForEachPart(W, [&out](Gtk::Widget& APart) {
    const bool crossed = dynamic_cast<Gtk::Entry*>(&APart) != nullptr || dynamic_cast<Gtk::Button*>(&APart) != nullptr;
    // The edit of an editable combo box is both its child and a part of its inner box.
    if (crossed && std::find(out.begin(), out.end(), &APart) == out.end()) out.push_back(&APart);
  });
  return out;
}

// _MOTIF_WM_HINTS of a toplevel: flags, functions, decorations (the length asked is in
// 32-bit units of 4 bytes; GDK hands them over as longs).
std::vector<long> MotifHints(Gtk::Window& AWindow) {
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  std::vector<long> out;
  GdkAtom atom = gdk_atom_intern_static_string("_MOTIF_WM_HINTS");
  // Stays with an empty list when the window lacks the property, so callers must check the size
  // before they index. The window has to be realized for get_window() to give one.
  if (gdk_property_get(AWindow.get_window()->gobj(), atom, atom, 0, 5 * 4, FALSE, &type, &format, &length, &data) &&
      data != nullptr) {
    const long* values = reinterpret_cast<const long*>(data);
    // length counts bytes of longs, not 32-bit units: where a long has 8 bytes, the five fields
    // arrive as 40 bytes, and 40 / 8 gives 5 values.
    for (size_t i = 0; i < static_cast<size_t>(length) / sizeof(long); ++i) out.push_back(values[i]);
    // GDK hands over a copy that belongs to the caller.
    g_free(data);
  }
  return out;
}

}  // namespace

// Adds nothing to the fixture; it gives these tests their suite name.
class LayoutTest : public TUiFixture {};

TEST_F(LayoutTest, MainWindowControlsKeepTheirPlacesAndSizes) {
  TMainForm& f = CreateForm();
  Settle();
  // The outer frame adds up: 8 + 665 + 8 is 681, the status bar's full width, and the start button
  // ends at 445 + 21 = 466, 8 px above the status bar at 474. Changing one number here usually
  // means changing its neighbours.
  ExpectPlaces(f.FClient, {{&f.TabControl, "TabControl", 8, 8, 665, 429},
                           {&f.StartButton, "StartButton", 8, 445, 665, 21},
                           {&f.StatusBar, "StatusBar", 0, 474, 681, 22}});
  // One entry per notebook page, with places counted from the page and not from the window. The
  // buttons step by 88 px (80 wide and a gap of 8, so 8, 96, 184), and the drop buttons end flush
  // with the grid: 577 + 80 = 657 = 8 + 649.
  struct {
    int Tab;
    Gtk::Fixed* Page;
    std::vector<TPlace> Places;
  } tabs[] = {
      {0,
       &f.ProxyTabItem,
       {{&f.ProxyStringGrid, "ProxyStringGrid", 8, 8, 649, 358},
        {&f.NewProxyButton, "NewProxyButton", 8, 374, 80, 21},
        {&f.EditProxyButton, "EditProxyButton", 96, 374, 80, 21},
        {&f.DeleteProxyButton, "DeleteProxyButton", 184, 374, 80, 21},
        {&f.DropProxyButton, "DropProxyButton", 577, 374, 80, 21}}},
      {1,
       &f.MapperTabItem,
       {{&f.MapperStringGrid, "MapperStringGrid", 8, 8, 649, 358},
        {&f.NewMapperButton, "NewMapperButton", 8, 374, 80, 21},
        {&f.EditMapperButton, "EditMapperButton", 96, 374, 80, 21},
        {&f.DeleteMapperButton, "DeleteMapperButton", 184, 374, 80, 21},
        {&f.DropMapperButton, "DropMapperButton", 577, 374, 80, 21}}},
      {2,
       &f.AccessTabItem,
       {{&f.AccessStringGrid, "AccessStringGrid", 8, 8, 649, 358},
        {&f.NewAccessButton, "NewAccessButton", 8, 374, 80, 21},
        {&f.EditAccessButton, "EditAccessButton", 96, 374, 80, 21},
        {&f.DeleteAccessButton, "DeleteAccessButton", 184, 374, 80, 21}}},
      {3,
       &f.MonitorTabItem,
       {{&f.MonitorStringGrid, "MonitorStringGrid", 8, 8, 649, 258},
        {&f.LogMemoScroll, "LogMemo", 8, 274, 649, 120},
        {&f.ClearButton, "ClearButton", 641, 377, 13, 13}}},
      {4,
       &f.SettingsTabItem,
       {{&f.OptionGroupBox, "OptionGroupBox", 8, 8, 137, 138},
        {&f.LogGroupBox, "LogGroupBox", 153, 8, 192, 138},
        {&f.SaveButton, "SaveButton", 8, 372, 137, 21}}},
      {5,
       &f.AboutTabItem,
       {{&f.LogoImage, "LogoImage", 8, 8, 128, 128}, {&f.WebsiteButton, "WebsiteButton", 8, 144, 128, 21}}},
  };
  for (auto& t : tabs) {
    // A page gets its real allocation when it is shown, so each one is selected and left to settle
    // before it is measured.
    f.TabControl.set_current_page(t.Tab);
    Settle();
    ExpectPlaces(*t.Page, t.Places);
  }
  EXPECT_EQ(f.TimeEditControl.get_allocated_width(), 176);
  // Each label with its expected Y on the page. Widths and heights are left out.
  const std::pair<Gtk::Label*, int> about[] = {
      {&f.ApplicationLabel, 8}, {&f.CopyrightLabel, 24}, {&f.RightsLabel, 40}, {&f.OSSLLabel, 72}, {&f.ZLibLabel, 89}};
  for (auto& [label, y] : about) {
    int x = -1, ly = -1;
    ASSERT_TRUE(label->translate_coordinates(f.AboutTabItem, 0, 0, x, ly));
    // The text column starts one gap right of the logo: 8 + 128 + 8 = 144.
    EXPECT_EQ(x, 144) << label->get_text();
    EXPECT_EQ(ly, y) << label->get_text();
  }
}

// Shows the three dialogs one after the other and closes each before the next opens. Their
// controls are measured from the dialog itself.
TEST_F(LayoutTest, DialogControlsKeepTheirPlacesAndSizes) {
  CreateForm();
  TProxyDialog& p = *FProxy;
  p.Show();
  Settle();
  EXPECT_EQ(p.get_allocated_width(), 184);
  EXPECT_EQ(p.get_allocated_height(), 304);
  // Two equal columns fill the width: 8 + 80 + 8 = 96 for the second, and 96 + 80 + 8 = 184 for
  // the dialog. The host row splits the same width unevenly, 8 + 112 + 8 = 128 for the port and
  // 128 + 48 + 8 = 184. Each edit starts 16 px below its label's top, just where the label ends.
  ExpectPlaces(p, {{&p.EnableCheckBox, "EnableCheckBox", 8, 8, 65, 17},
                   {&p.NameLabel, "NameLabel", 8, 32, 41, 16},
                   {&p.NameEdit, "NameEdit", 8, 48, 168, 21},
                   {&p.HostLabel, "HostLabel", 8, 72, 33, 16},
                   {&p.PortLabel, "PortLabel", 128, 72, 33, 16},
                   {&p.UsernameLabel, "UsernameLabel", 8, 112, 65, 16},
                   {&p.PasswordLabel, "PasswordLabel", 96, 112, 57, 16},
                   {&p.UsernameEdit, "UsernameEdit", 8, 128, 80, 21},
                   {&p.PasswordEdit, "PasswordEdit", 96, 128, 80, 21},
                   {&p.QueueLabel, "QueueLabel", 8, 152, 41, 16},
                   {&p.HostComboEdit, "HostComboEdit", 8, 88, 112, 21},
                   {&p.WaitLabel, "WaitLabel", 96, 152, 32, 16},
                   {&p.PortNumberBox, "PortNumberBox", 128, 88, 48, 21},
                   {&p.BufferLabel, "BufferLabel", 8, 192, 41, 16},
                   {&p.LimitLabel, "LimitLabel", 96, 192, 32, 16},
                   {&p.ProtocolComboBox, "ProtocolComboBox", 8, 248, 80, 21},
                   {&p.ProtocolLabel, "ProtocolLabel", 8, 232, 49, 16},
                   {&p.EncryptLabel, "EncryptLabel", 96, 232, 49, 16},
                   {&p.EncryptComboBox, "EncryptComboBox", 96, 248, 80, 21},
                   {&p.SaveButton, "SaveButton", 8, 276, 80, 21},
                   {&p.CloseButton, "CloseButton", 96, 276, 80, 21},
                   {&p.QueueNumberBox, "QueueNumberBox", 8, 168, 80, 21},
                   {&p.WaitNumberBox, "WaitNumberBox", 96, 168, 80, 21},
                   {&p.BufferNumberBox, "BufferNumberBox", 8, 208, 80, 21},
                   {&p.LimitNumberBox, "LimitNumberBox", 96, 208, 80, 21}});
  p.CloseButtonClick();

  TMapperDialog& m = *FMapper;
  m.Show();
  Settle();
  EXPECT_EQ(m.get_allocated_width(), 184);
  EXPECT_EQ(m.get_allocated_height(), 304);
  // The same frame as the proxy dialog, but the row at 112 and 128 holds the remote host and port
  // where the other has user name and password. The rows from 152 down are equal in both.
  ExpectPlaces(m, {{&m.EnableCheckBox, "EnableCheckBox", 8, 8, 65, 17},
                   {&m.NameLabel, "NameLabel", 8, 32, 41, 16},
                   {&m.NameEdit, "NameEdit", 8, 48, 168, 21},
                   {&m.LocalHostLabel, "LocalHostLabel", 8, 72, 33, 16},
                   {&m.LocalHostComboEdit, "LocalHostComboEdit", 8, 88, 112, 21},
                   {&m.LocalPortLabel, "LocalPortLabel", 128, 72, 25, 16},
                   {&m.LocalPortNumberBox, "LocalPortNumberBox", 128, 88, 48, 21},
                   {&m.Remote, "Remote", 8, 112, 49, 16},
                   {&m.RemoteHostComboEdit, "RemoteHostComboEdit", 8, 128, 112, 21},
                   {&m.RemotePortLabel, "RemotePortLabel", 128, 112, 33, 16},
                   {&m.RemotePortNumberBox, "RemotePortNumberBox", 128, 128, 48, 21},
                   {&m.QueueLabel, "QueueLabel", 8, 152, 41, 16},
                   {&m.WaitLabel, "WaitLabel", 96, 152, 32, 16},
                   {&m.BufferLabel, "BufferLabel", 8, 192, 41, 16},
                   {&m.LimitLabel, "LimitLabel", 96, 192, 32, 16},
                   {&m.ProtocolComboBox, "ProtocolComboBox", 8, 248, 80, 21},
                   {&m.EncryptComboBox, "EncryptComboBox", 96, 248, 80, 21},
                   {&m.ProtocolLabel, "ProtocolLabel", 8, 232, 49, 16},
                   {&m.EncryptLabel, "EncryptLabel", 96, 232, 49, 16},
                   {&m.SaveButton, "SaveButton", 8, 276, 80, 21},
                   {&m.CloseButton, "CloseButton", 96, 276, 80, 21},
                   {&m.QueueNumberBox, "QueueNumberBox", 8, 168, 80, 21},
                   {&m.WaitNumberBox, "WaitNumberBox", 96, 168, 80, 21},
                   {&m.BufferNumberBox, "BufferNumberBox", 8, 208, 80, 21},
                   {&m.LimitNumberBox, "LimitNumberBox", 96, 208, 80, 21}});
  m.CloseButtonClick();

  TAccessDialog& a = *FAccess;
  a.Show();
  Settle();
  EXPECT_EQ(a.get_allocated_width(), 184);
  EXPECT_EQ(a.get_allocated_height(), 224);
  // Shorter by 80 px, as one action row across the full width (8 + 168 + 8 = 184) stands in place
  // of three rows in two columns. NameLabel sits at 33 here and at 32 in the other two dialogs, so
  // the lists can't be copied from each other.
  ExpectPlaces(a, {{&a.EnableCheckBox, "EnableCheckBox", 8, 8, 65, 17},
                   {&a.NameEdit, "NameEdit", 8, 48, 168, 21},
                   {&a.NameLabel, "NameLabel", 8, 33, 49, 16},
                   {&a.LocalHostComboEdit, "LocalHostComboEdit", 8, 88, 112, 21},
                   {&a.LocalHostLabel, "LocalHostLabel", 8, 72, 33, 16},
                   {&a.LocalPortNumberBox, "LocalPortNumberBox", 128, 88, 48, 21},
                   {&a.LocalPortLabel, "LocalPortLabel", 128, 72, 25, 16},
                   {&a.RemoteHostComboEdit, "RemoteHostComboEdit", 8, 128, 112, 21},
                   {&a.Remote, "Remote", 8, 112, 49, 16},
                   {&a.RemotePortNumberBox, "RemotePortNumberBox", 128, 128, 48, 21},
                   {&a.RemotePortLabel, "RemotePortLabel", 128, 112, 33, 16},
                   {&a.ActionComboBox, "ActionComboBox", 8, 168, 168, 21},
                   {&a.ActionLabel, "ActionLabel", 8, 152, 49, 16},
                   {&a.SaveButton, "SaveButton", 8, 196, 80, 21},
                   {&a.CloseButton, "CloseButton", 96, 196, 80, 21}});
}

TEST_F(LayoutTest, CaptionsFitTheirControls) {
  TMainForm& f = CreateForm();
  f.ProxyStringGrid.SetRowCount(0);
  // Goes through all six pages, because the check passes over labels that aren't on the screen.
  for (int tab = 0; tab < 6; ++tab) {
    f.TabControl.set_current_page(tab);
    Settle();
    ExpectNoCutCaption(f, "tab " + std::to_string(tab));
  }
  // The longest texts the dialogs show in their lists.
  FProxy->ProtocolComboBox.set_active(0);
  // Chosen before the dialogs are shown, so that the check sees these entries laid out in their
  // boxes.
  FProxy->EncryptComboBox.set_active(4);
  FMapper->ProtocolComboBox.set_active(2);
  FMapper->EncryptComboBox.set_active(4);
  FAccess->ActionComboBox.set_active(0);
  // The casts give the list one element type; the three dialogs are of different classes.
  for (TEditDialog* d : {static_cast<TEditDialog*>(FProxy.get()), static_cast<TEditDialog*>(FMapper.get()),
                         static_cast<TEditDialog*>(FAccess.get())}) {
    d->Show();
    Settle();
    ExpectNoCutCaption(*d, d->ClassName());
    d->CloseButtonClick();
  }
}

TEST_F(LayoutTest, MonitorFiguresFitTheirColumns) {
  // Three-digit counts and a traffic figure sit whole in the 64 px columns.
  TMainForm& f = CreateForm();
  f.SetActiveTab(MonitorTabIndex);
  // The row must exist before its cells are filled below.
  f.SetRowCount(TGrid::Monitor, 1);
  const std::vector<std::string> row = {"Socks", "200", "204", "999", "1.44 MB/s", "999.99 MB"};
  for (int c = 0; c < 6; ++c) f.MonitorStringGrid.SetCell(c, 0, row[static_cast<size_t>(c)]);
  f.MonitorStringGrid.SetHeader(1, "Online: 200");
  f.MonitorStringGrid.SetHeader(2, "Total: 204");
  f.MonitorStringGrid.SetHeader(3, "Drops: 999");
  Settle();
  // An empty tip is the grid's way of saying that the text isn't cut, so this checks the fit
  // without measuring pixels.
  for (int c = 0; c < 6; ++c) EXPECT_EQ(f.MonitorStringGrid.CellTip(c, 0), "") << row[static_cast<size_t>(c)];
  for (int c = 0; c < 4; ++c) EXPECT_EQ(f.MonitorStringGrid.HeaderTip(c), "") << f.MonitorStringGrid.Header(c);
}

TEST_F(LayoutTest, EveryHeaderSumUpToTenMillionAndAThousandGigabytesIsShownWhole) {
  // The widest sums each unit gives below these bounds (DejaVu's digits are all one
  // width; 1023.99 is the longest figure before the next unit).
  TMainForm& f = CreateForm();
  f.SetActiveTab(MonitorTabIndex);
  std::vector<std::string> sizes;
  // Each unit appears with a wide figure, and 0 B stands for the short end, where the label must
  // still break into two lines.
  for (const char* figure : {"1024 B", "1023.99 KB", "1023.99 MB", "999.99 GB", "0 B"}) sizes.push_back(figure);
  const std::vector<std::vector<std::string>> headers = {
      {"Name: 9999999", "Online: 9999999", "Total: 9999999", "Drops: 9999999"},
      {"Name: 0", "Online: 0", "Total: 0", "Drops: 0"},
  };
  // Sets one header, lets it be laid out and measures the label in it. The ASSERT leaves just this
  // lambda, so the remaining headers are still tried after a failure.
  auto check = [&f](int ACol, const std::string& AText) {
    f.MonitorStringGrid.SetHeader(ACol, AText);
    Settle();
    auto* label = dynamic_cast<Gtk::Label*>(f.MonitorStringGrid.View().get_column(ACol)->get_widget());
    ASSERT_NE(label, nullptr);
    EXPECT_FALSE(label->get_layout()->is_ellipsized()) << AText;
    Pango::Rectangle ink, logical;
    label->get_layout()->get_pixel_extents(ink, logical);
    EXPECT_LE(logical.get_width(), label->get_allocated_width()) << AText;
    EXPECT_LE(logical.get_height(), label->get_allocated_height()) << AText;
    // The label is on one line, the figure whole under it.
    EXPECT_EQ(label->get_layout()->get_line_count(), 2) << AText;
    // The line break belongs to the display: asked for its header, the grid must give back the
    // text exactly as it was set.
    EXPECT_EQ(f.MonitorStringGrid.Header(ACol), AText);
    EXPECT_EQ(f.MonitorStringGrid.HeaderTip(ACol), "") << AText;
  };
  for (const auto& set : headers)
    for (int c = 0; c < 4; ++c) check(c, set[static_cast<size_t>(c)]);
  for (const std::string& size : sizes) {
    // The rate carries "/s" and is thus the longer of the two: "Traffic: 1023.99 KB/s" has to fit
    // a column in which "Total: 1023.99 KB" also has to.
    check(4, "Traffic: " + size + "/s");
    check(5, "Total: " + size);
  }
  // The header row stays within the grid's height with room for rows below it.
  int left = 0, headerHeight = 0;
  // The origin of the bin window, where the rows begin, lies right under the headers. Its Y in
  // widget coordinates is therefore the header row's height.
  f.MonitorStringGrid.View().convert_bin_window_to_widget_coords(0, 0, left, headerHeight);
  // Zero would mean that no header is shown, and the upper limit alone would let that pass.
  EXPECT_GT(headerHeight, 0);
  EXPECT_LE(headerHeight, 40);
}

TEST_F(LayoutTest, LongerTextsShowAnEllipsisAndTheirWholeTextAsTooltip) {
  TMainForm& f = CreateForm();
  f.SetActiveTab(MonitorTabIndex);
  // Row 0 takes the texts that are too long and row 1 short ones, so each column has a cut and a
  // whole cell side by side.
  f.SetRowCount(TGrid::Monitor, 2);
  const std::string longName = "AVeryLongServiceNameThatIsWiderThanItsColumn";
  f.MonitorStringGrid.SetCell(0, 0, longName);
  f.MonitorStringGrid.SetCell(1, 0, "123456789012345");
  f.MonitorStringGrid.SetCell(0, 1, "Short");
  f.MonitorStringGrid.SetCell(1, 1, "7");
  f.MonitorStringGrid.SetHeader(4, "Traffic: 12345678901234 B/s");
  f.MonitorStringGrid.SetHeader(1, "Online: 5");
  Settle();
  // Cut texts end in an ellipsis, and their tooltip is the whole text.
  auto* renderer = dynamic_cast<Gtk::CellRendererText*>(f.MonitorStringGrid.View().get_column(0)->get_first_cell());
  ASSERT_NE(renderer, nullptr);
  // The tip shows that a text is cut; this shows that the cut is marked, and at the end of the
  // text.
  EXPECT_EQ(renderer->property_ellipsize().get_value(), Pango::ELLIPSIZE_END);
  EXPECT_EQ(f.MonitorStringGrid.CellTip(0, 0), longName);
  EXPECT_EQ(f.MonitorStringGrid.CellTip(1, 0), "123456789012345");
  EXPECT_EQ(f.MonitorStringGrid.CellTip(0, 1), "");
  EXPECT_EQ(f.MonitorStringGrid.CellTip(1, 1), "");
  EXPECT_EQ(f.MonitorStringGrid.HeaderTip(4), "Traffic: 12345678901234 B/s");
  EXPECT_EQ(f.MonitorStringGrid.HeaderTip(1), "");
  // The view offers the tooltip exactly over a cut cell.
  Gtk::TreeView& view = f.MonitorStringGrid.View();
  Gdk::Rectangle cut, whole;
  // Cell areas come in bin window coordinates, which start below the headers, while a tooltip
  // query takes widget coordinates. Without the conversion further down, the point would lie too
  // high by the header's height and could hit the wrong row.
  view.get_cell_area(Gtk::TreeModel::Path("0"), *view.get_column(0), cut);
  view.get_cell_area(Gtk::TreeModel::Path("1"), *view.get_column(0), whole);
  int x = 0, y = 0;
  // A point 5 px into the cell and at half its height, clear of the borders to the neighbouring
  // cells.
  view.convert_bin_window_to_widget_coords(cut.get_x() + 5, cut.get_y() + cut.get_height() / 2, x, y);
  EXPECT_TRUE(AsksForTooltip(view, x, y));
  view.convert_bin_window_to_widget_coords(whole.get_x() + 5, whole.get_y() + whole.get_height() / 2, x, y);
  EXPECT_FALSE(AsksForTooltip(view, x, y));
  // A column header is a button of its own and answers its own query, so 5, 5 here counts from the
  // button's corner and needs no conversion.
  Gtk::Widget* header = view.get_column(4)->get_button();
  ASSERT_NE(header, nullptr);
  EXPECT_TRUE(AsksForTooltip(*header, 5, 5));
  EXPECT_FALSE(AsksForTooltip(*view.get_column(1)->get_button(), 5, 5));
}

TEST_F(LayoutTest, GridColumnsKeepTheirWidthsAndSpareWidthStaysEmpty) {
  TMainForm& f = CreateForm();
  // The expected widths in pixels, column by column. They add up to 548 for the first two grids,
  // 618 for the access grid and 439 for the monitor, all below the 649 px that the grids are wide.
  struct {
    int Tab;
    TStringGrid* Grid;
    std::vector<int> Widths;
  } grids[] = {{0, &f.ProxyStringGrid, {185, 190, 64, 64, 45}},
               {1, &f.MapperStringGrid, {185, 190, 64, 64, 45}},
               {2, &f.AccessStringGrid, {128, 130, 70, 130, 70, 45, 45}},
               {3, &f.MonitorStringGrid, {119, 64, 64, 64, 64, 64}}};
  for (auto& g : grids) {
    f.TabControl.set_current_page(g.Tab);
    // One row is needed, as the selection and the cell areas below refer to row 0.
    g.Grid->SetRowCount(1);
    Settle();
    std::vector<int> shown;
    // Collected into a list first, so that a failure prints all widths of the grid together.
    for (int c = 0; c < g.Grid->ColCount(); ++c) shown.push_back(g.Grid->ShownColumnWidth(c));
    EXPECT_EQ(shown, g.Widths) << "tab " << g.Tab;
    // No column of its own for the spare width: the view ends with the last column, so
    // neither a header cell nor a selected row's highlight reaches into it.
    Gtk::TreeView& view = g.Grid->View();
    EXPECT_EQ(static_cast<int>(view.get_columns().size()), g.Grid->ColCount()) << "tab " << g.Tab;
    int sum = 0;
    for (int w : g.Widths) sum += w;
    // For the proxy grid the view must be 185 + 190 + 64 + 64 + 45 = 548 px wide. The next check
    // makes sure that there is spare width at all; without it the test would prove nothing.
    EXPECT_EQ(view.get_allocated_width(), sum) << "tab " << g.Tab;
    EXPECT_LT(view.get_allocated_width(), g.Grid->get_allocated_width()) << "tab " << g.Tab;
    g.Grid->SetSelected(0);
    Gdk::Rectangle last;
    view.get_background_area(Gtk::TreeModel::Path("0"), *view.get_column(g.Grid->ColCount() - 1), last);
    // The background area is what a selected row's highlight paints, so its right edge in the last
    // column is where the highlight stops.
    EXPECT_EQ(last.get_x() + last.get_width(), sum) << "tab " << g.Tab;
    // Takes the selection away again before the next grid is looked at.
    g.Grid->SetSelected(-1);
    // The check sits in the middle of its 45 px column, under its header.
    if (g.Tab == 0) {
      Gdk::Rectangle cell;
      g.Grid->View().get_background_area(Gtk::TreeModel::Path("0"), *g.Grid->View().get_column(4), cell);
      // The column starts where the four before it end, at 503.
      EXPECT_EQ(cell.get_x(), 185 + 190 + 64 + 64) << "Enable column";
    }
  }
}

TEST_F(LayoutTest, TabOrderOfTheDialogsIsTheirOwn) {
  TMainForm& f = CreateForm();
  // For each dialog the button handler that opens it, called through a member pointer, and its
  // controls in the order Tab must visit them.
  struct {
    TEditDialog* Dialog;
    void (TMainForm::*Open)();
    std::vector<Gtk::Widget*> Stops;
  } dialogs[] = {
      {FProxy.get(),
       &TMainForm::NewProxyButtonClick,
       {&FProxy->EnableCheckBox, &FProxy->NameEdit, &FProxy->HostComboEdit, &FProxy->PortNumberBox,
        &FProxy->UsernameEdit, &FProxy->PasswordEdit, &FProxy->QueueNumberBox, &FProxy->WaitNumberBox,
        &FProxy->BufferNumberBox, &FProxy->LimitNumberBox, &FProxy->ProtocolComboBox, &FProxy->EncryptComboBox,
        &FProxy->SaveButton, &FProxy->CloseButton}},
      {FMapper.get(),
       &TMainForm::NewMapperButtonClick,
       {&FMapper->EnableCheckBox, &FMapper->NameEdit, &FMapper->LocalHostComboEdit, &FMapper->LocalPortNumberBox,
        &FMapper->RemoteHostComboEdit, &FMapper->RemotePortNumberBox, &FMapper->QueueNumberBox, &FMapper->WaitNumberBox,
        &FMapper->BufferNumberBox, &FMapper->LimitNumberBox, &FMapper->ProtocolComboBox, &FMapper->EncryptComboBox,
        &FMapper->SaveButton, &FMapper->CloseButton}},
      {FAccess.get(),
       &TMainForm::NewAccessButtonClick,
       {&FAccess->EnableCheckBox, &FAccess->NameEdit, &FAccess->LocalHostComboEdit, &FAccess->LocalPortNumberBox,
        &FAccess->RemoteHostComboEdit, &FAccess->RemotePortNumberBox, &FAccess->ActionComboBox, &FAccess->SaveButton,
        &FAccess->CloseButton}},
  };
  for (auto& d : dialogs) {
    // Filled as for a new entry: a host list with entries makes its arrow focusable.
    (f.*d.Open)();
    Settle();
    FocusIn(*d.Dialog);
    // Puts the walk on a known start, whatever control the dialog focuses by itself when it opens.
    d.Stops.front()->grab_focus();
    // Begins with the start position, so a grab_focus that didn't work already shows as a wrong
    // first entry.
    std::vector<int> walked{FocusedStop(*d.Dialog, d.Stops)};
    // One round and back to the first stop.
    for (size_t i = 0; i < d.Stops.size(); ++i) {
      PressTab(*d.Dialog);
      // Lets GTK finish what the move set off before the focus is read.
      PumpGtk();
      walked.push_back(FocusedStop(*d.Dialog, d.Stops));
    }
    // Every stop once and then the first again: the proxy dialog's 14 stops give 0 to 13 and a
    // final 0, 15 entries in all. An extra focusable control would show as -2 in the walk.
    std::vector<int> expected;
    for (size_t i = 0; i < d.Stops.size(); ++i) expected.push_back(static_cast<int>(i));
    expected.push_back(0);
    EXPECT_EQ(walked, expected) << d.Dialog->ClassName();
    d.Dialog->CloseButtonClick();
  }
}

TEST_F(LayoutTest, EveryControlClearsItsHintWhenThePointerLeaves) {
  TMainForm& f = CreateForm();
  f.SetActiveTab(4);
  // Each control is paired with the dialog it sits in, nullptr for the main window. Entries of one
  // dialog must stay together, since the loop below closes one dialog and opens the next whenever
  // the pair's second half changes.
  std::vector<std::pair<Gtk::Widget*, TEditDialog*>> hinted = {
      {&f.TimeEditControl, nullptr}, {&f.HTTPSCheckBox, nullptr}, {&f.ErrorCheckBox, nullptr}};
  for (Gtk::Widget* w :
       std::initializer_list<Gtk::Widget*>{&FProxy->HostComboEdit, &FProxy->PortNumberBox, &FProxy->UsernameEdit,
                                           &FProxy->PasswordEdit, &FProxy->EncryptComboBox, &FProxy->QueueNumberBox,
                                           &FProxy->WaitNumberBox, &FProxy->BufferNumberBox, &FProxy->LimitNumberBox})
    hinted.emplace_back(w, FProxy.get());
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&FMapper->LocalHostComboEdit, &FMapper->RemoteHostComboEdit,
                                                            &FMapper->EncryptComboBox})
    hinted.emplace_back(w, FMapper.get());
  for (Gtk::Widget* w :
       std::initializer_list<Gtk::Widget*>{&FAccess->LocalHostComboEdit, &FAccess->RemotePortNumberBox})
    hinted.emplace_back(w, FAccess.get());
  Settle();
  TEditDialog* shown = nullptr;
  // Counts the parts tested, so that a control whose parts are no longer found can't drop out
  // unnoticed. With 17 controls listed, four of them with two parts, the end value is 21.
  int parts = 0;
  for (auto& [w, dialog] : hinted) {
    if (dialog != shown) {
      if (shown != nullptr) shown->CloseButtonClick();
      shown = dialog;
      if (shown != nullptr) shown->Show();
      // The parts must have their windows before a leave event can name one.
      Settle();
    }
    const std::string hint = HintOf(*w);
    // An empty hint would equal the cleared status text, and the check after the leave would then
    // hold without meaning anything.
    ASSERT_FALSE(hint.empty());
    const std::vector<Gtk::Widget*> crossed = PointerParts(*w);
    ASSERT_FALSE(crossed.empty()) << hint;
    for (Gtk::Widget* part : crossed) {
      // Repeated for each part, because the leave from the part before has cleared the hint again.
      // The answer isn't used; what counts is that the query puts the hint into the status bar.
      AsksForTooltip(*w, 2, 2);  // the pointer rests on the control
      // Makes sure that there is something to clear: without it a hint that was not shown would
      // pass as one that was taken away.
      ASSERT_EQ(f.StatusRight(), hint);
      SendLeave(*part);
      EXPECT_EQ(f.StatusRight(), "") << hint << " stays after leaving " << G_OBJECT_TYPE_NAME(part->gobj());
      ++parts;
    }
  }
  // The last dialog has no successor in the loop to close it.
  if (shown != nullptr) shown->CloseButtonClick();
  // The four editable combo boxes have an edit and an arrow, the other controls one part.
  EXPECT_EQ(parts, static_cast<int>(hinted.size()) + 4);
}

TEST_F(LayoutTest, DialogsOfferOnlyTheCloseBoxAndStayOverTheMainWindow) {
  TMainForm& f = CreateForm();
  for (TEditDialog* d : {static_cast<TEditDialog*>(FProxy.get()), static_cast<TEditDialog*>(FMapper.get()),
                         static_cast<TEditDialog*>(FAccess.get())}) {
    d->Show();
    Settle();
    EXPECT_EQ(d->get_type_hint(), Gdk::WINDOW_TYPE_HINT_DIALOG) << d->ClassName();
    // Being transient for the main window is what keeps the dialog above it under a window manager
    // that honours the hint.
    EXPECT_EQ(d->get_transient_for(), &f) << d->ClassName();
    EXPECT_FALSE(d->get_resizable()) << d->ClassName();
    EXPECT_TRUE(d->get_deletable()) << d->ClassName();
    // flags (functions and decorations given), functions, decorations.
    const std::vector<long> hints = MotifHints(*d);
    // Stops here when the property is missing or short, since the next lines index up to 2.
    ASSERT_GE(hints.size(), 3u) << d->ClassName();
    // Bits of the Motif hints. The values are compared whole, so functions must be exactly 4 + 32
    // = 36 and decorations 2 + 8 + 16 = 26; an added resize, minimise or maximise bit fails the
    // test.
    const long funcMove = 4, funcClose = 32, decorBorder = 2, decorTitle = 8, decorMenu = 16;
    EXPECT_EQ(hints[0] & 3, 3) << d->ClassName();
    EXPECT_EQ(hints[1], funcMove | funcClose) << d->ClassName();
    EXPECT_EQ(hints[2], decorBorder | decorTitle | decorMenu) << d->ClassName();
    d->CloseButtonClick();
  }
}

TEST_F(LayoutTest, ActivatingTheLockedMainWindowBringsBackItsDialog) {
  TMainForm& f = CreateForm();
  f.NewProxyButtonClick();
  Settle();
  ASSERT_TRUE(FProxy->get_window()->is_visible());
  // Gone from the screen (as a window manager minimises it) while still open.
  FProxy->get_window()->hide();
  // The hide goes through the display, so the test pumps until GDK reports it. GTK itself was not
  // told and still takes the dialog as shown.
  ASSERT_TRUE(PumpUntil([&] { return !FProxy->get_window()->is_visible(); }));
  // The main window stays locked while its dialog is out of sight, which is why activating it has
  // to bring the dialog back.
  EXPECT_FALSE(f.TabControl.get_sensitive());
  FocusIn(f);
  // Waits, as the dialog needn't be back by the time the focus event returns.
  EXPECT_TRUE(PumpUntil([&] { return FProxy->get_window()->is_visible(); }));
  FProxy->CloseButtonClick();
  // With no dialog open, activating the window shows nothing.
  FocusIn(f);
  Settle();
  // Asks GTK's own flag and not the GDK window as above: after the close the dialog itself counts
  // as hidden.
  EXPECT_FALSE(FProxy->get_visible());
}

TEST_F(LayoutTest, MessageBoxesKeepTheThemesLook) {
  TMainForm& f = CreateForm();
  // Built with the main window as its parent but not run, so nothing waits for an answer; its
  // style can be read without showing it.
  Gtk::MessageDialog box(f, "No servers to be started", false, Gtk::MESSAGE_ERROR, Gtk::BUTTONS_OK, true);
  // A window without a style class of its own, as the measure for the theme's font.
  Gtk::Window plain;
  EXPECT_FALSE(box.get_style_context()->has_class("quillmor"));
  EXPECT_TRUE(f.get_style_context()->has_class("quillmor"));
  EXPECT_TRUE(FProxy->get_style_context()->has_class("quillmor"));
  // The window's compact font is not the box's: the box has the theme's.
  const int compact = f.get_style_context()->get_font().get_size();
  EXPECT_EQ(box.get_style_context()->get_font().get_size(), plain.get_style_context()->get_font().get_size());
  // Guards the line before: if the compact font had the theme's size, the equality would hold even
  // for a box that took over the window's font.
  EXPECT_NE(box.get_style_context()->get_font().get_size(), compact);
}
