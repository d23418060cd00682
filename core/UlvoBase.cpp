#include "core/UlvoBase.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "core/Access.h"
#include "core/EntryFields.h"
#include "core/Log.h"
#include "core/MainControl.h"
#include "core/MainForm.h"
#include "core/ServiceInterface.h"
#include "core/Settings.h"

const char* const ContactAddress = "support@tarsyn.example";
const char* const UpdateHost = "update.tarsyn.example";

namespace {

template <typename TList>
void CheckIndex(const TList& AList, int AIndex) {
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= AList.size()) throw std::out_of_range("entry index");
}

template <typename TList>
int FindByName(const TList& AList, const std::string& AName) {
  for (size_t i = 0; i < AList.size(); ++i)
    if (AList[i]->Name().Value() == AName) return static_cast<int>(i);
  return -1;
}

template <typename TList, typename TEntry>
int Append(TList& AList, TEntry AEntry) {
  if (!AEntry) throw std::invalid_argument("no entry");
  AList.push_back(std::move(AEntry));
  return static_cast<int>(AList.size()) - 1;
}

// The entry is freed (a service stops) before the later ones move up.
template <typename TList>
void Remove(TList& AList, int AIndex) {
  CheckIndex(AList, AIndex);
  AList[static_cast<size_t>(AIndex)].reset();
  AList.erase(AList.begin() + AIndex);
}

template <typename TList>
void Drop(const TList& AList, int AIndex) {
  CheckIndex(AList, AIndex);
  AList[static_cast<size_t>(AIndex)]->DoDrop();
}

}  // namespace

TCore::TCore() : FRules(std::make_shared<const std::vector<TRuleValues>>()) {}

// The services stop in their destructors, which need their complete types.
TCore::~TCore() = default;

TCore& Core() {
  static TCore core;
  return core;
}

void TCore::SetLogSettings(const TLogSettings& A) {
  FLogToFile.SetValue(A.LogToFile);
  FLogHTTPS.SetValue(A.LogHTTPS);
  FLogErrors.SetValue(A.LogErrors);
  FTimeFormat.SetValue(A.TimeFormat);
  FMonitorShown.SetValue(A.MonitorShown);
}

std::optional<TDateTime> TCore::UptimeStart() const {
  if (FTimer == TDateTime{}) return std::nullopt;
  return FTimer;
}

void TCore::SetUptimeStart(TDateTime AStart) { FTimer = AStart; }

void TCore::ClearUptimeStart() { FTimer = TDateTime{}; }

void TCore::StartUptimeIfUnset() {
  if (FTimer == TDateTime{}) FTimer = std::chrono::system_clock::now();
}

int TCore::AddProxy(std::unique_ptr<IProxyServer> AProxy) { return Append(FProxyList, std::move(AProxy)); }
int TCore::AddMapper(std::unique_ptr<IPortMapper> AMapper) { return Append(FMapperList, std::move(AMapper)); }
int TCore::FindProxy(const std::string& AName) const { return FindByName(FProxyList, AName); }
int TCore::FindMapper(const std::string& AName) const { return FindByName(FMapperList, AName); }

void TCore::RemoveProxy(int AIndex) { Remove(FProxyList, AIndex); }
void TCore::RemoveMapper(int AIndex) { Remove(FMapperList, AIndex); }
void TCore::DropProxy(int AIndex) { Drop(FProxyList, AIndex); }
void TCore::DropMapper(int AIndex) { Drop(FMapperList, AIndex); }

void TCore::ForEachService(const std::function<void(IService&)>& AAction) const {
  for (const auto& p : FProxyList) AAction(*p);
  for (const auto& m : FMapperList) AAction(*m);
}

int TCore::AddRule(std::unique_ptr<TAccessRestriction> ARule) {
  const int n = Append(FAccessList, std::move(ARule));
  PublishRules();
  return n;
}

void TCore::EditRule(int AIndex, TAccessRestriction& ARule) {
  CheckIndex(FAccessList, AIndex);
  CopyEntry(AccessFields(), ARule, *FAccessList[static_cast<size_t>(AIndex)]);
  PublishRules();
}

void TCore::RemoveRule(int AIndex) {
  Remove(FAccessList, AIndex);
  PublishRules();
}

int TCore::FindRule(const std::string& AName) const { return FindByName(FAccessList, AName); }

TRuleSnapshot TCore::RuleSnapshot() const {
  std::lock_guard<std::mutex> g(FAccessLock);
  return FRules;
}

void TCore::PublishRules() {
  if (FBatchDepth > 0) {
    FBatchChanged = true;
    return;
  }
  auto rules = std::make_shared<std::vector<TRuleValues>>();
  rules->reserve(FAccessList.size());
  for (const auto& r : FAccessList)
    rules->push_back({r->OwnHost().Value(), r->RemHost().Value(), r->OwnPort().Value(), r->RemPort().Value(),
                      r->IsEnable().Value(), r->IsAllow().Value()});
  TRuleSnapshot published = std::move(rules);
  // The old snapshot is freed outside the lock, by whoever holds it last.
  std::lock_guard<std::mutex> g(FAccessLock);
  FRules.swap(published);
}

TCore::TRuleBatch::TRuleBatch() { ++Core().FBatchDepth; }

TCore::TRuleBatch::~TRuleBatch() {
  TCore& core = Core();
  if (--core.FBatchDepth == 0 && core.FBatchChanged) {
    core.FBatchChanged = false;
    core.PublishRules();
  }
}

void TCore::ClearEntries() {
  FProxyList.clear();
  FMapperList.clear();
  FAccessList.clear();
  PublishRules();
}

void TCore::Reset() {
  ClearEntries();
  SetLogSettings({});
  FTimer = TDateTime{};
  FUpdate = TDateTime{};
}

namespace {

// SaveAndClose ends the core's life once: a second call (the session's end during the
// exit question, then Yes) would save the emptied lists.
bool FShutdown = false;

}  // namespace

bool InitUlvo() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) throw std::system_error(errno, std::generic_category(), "getcwd");
  TCore& core = Core();
  core.FAppPath = std::string(buf);
  if (core.FAppPath != "/") core.FAppPath += "/";
  core.SetUptimeStart(std::chrono::system_clock::now());
  FShutdown = false;
  return true;
}

bool ShutdownBegun() { return FShutdown; }

void SaveAndClose(bool Save) {
  if (FShutdown) return;
  FShutdown = true;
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
  Core().ClearEntries();
  if (saveError) std::rethrow_exception(saveError);
}
