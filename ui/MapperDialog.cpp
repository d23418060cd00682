#include "ui/MapperDialog.h"

#include "core/Log.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "ui/Guard.h"
#include "ui/MainX.h"

// Null until a dialog is assigned; the main window's handlers test for that before use.
TMapperDialog* MapperDialog = nullptr;

TMapperDialog::TMapperDialog(TMainForm& AOwner) : TEditDialog(AOwner, "TMapperDialog", NewCaption, ClientHeight) {
  EnableCheckBox.set_active(true);
  Place(FClient, EnableCheckBox, 8, 8, 65, 17);
  PlaceLabel(NameLabel, "Name", 8, 32, 41, 16);
  NameEdit.set_max_length(30);
  NameEdit.set_width_chars(1);
  Place(FClient, NameEdit, 8, 48, 168, 21);
  PlaceLabel(LocalHostLabel, "Host", 8, 72, 33, 16);
  SetHint(LocalHostComboEdit, "Listening IPv4 or IPv6");
  LocalHostComboEdit.get_entry()->set_width_chars(1);
  Place(FClient, LocalHostComboEdit, 8, 88, 112, 21);
  PlaceLabel(LocalPortLabel, "Port", 128, 72, 25, 16);
  SetHint(LocalPortNumberBox, "Listening port");
  Place(FClient, LocalPortNumberBox, 128, 88, 48, 21);
  PlaceLabel(Remote, "Remote", 8, 112, 49, 16);
  SetHint(RemoteHostComboEdit, "Remote IPv4 or IPv6");
  RemoteHostComboEdit.get_entry()->set_width_chars(1);
  Place(FClient, RemoteHostComboEdit, 8, 128, 112, 21);
  PlaceLabel(RemotePortLabel, "Port", 128, 112, 33, 16);
  SetHint(RemotePortNumberBox, "Remote port");
  Place(FClient, RemotePortNumberBox, 128, 128, 48, 21);
  PlaceLabel(QueueLabel, "Queue", 8, 152, 41, 16);
  PlaceLabel(WaitLabel, "Wait", 96, 152, 32, 16);
  PlaceLabel(BufferLabel, "Buffer", 8, 192, 41, 16);
  PlaceLabel(LimitLabel, "Limit", 96, 192, 32, 16);
  // The order is fixed by the index: 0 TCP, 1 UDP, 2 Both. Save and MapperProtocolIndex both
  // depend on it.
  for (const char* item : {"TCP", "UDP", "Both"}) ProtocolComboBox.append(item);
  ProtocolComboBox.set_active(0);
  Place(FClient, ProtocolComboBox, 8, 248, 80, 21);
  // The index itself is saved as the encryption level, so inserting or reordering entries would
  // change the meaning of stored settings.
  for (const char* item : {"None", "TLS 1.0", "TLS 1.1", "TLS 1.2", "TLS 1.3"}) EncryptComboBox.append(item);
  EncryptComboBox.set_active(0);
  SetHint(EncryptComboBox, "Outbound connection encryption");
  Place(FClient, EncryptComboBox, 96, 248, 80, 21);
  PlaceLabel(EncryptLabel, "Encrypt", 96, 232, 49, 16);
  PlaceLabel(ProtocolLabel, "Protocol", 8, 232, 49, 16);
  PlaceButtons(276);
  PlaceServiceBoxes(QueueNumberBox, WaitNumberBox, BufferNumberBox, LimitNumberBox);

  // Connected after the first entry was selected, so the handler does not run during construction.
  ProtocolComboBox.signal_changed().connect([this] { Guarded("TComboBox", [this] { ProtocolComboBoxChange(); }); });
  // FormCreate
  WidenList(LocalHostComboEdit, 112);
  OneTabStop(LocalHostComboEdit);
  WidenList(RemoteHostComboEdit, 112);
  OneTabStop(RemoteHostComboEdit);
}

void TMapperDialog::ProtocolComboBoxChange() {
  // UDP forwarding has no listen queue, connection limit, stop wait or TLS.
  QueueLabel.set_sensitive(ProtocolComboBox.get_active_row_number() != 1);
  // The queue label's state decides for the whole group. The buffer size is not in it and stays
  // editable for UDP.
  const bool on = QueueLabel.get_sensitive();
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&QueueNumberBox, &LimitLabel, &LimitNumberBox, &WaitLabel,
                                                            &WaitNumberBox, &EncryptLabel, &EncryptComboBox})
    w->set_sensitive(on);
  // Resets the choice to None, so a level picked under TCP is not saved with a UDP mapper. Going
  // back to TCP does not restore it.
  if (!EncryptComboBox.get_sensitive()) EncryptComboBox.set_active(0);
}

TMapperTexts TMapperDialog::Texts() {
  TMapperTexts t;
  t.Name = NameEdit.get_text();
  t.OwnHost = LocalHost();
  t.MapHost = RemoteHost();
  for (const auto& [text, box] : Numbers()) t.*text = box->Text();
  const int protocol = ProtocolComboBox.get_active_row_number();
  t.TCP = Flag(protocol == 0 || protocol == 2);
  t.UDP = Flag(protocol == 1 || protocol == 2);
  t.Secure = std::to_string(EncryptComboBox.get_active_row_number());
  t.Enable = Flag(EnableCheckBox.get_active());
  return t;
}

void TMapperDialog::SetTexts(const TMapperTexts& A) {
  NameEdit.set_text(A.Name);
  SetLocalHost(A.OwnHost);
  SetRemoteHost(A.MapHost);
  for (const auto& [text, box] : Numbers()) box->SetValue(ReadIntegerText(A.*text, box->Value()));
  EnableCheckBox.set_active(ReadBooleanText(A.Enable, true));
  const bool tcp = ReadBooleanText(A.TCP, true), udp = ReadBooleanText(A.UDP, true);
  ProtocolComboBox.set_active(tcp && udp ? 2 : tcp ? 0 : 1);
  EncryptComboBox.set_active(EncryptIndex(ReadIntegerText(A.Secure, 0)));
  ProtocolComboBoxChange();  // a UDP-only mapper shows "None"
}

void TMapperDialog::SaveButtonClick() {
  const TMapperTexts texts = Texts();
  if (!CheckPortMapper(texts)) return;
  if (Caption() == NewCaption) {
    if (NewPortMapper(texts) == -1) return;
  } else {
    std::string oldName;
    if (!SelectedName(TGrid::Mapper, "This action requires selected port mapper", oldName)) return;
    if (!EditPortMapper(oldName, texts)) return;
  }
  SaveSettings();
  CloseButtonClick();
}
