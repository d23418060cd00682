#pragma once
// Helpers for the core tests: a temporary directory, and a fixture that installs an
// in-memory window and restores the core's log state afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/MemoryMainForm.h"
#include "tests/support/NetTestUtil.h"

namespace CoreTest {

// mkdtemp under /tmp; removed with its contents on destruction.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }  // without trailing "/"

private:
  std::string FPath;
};

using NetTest::ReadFile;
std::vector<std::string> ReadLines(const std::string& Path);

// Whether Text has the shape of Shape: '#' stands for one ASCII digit, every other
// character for itself.
bool HasShape(const std::string& Text, const std::string& Shape);
bool FileExists(const std::string& Path);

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

}  // namespace CoreTest
