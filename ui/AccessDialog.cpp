#include "ui/AccessDialog.h"

#include "core/Log.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "ui/Guard.h"
#include "ui/MainX.h"

TAccessDialog* AccessDialog = nullptr;

TAccessDialog::TAccessDialog(TMainForm& AOwner) : TEditDialog(AOwner, "TAccessDialog", NewCaption, ClientHeight) {
  EnableCheckBox.set_active(true);
  Place(FClient, EnableCheckBox, 8, 8, 65, 17);
  NameEdit.set_max_length(30);
  // One character keeps the entry's own minimum width below its slot, so the size given to Place
  // decides.
  NameEdit.set_width_chars(1);
  Place(FClient, NameEdit, 8, 48, 168, 21);
  PlaceLabel(NameLabel, "Name", 8, 33, 49, 16);
  SetHint(LocalHostComboEdit, "Listening IPv4 or IPv6");
  LocalHostComboEdit.get_entry()->set_width_chars(1);
  Place(FClient, LocalHostComboEdit, 8, 88, 112, 21);
  PlaceLabel(LocalHostLabel, "Host", 8, 72, 33, 16);
  SetHint(LocalPortNumberBox, "Listening port or zero for any");
  Place(FClient, LocalPortNumberBox, 128, 88, 48, 21);
  PlaceLabel(LocalPortLabel, "Port", 128, 72, 25, 16);
  SetHint(RemoteHostComboEdit, "Remote IPv4 or IPv6");
  RemoteHostComboEdit.get_entry()->set_width_chars(1);
  Place(FClient, RemoteHostComboEdit, 8, 128, 112, 21);
  PlaceLabel(Remote, "Remote", 8, 112, 49, 16);
  SetHint(RemotePortNumberBox, "Remote port or zero for any");
  Place(FClient, RemotePortNumberBox, 128, 128, 48, 21);
  PlaceLabel(RemotePortLabel, "Port", 128, 112, 33, 16);
  // The order matters: row 0 is Allow, and SaveButtonClick sets the flag by row number, not by
  // text.
  for (const char* item : {"Allow", "Deny"}) ActionComboBox.append(item);
  ActionComboBox.set_active(0);
  Place(FClient, ActionComboBox, 8, 168, 168, 21);
  PlaceLabel(ActionLabel, "Action", 8, 152, 49, 16);
  PlaceButtons(196);
  // FormCreate
  WidenList(LocalHostComboEdit, 112);
  OneTabStop(LocalHostComboEdit);
  WidenList(RemoteHostComboEdit, 112);
  OneTabStop(RemoteHostComboEdit);
}

TAccessTexts TAccessDialog::Texts() {
  return {NameEdit.get_text(),
          LocalHost(),
          LocalPortNumberBox.Text(),
          RemoteHost(),
          RemotePortNumberBox.Text(),
          Flag(EnableCheckBox.get_active()),
          Flag(ActionComboBox.get_active_row_number() == 0)};
}

void TAccessDialog::SetTexts(const TAccessTexts& A) {
  NameEdit.set_text(A.Name);
  SetLocalHost(A.OwnHost);
  LocalPortNumberBox.SetValue(ReadIntegerText(A.OwnPort, 0));
  SetRemoteHost(A.RemHost);
  RemotePortNumberBox.SetValue(ReadIntegerText(A.RemPort, 0));
  EnableCheckBox.set_active(ReadBooleanText(A.Enable, true));
  ActionComboBox.set_active(ReadBooleanText(A.Allow, true) ? 0 : 1);
}

void TAccessDialog::SaveButtonClick() {
  const TAccessTexts texts = Texts();
  if (!CheckAccessRestriction(texts)) return;
  if (Caption() == NewCaption) {
    if (NewAccessRestriction(texts) == -1) return;
  } else {
    std::string oldName;
    if (!SelectedName(TGrid::Access, "This action requires selected access restriction", oldName)) return;
    if (!EditAccessRestriction(oldName, texts)) return;
  }
  SaveSettings();
  CloseButtonClick();
}
