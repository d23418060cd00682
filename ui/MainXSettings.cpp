// The window's settings tab: the option check boxes, the time pattern and Save.
#include "ui/MainX.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "core/Log.h"
#include "core/Settings.h"
#include "core/TimeFormat.h"
#include "core/UlvoBase.h"

// ---- settings tab ----

void TMainForm::TimeEditTyping() {
  std::string pattern = TimeEdit();
  // A pasted line break would split the settings file's "Time" line: it does not stay.
  if (pattern.find_first_of("\r\n") != std::string::npos) {
    pattern.erase(std::remove_if(pattern.begin(), pattern.end(), [](char c) { return c == '\r' || c == '\n'; }),
                  pattern.end());
    SetTimeEdit(pattern);  // runs this handler again with the text that stays
    ShowError("Time format contains a line break");
    return;
  }
  TimeLabel.set_text(FormatDateTime(pattern, DecodeDateTime(std::chrono::system_clock::now())));
  MirrorLogSettings(ActiveTab());
}

void TMainForm::SaveButtonClick() {
  SaveSettings();
  FSettingsUnread = false;  // the user chose to write the window's state over it
}

// ---- IMainForm: options, position, tabs ----

Gtk::CheckButton& TMainForm::OptionBox(TOption AOption) {
  return const_cast<Gtk::CheckButton&>(static_cast<const TMainForm*>(this)->OptionBox(AOption));
}

const Gtk::CheckButton& TMainForm::OptionBox(TOption AOption) const {
  switch (AOption) {
    case TOption::Start: return StartCheckBox;
    case TOption::Exit: return ExitCheckBox;
    case TOption::Delete: return DeleteCheckBox;
    case TOption::Minimize: return MinimizeCheckBox;
    case TOption::Update: return UpdateCheckBox;
    case TOption::Log: return LogCheckBox;
    case TOption::HTTPS: return HTTPSCheckBox;
    case TOption::Error: return ErrorCheckBox;
  }
  throw std::out_of_range("option");
}

bool TMainForm::Option(TOption AOption) const { return OptionBox(AOption).get_active(); }

void TMainForm::SetOption(TOption AOption, bool AValue) {
  OptionBox(AOption).set_active(AValue);  // its toggled handler updates the copy
}

std::string TMainForm::TimeEdit() const { return TimeEditControl.get_text(); }

void TMainForm::SetTimeEdit(const std::string& AText) { TimeEditControl.set_text(AText); }

void TMainForm::MirrorLogSettings(int APage) {
  Core().SetLogSettings({LogCheckBox.get_active(), HTTPSCheckBox.get_active(), ErrorCheckBox.get_active(), TimeEdit(),
                         APage == MonitorTabIndex});
}
