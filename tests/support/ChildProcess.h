#pragma once
// The one place where tests start other processes and reap them: programs (openssl,
// curl, python helpers, the X server) and functions run in a child of their own. Waits
// pump (Pump.h), so the services' threads can log meanwhile.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace Kit {

struct TChildOptions {
  // Standard input: a pipe held open until CloseInput, or nothing (/dev/null).
  enum class TIn { Pipe, Null };
  TIn In = TIn::Pipe;
  // Standard output and error: both into a temporary file (Output()), into two pipes this
  // side reads (OutputFd(), ErrorsFd()), into LogFile, nowhere, or to this program's own.
  enum class TOut { Captured, Pipes, File, Null, Inherit };
  TOut Out = TOut::Captured;
  std::string LogFile;
  // A process group of its own, so that Kill also reaches the helpers it starts.
  bool OwnGroup = true;
  // Signal handlers and mask as a fresh program has them (this one ignores SIGPIPE).
  bool DefaultSignals = true;
  // Sent SIGTERM when this test program dies, however it dies.
  bool EndsWithParent = false;
};

// A child process; killed (with its group) and reaped by the destructor.
class TChild {
public:
  TChild() = default;
  // Starts AArgv[0], searched in PATH; throws std::runtime_error when it cannot start.
  explicit TChild(const std::vector<std::string>& AArgv, const TChildOptions& AOptions = {});
  // Runs AFn in a forked child that ends with AFn's result (1 when it throws).
  static TChild Fork(const std::function<int()>& AFn, const TChildOptions& AOptions = {});
  ~TChild();
  TChild(TChild&& AOther) noexcept;
  TChild& operator=(TChild&& AOther) noexcept;
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  bool Running();
  // Pumps until the child has exited or ATimeout passed; true when it exited.
  bool WaitExit(std::chrono::milliseconds ATimeout);
  // Pumps until the output contains AText; false after ATimeout or when the child died.
  bool WaitOutput(const std::string& AText, std::chrono::milliseconds ATimeout);
  std::string Output() const;
  // After the exit: the exit code, or 128 + the signal that ended it; -1 before.
  int ExitCode() const { return FExitCode; }
  // After the exit: the wait status (WIFSIGNALED and the like).
  int WaitStatus() const { return FStatus; }
  pid_t Pid() const { return FPid; }
  // This side's ends of the pipes; -1 when there are none.
  int InputFd() const { return FStdin; }
  int OutputFd() const { return FStdout; }
  int ErrorsFd() const { return FStderr; }
  void CloseInput();
  // SIGKILL, then reaped.
  void Kill();
  // SIGTERM; SIGKILL when it has not ended within AGrace.
  void Stop(std::chrono::milliseconds AGrace = std::chrono::seconds(2));

private:
  void Start(const std::vector<std::string>* AArgv, const std::function<int()>* AFn, const TChildOptions& AOptions);
  void Signal(int ASignal);
  void Reap(bool ABlock);
  void Release();
  pid_t FPid = -1;
  bool FOwnGroup = false;
  int FStdin = -1;
  int FStdout = -1;
  int FStderr = -1;
  std::vector<std::string> FTempFiles;
  std::string FOutFile;
  int FExitCode = -1;
  int FStatus = 0;
};

struct TChildResult {
  int ExitCode = -1;  // -1 when killed after the time-out, ended by a signal, or not started
  bool TimedOut = false;
  std::string Out;
  std::string Err;
};
// Runs AArgv[0] (searched in PATH) to its end with AStdin as its standard input and its
// output and errors kept apart; killed after ATimeout.
TChildResult RunChild(const std::vector<std::string>& AArgv, std::chrono::milliseconds ATimeout,
                      const std::string& AStdin = "");

// Full path of a helper script in tests/support.
std::string SupportScript(const std::string& AName);

}  // namespace Kit
