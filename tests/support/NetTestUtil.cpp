#include "support/NetTestUtil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

namespace Kit {

// Lock files shared by every test process of the machine: a port is handed out only while
// its lock can be taken, and the lock is held until this process ends, so parallel test
// programs (and the Python tests, which use the same folder) never meet on one port
// between the check and the bind.
bool ClaimPort(int Port) {
  static const std::string dir = [] {
    const char* tmp = getenv("TMPDIR");
    std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillmor-test-ports";
    mkdir(d.c_str(), 01777);
    return d;
  }();
  const std::string path = dir + "/" + std::to_string(Port);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  return true;  // fd stays open: the lock lasts as long as this process
}

namespace {

// Whether a socket of AType binds APort on AHost now.
bool Bindable(int AType, const std::string& AHost, uint16_t APort) {
  sockaddr_storage ss{};
  const socklen_t len = FillSockaddr(AHost, APort, ss);
  const int fd = ::socket(ss.ss_family, AType | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

// A random claimed port of 20000-31999 for which AFree holds; the system's own choice
// repeats itself. A port once claimed is never tried again here, even if taken by others.
int ClaimedPort(const std::function<bool(uint16_t)>& AFree) {
  static std::mutex lock;
  static std::set<int> given;
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::lock_guard<std::mutex> g(lock);
  for (int i = 0; i < 1000; ++i) {
    const int p = 20000 + static_cast<int>(rng() % 12000);
    if (given.count(p) || !ClaimPort(p)) continue;
    given.insert(p);
    if (AFree(static_cast<uint16_t>(p))) return p;
  }
  return -1;
}

}  // namespace

uint16_t FreePort(const std::string& AHost) {
  const int p = ClaimedPort([&](uint16_t APort) { return Bindable(SOCK_STREAM, AHost, APort); });
  return p < 0 ? 0 : static_cast<uint16_t>(p);
}

int FreeTcpPort() {
  return ClaimedPort([](uint16_t APort) {
    return Bindable(SOCK_STREAM, "127.0.0.1", APort) && Bindable(SOCK_DGRAM, "127.0.0.1", APort);
  });
}

int FreeUdpPort() { return FreeTcpPort(); }

// The directory stream is still open while its entries are counted, so a count of /proc/self/fd
// includes the stream's own descriptor.
static int CountDir(const char* Path) {
  DIR* d = ::opendir(Path);
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

int CountOpenFds() { return CountDir("/proc/self/fd") - 1; }  // minus the one opendir holds
int CountThreads() { return CountDir("/proc/self/task"); }

// Inodes of the sockets listening on TCP port Port of loopback/any.
static std::set<std::string> ListeningInodes(int Port) {
  char want[8];
  snprintf(want, sizeof want, ":%04X", Port);
  std::set<std::string> inodes;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(file);
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) inodes.insert(inode);
    }
  }
  return inodes;
}

// Whether process Pid holds one of Inodes among its descriptors.
static bool HoldsSocket(pid_t Pid, const std::set<std::string>& Inodes) {
  const std::string fdDir = "/proc/" + std::to_string(Pid) + "/fd";
  DIR* d = opendir(fdDir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    char target[64];
    const std::string link = fdDir + "/" + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    // "socket:[12345]"
    if (strncmp(target, "socket:[", 8) == 0 && n > 9 && Inodes.count(std::string(target + 8, n - 9))) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

bool IsListening(int Port, pid_t Owner) {
  const std::set<std::string> inodes = ListeningInodes(Port);
  return Owner > 0 ? HoldsSocket(Owner, inodes) : !inodes.empty();
}

// Writes only family, port and address, so the caller must pass zeroed storage; other fields, such
// as the IPv6 scope id, keep what they held. Names are not looked up: "localhost" does not parse.
socklen_t FillSockaddr(const std::string& AHost, uint16_t APort, sockaddr_storage& ASs, bool* AParsed) {
  bool parsed;
  socklen_t len;
  if (AHost.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ASs);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(APort);
    parsed = inet_pton(AF_INET6, AHost.c_str(), &a->sin6_addr) == 1;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ASs);
    a->sin_family = AF_INET;
    a->sin_port = htons(APort);
    parsed = inet_pton(AF_INET, AHost.c_str(), &a->sin_addr) == 1;
    len = sizeof *a;
  }
  if (AParsed) *AParsed = parsed;
  return len;
}

// The steady clock ignores changes of the system time. Fractions are cut off, so 1.9 ms gives 1.
long MsSince(std::chrono::steady_clock::time_point T) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - T).count();
}

// Only exceptions derived from std::exception are turned into text; others pass through to the
// caller.
std::string ErrorOf(const std::function<void()>& Fn) {
  try {
    Fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TTcpPair MakeTcpPair() {
  TSocketFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is 0, so the system picks one, and getsockname writes it back into a for the
  // connect below.
  if (::bind(l.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(l.Get(), 1) < 0 ||
      ::getsockname(l.Get(), reinterpret_cast<sockaddr*>(&a), &len) < 0)
    throw std::runtime_error("listen failed");
  TTcpPair p;
  p.Client.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // One thread is enough for both ends: the kernel completes the handshake for a listening socket,
  // so connect returns before accept4 is called.
  if (::connect(p.Client.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
    throw std::runtime_error("connect failed");
  p.Server.Reset(::accept4(l.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!p.Server.Valid()) throw std::runtime_error("accept failed");
  return p;
}

}  // namespace Kit
