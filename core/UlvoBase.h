#pragma once
// The core's state, owned by one object: base path, uptime start, last update check,
// the three registries, the access rules' published snapshot, and the thread-safe copies
// of window state that worker threads read.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "platform/ThreadSafe.h"

class IService;
class IProxyServer;
class IPortMapper;
class TAccessRestriction;

// Build settings.
extern const char* const ContactAddress;
extern const char* const UpdateHost;

// The window state that the log and the services read from their own threads.
struct TLogSettings {
  bool LogToFile = false;
  bool LogHTTPS = false;
  bool LogErrors = false;
  std::string TimeFormat = "hh:nn:ss.zzz";
  bool MonitorShown = false;
};

// A rule's values as one access decision reads them.
struct TRuleValues {
  std::string OwnHost, RemHost;
  int32_t OwnPort = 0, RemPort = 0;
  bool Enable = false, Allow = false;
};
using TRuleSnapshot = std::shared_ptr<const std::vector<TRuleValues>>;

class TCore {
public:
  TCore();
  ~TCore();
  TCore(const TCore&) = delete;
  TCore& operator=(const TCore&) = delete;

  std::string FAppPath;  // working directory at InitUlvo + "/"
  TDateTime FUpdate{};  // last update request; zero (epoch) at start

  // The point the uptime display counts from: set by InitUlvo, cleared by a Stop and set
  // again by the next Start, so the first run counts from the program's start.
  std::optional<TDateTime> UptimeStart() const;
  void SetUptimeStart(TDateTime AStart);
  void ClearUptimeStart();
  // A Start: from now on, unless a start is still set.
  void StartUptimeIfUnset();

  // Read from any thread; written through SetLogSettings only.
  TThreadSafeBoolean FLogToFile{false};
  TThreadSafeBoolean FLogHTTPS{false};
  TThreadSafeBoolean FLogErrors{false};
  TThreadSafeString FTimeFormat{"hh:nn:ss.zzz"};
  TThreadSafeBoolean FMonitorShown{false};
  std::mutex FLogLock;  // over the log file; a leaf lock

  // Either window, whenever one of these changes.
  void SetLogSettings(const TLogSettings& A);

  // ---- Proxy servers and port mappers; main thread only ----
  const std::vector<std::unique_ptr<IProxyServer>>& Proxies() const { return FProxyList; }
  const std::vector<std::unique_ptr<IPortMapper>>& Mappers() const { return FMapperList; }
  // The new entry's index; null is refused (std::invalid_argument).
  int AddProxy(std::unique_ptr<IProxyServer> AProxy);
  int AddMapper(std::unique_ptr<IPortMapper> AMapper);
  // Exact, case-sensitive; -1 when none.
  int FindProxy(const std::string& AName) const;
  int FindMapper(const std::string& AName) const;
  // Frees the entry (which stops it first); the later ones move up.
  void RemoveProxy(int AIndex);
  void RemoveMapper(int AIndex);
  // Closes every client connection of the entry.
  void DropProxy(int AIndex);
  void DropMapper(int AIndex);
  // Every proxy server, then every port mapper, in list order.
  void ForEachService(const std::function<void(IService&)>& AAction) const;

  // ---- Access rules; changed on the main thread only ----
  const std::vector<std::unique_ptr<TAccessRestriction>>& Rules() const { return FAccessList; }
  int AddRule(std::unique_ptr<TAccessRestriction> ARule);
  // The rule at AIndex takes ARule's values.
  void EditRule(int AIndex, TAccessRestriction& ARule);
  void RemoveRule(int AIndex);
  int FindRule(const std::string& AName) const;
  // What the access decision reads, from any thread: the rules as of the last change,
  // never changed afterwards.
  TRuleSnapshot RuleSnapshot() const;
  // While one exists, changes are published when the last one ends instead of after
  // each: for many rules in a row (the settings load).
  class TRuleBatch {
  public:
    TRuleBatch();
    ~TRuleBatch();
    TRuleBatch(const TRuleBatch&) = delete;
    TRuleBatch& operator=(const TRuleBatch&) = delete;
  };

  // Frees every entry; services are stopped by their destructors.
  void ClearEntries();
  // As at the start of a run, apart from FAppPath: no entry, default log settings, no
  // uptime start, no update check yet (tests).
  void Reset();

private:
  void PublishRules();

  TDateTime FTimer{};  // time point: the uptime's start; zero (the epoch) = unset

  std::vector<std::unique_ptr<IProxyServer>> FProxyList;
  std::vector<std::unique_ptr<IPortMapper>> FMapperList;
  std::vector<std::unique_ptr<TAccessRestriction>> FAccessList;
  mutable std::mutex FAccessLock;  // over FRules, the pointer only
  TRuleSnapshot FRules;
  int FBatchDepth = 0;
  bool FBatchChanged = false;
};

// The one core of the process.
TCore& Core();

// Begins the core's life (also again, in tests).
bool InitUlvo();
// Ends it, once: later calls do nothing. Stops the services, saves when Save, closes the
// log and frees every entry; a failed save is logged and raised after all that is done.
void SaveAndClose(bool Save);
// From the start of SaveAndClose on: nothing may be saved any more (the lists empty).
bool ShutdownBegun();
