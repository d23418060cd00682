#pragma once
// The access restriction dialog: one allow/deny rule, new or edited.
#include <string>
#include <vector>

#include "core/Registry.h"
#include "ui/DialogBase.h"

class TAccessDialog : public TEditDialog {
public:
  static constexpr int ClientHeight = 224;
  // Also the mode marker: SaveButtonClick adds a rule while the caption equals this text and edits
  // one otherwise.
  static constexpr const char* NewCaption = "New access restriction";

  explicit TAccessDialog(TMainForm& AOwner);

  void SaveButtonClick() override;
  void SetLocalHostList(const std::vector<std::string>& AItems) { FillList(LocalHostComboEdit, AItems); }
  void SetRemoteHostList(const std::vector<std::string>& AItems) { FillList(RemoteHostComboEdit, AItems); }
  void SetLocalHost(const std::string& AText) { SetComboText(LocalHostComboEdit, AText); }
  void SetRemoteHost(const std::string& AText) { SetComboText(RemoteHostComboEdit, AText); }
  std::string LocalHost() { return ComboText(LocalHostComboEdit); }
  std::string RemoteHost() { return ComboText(RemoteHostComboEdit); }
  // The rule the controls show, and showing one.
  TAccessTexts Texts();
  void SetTexts(const TAccessTexts& A);

  Gtk::CheckButton EnableCheckBox{"Enable"};
  Gtk::Entry NameEdit;
  Gtk::Label NameLabel;
  // Constructed with true, the combo has an edit, which the constructor reaches through
  // get_entry().
  Gtk::ComboBoxText LocalHostComboEdit{true};
  Gtk::Label LocalHostLabel;
  // Zero stands for any port; a new dialog starts at 1080.
  TNumberBox LocalPortNumberBox{0, 65535, 1080, 1};
  Gtk::Label LocalPortLabel;
  Gtk::ComboBoxText RemoteHostComboEdit{true};
  Gtk::Label Remote;
  TNumberBox RemotePortNumberBox{0, 65535, 0, 1};
  Gtk::Label RemotePortLabel;
  Gtk::ComboBoxText ActionComboBox;
  Gtk::Label ActionLabel;
};

extern TAccessDialog* AccessDialog;
