#pragma once
// Global state of the core: base path, uptime start, last update check, the three
// registries and their locks, and the thread-safe copies of window state.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ThreadSafe.h"

class IProxyServer;
class IPortMapper;
class TAccessRestriction;

using TDateTime = std::chrono::system_clock::time_point;

// Build settings.
extern const char* const ContactAddress;
extern const char* const UpdateHost;

extern std::string FAppPath;  // working directory at InitUlvo + "/"
extern TDateTime FTimer;  // start of the uptime display
extern TDateTime FUpdate;  // last update request; zero (epoch) at start

// Entries may be empty (nullptr); every loop skips them.
extern std::vector<std::unique_ptr<IProxyServer>> FProxyList;
extern std::vector<std::unique_ptr<IPortMapper>> FMapperList;
extern std::vector<std::unique_ptr<TAccessRestriction>> FAccessList;

extern std::mutex FAccessLock;  // over FAccessList and its rules' fields
extern std::mutex FLogLock;  // over the log file; a leaf lock

// Copies of window state for worker threads; written by the window on the main thread.
extern TThreadSafeBoolean FLogToFile;
extern TThreadSafeBoolean FLogHTTPS;
extern TThreadSafeBoolean FLogErrors;
extern TThreadSafeString FTimeFormat;
extern TThreadSafeBoolean FMonitorShown;

// Begins the core's life (also again, in tests).
bool InitUlvo();
// Ends it, once: later calls do nothing. Stops the services, saves when Save, closes the
// log and frees every entry; a failed save is logged and raised after all that is done.
void SaveAndClose(bool Save);
// From the start of SaveAndClose on: nothing may be saved any more (the lists empty).
bool CoreClosed();
