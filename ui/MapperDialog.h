#pragma once
// The port mapper dialog: one port mapper's settings, new or edited.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/Registry.h"

#include "ui/DialogBase.h"

class TMapperDialog : public TEditDialog {
public:
  static constexpr int ClientHeight = 304;
  // Also marks the mode: while the caption equals this text, Save creates a mapper instead of
  // editing one.
  static constexpr const char* NewCaption = "New port mapper";

  explicit TMapperDialog(TMainForm& AOwner);

  void ProtocolComboBoxChange();
  void SaveButtonClick() override;
  void SetLocalHostList(const std::vector<std::string>& AItems) { FillList(LocalHostComboEdit, AItems); }
  void SetRemoteHostList(const std::vector<std::string>& AItems) { FillList(RemoteHostComboEdit, AItems); }
  void SetLocalHost(const std::string& AText) { SetComboText(LocalHostComboEdit, AText); }
  void SetRemoteHost(const std::string& AText) { SetComboText(RemoteHostComboEdit, AText); }
  std::string LocalHost() { return ComboText(LocalHostComboEdit); }
  std::string RemoteHost() { return ComboText(RemoteHostComboEdit); }
  // The port mapper the controls show, and showing one.
  TMapperTexts Texts();
  void SetTexts(const TMapperTexts& A);

  Gtk::CheckButton EnableCheckBox{"Enable"};
  Gtk::Label NameLabel;
  Gtk::Entry NameEdit;
  Gtk::Label LocalHostLabel;
  // Created with an entry, so an address missing from the list can be typed in.
  Gtk::ComboBoxText LocalHostComboEdit{true};
  Gtk::Label LocalPortLabel;
  TNumberBox LocalPortNumberBox{1, 65535, 9000, 1};
  Gtk::Label Remote;
  Gtk::ComboBoxText RemoteHostComboEdit{true};
  Gtk::Label RemotePortLabel;
  TNumberBox RemotePortNumberBox{1, 65535, 9001, 1};
  Gtk::Label QueueLabel, WaitLabel, BufferLabel, LimitLabel;
  Gtk::ComboBoxText ProtocolComboBox;
  Gtk::ComboBoxText EncryptComboBox;
  Gtk::Label EncryptLabel, ProtocolLabel;
  TNumberBox QueueNumberBox{1, 1000, 15, 5};
  TNumberBox WaitNumberBox{1, 120, 5, 5};
  TNumberBox BufferNumberBox{16, 16384, 64, 16};
  TNumberBox LimitNumberBox{0, 1000, 0, 5};

private:
  std::array<std::pair<std::string TMapperTexts::*, TNumberBox*>, 6> Numbers() {
    return {{{&TMapperTexts::OwnPort, &LocalPortNumberBox},
             {&TMapperTexts::MapPort, &RemotePortNumberBox},
             {&TMapperTexts::Queue, &QueueNumberBox},
             {&TMapperTexts::Limit, &LimitNumberBox},
             {&TMapperTexts::Buffer, &BufferNumberBox},
             {&TMapperTexts::Wait, &WaitNumberBox}}};
  }
};

extern TMapperDialog* MapperDialog;
