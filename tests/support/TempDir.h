#pragma once
// A fresh folder for one test's files, and small file helpers.
#include <string>
#include <vector>

namespace Kit {

// A new empty folder under $TMPDIR (or /tmp), removed with its contents by the
// destructor, also when a test took away its permissions.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }  // without a trailing "/"
  // Path()/AName
  std::string File(const std::string& AName) const { return FPath + "/" + AName; }

private:
  std::string FPath;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& APath);
std::vector<std::string> ReadLines(const std::string& APath);
// Replaces the file with AData.
void WriteFile(const std::string& APath, const std::string& AData);
bool FileExists(const std::string& APath);

}  // namespace Kit
