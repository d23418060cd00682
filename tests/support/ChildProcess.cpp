#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// The child's descriptors 0, 1 and 2 (-1: inherited), and the pipe ends this side keeps.
struct TFds {
  int Std[3] = {-1, -1, -1};
  int Keep = -1;
  int KeepOut = -1;
  int KeepErr = -1;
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
    }
    switch (AOptions.Out) {
      case TChildOptions::TOut::Captured:
        fds.Std[1] = fds.Std[2] = own(TempFile(FTempFiles));
        FOutFile = FTempFiles.back();
        break;
      case TChildOptions::TOut::Pipes: {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        fds.Std[1] = own(out[1]);
        fds.KeepOut = out[0];
        if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        fds.Std[2] = own(err[1]);
        fds.KeepErr = err[0];
        break;
      }
      case TChildOptions::TOut::File:
        fds.Std[1] = fds.Std[2] = own(OpenOrThrow(AOptions.LogFile, O_WRONLY | O_CREAT | O_TRUNC));
        break;
      case TChildOptions::TOut::Null: fds.Std[1] = fds.Std[2] = own(OpenOrThrow("/dev/null", O_WRONLY)); break;
      case TChildOptions::TOut::Inherit: break;
    }
  } catch (...) {
    for (int fd : fds.Close) ::close(fd);
    for (int fd : {fds.Keep, fds.KeepOut, fds.KeepErr})
      if (fd >= 0) ::close(fd);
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
    for (int fd : {fds.Keep, fds.KeepOut, fds.KeepErr})
      if (fd >= 0) ::close(fd);
    FPid = -1;
    throw std::runtime_error("cannot start " + (AArgv ? (*AArgv)[0] : std::string("a child")) + ": " +
                             std::strerror(error));
  }
  FOwnGroup = AOptions.OwnGroup;
  FStdin = fds.Keep;
  FStdout = fds.KeepOut;
  FStderr = fds.KeepErr;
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
  for (int* fd : {&FStdout, &FStderr})
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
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
    FStdout = std::exchange(AOther.FStdout, -1);
    FStderr = std::exchange(AOther.FStderr, -1);
    FTempFiles = std::move(AOther.FTempFiles);
    AOther.FTempFiles.clear();
    FOutFile = std::move(AOther.FOutFile);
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
  o.In = AStdin.empty() ? TChildOptions::TIn::Null : TChildOptions::TIn::Pipe;
  o.Out = TChildOptions::TOut::Pipes;
  o.OwnGroup = false;
  o.DefaultSignals = false;
  TChild c;
  try {
    c = TChild(AArgv, o);
  } catch (const std::exception& e) {
    r.Err = e.what();
    return r;
  }
  // Read as it comes (a child must never stall on a full pipe), input fed alongside.
  const auto end = std::chrono::steady_clock::now() + ATimeout;
  if (c.InputFd() >= 0) ::fcntl(c.InputFd(), F_SETFL, O_NONBLOCK);
  size_t written = 0;
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    if (std::chrono::steady_clock::now() >= end) {
      r.TimedOut = true;
      break;
    }
    pollfd p[3] = {
        {outOpen ? c.OutputFd() : -1, POLLIN, 0}, {errOpen ? c.ErrorsFd() : -1, POLLIN, 0}, {c.InputFd(), POLLOUT, 0}};
    PumpPoll(p, 3, 10);
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0)
        (i == 0 ? r.Out : r.Err).append(buf, static_cast<size_t>(n));
      else
        (i == 0 ? outOpen : errOpen) = false;
    }
    if (c.InputFd() >= 0 && p[2].revents) {
      const ssize_t n = ::write(c.InputFd(), AStdin.data() + written, AStdin.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN) || written >= AStdin.size()) c.CloseInput();
    }
  }
  c.CloseInput();
  if (!r.TimedOut) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    r.TimedOut = !c.WaitExit(std::max(left, std::chrono::milliseconds(0)));
  }
  if (r.TimedOut) {
    c.Kill();
    return r;
  }
  if (WIFEXITED(c.WaitStatus())) r.ExitCode = WEXITSTATUS(c.WaitStatus());
  return r;
}

std::string SupportScript(const std::string& AName) {
  std::string f = __FILE__;
  return f.substr(0, f.rfind('/')) + "/" + AName;
}

}  // namespace Kit
