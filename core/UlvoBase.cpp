#include "core/UlvoBase.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <system_error>

#include "core/Access.h"
#include "core/Log.h"
#include "core/MainControl.h"
#include "core/MainForm.h"
#include "core/Service.h"
#include "core/Settings.h"

const char* const ContactAddress = "support@tarsyn.example";
const char* const UpdateHost = "update.tarsyn.example";

std::string FAppPath;
TDateTime FTimer{};
TDateTime FUpdate{};

std::mutex FAccessLock;
std::mutex FLogLock;

TThreadSafeBoolean FLogToFile{false};
TThreadSafeBoolean FLogHTTPS{false};
TThreadSafeBoolean FLogErrors{false};
TThreadSafeString FTimeFormat{"hh:nn:ss.zzz"};
TThreadSafeBoolean FMonitorShown{false};

namespace {

// SaveAndClose ends the core's life once: a second call (the session's end during the
// exit question, then Yes) would save the emptied lists.
bool FClosing = false;
bool FClosed = false;

}  // namespace

bool InitUlvo() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) throw std::system_error(errno, std::generic_category(), "getcwd");
  FAppPath = std::string(buf);
  if (FAppPath != "/") FAppPath += "/";
  FTimer = std::chrono::system_clock::now();
  FClosing = false;
  FClosed = false;
  return true;
}

bool CoreClosed() { return FClosing || FClosed; }

void SaveAndClose(bool Save) {
  if (FClosing || FClosed) return;
  FClosing = true;
  IMainForm* form = MainForm();
  // The Start/Stop handler stops every enabled service while they run.
  try {
    if (form != nullptr && MainControl().Running()) form->StartButtonClick();
  } catch (const std::exception& e) {
    LogLineOrReport(std::string("[Main] Exception: ") + e.what());
  }
  // A failed save is logged and passes out at the end: the close goes on all the same.
  std::exception_ptr saveError;
  if (Save) {
    try {
      WriteSettingsFile();
    } catch (const std::exception& e) {
      saveError = std::current_exception();
      LogLineOrReport(std::string("[Main] ") + e.what());
    }
  }
  CloseLog();
  for (auto& p : FProxyList) p.reset();
  for (auto& m : FMapperList) m.reset();
  FProxyList.clear();
  FMapperList.clear();
  {
    std::lock_guard<std::mutex> g(FAccessLock);
    for (auto& r : FAccessList) r.reset();
    FAccessList.clear();
  }
  FClosed = true;
  FClosing = false;
  if (saveError) std::rethrow_exception(saveError);
}
