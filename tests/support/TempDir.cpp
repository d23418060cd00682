/*
 * Makes a uniquely named folder for a test and deletes it with the object, next to helpers that
 * read and write whole files as raw bytes.
 */
#include "tests/support/TempDir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Kit {

TTempDir::TTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillmor-test-XXXXXX";
  // mkdtemp replaces the X's in tmpl itself, so afterwards tmpl is the folder's path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
  FPath = tmpl;
}

TTempDir::~TTempDir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The owner's rights come back first, or remove_all could not list the folder; ec keeps failures
  // from throwing out of the destructor.
  fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(FPath, ec);
}

std::string ReadFile(const std::string& APath) {
  std::ifstream f(APath, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> ReadLines(const std::string& APath) {
  std::vector<std::string> lines;
  std::ifstream in(APath, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

void WriteFile(const std::string& APath, const std::string& AData) {
  std::ofstream f(APath, std::ios::binary | std::ios::trunc);
  f.write(AData.data(), static_cast<std::streamsize>(AData.size()));
}

bool FileExists(const std::string& APath) {
  struct stat st;
  return ::stat(APath.c_str(), &st) == 0;
}

}  // namespace Kit
