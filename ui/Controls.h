#pragma once
// The few controls the window needs that GTK lacks in this form: a string grid with
// text and check columns, a number box (an edit holding a whole number within limits),
// a label that shows a hint in the main window's status bar, and the 1000 ms timer.
#include <gtkmm.h>

#include <functional>
#include <string>
#include <vector>

// A column of a string grid: header, width (0 = the grid's default), check column.
struct TGridColumn {
  std::string Name;  // component name, e.g. "ProxyNameColumn"
  std::string Header;
  int Width = 0;
  bool Check = false;  // shows "Y" as a ticked box, anything else as an empty one
};

// Read-only grid of text cells, whole-row selection, header and lines; row -1 = none.
class TStringGrid : public Gtk::ScrolledWindow {
public:
  static constexpr int DefaultColumnWidth = 64;

  explicit TStringGrid(const std::vector<TGridColumn>& AColumns);

  int RowCount() const;
  // Growing appends empty rows at the end; shrinking drops rows from the end.
  void SetRowCount(int ACount);
  int ColCount() const { return static_cast<int>(FColumns.size()); }
  // Row and column must exist (std::out_of_range otherwise).
  std::string Cell(int ACol, int ARow) const;
  void SetCell(int ACol, int ARow, const std::string& AText);
  int Selected() const;
  // -1 clears the selection; any other row must exist. Scrolls the row into view.
  void SetSelected(int ARow);
  void SetHeader(int ACol, const std::string& AText);
  std::string Header(int ACol) const;
  // Headers of the form "Label: figure" show the figure under the label, in a smaller
  // size; Header() is still the whole text.
  void SetFigureHeaders();
  bool IsCheckColumn(int ACol) const { return FColumns.at(static_cast<size_t>(ACol)).Check; }
  int ColumnWidth(int ACol) const;
  // The width the column has on the screen (0 before it is shown).
  int ShownColumnWidth(int ACol) const;
  // The whole text when the header or cell shows it cut (with an ellipsis), else "";
  // the tooltip over it shows this text.
  std::string HeaderTip(int ACol) const;
  std::string CellTip(int ACol, int ARow) const;

  // No redraw while an update is open; nested brackets count.
  void BeginUpdate();
  void EndUpdate();
  int UpdateDepth() const { return FUpdateDepth; }

  Gtk::TreeView& View() { return FView; }
  sigc::signal<void>& SignalSelChanged() { return FSelChanged; }
  // Column and row of the double-clicked cell.
  sigc::signal<void, int, int>& SignalCellDblClick() { return FCellDblClick; }

private:
  Gtk::TreeModel::iterator RowIter(int ARow) const;
  Gtk::TreeViewColumn& Column(int ACol) const;
  bool QueryCellTip(int AX, int AY, bool AKeyboard, const Glib::RefPtr<Gtk::Tooltip>& ATip);
  void ShowHeader(int ACol);

  struct TRecord : Gtk::TreeModelColumnRecord {
    std::vector<Gtk::TreeModelColumn<Glib::ustring>> Cols;
    explicit TRecord(size_t ACount);
  };

  std::vector<TGridColumn> FColumns;
  TRecord FRecord;
  Glib::RefPtr<Gtk::ListStore> FStore;
  Gtk::TreeView FView;
  int FUpdateDepth = 0;
  bool FFigureHeaders = false;
  sigc::signal<void> FSelChanged;
  sigc::signal<void, int, int> FCellDblClick;
};

// An edit that holds a whole number within Min..Max; arrow keys step it. Its text is
// the number in decimal, kept within the limits once editing ends.
class TNumberBox : public Gtk::Entry {
public:
  TNumberBox(int AMin, int AMax, int AValue, int AStep);

  int Value();
  void SetValue(int AValue);
  // The box's text after the typed text has been taken in and held within the limits.
  std::string Text();
  int Min() const { return FMin; }
  int Max() const { return FMax; }

protected:
  bool on_key_press_event(GdkEventKey* AEvent) override;
  bool on_focus_out_event(GdkEventFocus* AEvent) override;
  void on_insert_text(const Glib::ustring& AText, int* APosition) override;

private:
  void Normalize();
  // Digits only (and a minus sign where the box allows negative numbers).
  bool Allowed(const Glib::ustring& AText) const;
  void PasteText(const Glib::ustring& AText);

  int FMin;
  int FMax;
  int FStep;
  int FLast = 0;  // the number the box last held within its limits
};

// The monitor timer: enabled or not, ticks every Interval ms on the GTK loop.
class TTimer {
public:
  TTimer(unsigned AInterval, std::function<void()> AOnTimer) : FInterval(AInterval), FOnTimer(std::move(AOnTimer)) {}
  ~TTimer() { SetEnabled(false); }
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  bool Enabled() const { return FConnection.connected(); }
  void SetEnabled(bool AValue);
  unsigned Interval() const { return FInterval; }

private:
  unsigned FInterval;
  std::function<void()> FOnTimer;
  sigc::connection FConnection;
};

// Hints: a control's hint goes to the application's hint handler (the main window's
// status bar) while the pointer rests on it; no pop-up is shown.
// Also clears it when the pointer leaves the control.
void SetHint(Gtk::Widget& W, const std::string& AHint);
std::string HintOf(Gtk::Widget& W);
// Installed by the main window when it is shown; empty until then (hints off).
void SetHintHandler(std::function<void(const std::string&)> AHandler);

// Every widget inside W, the control's own parts included (a combo box's edit and arrow).
void ForEachPart(Gtk::Widget& W, const std::function<void(Gtk::Widget&)>& AVisit);

// Places W at X,Y with the size the window's layout gives it.
void Place(Gtk::Fixed& AParent, Gtk::Widget& W, int X, int Y, int AWidth, int AHeight);
