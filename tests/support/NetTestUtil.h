#pragma once
// Helpers for the network layer's tests: loopback sockets, process runner that keeps the
// main thread's hand-overs running, descriptor and thread counts.
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/SocketFd.h"

namespace NetTest {

// Takes the machine-wide lock of a test port until this process ends; false when another
// test process holds it.
bool ClaimPort(int Port);

// Whether a socket listens on TCP port Port of loopback/any (from /proc/net/tcp*); with
// Owner, only one that process holds counts, not another program that took the port.
bool IsListening(int Port, pid_t Owner = 0);

// Fills ASs with AHost (IPv6 when it holds a ':', else IPv4) and APort and returns the
// address length. AParsed, when given, says whether inet_pton read AHost; when it did
// not, the address stays all zeros.
socklen_t FillSockaddr(const std::string& AHost, uint16_t APort, sockaddr_storage& ASs, bool* AParsed = nullptr);

// Milliseconds from T until now.
long MsSince(std::chrono::steady_clock::time_point T);
// The message of whatever Fn throws; "" when nothing.
std::string ErrorOf(const std::function<void()>& Fn);

// Open descriptors of this process (/proc/self/fd) and its threads (/proc/self/task).
int CountOpenFds();
int CountThreads();

// Pumps the main thread's hand-overs until Pred is true or TimeoutMs passed; returns Pred().
bool WaitUntil(const std::function<bool()>& Pred, int TimeoutMs = 5000);

// A connected loopback TCP pair (client end, server end), both blocking.
struct TTcpPair {
  TSocketFd Client;
  TSocketFd Server;
};
TTcpPair MakeTcpPair();

// Blocking loopback client with a receive time-out on every read.
class TRawClient {
public:
  // Connects to IP:Port (IPv4 or IPv6 literal); throws std::runtime_error on failure.
  TRawClient(const std::string& IP, uint16_t Port, int RecvTimeoutMs = 5000);
  void Send(const std::string& Data);
  // Reads exactly N bytes; returns fewer only at EOF or time-out.
  std::string RecvExact(size_t N);
  // Reads until EOF or time-out.
  std::string RecvAll();
  // Reads one line up to and including "\n".
  std::string RecvLine();
  // True when the peer closed (a read returns 0) within the time-out.
  bool WaitClosed();
  void ShutdownWrite();
  void Close() { FFd.Reset(); }
  int Fd() const { return FFd.Get(); }
  std::string LocalIP() const;
  uint16_t LocalPort() const;

private:
  TSocketFd FFd;
};

struct TProcessResult {
  int ExitCode = -1;  // -1 when killed for running too long
  std::string Out;
  std::string Err;
};
// Runs Argv[0] (searched in PATH) with Input on stdin, pumping hand-overs meanwhile;
// kills it after TimeoutMs.
TProcessResult RunProcess(const std::vector<std::string>& Argv, const std::string& Input = {}, int TimeoutMs = 20000);

// A fresh empty folder under /tmp (removed with its files by the destructor).
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  const std::string& Path() const { return FPath; }  // ends with "/"

private:
  std::string FPath;
};

std::string ReadFile(const std::string& Path);

}  // namespace NetTest
