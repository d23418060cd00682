#pragma once
// The GUI tests' fixture: GTK once per process, and per test a fresh working directory,
// the real main window with its three dialogs, and recorded (never modal) message boxes.
// The update check is pointed at a closed loopback port, so it never leaves the machine.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Log.h"
#include "core/Registry.h"
#include "core/UlvoBase.h"
#include "core/Update.h"
#include "platform/MainThread.h"
#include "tests/support/GtkPump.h"
#include "tests/support/NetTestUtil.h"
#include "tests/support/TempDir.h"
#include "ui/AccessDialog.h"
#include "ui/GtkHandOver.h"
#include "ui/MainX.h"
#include "ui/MapperDialog.h"
#include "ui/ProxyDialog.h"
#include "ui/Style.h"

namespace Kit {

class TGtkEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    // Without a display GTK would end the process; scripts/test.sh starts Xvfb.
    if (std::getenv("DISPLAY") == nullptr || *std::getenv("DISPLAY") == '\0') return;
    FApp = Gtk::Application::create(Glib::ustring(), Gio::APPLICATION_NON_UNIQUE);
    FApp->register_application();
    ApplyCompactStyle();
    InstallGtkPump();
  }
  void TearDown() override {
    RemoveGtkPump();
    FApp.reset();
  }
  static bool HaveDisplay() { return std::getenv("DISPLAY") != nullptr && *std::getenv("DISPLAY") != '\0'; }

private:
  Glib::RefPtr<Gtk::Application> FApp;
};

class TUiFixture : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(TGtkEnvironment::HaveDisplay()) << "The window's tests need a display (DISPLAY, e.g. Xvfb)";
    InstallGtkHandOver();
    InitUlvo();  // a test may end the core's life (SaveAndClose)
    FSavedAppPath = Core().FAppPath;
    Core().FAppPath = FDir.Path() + "/";
    Core().SetUptimeStart(std::chrono::system_clock::now());
    Core().FUpdate = TDateTime{};
    SetUpdateEndpointForTests("127.0.0.1:9", "");
  }

  void TearDown() override {
    if (FForm) {
      try {
        SaveAndClose(false);  // stops and frees whatever a test left
      } catch (...) {
      }
    }
    AccessDialog = nullptr;
    ProxyDialog = nullptr;
    MapperDialog = nullptr;
    FAccess.reset();
    FProxy.reset();
    FMapper.reset();
    FForm.reset();
    PumpGtk();
    CloseLog();
    Core().SetLogSettings({});
    SetUpdateEndpointForTests("", "");
    Core().FAppPath = FSavedAppPath;
    RemoveGtkHandOver();
  }

  // The settings file the window will load, written before it is created.
  void WriteSettings(const std::string& AText) { std::ofstream(IniPath(), std::ios::binary) << AText; }
  std::string IniPath() const { return FDir.Path() + "/Quillmor.ini"; }

  // Creates the window as the program block does (FormCreate loads the settings), the
  // dialogs after it, and shows the window (start-up ends). "Update check" is switched
  // off unless AKeepUpdate.
  TMainForm& CreateForm(bool AKeepUpdate = false) {
    FForm = std::make_unique<TMainForm>();
    FMapper = std::make_unique<TMapperDialog>(*FForm);
    MapperDialog = FMapper.get();
    FProxy = std::make_unique<TProxyDialog>(*FForm);
    ProxyDialog = FProxy.get();
    FAccess = std::make_unique<TAccessDialog>(*FForm);
    AccessDialog = FAccess.get();
    FForm->SetErrorBoxHook([this](const std::string& AText) { FErrors.push_back(AText); });
    FForm->SetConfirmHook([this](const std::string& AQuestion) {
      FQuestions.push_back(AQuestion);
      if (FAnswers.empty()) return false;
      const bool a = FAnswers.front();
      FAnswers.pop_front();
      return a;
    });
    if (!AKeepUpdate) FForm->UpdateCheckBox.set_active(false);
    FForm->show();
    PumpGtk();
    return *FForm;
  }

  bool LogHas(const std::string& AText) const { return FForm->LogText().find(AText) != std::string::npos; }

  // The entries the pictures of the window show: two proxy servers (one off), two port
  // mappers (one with a name as long as names get) and a rule.
  void AddPictureEntries() {
    ASSERT_GE(NewProxyServer({.Name = "Socks", .Host = "127.0.0.1", .Port = "1080"}), 0);
    ASSERT_GE(
        NewProxyServer(
            {.Name = "Web", .Host = "::1", .Port = "3128", .Five = "0", .Four = "0", .HTTP = "-1", .Enable = "0"}),
        0);
    ASSERT_GE(
        NewPortMapper(
            {.Name = "Fwd", .OwnHost = "127.0.0.1", .OwnPort = "9000", .MapHost = "127.0.0.1", .MapPort = "9001"}),
        0);
    ASSERT_GE(NewPortMapper({.Name = "AMapperWithAVeryLongName30ch",
                             .OwnHost = "127.0.0.1",
                             .OwnPort = "9002",
                             .MapHost = "127.0.0.1",
                             .MapPort = "9003"}),
              0);
    ASSERT_GE(NewAccessRestriction({.Name = "Local",
                                    .OwnHost = "127.0.0.1",
                                    .OwnPort = "1080",
                                    .RemHost = "127.0.0.1",
                                    .RemPort = "0",
                                    .Enable = "-1",
                                    .Allow = "-1"}),
              0);
  }

  TTempDir FDir;
  std::unique_ptr<TMainForm> FForm;
  std::unique_ptr<TMapperDialog> FMapper;
  std::unique_ptr<TProxyDialog> FProxy;
  std::unique_ptr<TAccessDialog> FAccess;
  std::vector<std::string> FErrors;
  std::vector<std::string> FQuestions;
  std::deque<bool> FAnswers;

private:
  std::string FSavedAppPath;
};

// The texts of a grid row, column by column.
inline std::vector<std::string> RowOf(TStringGrid& G, int ARow) {
  std::vector<std::string> out;
  for (int c = 0; c < G.ColCount(); ++c) out.push_back(G.Cell(c, ARow));
  return out;
}

// The monitor's counter cells row by row (the name column left as it is), and its sums'
// headers, as a run would show them.
inline void ShowCounters(TStringGrid& AMonitor, const std::vector<std::vector<std::string>>& ARows,
                         const std::vector<std::string>& ASums) {
  for (size_t row = 0; row < ARows.size(); ++row)
    for (size_t c = 0; c < ARows[row].size(); ++c)
      AMonitor.SetCell(static_cast<int>(c) + 1, static_cast<int>(row), ARows[row][c]);
  for (size_t c = 0; c < ASums.size(); ++c) AMonitor.SetHeader(static_cast<int>(c) + 1, ASums[c]);
}

// Where the pictures of the window go, kept with the test run's output for a person to
// look at.
inline std::string ScreenshotDir() {
  const char* dir = std::getenv("QUILLMOR_UI_SCREENSHOT_DIR");
  return dir != nullptr ? dir : Glib::get_current_dir() + "/ui-screenshots";
}

// Runs AOnBox on the first message box shown (and, given AReady, ready for it), looked for
// every 50 ms from the GTK loop, also from the loop a box runs while it is asked.
inline void OnNextMessageBox(std::function<void(Gtk::MessageDialog&)> AOnBox,
                             std::function<bool(Gtk::MessageDialog&)> AReady = nullptr) {
  Glib::signal_timeout().connect(
      [AOnBox = std::move(AOnBox), AReady = std::move(AReady)] {
        for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
          auto* box = dynamic_cast<Gtk::MessageDialog*>(w);
          if (box == nullptr || !box->get_visible() || (AReady && !AReady(*box))) continue;
          AOnBox(*box);
          return false;
        }
        return true;  // not there yet
      },
      50);
}

}  // namespace Kit
