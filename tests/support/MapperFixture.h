/*
 * Gives each test its own form, rules and mappers, and drives them from the thread that runs the
 * test. SetUp makes that thread the main one, so the waiting helpers here, which go through
 * PumpUntil, also run the hand-overs that bring in log lines. A test adds rules and mappers,
 * triggers traffic, then waits on the text that reaches Form. Rules live in the global Core() and
 * the form is registered globally, so TearDown has to undo both.
 */
#pragma once
// Test fixture for port mappers: the test thread is the main thread, an in-memory window
// takes the log, every test runs in a fresh working directory (certificate files), and
// access rules and mappers made by a test are gone after it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MapperTestUtil.h"
#include "core/Access.h"
#include "core/MainForm.h"
#include "core/MemoryMainForm.h"
#include "core/UlvoBase.h"
#include "mapper/PortMapper.h"
#include "platform/MainThread.h"
#include "tests/support/CoreLists.h"
#include "tests/support/CoreTestUtil.h"
#include "tests/support/TempDir.h"

namespace Kit {

class TMapperFixture : public ::testing::Test {
protected:
  // The defaults describe a plain TCP mapper between two loopback ports; a test changes just the
  // fields it is about.
  struct TOptions {
    bool TCP = true;
    bool UDP = false;
    int Secure = 0;
    int Limit = 0;
    int Queue = 15;
    int Buffer = 64;
    std::string OwnHost = "127.0.0.1";
    std::string MapHost = "127.0.0.1";
  };

  void SetUp() override {
    MainThread::SetMainThread();
    // The old directory is saved before the switch, because TearDown returns to it.
    FOldDir = std::filesystem::current_path();
    std::filesystem::current_path(FDir.Path());
    InitUlvo();
    SetMainForm(&Form);
    Form.SetOption(TOption::Error, true);
    Form.SetActiveTab(0);
  }

  void TearDown() override {
    // Mappers go first, while the rules and the registered form still exist. The working directory
    // is restored last, so the process has left the temporary folder before FDir is destroyed.
    Mappers.clear();
    ClearRules();
    SetMainForm(nullptr);
    std::filesystem::current_path(FOldDir);
  }

  // The mapper is held through a unique_ptr, so the returned reference stays valid when later
  // calls make the vector grow; it ends when Mappers is cleared.
  TPortMapper& NewMapper(const std::string& AName, int AOwnPort, int AMapPort, const TOptions& O) {
    auto m = std::make_unique<TPortMapper>();
    m->Name().SetValue(AName);
    m->OwnHost().SetValue(O.OwnHost);
    m->OwnPort().SetValue(AOwnPort);
    m->MapHost().SetValue(O.MapHost);
    m->MapPort().SetValue(AMapPort);
    m->Queue().SetValue(O.Queue);
    m->Limit().SetValue(O.Limit);
    m->Wait().SetValue(5);
    m->Buffer().SetValue(O.Buffer);
    m->Secure().SetValue(O.Secure);
    m->IsEnable().SetValue(true);
    m->IsTCP().SetValue(O.TCP);
    m->IsUDP().SetValue(O.UDP);
    Mappers.push_back(std::move(m));
    return *Mappers.back();
  }
  TPortMapper& NewMapper(const std::string& AName, int AOwnPort, int AMapPort) {
    return NewMapper(AName, AOwnPort, AMapPort, TOptions{});
  }

  void AddRule(const std::string& AName, const std::string& AOwnHost, const std::string& ARemHost, int AOwnPort,
               int ARemPort, bool AAllow) {
    auto r = std::make_unique<TAccessRestriction>();
    r->Name().SetValue(AName);
    r->OwnHost().SetValue(AOwnHost);
    r->RemHost().SetValue(ARemHost);
    r->OwnPort().SetValue(AOwnPort);
    r->RemPort().SetValue(ARemPort);
    r->IsEnable().SetValue(true);
    r->IsAllow().SetValue(AAllow);
    Core().AddRule(std::move(r));
  }

  // Log lines without their time stamp, from index AFrom on.
  std::vector<std::string> Lines(size_t AFrom = 0) const { return LogTexts(Form, AFrom); }
  // Counts lines, not occurrences: a line that holds AText twice counts once.
  size_t CountLines(const std::string& AText) const {
    size_t n = 0;
    for (const auto& l : Lines())
      if (l.find(AText) != std::string::npos) ++n;
    return n;
  }
  // The count covers the whole log since the test began, so to wait for a second occurrence pass
  // 2, not 1.
  bool WaitLines(const std::string& AText, size_t ACount,
                 std::chrono::milliseconds ATimeout = std::chrono::seconds(10)) {
    return PumpUntil([&] { return CountLines(AText) >= ACount; }, ATimeout);
  }
  bool WaitFor(const std::function<bool()>& ADone, std::chrono::milliseconds ATimeout = std::chrono::seconds(10)) {
    return PumpUntil(ADone, ATimeout);
  }

  TMemoryMainForm Form;
  std::vector<std::unique_ptr<TPortMapper>> Mappers;
  TTempDir FDir;
  std::filesystem::path FOldDir;
};

}  // namespace Kit
