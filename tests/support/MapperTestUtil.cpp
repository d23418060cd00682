#include "MapperTestUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include "tests/support/NetTestUtil.h"

namespace Kit {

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
