#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/support/Pump.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace Kit {

namespace {

// An empty temporary file (its name into ANames, removed with the child), open for writing.
int TempFile(std::vector<std::string>& ANames) {
  const char* tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillmor-child-XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("mkostemp failed for " + name);
  ANames.push_back(name);
  return fd;
}

int OpenOrThrow(const std::string& APath, int AFlags) {
  const int fd = ::open(APath.c_str(), AFlags | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + APath + ": " + std::strerror(errno));
  return fd;
}

// The child's descriptors 0, 1 and 2 (-1: inherited), and the pipe end this side keeps.
struct TFds {
  int Std[3] = {-1, -1, -1};
  int Keep = -1;
  std::vector<int> Close;  // this side's copies, closed once the child runs
};

}  // namespace

void TChild::Start(const std::vector<std::string>* AArgv, const std::function<int()>* AFn,
                   const TChildOptions& AOptions) {
  TFds fds;
  const auto own = [&](int AFd) {
    fds.Close.push_back(AFd);
    return AFd;
  };
  try {
    switch (AOptions.In) {
      case TChildOptions::TIn::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        fds.Std[0] = own(p[0]);
        fds.Keep = p[1];
        break;
      }
      case TChildOptions::TIn::Null: fds.Std[0] = own(OpenOrThrow("/dev/null", O_RDONLY)); break;
      case TChildOptions::TIn::Text: {
        const int w = own(TempFile(FTempFiles));
        WriteFile(FTempFiles.back(), AOptions.InputText);
        fds.Std[0] = own(OpenOrThrow(FTempFiles.back(), O_RDONLY));
        (void)w;
        break;
      }
    }
    switch (AOptions.Out) {
      case TChildOptions::TOut::Captured:
        fds.Std[1] = fds.Std[2] = own(TempFile(FTempFiles));
        FOutFile = FTempFiles.back();
        break;
      case TChildOptions::TOut::Apart:
        fds.Std[1] = own(TempFile(FTempFiles));
        FOutFile = FTempFiles.back();
        fds.Std[2] = own(TempFile(FTempFiles));
        FErrFile = FTempFiles.back();
        break;
      case TChildOptions::TOut::File:
        fds.Std[1] = fds.Std[2] = own(OpenOrThrow(AOptions.LogFile, O_WRONLY | O_CREAT | O_TRUNC));
        break;
      case TChildOptions::TOut::Null: fds.Std[1] = fds.Std[2] = own(OpenOrThrow("/dev/null", O_WRONLY)); break;
      case TChildOptions::TOut::Inherit: break;
    }
  } catch (...) {
    for (int fd : fds.Close) ::close(fd);
    if (fds.Keep >= 0) ::close(fds.Keep);
    throw;
  }

  std::vector<char*> argv;
  if (AArgv) {
    for (const auto& a : *AArgv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
  }
  int error = 0;
  if (AArgv && !AOptions.EndsWithParent) {
    // posix_spawn where it can: no copy of this (often large, many-threaded) process.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int i = 0; i < 3; ++i)
      if (fds.Std[i] >= 0) posix_spawn_file_actions_adddup2(&fa, fds.Std[i], i);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = 0;
    if (AOptions.OwnGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (AOptions.DefaultSignals) {
      flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
      posix_spawnattr_setsigmask(&attr, &none);
      posix_spawnattr_setsigdefault(&attr, &all);
    }
    posix_spawnattr_setflags(&attr, flags);
    error = posix_spawnp(&FPid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  } else {
    const pid_t parent = ::getpid();
    FPid = ::fork();
    if (FPid < 0) error = errno;
    if (FPid == 0) {
      // Only async-signal-safe calls from here on.
      if (AOptions.EndsWithParent) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
      }
      if (AOptions.OwnGroup) ::setpgid(0, 0);
      for (int i = 0; i < 3; ++i)
        if (fds.Std[i] >= 0) ::dup2(fds.Std[i], i);
      if (AOptions.DefaultSignals) {
        for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
      }
      if (AFn) {
        int code = 1;
        try {
          code = (*AFn)();
        } catch (...) {
        }
        ::_exit(code);
      }
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  for (int fd : fds.Close) ::close(fd);
  if (error != 0) {
    if (fds.Keep >= 0) ::close(fds.Keep);
    FPid = -1;
    throw std::runtime_error("cannot start " + (AArgv ? (*AArgv)[0] : std::string("a child")) + ": " +
                             std::strerror(error));
  }
  FOwnGroup = AOptions.OwnGroup;
  FStdin = fds.Keep;
}

TChild::TChild(const std::vector<std::string>& AArgv, const TChildOptions& AOptions) {
  try {
    Start(&AArgv, nullptr, AOptions);
  } catch (...) {
    Release();
    throw;
  }
}

TChild TChild::Fork(const std::function<int()>& AFn, const TChildOptions& AOptions) {
  TChild c;
  try {
    c.Start(nullptr, &AFn, AOptions);
  } catch (...) {
    c.Release();
    throw;
  }
  return c;
}

TChild::~TChild() { Release(); }

void TChild::Release() {
  Kill();
  for (const auto& f : FTempFiles) ::unlink(f.c_str());
  FTempFiles.clear();
}

TChild::TChild(TChild&& AOther) noexcept { *this = std::move(AOther); }

TChild& TChild::operator=(TChild&& AOther) noexcept {
  if (this != &AOther) {
    Release();
    FPid = std::exchange(AOther.FPid, -1);
    FOwnGroup = AOther.FOwnGroup;
    FStdin = std::exchange(AOther.FStdin, -1);
    FTempFiles = std::move(AOther.FTempFiles);
    AOther.FTempFiles.clear();
    FOutFile = std::move(AOther.FOutFile);
    FErrFile = std::move(AOther.FErrFile);
    FExitCode = AOther.FExitCode;
    FStatus = AOther.FStatus;
  }
  return *this;
}

void TChild::Reap(bool ABlock) {
  if (FPid <= 0) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(FPid, &status, ABlock ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == FPid) {
    FStatus = status;
    FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FPid = -1;
  }
}

bool TChild::Running() {
  Reap(false);
  return FPid > 0;
}

bool TChild::WaitExit(std::chrono::milliseconds ATimeout) {
  return PumpUntil([&] { return !Running(); }, ATimeout);
}

std::string TChild::Output() const { return FOutFile.empty() ? std::string() : ReadFile(FOutFile); }

std::string TChild::Errors() const { return FErrFile.empty() ? std::string() : ReadFile(FErrFile); }

bool TChild::WaitOutput(const std::string& AText, std::chrono::milliseconds ATimeout) {
  bool found = false;
  PumpUntil(
      [&] {
        found = Output().find(AText) != std::string::npos;
        return found || !Running();
      },
      ATimeout);
  return found || Output().find(AText) != std::string::npos;
}

void TChild::CloseInput() {
  if (FStdin >= 0) ::close(FStdin);
  FStdin = -1;
}

void TChild::Signal(int ASignal) {
  if (FPid <= 0) return;
  if (FOwnGroup) ::kill(-FPid, ASignal);
  ::kill(FPid, ASignal);
}

void TChild::Kill() {
  CloseInput();
  if (FPid > 0) {
    Signal(SIGKILL);
    Reap(true);
  }
}

void TChild::Stop(std::chrono::milliseconds AGrace) {
  Signal(SIGTERM);
  const auto end = std::chrono::steady_clock::now() + AGrace;
  while (Running() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Kill();
}

TChildResult RunChild(const std::vector<std::string>& AArgv, std::chrono::milliseconds ATimeout,
                      const std::string& AStdin) {
  TChildResult r;
  TChildOptions o;
  o.In = AStdin.empty() ? TChildOptions::TIn::Null : TChildOptions::TIn::Text;
  o.InputText = AStdin;
  o.Out = TChildOptions::TOut::Apart;
  o.DefaultSignals = false;
  TChild c;
  try {
    c = TChild(AArgv, o);
  } catch (const std::exception& e) {
    r.Err = e.what();
    return r;
  }
  r.TimedOut = !c.WaitExit(ATimeout);
  if (r.TimedOut) c.Kill();
  r.Out = c.Output();
  r.Err = c.Errors();
  if (!r.TimedOut && WIFEXITED(c.Status())) r.ExitCode = WEXITSTATUS(c.Status());
  return r;
}

}  // namespace Kit
