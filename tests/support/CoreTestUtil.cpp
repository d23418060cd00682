#include "CoreTestUtil.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/Log.h"
#include "core/MainForm.h"
#include "core/UlvoBase.h"
#include "platform/MainThread.h"

namespace CoreTest {

TTempDir::TTempDir() {
  char tmpl[] = "/tmp/quillmor-core-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  FPath = tmpl;
}

TTempDir::~TTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

std::vector<std::string> ReadLines(const std::string& Path) {
  std::vector<std::string> lines;
  std::ifstream in(Path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool FileExists(const std::string& Path) {
  struct stat st;
  return stat(Path.c_str(), &st) == 0;
}

void TCoreFixture::SetUp() {
  MainThread::SetMainThread();
  InitUlvo();  // a test may end the core's life (SaveAndClose)
  FSavedAppPath = Core().FAppPath;
  Core().FAppPath = FDir.Path() + "/";
  SetMainForm(&FForm);
}

void TCoreFixture::TearDown() {
  CloseLog();
  SetMainForm(nullptr);
  InitUlvo();
  Core().FAppPath = FSavedAppPath;
  Core().SetLogSettings({});
}

bool HasShape(const std::string& Text, const std::string& Shape) {
  if (Text.size() != Shape.size()) return false;
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Shape[i] == '#' ? (Text[i] < '0' || Text[i] > '9') : Text[i] != Shape[i]) return false;
  }
  return true;
}

}  // namespace CoreTest
