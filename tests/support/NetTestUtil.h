#pragma once
// Test ports claimed machine-wide, loopback addresses and a connected pair, descriptor
// and thread counts; it also brings in the kit's basics (temporary folder, raw client,
// pump, child processes).
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/SocketFd.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Pump.h"
#include "tests/support/RawClient.h"
#include "tests/support/TempDir.h"

namespace Kit {

// Takes the machine-wide lock of a test port until this process ends; false when another
// test process holds it.
bool ClaimPort(int Port);
// A port below the system's ephemeral range (so that no outgoing connection of a test
// run meanwhile takes it), claimed, and bindable for TCP on AHost a moment ago; 0 when
// none was found. Never the same twice on this machine while this process runs.
uint16_t FreePort(const std::string& AHost = "127.0.0.1");
// The same on loopback, bindable for both TCP and UDP; -1 when none was found.
int FreeTcpPort();
int FreeUdpPort();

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

// A connected loopback TCP pair (client end, server end), both blocking.
struct TTcpPair {
  TSocketFd Client;
  TSocketFd Server;
};
TTcpPair MakeTcpPair();

}  // namespace Kit
