#pragma once
// What the three edit dialogs share: a small fixed-size window over the main window,
// always on top, shown without waiting; showing it locks the main window's tabs and
// Start/Stop, and hiding it (Close, a successful Save, the close box) unlocks them.
#include <gtkmm.h>

#include <string>
#include <vector>

#include "core/MainForm.h"
#include "ui/Controls.h"

class TMainForm;

// A dialog or message box that can only be moved and closed: whatever a window manager
// still does to it (minimise, full screen, maximise) is undone at once, and a minimised
// dialog brings its main window back with it. AClassName names it in the exception log.
void OnlyTheCloseBox(Gtk::Window& AWindow, const char* AClassName);

class TEditDialog : public Gtk::Window {
public:
  static constexpr int ClientWidth = 184;

  TEditDialog(TMainForm& AOwner, const std::string& AClassName, const std::string& ACaption, int AClientHeight);

  std::string Caption() const { return get_title(); }
  void SetCaption(const std::string& AText) { set_title(AText); }
  // Non-modal: returns at once.
  void Show();
  bool Showing() const { return get_visible(); }

  void CloseButtonClick();
  virtual void SaveButtonClick() = 0;

  // The class name the exception hook logs for failures inside this dialog.
  const std::string& ClassName() const { return FClassName; }

protected:
  void FormShow();
  void FormClose();
  // Places SaveButton and CloseButton at row Y and connects them.
  void PlaceButtons(int Y);
  // The four number boxes a service dialog has, with their hints, at their fixed places.
  void PlaceServiceBoxes(TNumberBox& AQueue, TNumberBox& AWait, TNumberBox& ABuffer, TNumberBox& ALimit);
  // The list of an editable combo box, refilled as one update.
  static void FillList(Gtk::ComboBoxText& ACombo, const std::vector<std::string>& AItems);
  // Editable combo box text: no list entry selected, AText in the edit.
  static void SetComboText(Gtk::ComboBoxText& ACombo, const std::string& AText);
  static std::string ComboText(Gtk::ComboBoxText& ACombo);
  // The drop-down list three times as wide as the box.
  static void WidenList(Gtk::ComboBoxText& ACombo, int ABoxWidth);
  // An editable combo box is one Tab stop, its edit, not two.
  static void OneTabStop(Gtk::ComboBoxText& ACombo);
  void PlaceLabel(Gtk::Label& ALabel, const std::string& AText, int X, int Y, int W, int H);
  // The encryption list's entry of a level; levels beyond the list (a hand-edited file)
  // show the nearest entry.
  static int EncryptIndex(int ASecure) { return ASecure < 0 ? 0 : ASecure > 4 ? 4 : ASecure; }
  // The settings' flag texts: "-1" for true, "0" for false.
  static const char* Flag(bool AValue) { return AValue ? "-1" : "0"; }
  // Edit, before saving: the name in AGrid's selected row, or false after ANoSelection
  // was shown.
  bool SelectedName(TGrid AGrid, const std::string& ANoSelection, std::string& AName);

  TMainForm& FOwner;
  std::string FClassName;
  Gtk::Fixed FClient;

public:
  Gtk::Button SaveButton{"Save"};
  Gtk::Button CloseButton{"Close"};
};
