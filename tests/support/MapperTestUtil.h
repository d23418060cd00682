#pragma once
// Helpers for the port mapper tests: child processes waited for while the main thread
// pumps, and ports free for both TCP and UDP.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/NetTestUtil.h"

namespace Kit {

// A child process whose stdout and stderr go to a temporary file; killed on destruction.
class TChild {
public:
  TChild() = default;
  explicit TChild(const std::vector<std::string>& Argv);
  ~TChild();
  TChild(TChild&& Other) noexcept;
  TChild& operator=(TChild&& Other) noexcept;
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  bool Running();
  // Pumps the main thread until the child has exited or Timeout passed; true when exited.
  bool WaitExit(std::chrono::milliseconds Timeout);
  // Pumps until the output contains Text; false after Timeout or when the child died.
  bool WaitOutput(const std::string& Text, std::chrono::milliseconds Timeout);
  std::string Output() const;
  int ExitCode() const { return FExitCode; }
  pid_t Pid() const { return FPid; }
  void Kill();
  // Closes the child's stdin (it was a pipe held open by us).
  void CloseInput();

private:
  void Reap(bool Block);
  pid_t FPid = -1;
  int FStdin = -1;
  std::string FOutFile;
  int FExitCode = -1;
};

// Directory of this helper's sources (where MapperRemote.py lives).
std::string SupportDir();
// python3 MapperRemote.py <Args...>
TChild RunRemote(const std::vector<std::string>& Args);

// A loopback port that was free a moment ago and that no other test process is handed.
int FreeTcpPort();
int FreeUdpPort();

// Pumps until some process listens on TCP port Port of loopback/any (from /proc/net/tcp*).
bool WaitListening(int Port, std::chrono::milliseconds Timeout);
// The same, but the listener must be Child's own: another program on that port does not count.
bool WaitListening(const TChild& Child, int Port, std::chrono::milliseconds Timeout);

// How often Needle occurs in Text.
size_t CountOf(const std::string& Text, const std::string& Needle);

// Output lines that contain Text, in order.
std::vector<std::string> LinesWith(const std::vector<std::string>& Lines, const std::string& Text);

}  // namespace Kit
