#pragma once
// The proxy server dialog: one proxy server's settings, new or edited.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/Registry.h"

#include "ui/DialogBase.h"

class TProxyDialog : public TEditDialog {
public:
  static constexpr int ClientHeight = 304;
  static constexpr const char* NewCaption = "New proxy server";

  explicit TProxyDialog(TMainForm& AOwner);

  void ProtocolComboBoxChange();
  void SaveButtonClick() override;
  void SetHostList(const std::vector<std::string>& AItems) { FillList(HostComboEdit, AItems); }
  void SetHost(const std::string& AText) { SetComboText(HostComboEdit, AText); }
  std::string Host() { return ComboText(HostComboEdit); }
  // The proxy server the controls show, and showing one.
  TProxyTexts Texts();
  void SetTexts(const TProxyTexts& A);

  Gtk::CheckButton EnableCheckBox{"Enable"};
  Gtk::Label NameLabel;
  Gtk::Entry NameEdit;
  Gtk::Label HostLabel, PortLabel, UsernameLabel, PasswordLabel;
  Gtk::Entry UsernameEdit, PasswordEdit;
  Gtk::Label QueueLabel;
  Gtk::ComboBoxText HostComboEdit{true};
  Gtk::Label WaitLabel;
  TNumberBox PortNumberBox{1, 65535, 1080, 1};
  Gtk::Label BufferLabel, LimitLabel;
  Gtk::ComboBoxText ProtocolComboBox;
  Gtk::Label ProtocolLabel, EncryptLabel;
  Gtk::ComboBoxText EncryptComboBox;
  TNumberBox QueueNumberBox{1, 1000, 15, 5};
  TNumberBox WaitNumberBox{1, 120, 5, 5};
  TNumberBox BufferNumberBox{16, 16384, 64, 16};
  TNumberBox LimitNumberBox{0, 1000, 0, 5};

private:
  std::array<std::pair<std::string TProxyTexts::*, Gtk::Entry*>, 3> Edits() {
    return {
        {{&TProxyTexts::Name, &NameEdit}, {&TProxyTexts::User, &UsernameEdit}, {&TProxyTexts::Pass, &PasswordEdit}}};
  }
  std::array<std::pair<std::string TProxyTexts::*, TNumberBox*>, 5> Numbers() {
    return {{{&TProxyTexts::Port, &PortNumberBox},
             {&TProxyTexts::Queue, &QueueNumberBox},
             {&TProxyTexts::Limit, &LimitNumberBox},
             {&TProxyTexts::Buffer, &BufferNumberBox},
             {&TProxyTexts::Wait, &WaitNumberBox}}};
  }
};

// The one proxy server dialog of the run; null until the program block created it.
extern TProxyDialog* ProxyDialog;
