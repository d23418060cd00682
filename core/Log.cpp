#include "core/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/MainForm.h"
#include "core/TimeFormat.h"
#include "core/UlvoBase.h"
#include "platform/MainThread.h"

namespace {

int FLogFile = -1;  // guarded by FLogLock
// A failed write has been shown in the view and no line has reached the file since.
std::atomic<bool> FLogFailing{false};

std::string LogFileName() { return Core().FAppPath + "Quillmor.log"; }

std::string ErrnoText(const std::string& What, int Err) {
  return What + " " + LogFileName() + ": " + std::strerror(Err);
}

}  // namespace

std::string CleanLogText(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  for (char ch : Text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F)
      out += "\xEF\xBF\xBD";
    else
      out += ch;
  }
  return out;
}

namespace {

std::string StampedLine(const std::string& Text) {
  const TDateTimeParts now = DecodeDateTime(std::chrono::system_clock::now());
  return CleanLogText("[" + FormatDateTime(Core().FTimeFormat.Value(), now) + "] " + Text);
}

void ToView(const std::string& ALine) {
  // No lock is held here: the main thread may be waiting for this very thread.
  if (MainForm() != nullptr) {
    MainThread::Synchronize([&ALine] {
      if (IMainForm* form = MainForm()) form->LogMemoLine(ALine);
    });
  }
}

}  // namespace

void LogLine(const std::string& Text, bool IsHTTPS, bool IsError) {
  if (IsHTTPS && !Core().FLogHTTPS.Value()) return;
  if (IsError && !Core().FLogErrors.Value()) return;
  const std::string line = StampedLine(Text);
  ToView(line);
  if (Core().FLogToFile.Value()) WriteLog(line);
}

void LogLineOrReport(const std::string& Text, bool IsHTTPS, bool IsError) {
  try {
    LogLine(Text, IsHTTPS, IsError);
  } catch (const EInOutError& e) {
    // One report per run of failures: a broken file would otherwise double every line.
    if (!FLogFailing.exchange(true)) ToView(StampedLine(std::string("[Main] Unable to write log file: ") + e.what()));
  }
}

void WriteLog(const std::string& Line) {
  std::lock_guard<std::mutex> g(Core().FLogLock);
  if (FLogFile < 0) {
    // Appends when the file exists, else creates it (0666 less the umask). Without
    // O_NONBLOCK a FIFO in its place would hold the caller in open() for ever.
    int fd = open(LogFileName().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) throw EInOutError(ErrnoText("Cannot open", errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const int err = errno;
      close(fd);
      throw EInOutError(ErrnoText("Cannot open", err));
    }
    // A device or FIFO could block or swallow every line.
    if (!S_ISREG(st.st_mode)) {
      close(fd);
      throw EInOutError("Cannot open " + LogFileName() + ": not a regular file");
    }
    fcntl(fd, F_SETFL, O_APPEND);
    FLogFile = fd;
  }
  // One write per line, unbuffered, so lines of different threads never interleave
  // and each is with the system once LogLine returns.
  const std::string data = Line + "\n";
  // Where this line begins: a write cut short (disk full) is cut off there again.
  const off_t start = lseek(FLogFile, 0, SEEK_END);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = write(FLogFile, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // The next line then starts on a line of its own, not after the fragment.
      if (done > 0 && start >= 0) (void)!ftruncate(FLogFile, start);
      throw EInOutError(ErrnoText("Cannot write", err));
    }
    done += static_cast<size_t>(w);
  }
  FLogFailing.store(false);
}

bool HaveLog() {
  std::lock_guard<std::mutex> g(Core().FLogLock);
  return FLogFile >= 0;
}

void CloseLog() {
  std::lock_guard<std::mutex> g(Core().FLogLock);
  if (FLogFile >= 0) {
    close(FLogFile);
    FLogFile = -1;
  }
  FLogFailing.store(false);
}

void ShowError(const std::string& Text) {
  IMainForm* form = MainForm();
  if (form != nullptr && !form->IsStartingUp()) {
    form->ShowErrorBox(Text);
    return;
  }
  // Start-up (or no window yet): the error becomes a log line. A log file failure must
  // not turn a reported refusal into an exception out of the registries.
  LogLineOrReport("[Main] " + Text, false, false);
}
