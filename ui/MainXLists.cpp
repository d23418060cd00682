// The window's three lists: their rows and selection, and New, Edit, Delete and Drop.
#include "ui/MainX.h"

#include <stdexcept>

#include "core/EntryFields.h"
#include "core/Log.h"
#include "core/MainControl.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "core/UlvoBase.h"
#include "core/Validators.h"
#include "ui/AccessDialog.h"
#include "ui/MapperDialog.h"
#include "ui/ProxyDialog.h"

namespace {

// The messages of the selected-entry look-up, per kind.
struct TKindMessages {
  // Shown as it stands when no row is selected. NotFound gets the looked-up name appended, which
  // is why those texts end in a colon and a space.
  const char* NoSelection;
  const char* NotFound;
};

const TKindMessages ProxyMessages{"This action requires selected proxy server", "Requested proxy server not found: "};
const TKindMessages MapperMessages{"This action requires selected port mapper", "Requested port mapper not found: "};
const TKindMessages AccessMessages{"This action requires selected access restriction",
                                   "Requested access restriction not found: "};

// Selected row's name and the entry's index; -1 after the refusal was reported.
int LookUpSelected(const TStringGrid& AGrid, const TKindMessages& ATexts, int (*AGet)(const std::string&),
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

// Keeps a grid's update bracket closed whatever happens inside it.
class TUpdateBracket {
public:
  // The grid is held by reference and must outlive the bracket.
  explicit TUpdateBracket(TStringGrid& AGrid) : FGrid(AGrid) { FGrid.BeginUpdate(); }
  ~TUpdateBracket() { FGrid.EndUpdate(); }
  // A copy would call EndUpdate a second time for a single BeginUpdate.
  TUpdateBracket(const TUpdateBracket&) = delete;
  TUpdateBracket& operator=(const TUpdateBracket&) = delete;

private:
  TStringGrid& FGrid;
};
}  // namespace

// ---- lists ----

void TMainForm::RemoveSelectedGridRow(TStringGrid& AGrid, int ARow) {
  // Each later row is copied one place up and the last one is then cut off. With 4 rows and ARow
  // 1, row 2 goes to 1, row 3 goes to 2, and the count becomes 3. For the last row the loop does
  // nothing and the cut alone removes it. ARow must be an existing row, because the cut happens
  // whatever its value.
  TUpdateBracket bracket(AGrid);
  for (int r = ARow; r < AGrid.RowCount() - 1; ++r)
    for (int c = 0; c < AGrid.ColCount(); ++c) AGrid.SetCell(c, r, AGrid.Cell(c, r + 1));
  AGrid.SetRowCount(AGrid.RowCount() - 1);
}

// Finds the row by the name in column 0 and removes the first match. A name that is not in the
// grid leaves it unchanged.
void TMainForm::RemoveNamedGridRow(TStringGrid& AGrid, const std::string& AName) {
  for (int r = 0; r < AGrid.RowCount(); ++r) {
    if (AGrid.Cell(0, r) == AName) {
      RemoveSelectedGridRow(AGrid, r);
      return;
    }
  }
}

// Edit, Drop and Delete act on the selected row, so they are available just while there is one.
// Their handlers still test the selection themselves and do not rely on the button state.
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

// Restrictions have no Drop action, so two buttons follow the selection here instead of three.
void TMainForm::AccessStringGridSelChanged() {
  const bool any = AccessStringGrid.Selected() != -1;
  EditAccessButton.set_sensitive(any);
  DeleteAccessButton.set_sensitive(any);
}

namespace {

// Turns a null global into an exception, so the handlers can work with a reference. The Edit
// handlers call this after the look-up, so a missing selection is reported first.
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

// Before a dialog opens: the local addresses, and for two-host dialogs the same list as remote hosts.
template <typename TDialog>
void FillHostLists(TDialog& D) {
  // The local list is set even when LocalHostList returns false. The remote list is replaced on
  // success alone and otherwise keeps the items it had.
  std::vector<std::string> list;
  const bool ok = LocalHostList(list);
  D.SetLocalHostList(list);
  if (ok) D.SetRemoteHostList(list);
}

}  // namespace

void TMainForm::NewProxyButtonClick() {
  TProxyDialog& d = TheProxyDialog();
  std::vector<std::string> list;
  LocalHostList(list);
  d.SetHostList(list);
  d.SetCaption("New proxy server");
  TProxyTexts t = DefaultTexts(ProxyFields());
  t.Name = "Proxy" + std::to_string(ProxyStringGrid.RowCount() + 1);
  t.Port = "1080";
  t.Four = "0";  // SOCKS5 comes first in the list
  d.SetTexts(t);
  d.Show();
}

void TMainForm::EditProxyButtonClick() {
  std::string name;
  const int index = LookUpSelected(ProxyStringGrid, ProxyMessages, &GetProxyServer, name);
  if (index == -1) return;
  TProxyDialog& d = TheProxyDialog();
  std::vector<std::string> list;
  LocalHostList(list);
  d.SetHostList(list);
  d.SetCaption("Edit proxy server");
  d.SetTexts(ProxyServerTexts(index));
  d.Show();
}

// Checks the selection before asking, so the user is not asked to confirm a deletion that has no
// target.
bool TMainForm::DeleteAllowed(const TStringGrid& AGrid, const std::string& ANoSelection) {
  if (AGrid.Selected() == -1) {
    ShowError(ANoSelection);
    return false;
  }
  // With the delete option unticked the question is skipped and the deletion goes ahead at once.
  return !DeleteCheckBox.get_active() || Confirm("Really delete?");
}

void TMainForm::RemoveServiceRows(TStringGrid& AGrid, const std::string& AName) {
  MainControl().RemoveMonitorRow(AName);
  RemoveSelectedGridRow(AGrid, AGrid.Selected());
  SaveSettings();
}

void TMainForm::DeleteProxyButtonClick() {
  if (!DeleteAllowed(ProxyStringGrid, ProxyMessages.NoSelection)) return;
  std::string name;
  const int index = LookUpSelected(ProxyStringGrid, ProxyMessages, &GetProxyServer, name);
  if (index == -1) return;
  Core().RemoveProxy(index);
  RemoveServiceRows(ProxyStringGrid, name);
}

void TMainForm::DropProxyButtonClick() {
  std::string name;
  const int index = LookUpSelected(ProxyStringGrid, ProxyMessages, &GetProxyServer, name);
  if (index != -1) Core().DropProxy(index);
}

void TMainForm::NewMapperButtonClick() {
  TMapperDialog& d = TheMapperDialog();
  FillHostLists(d);
  d.SetCaption("New port mapper");
  TMapperTexts t = DefaultTexts(MapperFields());
  t.Name = "Mapper" + std::to_string(MapperStringGrid.RowCount() + 1);
  t.OwnPort = "9000";
  t.MapPort = "9001";
  t.UDP = "0";  // TCP comes first in the list
  d.SetTexts(t);
  d.Show();
}

void TMainForm::EditMapperButtonClick() {
  std::string name;
  const int index = LookUpSelected(MapperStringGrid, MapperMessages, &GetPortMapper, name);
  if (index == -1) return;
  TMapperDialog& d = TheMapperDialog();
  FillHostLists(d);
  d.SetCaption("Edit port mapper");
  d.SetTexts(PortMapperTexts(index));
  d.Show();
}

void TMainForm::DeleteMapperButtonClick() {
  if (!DeleteAllowed(MapperStringGrid, MapperMessages.NoSelection)) return;
  std::string name;
  const int index = LookUpSelected(MapperStringGrid, MapperMessages, &GetPortMapper, name);
  if (index == -1) return;
  Core().RemoveMapper(index);
  RemoveServiceRows(MapperStringGrid, name);
}

void TMainForm::DropMapperButtonClick() {
  std::string name;
  const int index = LookUpSelected(MapperStringGrid, MapperMessages, &GetPortMapper, name);
  if (index != -1) Core().DropMapper(index);
}

void TMainForm::NewAccessButtonClick() {
  TAccessDialog& d = TheAccessDialog();
  FillHostLists(d);
  d.SetCaption("New access restriction");
  TAccessTexts t = DefaultTexts(AccessFields());
  t.Name = "Access" + std::to_string(AccessStringGrid.RowCount() + 1);
  t.OwnPort = "1080";
  t.RemPort = "0";
  d.SetTexts(t);
  d.Show();
}

void TMainForm::EditAccessButtonClick() {
  std::string name;
  const int index = LookUpSelected(AccessStringGrid, AccessMessages, &GetAccessRestriction, name);
  if (index == -1) return;
  TAccessDialog& d = TheAccessDialog();
  FillHostLists(d);
  d.SetCaption("Edit access restriction");
  d.SetTexts(AccessRestrictionTexts(index));
  d.Show();
}

void TMainForm::DeleteAccessButtonClick() {
  if (!DeleteAllowed(AccessStringGrid, AccessMessages.NoSelection)) return;
  std::string name;
  const int index = LookUpSelected(AccessStringGrid, AccessMessages, &GetAccessRestriction, name);
  if (index == -1) return;
  Core().RemoveRule(index);
  RemoveSelectedGridRow(AccessStringGrid, AccessStringGrid.Selected());
  SaveSettings();
}
