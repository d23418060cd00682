/*
 * Holds the core's shared state and the steps that open and close it. InitUlvo gives FAppPath and
 * FTimer their values, so it has to run before either is used. SaveAndClose goes the other way: it
 * stops, saves, closes the log and only then frees the entries.
 */
#include "core/UlvoBase.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "core/Access.h"
#include "core/Log.h"
#include "core/Service.h"
#include "core/Settings.h"
#include "platform/MainForm.h"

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

bool InitUlvo() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) throw std::system_error(errno, std::generic_category(), "getcwd");
  FAppPath = std::string(buf);
  // The root is already "/" and gets no second slash; "/srv/app" becomes "/srv/app/".
  if (FAppPath != "/") FAppPath += "/";
  FTimer = std::chrono::system_clock::now();
  return true;
}

void SaveAndClose(bool Save) {
  IMainForm* form = MainForm();
  // The Start/Stop handler stops every enabled service while they run.
  if (form != nullptr && form->MonitorTimerEnabled()) form->StartButtonClick();
  // A failed save passes out here: the log stays open and every entry stays listed.
  if (Save) SaveSettings();
  CloseLog();
  // Each slot turns null before its object is destroyed, and the vectors shrink only afterwards.
  for (auto& p : FProxyList) p.reset();
  for (auto& m : FMapperList) m.reset();
  FProxyList.clear();
  FMapperList.clear();
  {
    std::lock_guard<std::mutex> g(FAccessLock);
    for (auto& r : FAccessList) r.reset();
    FAccessList.clear();
  }
}
