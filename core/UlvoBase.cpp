#include "core/UlvoBase.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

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
  if (FAppPath != "/") FAppPath += "/";
  FTimer = std::chrono::system_clock::now();
  return true;
}
