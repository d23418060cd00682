#pragma once
// The core tests' fixture: it installs an in-memory window and restores the core's log
// state afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/MemoryMainForm.h"
#include "tests/support/NetTestUtil.h"

namespace Kit {

// Whether Text has the shape of Shape: '#' stands for one ASCII digit, every other
// character for itself.
bool HasShape(const std::string& Text, const std::string& Shape);

// The window's log lines from index AFrom on, without their "[time] " prefix.
std::vector<std::string> LogTexts(const TMemoryMainForm& AForm, size_t AFrom = 0);

// Adds an enabled rule that denies APeerHost on every own address and port.
void AddDenyRule(const std::string& APeerHost);

// The test thread is the main thread, a TMemoryMainForm is the window and FAppPath
// is a fresh temporary directory; the log is closed and the globals reset afterwards.
class TCoreFixture : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  std::string LogPath() const { return FDir.Path() + "/Quillmor.log"; }

  TTempDir FDir;
  TMemoryMainForm FForm;

private:
  std::string FSavedAppPath;
};

}  // namespace Kit
