#include "core/FileReplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace {

// The temporary file's name: target + TempInfix + six letters or digits (mkostemp's).
const std::string TempInfix = ".tmp-";
constexpr size_t TempRandom = 6;

[[noreturn]] void ThrowFileError(int AErr, const std::string& AWhat) {
  throw std::system_error(AErr, std::generic_category(), AWhat);
}

// The folder part of a path with its "/", or "" for a bare name.
std::string FolderOf(const std::string& APath) { return APath.substr(0, APath.find_last_of('/') + 1); }

bool IsTempRandom(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Closes and removes the temporary file unless it was handed over by rename.
class TTempFile {
public:
  TTempFile(int AFd, std::string APath) : FFd(AFd), FPath(std::move(APath)) {}
  ~TTempFile() {
    // Removed while still locked, so that no other process takes it for a leftover.
    if (!FPath.empty()) ::unlink(FPath.c_str());
    if (FFd >= 0) ::close(FFd);
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;
  int Fd() const { return FFd; }
  const std::string& Path() const { return FPath; }
  int Close() {
    int r = ::close(FFd);
    FFd = -1;
    return r;
  }
  void Release() { FPath.clear(); }

private:
  int FFd;
  std::string FPath;
};

}  // namespace

std::string FinalTarget(const std::string& APath) {
  std::string path = APath;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return path;  // gone meanwhile: the name itself is written
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (target.empty()) return path;
    path = target.front() == '/' ? target : FolderOf(path) + target;
  }
  ThrowFileError(ELOOP, "Too many symbolic links: " + APath);
}

void ReplaceFileAtomically(const std::string& APath, const std::string& AContent, mode_t AMode,
                           const std::string& AWhat) {
  std::string target;
  try {
    target = FinalTarget(APath);
  } catch (const std::system_error& e) {
    ThrowFileError(e.code().value(), AWhat);
  }
  // The lock tells another instance's start that this file is being written (see
  // RemoveLeftoverTemporaries). One that removed the file before it was locked leaves
  // it without a name: then a new one is made.
  int fd = -1;
  std::string tmpl;
  for (int tries = 0;; ++tries) {
    tmpl = target + TempInfix + std::string(TempRandom, 'X');
    // mkostemp creates the file with mode 0600: its content is never readable by others.
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) ThrowFileError(errno, AWhat);
    struct stat st;
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      ThrowFileError(err, AWhat);
    }
    if (st.st_nlink > 0) break;
    // Removed already: the name may be another writer's by now, so it is left alone.
    ::close(fd);
    if (tries == 10) ThrowFileError(EAGAIN, AWhat);
  }
  TTempFile tmp(fd, tmpl);
  if (::fchmod(fd, AMode) != 0) ThrowFileError(errno, AWhat);
  size_t done = 0;
  while (done < AContent.size()) {
    ssize_t n = ::write(fd, AContent.data() + done, AContent.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowFileError(errno, AWhat);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) ThrowFileError(errno, AWhat);
  // Renamed while still open, so locked: closing would drop the lock.
  if (::rename(tmp.Path().c_str(), target.c_str()) != 0) ThrowFileError(errno, AWhat);
  tmp.Release();
  tmp.Close();
  // The rename itself reaches the disk with the folder. The file is replaced by now, so
  // a failure here is not reported as a failed replacement.
  const std::string folder = FolderOf(target);
  int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void RemoveLeftoverTemporaries(const std::string& APath) {
  std::string target;
  try {
    target = FinalTarget(APath);
  } catch (const std::system_error&) {
    return;
  }
  const std::string folder = FolderOf(target);
  const std::string prefix = target.substr(folder.size()) + TempInfix;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  const uid_t me = ::geteuid();
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() != prefix.size() + TempRandom || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool pattern = true;
    for (size_t i = prefix.size(); i < name.size(); ++i) pattern = pattern && IsTempRandom(name[i]);
    if (!pattern) continue;
    // Only one that no process is writing: a writer holds its lock until the rename.
    int fd = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st, now;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(::dirfd(dir), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino &&
        now.st_dev == st.st_dev)
      ::unlinkat(::dirfd(dir), name.c_str(), 0);
    ::close(fd);
  }
  ::closedir(dir);
}
