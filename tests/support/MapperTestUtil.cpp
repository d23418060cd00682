#include "MapperTestUtil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/MainThread.h"
#include "tests/support/NetTestUtil.h"

extern char** environ;

namespace Kit {

TChild::TChild(const std::vector<std::string>& Argv) {
  char tmpl[] = "/tmp/quillmor-mapper-child-XXXXXX";
  int out = mkstemp(tmpl);
  if (out < 0) throw std::runtime_error("mkstemp failed");
  FOutFile = tmpl;
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  // A fresh process group, so that Kill reaches helpers the child starts.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<char*> argv;
  for (const auto& a : Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = posix_spawnp(&FPid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out);
  if (rc != 0) {
    close(in[1]);
    FPid = -1;
    throw std::runtime_error("cannot start " + Argv[0] + ": " + strerror(rc));
  }
  FStdin = in[1];
}

TChild::~TChild() {
  Kill();
  if (!FOutFile.empty()) unlink(FOutFile.c_str());
}

TChild::TChild(TChild&& Other) noexcept { *this = std::move(Other); }

TChild& TChild::operator=(TChild&& Other) noexcept {
  if (this != &Other) {
    Kill();
    if (!FOutFile.empty()) unlink(FOutFile.c_str());
    FPid = Other.FPid;
    FStdin = Other.FStdin;
    FOutFile = std::move(Other.FOutFile);
    FExitCode = Other.FExitCode;
    Other.FPid = -1;
    Other.FStdin = -1;
    Other.FOutFile.clear();
  }
  return *this;
}

void TChild::Reap(bool Block) {
  if (FPid <= 0) return;
  int status = 0;
  pid_t r = waitpid(FPid, &status, Block ? 0 : WNOHANG);
  if (r == FPid) {
    FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FPid = -1;
  }
}

bool TChild::Running() {
  Reap(false);
  return FPid > 0;
}

bool TChild::WaitExit(std::chrono::milliseconds Timeout) {
  return PumpUntil([&] { return !Running(); }, Timeout);
}

std::string TChild::Output() const {
  std::ifstream f(FOutFile, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool TChild::WaitOutput(const std::string& Text, std::chrono::milliseconds Timeout) {
  bool found = false;
  PumpUntil(
      [&] {
        found = Output().find(Text) != std::string::npos;
        return found || !Running();
      },
      Timeout);
  return found || Output().find(Text) != std::string::npos;
}

void TChild::CloseInput() {
  if (FStdin >= 0) close(FStdin);
  FStdin = -1;
}

void TChild::Kill() {
  CloseInput();
  if (FPid > 0) {
    kill(-FPid, SIGKILL);
    kill(FPid, SIGKILL);
    Reap(true);
  }
}

std::string SupportDir() {
  std::string f = __FILE__;
  auto slash = f.rfind('/');
  return slash == std::string::npos ? "." : f.substr(0, slash);
}

TChild RunRemote(const std::vector<std::string>& Args) {
  std::vector<std::string> argv{"python3", "-u", SupportDir() + "/MapperRemote.py"};
  argv.insert(argv.end(), Args.begin(), Args.end());
  return TChild(argv);
}

// Binds Port (0: the system picks) on loopback and returns the bound port, or -1.
static int TryPort(int Type, int Port) {
  int fd = socket(AF_INET, Type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(Port));
  int port = -1;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Random ports below the ephemeral range, free for both TCP and UDP, never the same twice
// in this process nor in two processes at once: the system's own choice repeats itself.
static int UniquePort(int) {
  static std::mutex lock;
  static std::set<int> given;
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::lock_guard<std::mutex> g(lock);
  for (int i = 0; i < 1000; ++i) {
    const int p = 20000 + static_cast<int>(rng() % 12000);
    if (given.count(p) || !ClaimPort(p)) continue;
    given.insert(p);  // claimed even if taken by others now: never tried again here
    if (TryPort(SOCK_STREAM, p) != p || TryPort(SOCK_DGRAM, p) != p) continue;
    return p;
  }
  return -1;
}

int FreeTcpPort() { return UniquePort(SOCK_STREAM); }
int FreeUdpPort() { return UniquePort(SOCK_DGRAM); }

bool WaitListening(int Port, std::chrono::milliseconds Timeout) {
  return PumpUntil([&] { return IsListening(Port); }, Timeout);
}

bool WaitListening(const TChild& Child, int Port, std::chrono::milliseconds Timeout) {
  return PumpUntil([&] { return Child.Pid() > 0 && IsListening(Port, Child.Pid()); }, Timeout);
}

size_t CountOf(const std::string& Text, const std::string& Needle) {
  size_t n = 0;
  for (size_t p = 0; (p = Text.find(Needle, p)) != std::string::npos; p += Needle.size()) ++n;
  return n;
}

std::vector<std::string> LinesWith(const std::vector<std::string>& Lines, const std::string& Text) {
  std::vector<std::string> out;
  for (const auto& l : Lines)
    if (l.find(Text) != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace Kit
