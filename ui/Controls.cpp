#include "ui/Controls.h"

#include <glib.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace {

// Returned by reference so that SetHintHandler can assign it. While the function is empty, hints
// go nowhere.
std::function<void(const std::string&)>& HintHandler() {
  static std::function<void(const std::string&)> handler;
  return handler;
}

const char* const HintKey = "quillmor-hint";

// GTK takes only valid UTF-8; anything else would be dropped with a warning.
Glib::ustring ValidText(const std::string& AText) {
  if (g_utf8_validate(AText.data(), static_cast<gssize>(AText.size()), nullptr)) return AText;
  // Makes a newly allocated string with the invalid bytes replaced; it is copied into out before
  // being freed.
  gchar* valid = g_utf8_make_valid(AText.data(), static_cast<gssize>(AText.size()));
  Glib::ustring out(valid);
  g_free(valid);
  return out;
}

// Whether the pointer is over W now (false when it is elsewhere or unknown).
bool PointerOver(Gtk::Widget& W) {
  auto window = W.get_window();
  auto display = W.get_display();
  if (!window || !display || !W.get_mapped()) return false;
  auto pointer = display->get_default_seat() ? display->get_default_seat()->get_pointer() : Glib::RefPtr<Gdk::Device>();
  if (!pointer) return false;
  int x = 0, y = 0;
  Gdk::ModifierType mask;
  // Relative to the window W draws on; a control without a window of its own is
  // allocated in the same coordinates.
  window->get_device_position(pointer, x, y, mask);
  const Gtk::Allocation a = W.get_allocation();
  if (W.get_has_window()) return x >= 0 && y >= 0 && x < a.get_width() && y < a.get_height();
  return x >= a.get_x() && y >= a.get_y() && x < a.get_x() + a.get_width() && y < a.get_y() + a.get_height();
}

}  // namespace

// ---- TStringGrid ----

TStringGrid::TRecord::TRecord(size_t ACount) : Cols(ACount) {
  // The columns must be registered before the list store is created from the record. The vector is
  // sized once, as the check columns' callbacks keep references into it.
  for (auto& c : Cols) add(c);
}

TStringGrid::TStringGrid(const std::vector<TGridColumn>& AColumns)
    : FColumns(AColumns), FRecord(AColumns.size()), FStore(Gtk::ListStore::create(FRecord)) {
  FView.set_model(FStore);
  FView.set_headers_visible(true);
  FView.set_grid_lines(Gtk::TREE_VIEW_GRID_LINES_BOTH);
  FView.set_enable_search(false);
  FView.get_selection()->set_mode(Gtk::SELECTION_SINGLE);
  for (size_t i = 0; i < FColumns.size(); ++i) {
    const TGridColumn& col = FColumns[i];
    auto* column = Gtk::manage(new Gtk::TreeViewColumn(col.Header));
    if (col.Check) {
      auto* toggle = Gtk::manage(new Gtk::CellRendererToggle());
      toggle->set_activatable(false);
      toggle->property_xalign() = 0.5;
      column->pack_start(*toggle, true);
      auto& modelCol = FRecord.Cols[i];
      column->set_cell_data_func(*toggle, [toggle, &modelCol](Gtk::CellRenderer*, const Gtk::TreeModel::iterator& it) {
        toggle->set_active((*it).get_value(modelCol) == "Y");
      });
    } else {
      auto* text = Gtk::manage(new Gtk::CellRendererText());
      text->property_ellipsize() = Pango::ELLIPSIZE_END;  // a long name or count is cut with a sign
      column->pack_start(*text, true);
      column->add_attribute(text->property_text(), FRecord.Cols[i]);
    }
    column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
    column->set_fixed_width(col.Width > 0 ? col.Width : DefaultColumnWidth);
    column->set_resizable(false);
    auto* header = Gtk::manage(new Gtk::Label(col.Header));
    header->set_ellipsize(Pango::ELLIPSIZE_END);
    header->set_xalign(0.0);
    header->show();
    column->set_widget(*header);
    FView.append_column(*column);
    if (Gtk::Widget* button = column->get_button()) {
      button->set_has_tooltip(true);
      button->signal_query_tooltip().connect([this, i](int, int, bool, const Glib::RefPtr<Gtk::Tooltip>& ATip) {
        const std::string whole = HeaderTip(static_cast<int>(i));
        if (whole.empty()) return false;
        ATip->set_text(whole);
        return true;
      });
    }
  }
  // The view is as wide as its columns: the width they leave shows as the grid's empty
  // background, with no header cell and no row highlight, and no column is stretched.
  FView.set_halign(Gtk::ALIGN_START);
  FView.set_has_tooltip(true);
  FView.signal_query_tooltip().connect(sigc::mem_fun(*this, &TStringGrid::QueryCellTip));
  FView.get_selection()->signal_changed().connect([this] { FSelChanged.emit(); });
  FView.signal_row_activated().connect([this](const Gtk::TreeModel::Path& APath, Gtk::TreeViewColumn* AColumn) {
    int col = -1;
    for (int i = 0; i < ColCount(); ++i)
      if (FView.get_column(i) == AColumn) col = i;
    FCellDblClick.emit(col, APath.empty() ? -1 : APath[0]);
  });
  set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  set_shadow_type(Gtk::SHADOW_IN);
  add(FView);
}

int TStringGrid::RowCount() const { return static_cast<int>(FStore->children().size()); }

void TStringGrid::SetRowCount(int ACount) {
  if (ACount < 0) throw std::out_of_range("negative row count");
  while (RowCount() < ACount) FStore->append();
  while (RowCount() > ACount) FStore->erase(RowIter(RowCount() - 1));
}

Gtk::TreeModel::iterator TStringGrid::RowIter(int ARow) const {
  // Cell, SetCell and SetSelected rely on this check to turn a bad row into an exception. With 3
  // rows, 0 to 2 pass and 3 throws.
  if (ARow < 0 || ARow >= RowCount()) throw std::out_of_range("grid row " + std::to_string(ARow));
  return FStore->children()[static_cast<unsigned>(ARow)];
}

std::string TStringGrid::Cell(int ACol, int ARow) const {
  if (ACol < 0 || ACol >= ColCount()) throw std::out_of_range("grid column " + std::to_string(ACol));
  return (*RowIter(ARow)).get_value(FRecord.Cols[static_cast<size_t>(ACol)]);
}

void TStringGrid::SetCell(int ACol, int ARow, const std::string& AText) {
  if (ACol < 0 || ACol >= ColCount()) throw std::out_of_range("grid column " + std::to_string(ACol));
  (*RowIter(ARow)).set_value(FRecord.Cols[static_cast<size_t>(ACol)], ValidText(AText));
}

int TStringGrid::Selected() const {
  auto it = const_cast<Gtk::TreeView&>(FView).get_selection()->get_selected();
  if (!it) return -1;
  Gtk::TreeModel::Path path = FStore->get_path(it);
  return path.empty() ? -1 : path[0];
}

void TStringGrid::SetSelected(int ARow) {
  if (ARow == -1) {
    FView.get_selection()->unselect_all();
    return;
  }
  auto it = RowIter(ARow);
  FView.get_selection()->select(it);
  FView.scroll_to_row(FStore->get_path(it));
}

Gtk::TreeViewColumn& TStringGrid::Column(int ACol) const {
  Gtk::TreeViewColumn* column =
      ACol >= 0 && ACol < ColCount() ? const_cast<Gtk::TreeView&>(FView).get_column(ACol) : nullptr;
  if (column == nullptr) throw std::out_of_range("grid column " + std::to_string(ACol));
  return *column;
}

void TStringGrid::SetHeader(int ACol, const std::string& AText) {
  Gtk::TreeViewColumn& column = Column(ACol);
  column.set_title(ValidText(AText));
  ShowHeader(ACol);
}

void TStringGrid::SetFigureHeaders() {
  FFigureHeaders = true;
  // Sums are read at a glance: in the text's own colour, not the headers' dimmed one.
  FView.get_style_context()->add_class("figures");
  for (int c = 0; c < ColCount(); ++c) ShowHeader(c);
}

void TStringGrid::ShowHeader(int ACol) {
  Gtk::TreeViewColumn& column = Column(ACol);
  auto* label = dynamic_cast<Gtk::Label*>(column.get_widget());
  if (label == nullptr) return;
  const Glib::ustring title = column.get_title();
  const Glib::ustring::size_type split = FFigureHeaders ? title.find(": ") : Glib::ustring::npos;
  if (split == Glib::ustring::npos) {
    label->set_text(title);
    return;
  }
  // "Traffic: 1023.99 MB/s" is wider than its 64 px column: the figure goes under its
  // label, in the window's font at 7 pt, where 12 characters of figures and units fit.
  label->set_markup(Glib::Markup::escape_text(title.substr(0, split + 1)) + "\n<span size=\"7168\">" +
                    Glib::Markup::escape_text(title.substr(split + 2)) + "</span>");
}

std::string TStringGrid::Header(int ACol) const { return Column(ACol).get_title(); }

int TStringGrid::ColumnWidth(int ACol) const { return Column(ACol).get_fixed_width(); }

int TStringGrid::ShownColumnWidth(int ACol) const { return Column(ACol).get_width(); }

std::string TStringGrid::HeaderTip(int ACol) const {
  auto* label = dynamic_cast<Gtk::Label*>(Column(ACol).get_widget());
  if (label == nullptr || !label->get_layout()->is_ellipsized()) return "";
  return Header(ACol);
}

std::string TStringGrid::CellTip(int ACol, int ARow) const {
  Gtk::TreeViewColumn& column = Column(ACol);
  if (IsCheckColumn(ACol)) return "";
  auto* renderer = dynamic_cast<Gtk::CellRendererText*>(column.get_first_cell());
  if (renderer == nullptr) return "";
  const std::string text = Cell(ACol, ARow);
  // What the cell would need against what its column gives it: the renderer draws the
  // same text with an ellipsis when it needs more.
  const Glib::ustring shown = renderer->property_text();
  // The renderer is shared by the column's cells, so the text is swapped in for measuring and the
  // former one put back.
  renderer->property_text() = text;
  int minimum = 0, natural = 0;
  renderer->get_preferred_width(const_cast<Gtk::TreeView&>(FView), minimum, natural);
  renderer->property_text() = shown;
  int separator = 0;
  const_cast<Gtk::TreeView&>(FView).get_style_property("horizontal-separator", separator);
  // The actual width is 0 until the column has been laid out; the fixed width is used until then.
  const int width = column.get_width() > 0 ? column.get_width() : column.get_fixed_width();
  // With a width of 64 and a separator of 2, a text needing 62 fits and gets no tip, while one
  // needing 63 does.
  return natural > width - separator ? text : "";
}

bool TStringGrid::QueryCellTip(int AX, int AY, bool AKeyboard, const Glib::RefPtr<Gtk::Tooltip>& ATip) {
  if (AKeyboard) return false;
  int bx = 0, by = 0;
  // The position counts from the widget's corner, headers included, whereas get_path_at_pos
  // expects coordinates in the rows' own window.
  FView.convert_widget_to_bin_window_coords(AX, AY, bx, by);
  Gtk::TreeModel::Path path;
  Gtk::TreeViewColumn* column = nullptr;
  int cx = 0, cy = 0;
  if (!FView.get_path_at_pos(bx, by, path, column, cx, cy) || path.empty()) return false;
  for (int c = 0; c < ColCount(); ++c) {
    if (FView.get_column(c) != column) continue;
    const std::string whole = CellTip(c, path[0]);
    if (whole.empty()) return false;
    ATip->set_text(whole);
    FView.set_tooltip_cell(ATip, &path, column, nullptr);
    return true;
  }
  return false;
}

void TStringGrid::BeginUpdate() {
  // GTK paints only from its loop, and no handler returns to it inside a bracket; the
  // count keeps a bracket's end from painting before the outermost one closes.
  ++FUpdateDepth;
}

void TStringGrid::EndUpdate() {
  if (FUpdateDepth == 0) throw std::logic_error("EndUpdate without BeginUpdate");
  // Two nested brackets take the count from 2 to 1 to 0, and only the last step asks for a redraw.
  if (--FUpdateDepth == 0) FView.queue_draw();
}

// ---- TNumberBox ----

TNumberBox::TNumberBox(int AMin, int AMax, int AValue, int AStep) : FMin(AMin), FMax(AMax), FStep(AStep) {
  set_width_chars(1);
  set_alignment(Gtk::ALIGN_END);
  SetValue(AValue);
  // The edit's own paste deletes the selection before the text is refused: the box
  // pastes for itself (Ctrl+V, Shift+Insert, the context menu).
  g_signal_connect(gobj(), "paste-clipboard", G_CALLBACK(+[](GtkEntry* AEntry, gpointer ABox) {
                     g_signal_stop_emission_by_name(AEntry, "paste-clipboard");
                     auto* box = static_cast<TNumberBox*>(ABox);
                     box->get_clipboard("CLIPBOARD")->request_text(sigc::mem_fun(*box, &TNumberBox::PasteText));
                   }),
                   this);
}

void TNumberBox::SetValue(int AValue) {
  FLast = std::clamp(AValue, FMin, FMax);
  set_text(std::to_string(FLast));
}

bool TNumberBox::Allowed(const Glib::ustring& AText) const {
  for (gunichar c : AText)
    if (!(c >= '0' && c <= '9') && !(c == '-' && FMin < 0)) return false;
  return true;
}

void TNumberBox::Normalize() {
  const std::string text = get_text();
  long long v = 0;
  bool any = false;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    any = true;
    v = v * 10 + (c - '0');
    if (v > INT_MAX) break;
  }
  // An emptied box takes back the number it held.
  if (!any) v = FLast;
  if (text.size() > 0 && text[0] == '-' && any) v = -v;
  const int clamped = static_cast<int>(std::clamp<long long>(v, FMin, FMax));
  FLast = clamped;
  const std::string normal = std::to_string(clamped);
  if (normal != text) set_text(normal);
}

int TNumberBox::Value() {
  Normalize();
  return std::stoi(get_text());
}

std::string TNumberBox::Text() {
  Normalize();
  return get_text();
}

bool TNumberBox::on_key_press_event(GdkEventKey* AEvent) {
  if (AEvent->keyval == GDK_KEY_Up || AEvent->keyval == GDK_KEY_Down) {
    const int v = Value();
    const long long next = static_cast<long long>(v) + (AEvent->keyval == GDK_KEY_Up ? FStep : -FStep);
    SetValue(static_cast<int>(std::clamp<long long>(next, FMin, FMax)));
    return true;
  }
  if (AEvent->keyval == GDK_KEY_Return || AEvent->keyval == GDK_KEY_KP_Enter) Normalize();
  // A character the box does not take is refused before the edit replaces the selection
  // with it: the box stays as it was.
  const gunichar typed = gdk_keyval_to_unicode(AEvent->keyval);
  const bool command = (AEvent->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0;
  if (typed != 0 && g_unichar_isprint(typed) && !command && !Allowed(Glib::ustring(1, typed))) {
    error_bell();
    return true;
  }
  return Gtk::Entry::on_key_press_event(AEvent);
}

void TNumberBox::PasteText(const Glib::ustring& AText) {
  if (AText.empty() || !Allowed(AText) || !get_editable()) {
    error_bell();
    return;
  }
  delete_selection();
  int position = get_position();
  insert_text(AText, static_cast<int>(AText.bytes()), position);
  set_position(position);
}

bool TNumberBox::on_focus_out_event(GdkEventFocus* AEvent) {
  Normalize();
  return Gtk::Entry::on_focus_out_event(AEvent);
}

void TNumberBox::on_insert_text(const Glib::ustring& AText, int* APosition) {
  if (Allowed(AText)) Gtk::Entry::on_insert_text(AText, APosition);
}

// ---- TTimer ----

void TTimer::SetEnabled(bool AValue) {
  // Enabling twice would otherwise attach a second timeout and lose the connection to the first.
  if (AValue == Enabled()) return;
  if (!AValue) {
    FConnection.disconnect();
    return;
  }
  FConnection = Glib::signal_timeout().connect(
      [this] {
        if (FOnTimer) FOnTimer();
        return true;  // runs until disabled
      },
      FInterval);
}

// ---- hints ----

void ForEachPart(Gtk::Widget& W, const std::function<void(Gtk::Widget&)>& AVisit) {
  auto* container = dynamic_cast<Gtk::Container*>(&W);
  if (container == nullptr) return;
  // Unlike foreach, forall also reaches internal children. W itself is not visited, and a part
  // comes before its own parts.
  container->forall([&AVisit](Gtk::Widget& APart) {
    AVisit(APart);
    ForEachPart(APart, AVisit);
  });
}

namespace {

// What SetHint keeps on a control: its hint, and the control itself.
struct THint {
  std::string Text;
  Gtk::Widget* Owner;
};

// The control whose hint the status bar shows (none for a hint asked by keyboard), and
// the watch that clears it once the pointer is off that control: crossing events miss
// the leave when a grab (an open list, a menu) held the pointer as it went.
Gtk::Widget* HintShownFor = nullptr;
sigc::connection HintWatch;

void ClearHint() {
  HintShownFor = nullptr;
  HintWatch.disconnect();
  if (HintHandler()) HintHandler()("");
}

void ShowHint(Gtk::Widget& W, bool AWatch) {
  if (!HintHandler()) return;
  HintHandler()(HintOf(W));
  HintShownFor = AWatch ? &W : nullptr;
  if (AWatch && !HintWatch.connected())
    HintWatch = Glib::signal_timeout().connect(
        [] {
          if (HintShownFor != nullptr && HintShownFor->get_mapped() && PointerOver(*HintShownFor)) return true;
          ClearHint();
          return false;
        },
        200);
}

}  // namespace

void SetHint(Gtk::Widget& W, const std::string& AHint) {
  W.set_data(HintKey, new THint{AHint, &W}, [](void* p) {
    auto* hint = static_cast<THint*>(p);
    if (HintShownFor == hint->Owner) {
      HintShownFor = nullptr;
      HintWatch.disconnect();
    }
    delete hint;
  });
  W.set_has_tooltip(true);
  W.signal_query_tooltip().connect([&W](int X, int Y, bool AKeyboard, const Glib::RefPtr<Gtk::Tooltip>&) {
    // GTK asks again as the pointer leaves, at the point it went to: that is no rest on
    // the control, and would bring back the hint the leave has just cleared.
    const bool over = X >= 0 && Y >= 0 && X < W.get_allocated_width() && Y < W.get_allocated_height();
    if (over || AKeyboard) ShowHint(W, !AKeyboard);
    return false;  // no pop-up: the hint shows in the status bar only
  });
  auto clear = [](GdkEventCrossing* AEvent) {
    // Into a part of the same control is no leave.
    if (AEvent->detail != GDK_NOTIFY_INFERIOR) ClearHint();
    return false;
  };
  // Crossing events go to the widget that owns the window, and a combo box owns none:
  // its edit and arrow button do, so each part clears the hint too.
  W.add_events(Gdk::LEAVE_NOTIFY_MASK);
  W.signal_leave_notify_event().connect(clear);
  ForEachPart(W, [&clear](Gtk::Widget& APart) {
    APart.add_events(Gdk::LEAVE_NOTIFY_MASK);
    APart.signal_leave_notify_event().connect(clear);
  });
  W.signal_unmap().connect([&W] {
    if (HintShownFor == &W) ClearHint();
  });
  // An open list holds the pointer, so the combo's parts never see it leave to pick an
  // item: when the list closes, the hint goes at once unless the pointer is back on it.
  if (auto* combo = dynamic_cast<Gtk::ComboBox*>(&W)) {
    combo->property_popup_shown().signal_changed().connect([combo] {
      if (!combo->property_popup_shown().get_value() && !PointerOver(*combo)) ClearHint();
    });
  }
}

std::string HintOf(Gtk::Widget& W) {
  auto* hint = static_cast<THint*>(W.get_data(HintKey));
  return hint != nullptr ? hint->Text : std::string();
}

void SetHintHandler(std::function<void(const std::string&)> AHandler) { HintHandler() = std::move(AHandler); }

void Place(Gtk::Fixed& AParent, Gtk::Widget& W, int X, int Y, int AWidth, int AHeight) {
  // A caption longer than its control ends in an ellipsis instead of widening it.
  auto* label = dynamic_cast<Gtk::Label*>(&W);
  // A check button is a button too, so its caption is covered; a child that is no label leaves
  // label null.
  if (auto* button = dynamic_cast<Gtk::Button*>(&W)) label = dynamic_cast<Gtk::Label*>(button->get_child());
  if (label != nullptr) label->set_ellipsize(Pango::ELLIPSIZE_END);
  // This sets a minimum, so a control that needs more room still takes it.
  W.set_size_request(AWidth, AHeight);
  AParent.put(W, X, Y);
}
