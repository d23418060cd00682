#include "ui/ProxyDialog.h"

#include "core/Log.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "ui/Guard.h"
#include "ui/MainX.h"

// Null until a dialog is assigned; TheProxyDialog in the main window throws in that case.
TProxyDialog* ProxyDialog = nullptr;

TProxyDialog::TProxyDialog(TMainForm& AOwner) : TEditDialog(AOwner, "TProxyDialog", NewCaption, ClientHeight) {
  EnableCheckBox.set_active(true);
  Place(FClient, EnableCheckBox, 8, 8, 65, 17);
  PlaceLabel(NameLabel, "Name", 8, 32, 41, 16);
  NameEdit.set_max_length(30);
  NameEdit.set_width_chars(1);
  Place(FClient, NameEdit, 8, 48, 168, 21);
  PlaceLabel(HostLabel, "Host", 8, 72, 33, 16);
  PlaceLabel(PortLabel, "Port", 128, 72, 33, 16);
  PlaceLabel(UsernameLabel, "Username", 8, 112, 65, 16);
  PlaceLabel(PasswordLabel, "Password", 96, 112, 57, 16);
  UsernameEdit.set_max_length(50);
  UsernameEdit.set_width_chars(1);
  SetHint(UsernameEdit, "Authorization username or empty for none");
  Place(FClient, UsernameEdit, 8, 128, 80, 21);
  PasswordEdit.set_max_length(50);
  PasswordEdit.set_width_chars(1);
  // Typed characters are masked on screen; get_text still returns the real text for Save.
  PasswordEdit.set_visibility(false);
  PasswordEdit.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  SetHint(PasswordEdit, "Authorization password or empty for none");
  Place(FClient, PasswordEdit, 96, 128, 80, 21);
  PlaceLabel(QueueLabel, "Queue", 8, 152, 41, 16);
  SetHint(HostComboEdit, "Listening IPv4 or IPv6");
  HostComboEdit.get_entry()->set_width_chars(1);
  Place(FClient, HostComboEdit, 8, 88, 112, 21);
  PlaceLabel(WaitLabel, "Wait", 96, 152, 32, 16);
  SetHint(PortNumberBox, "Listening port");
  Place(FClient, PortNumberBox, 128, 88, 48, 21);
  PlaceLabel(BufferLabel, "Buffer", 8, 192, 41, 16);
  PlaceLabel(LimitLabel, "Limit", 96, 192, 32, 16);
  // The index carries the meaning: 0 SOCKS5, 1 SOCKS4, 2 SOCKS for both versions, 3 HTTPS. Save
  // and ProxyProtocolIndex depend on this order.
  for (const char* item : {"SOCKS5", "SOCKS4", "SOCKS", "HTTPS"}) ProtocolComboBox.append(item);
  ProtocolComboBox.set_active(0);
  Place(FClient, ProtocolComboBox, 8, 248, 80, 21);
  PlaceLabel(ProtocolLabel, "Protocol", 8, 232, 49, 16);
  PlaceLabel(EncryptLabel, "Encrypt", 96, 232, 49, 16);
  // The position is saved as the encryption level, so entries must keep their places.
  for (const char* item : {"None", "TLS 1.0", "TLS 1.1", "TLS 1.2", "TLS 1.3"}) EncryptComboBox.append(item);
  EncryptComboBox.set_active(0);
  SetHint(EncryptComboBox, "Inbound connection encryption");
  Place(FClient, EncryptComboBox, 96, 248, 80, 21);
  PlaceButtons(276);
  PlaceServiceBoxes(QueueNumberBox, WaitNumberBox, BufferNumberBox, LimitNumberBox);

  // Connected after the initial selection, so the handler first runs on a later change. The
  // credentials start out enabled, which fits the initial SOCKS5.
  ProtocolComboBox.signal_changed().connect([this] { Guarded("TComboBox", [this] { ProtocolComboBoxChange(); }); });
  // FormCreate
  WidenList(HostComboEdit, 112);
  OneTabStop(HostComboEdit);
}

void TProxyDialog::ProtocolComboBoxChange() {
  // SOCKS 4 carries no password, so the credentials do not apply to it; their texts stay.
  UsernameLabel.set_sensitive(ProtocolComboBox.get_active_row_number() != 1);
  // Both fields copy the label's state, so the protocol is tested in one place.
  UsernameEdit.set_sensitive(UsernameLabel.get_sensitive());
  PasswordEdit.set_sensitive(UsernameLabel.get_sensitive());
}

TProxyTexts TProxyDialog::Texts() {
  TProxyTexts t;
  for (const auto& [text, edit] : Edits()) t.*text = edit->get_text();
  for (const auto& [text, box] : Numbers()) t.*text = box->Text();
  t.Host = Host();
  const int protocol = ProtocolComboBox.get_active_row_number();
  t.Five = Flag(protocol == 0 || protocol == 2);
  t.Four = Flag(protocol == 1 || protocol == 2);
  t.HTTP = Flag(protocol == 3);
  t.Secure = std::to_string(EncryptComboBox.get_active_row_number());
  t.Enable = Flag(EnableCheckBox.get_active());
  return t;
}

void TProxyDialog::SetTexts(const TProxyTexts& A) {
  for (const auto& [text, edit] : Edits()) edit->set_text(A.*text);
  for (const auto& [text, box] : Numbers()) box->SetValue(ReadIntegerText(A.*text, box->Value()));
  SetHost(A.Host);
  EnableCheckBox.set_active(ReadBooleanText(A.Enable, true));
  EncryptComboBox.set_active(EncryptIndex(ReadIntegerText(A.Secure, 0)));
  const bool five = ReadBooleanText(A.Five, true), four = ReadBooleanText(A.Four, true);
  int protocol = 1;
  if (ReadBooleanText(A.HTTP, false)) {
    protocol = 3;
  } else if (five && four) {
    protocol = 2;
  } else if (five) {
    protocol = 0;
  }
  ProtocolComboBox.set_active(protocol);
}

void TProxyDialog::SaveButtonClick() {
  const TProxyTexts texts = Texts();
  if (!CheckProxyServer(texts)) return;
  if (!CheckProxyCredentials(texts)) return;
  if (Caption() == NewCaption) {
    if (NewProxyServer(texts) == -1) return;
  } else {
    std::string oldName;
    if (!SelectedName(TGrid::Proxy, "This action requires selected proxy server", oldName)) return;
    if (!EditProxyServer(oldName, texts)) return;
  }
  SaveSettings();
  CloseButtonClick();
}
