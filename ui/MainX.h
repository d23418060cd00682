#pragma once
// The main window: six tabs (three lists, the traffic monitor with the log view, the
// settings and the about page), the Start/Stop button, the status bar and the monitor
// timer. It is also the core's view (IMainForm): grid rows, options, log view.
#include <gtkmm.h>

#include <functional>
#include <string>
#include <vector>

#include "core/MainForm.h"
#include "ui/Controls.h"

class TEditDialog;

class TMainForm : public Gtk::Window, public IMainForm {
public:
  static constexpr int ClientWidth = 681;
  static constexpr int ClientHeight = 496;
  static constexpr const char* Caption = "Quillmor Demo - by Tarsyn";
  // Lines the log view holds; older ones leave it as new ones come.
  static constexpr int MaxLogLines = 10000;

  // Builds the window and runs FormCreate: installs itself as the core's window, loads
  // the settings and acts on "Start on run" and "Minimize on run".
  TMainForm();
  ~TMainForm() override;

  // ---- IMainForm ----
  void LogMemoLine(const std::string& ALine) override;
  void TimeEditTyping() override;
  void StartButtonClick() override;
  void ShowErrorBox(const std::string& AText) override;
  bool IsStartingUp() const override { return FStart; }
  void SetMonitorTimerEnabled(bool AValue) override;
  void SetStartButtonCaption(const std::string& AText) override;
  void SetUptimeText(const std::string& AText) override;
  bool Option(TOption AOption) const override;
  void SetOption(TOption AOption, bool AValue) override;
  std::string TimeEdit() const override;
  void SetTimeEdit(const std::string& AText) override;
  int Top() const override;
  int Left() const override;
  void SetTop(int AValue) override;
  void SetLeft(int AValue) override;
  void UseStoredPosition() override;
  int ActiveTab() const override;
  void SetActiveTab(int AIndex) override;
  void AddRow(const TProxyRow& ARow) override { AddListRow(ProxyStringGrid, RowCells(ARow)); }
  void AddRow(const TMapperRow& ARow) override { AddListRow(MapperStringGrid, RowCells(ARow)); }
  void AddRow(const TRuleRow& ARow) override { AddListRow(AccessStringGrid, RowCells(ARow)); }
  void AddRow(const TMonitorRow& ARow) override;
  void SetRow(int AIndex, const TProxyRow& ARow) override { SetCells(ProxyStringGrid, AIndex, RowCells(ARow)); }
  void SetRow(int AIndex, const TMapperRow& ARow) override { SetCells(MapperStringGrid, AIndex, RowCells(ARow)); }
  void SetRow(int AIndex, const TRuleRow& ARow) override { SetCells(AccessStringGrid, AIndex, RowCells(ARow)); }
  void SetRow(int AIndex, const TMonitorRow& ARow) override { SetCells(MonitorStringGrid, AIndex, RowCells(ARow)); }
  void RemoveRow(TGrid AGrid, int AIndex) override { RemoveSelectedGridRow(GridOf(AGrid), AIndex); }
  int Selected(TGrid AGrid) const override;
  void SetMonitorNameHeader(const std::string& AText) override;
  void SetMonitorSums(const TMonitorCounters& ASums) override;
  void BeginUpdate(TGrid AGrid) override;
  void EndUpdate(TGrid AGrid) override;

  // The grids cell by cell, for the tests.
  bool MonitorTimerEnabled() const { return MonitorTimer.Enabled(); }
  int RowCount(TGrid AGrid) const;
  void SetRowCount(TGrid AGrid, int ACount);
  std::string Cell(TGrid AGrid, int ACol, int ARow) const;
  void SetCell(TGrid AGrid, int ACol, int ARow, const std::string& AText);
  void SetSelected(TGrid AGrid, int ARow);

  // ---- Handlers (public so that tests can drive them as the user would) ----
  void FormShow();
  // True when the window may close (it has then been hidden); false keeps it open.
  bool FormClose();
  // The shutdown without the question, once: services stopped, settings saved, window
  // hidden. A save that fails is shown (AShowError) and the window ends all the same.
  void CloseNow(bool AShowError = true);
  // The session's end (SIGTERM, SIGINT, SIGHUP): an open question or error box is
  // ended, then CloseNow without a box.
  void SessionEnd();
  void MonitorTimerTimer();
  void ClearButtonClick();
  void SaveButtonClick();
  void WebsiteButtonClick();
  void NewProxyButtonClick();
  void EditProxyButtonClick();
  void DeleteProxyButtonClick();
  void DropProxyButtonClick();
  void NewMapperButtonClick();
  void EditMapperButtonClick();
  void DeleteMapperButtonClick();
  void DropMapperButtonClick();
  void NewAccessButtonClick();
  void EditAccessButtonClick();
  void DeleteAccessButtonClick();
  void ProxyStringGridSelChanged();
  void MapperStringGridSelChanged();
  void AccessStringGridSelChanged();

  void RemoveSelectedGridRow(TStringGrid& AGrid, int ARow);
  void RemoveNamedGridRow(TStringGrid& AGrid, const std::string& AName);

  // Called by the edit dialogs while they are shown: the tabs and Start/Stop are locked.
  void LockForDialog(bool ALocked);

  // ---- Test side: the modal boxes and the web launcher can be replaced ----
  void SetErrorBoxHook(std::function<void(const std::string&)> AHook) { FErrorBoxHook = std::move(AHook); }
  void SetConfirmHook(std::function<bool(const std::string&)> AHook) { FConfirmHook = std::move(AHook); }
  void SetOpenUrlHook(std::function<void(const std::string&)> AHook) { FOpenUrlHook = std::move(AHook); }
  std::string LogText() const;
  std::string StatusLeft() const { return LeftLabel.get_text(); }
  std::string StatusRight() const { return RightLabel.get_text(); }

  // ---- Components, named as the rest of the program knows them ----
  Gtk::Fixed FClient;
  Gtk::Notebook TabControl;
  Gtk::Button StartButton{"Start"};
  Gtk::Box StatusBar{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Label LeftLabel{"00:00:00"};
  Gtk::Label RightLabel;
  TTimer MonitorTimer;

  Gtk::Fixed ProxyTabItem, MapperTabItem, AccessTabItem, MonitorTabItem, SettingsTabItem, AboutTabItem;

  TStringGrid ProxyStringGrid;
  Gtk::Button NewProxyButton{"New"}, EditProxyButton{"Edit"}, DeleteProxyButton{"Delete"}, DropProxyButton{"Drop"};
  TStringGrid MapperStringGrid;
  Gtk::Button NewMapperButton{"New"}, EditMapperButton{"Edit"}, DeleteMapperButton{"Delete"}, DropMapperButton{"Drop"};
  TStringGrid AccessStringGrid;
  Gtk::Button NewAccessButton{"New"}, EditAccessButton{"Edit"}, DeleteAccessButton{"Delete"};

  TStringGrid MonitorStringGrid;
  Gtk::ScrolledWindow LogMemoScroll;
  Gtk::TextView LogMemo;
  Gtk::Button ClearButton{"<"};

  Gtk::Frame OptionGroupBox{"Options"};
  Gtk::Fixed OptionFixed;
  Gtk::CheckButton StartCheckBox{"Start on run"}, MinimizeCheckBox{"Minimize on run"}, HideCheckBox{"Hide on minimize"},
      TrayCheckBox{"Show tray icon"}, ExitCheckBox{"Confirm on exit"}, DeleteCheckBox{"Confirm on delete"},
      UpdateCheckBox{"Update check"};
  Gtk::Frame LogGroupBox{"Logging"};
  Gtk::Fixed LogFixed;
  Gtk::Label TimeLabel{"Format"};
  Gtk::Entry TimeEditControl;  // read and set through TimeEdit() and SetTimeEdit()
  Gtk::CheckButton LogCheckBox{"Log to file"}, HTTPSCheckBox{"Log HTTPS"}, ErrorCheckBox{"Log errors"};
  Gtk::Button SaveButton{"Save"};

  Gtk::DrawingArea LogoImage;
  Gtk::Label ApplicationLabel, CopyrightLabel, RightsLabel, OSSLLabel, ZLibLabel;
  Gtk::Button WebsiteButton{"Web"};

private:
  void BuildLayout();
  void ConnectHandlers();
  void FormCreate();
  void StatusBarHint(const std::string& AHint);
  bool Confirm(const std::string& AQuestion);
  // Runs a modal box so that the session's end can end it.
  int RunBox(Gtk::Dialog& ABox);
  // Whether a Delete goes ahead: a row is selected (else ANoSelection is shown) and, when
  // "Confirm on delete" is on, the user agrees.
  bool DeleteAllowed(const TStringGrid& AGrid, const std::string& ANoSelection);
  // Delete of a proxy server or port mapper whose service is gone: its monitor row and its
  // selected row in AGrid go, and the settings are saved.
  void RemoveServiceRows(TStringGrid& AGrid, const std::string& AName);
  // The edit dialog that is shown, or null.
  TEditDialog* ShownDialog();
  // The window a message box belongs to: an open edit dialog, else the main window.
  Gtk::Window& BoxParent();
  TStringGrid& GridOf(TGrid AGrid);
  const TStringGrid& GridOf(TGrid AGrid) const;
  // A new last row, selected.
  void AddListRow(TStringGrid& AGrid, const std::vector<std::string>& ACells);
  void SetCells(TStringGrid& AGrid, int ARow, const std::vector<std::string>& ACells);
  Gtk::CheckButton& OptionBox(TOption AOption);
  const Gtk::CheckButton& OptionBox(TOption AOption) const;
  void AppendLogLine(const std::string& ALine);
  void ScrollLogToEnd();
  // The user scrolls the log view: it no longer follows its end. False: the event goes on.
  bool StopFollowingLog();
  // The core's copies of the log switches, the time pattern and whether APage is the
  // monitor tab.
  void MirrorLogSettings(int APage);
  sigc::connection FSwitchPage;
  bool DrawLogo(const Cairo::RefPtr<Cairo::Context>& ACr);

  bool FStart = false;  // raised by FormCreate before the settings load, lowered by FormShow
  int FLogLines = 0;  // lines of the log view
  bool FLogAtEnd = false;  // the log view follows its end: a line came, the user has not scrolled since
  bool FSettingsUnread = false;  // the settings file existed but could not be read
  bool FClosed = false;  // CloseNow has run: the core's life is over
  bool FSessionEnded = false;
  std::vector<Gtk::Dialog*> FOpenBoxes;  // message boxes in their own loop, innermost last
  int FPendingTop = -1;  // a position set before the window is mapped
  int FPendingLeft = -1;
  std::function<void(const std::string&)> FErrorBoxHook;
  std::function<bool(const std::string&)> FConfirmHook;
  std::function<void(const std::string&)> FOpenUrlHook;
};

// The address the about page's "Web" button opens.
extern const char* const WebsiteAddress;

// The about page's texts.
std::string OpenSSLLabelText(const std::string& AVersion);  // "OpenSSL: " + version
std::string CopyrightText(int AYear);

// The main window; null before it is created and after it is gone.
TMainForm* MainWindow();
