#pragma once
// The GUI tests' fixture: GTK once per process, and per test a fresh working directory,
// the real main window with its three dialogs, and recorded (never modal) message boxes.
// The update check is pointed at a closed loopback port, so it never leaves the machine.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/Log.h"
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

}  // namespace Kit
