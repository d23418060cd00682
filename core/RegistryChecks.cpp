#include "core/RegistryChecks.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/Access.h"
#include "core/IniText.h"
#include "core/Log.h"
#include "core/MainForm.h"
#include "core/Registry.h"
#include "core/ServiceInterface.h"
#include "core/UlvoBase.h"
#include "core/Validators.h"

int32_t ReadIntegerText(const std::string& S, int32_t ADefault) { return StrToIntDef(S, ADefault); }

bool ReadBooleanText(const std::string& S, bool ADefault) {
  int32_t v = 0;
  if (TryStrToInt(S, v)) return v != 0;
  const std::string folded = FoldCase(S);
  if (folded == "true") return true;
  if (folded == "false") return false;
  return ADefault;
}

int32_t ReadStrictInteger(const std::string& S) {
  int32_t v = 0;
  if (!TryStrToInt(S, v)) throw std::invalid_argument("Not an integer text: " + S);
  return v;
}

std::string ProxyProtocolText(bool AIsFive, bool AIsFour, bool AIsHTTP) {
  if (AIsHTTP) return "HTTPS";
  if (AIsFive && AIsFour) return "SOCKS";
  if (AIsFive) return "SOCKS5";
  return "SOCKS4";
}

std::string MapperProtocolText(bool AIsTCP, bool AIsUDP) {
  if (AIsTCP && AIsUDP) return "Both";
  if (AIsTCP) return "TCP";
  return "UDP";
}

bool CheckEntryName(const std::string& AName, const char* AKindText) {
  // Blank and reserved are judged on the trimmed name: the settings reader trims
  // section names, so " Quillmor" would come back as the options section.
  if (TrimControls(AName).empty()) {
    ShowError(std::string(AKindText) + " name not specified");
    return false;
  }
  // The settings file keeps one name per line.
  if (AName.find_first_of("\r\n") != std::string::npos) {
    ShowError(std::string(AKindText) + " name contains a line break");
    return false;
  }
  if (SameName(AName, "Quillmor")) {
    ShowError(std::string(AKindText) + " name is reserved: " + AName);
    return false;
  }
  return true;
}

namespace {

const char* const NameProxy = "Specified name conflicts with existing proxy server: ";
const char* const PortProxy = "Specified port conflicts with existing proxy server: ";
const char* const NameMapper = "Specified name conflicts with existing port mapper: ";
const char* const PortMapper = "Specified port conflicts with existing port mapper: ";
const char* const NameAccess = "Specified name conflicts with existing access restriction: ";
const char* const PortAccess = "Specified port conflicts with existing access restriction: ";

// Ports are compared by value: "080" is held, written and read back as 80, so it is
// the same listening address as "80". A text that is no number matches nothing.
bool PortValue(const std::string& APort, int32_t& AValue) { return TryStrToInt(APort, AValue); }

std::string NameKey(const std::string& AName) { return FoldCase(TrimControls(AName)); }

std::string AddressKey(const std::string& AHost, int32_t APort) {
  std::string k = AHost;
  k += '\0';
  k += std::to_string(APort);
  return k;
}

std::string RuleKey(const std::string& AOwnHost, int32_t AOwnPort, const std::string& ARemHost, int32_t ARemPort) {
  return AddressKey(AOwnHost, AOwnPort) + '\0' + AddressKey(ARemHost, ARemPort);
}

constexpr int NoEntry = std::numeric_limits<int>::max();

// Entries of one list by name and by address; each index list is in list order, so
// the first conflict of a scan in list order is the smallest index found.
struct TListIndex {
  using TIndexes = std::vector<int>;
  size_t Seen = 0;  // entries indexed so far, from the list's start
  std::unordered_map<std::string, TIndexes> Names;
  std::unordered_map<std::string, TIndexes> Addresses;  // host text and port; rules: all four parts
  std::unordered_map<int32_t, TIndexes> Ports;  // services: every entry by port
  std::unordered_map<int32_t, TIndexes> ZeroHostPorts;  // services: entries on the zero address

  template <typename TMap, typename TKey>
  static int First(const TMap& AMap, const TKey& AKey, int ASkip) {
    auto it = AMap.find(AKey);
    if (it == AMap.end()) return NoEntry;
    for (int i : it->second)
      if (i != ASkip) return i;
    return NoEntry;
  }

  void AddService(int AIndex, const std::string& AName, const std::string& AHost, int32_t APort) {
    Names[NameKey(AName)].push_back(AIndex);
    Addresses[AddressKey(AHost, APort)].push_back(AIndex);
    Ports[APort].push_back(AIndex);
    if (IsZeroIPv46(AHost)) ZeroHostPorts[APort].push_back(AIndex);
  }

  // The first entry whose name, or listening address when AAddress, conflicts, and
  // whether that was by name.
  int FindService(const TConflictProbe& P, bool AAddress, int ASkip, bool& AByName) const {
    const int byName = First(Names, NameKey(P.Name), ASkip);
    int byAddress = NoEntry;
    int32_t port = 0;
    if (AAddress && PortValue(P.Port, port)) {
      if (IsZeroIPv46(P.Host)) {
        byAddress = First(Ports, port, ASkip);
      } else {
        byAddress = std::min(First(Addresses, AddressKey(P.Host, port), ASkip), First(ZeroHostPorts, port, ASkip));
      }
    }
    AByName = byName <= byAddress;  // one entry conflicting both ways is named by its name
    return std::min(byName, byAddress);
  }

  int FindRule(const TConflictProbe& P, bool AFourParts, int ASkip, bool& AByName) const {
    const int byName = First(Names, NameKey(P.Name), ASkip);
    int byAddress = NoEntry;
    int32_t own = 0, rem = 0;
    // Wildcards mean nothing here: only the same four parts are the same rule.
    if (AFourParts && PortValue(P.Port, own) && PortValue(P.RemPort, rem))
      byAddress = First(Addresses, RuleKey(P.Host, own, P.RemHost, rem), ASkip);
    AByName = byName <= byAddress;
    return std::min(byName, byAddress);
  }
};

// The three lists' indexes, brought up to date with entries appended since the last look.
class TConflictIndex {
public:
  void Sync() {
    if (FProxies.Seen > Core().Proxies().size() || FMappers.Seen > Core().Mappers().size() ||
        FRules.Seen > Core().Rules().size())
      *this = TConflictIndex();  // a list shrank: start again
    for (; FProxies.Seen < Core().Proxies().size(); ++FProxies.Seen) {
      IProxyServer* s = Core().Proxies()[FProxies.Seen].get();
      FProxies.AddService(static_cast<int>(FProxies.Seen), s->Name().Value(), s->Host().Value(), s->Port().Value());
    }
    for (; FMappers.Seen < Core().Mappers().size(); ++FMappers.Seen) {
      IPortMapper* m = Core().Mappers()[FMappers.Seen].get();
      FMappers.AddService(static_cast<int>(FMappers.Seen), m->Name().Value(), m->OwnHost().Value(),
                          m->OwnPort().Value());
    }
    for (; FRules.Seen < Core().Rules().size(); ++FRules.Seen) {
      TAccessRestriction* r = Core().Rules()[FRules.Seen].get();
      const int i = static_cast<int>(FRules.Seen);
      FRules.Names[NameKey(r->Name().Value())].push_back(i);
      FRules.Addresses[RuleKey(r->OwnHost().Value(), r->OwnPort().Value(), r->RemHost().Value(), r->RemPort().Value())]
          .push_back(i);
    }
  }

  // Each scan returns the message of the first conflict in its list, or "".
  std::string ScanProxies(const TConflictProbe& P, bool AAddress) const {
    bool byName = false;
    int i = FProxies.FindService(P, AAddress, P.Kind == TRegistryKind::Proxy ? P.SkipIndex : -1, byName);
    if (i == NoEntry) return "";
    return (byName ? NameProxy : PortProxy) + Core().Proxies()[static_cast<size_t>(i)]->Name().Value();
  }

  std::string ScanMappers(const TConflictProbe& P, bool AAddress) const {
    bool byName = false;
    int i = FMappers.FindService(P, AAddress, P.Kind == TRegistryKind::Mapper ? P.SkipIndex : -1, byName);
    if (i == NoEntry) return "";
    return (byName ? NameMapper : PortMapper) + Core().Mappers()[static_cast<size_t>(i)]->Name().Value();
  }

  std::string ScanRules(const TConflictProbe& P, bool AFourParts) const {
    bool byName = false;
    int i = FRules.FindRule(P, AFourParts, P.Kind == TRegistryKind::Access ? P.SkipIndex : -1, byName);
    if (i == NoEntry) return "";
    return (byName ? NameAccess : PortAccess) + Core().Rules()[static_cast<size_t>(i)]->Name().Value();
  }

private:
  TListIndex FProxies, FMappers, FRules;
};

// Kept while a TConflictIndexScope lasts (the settings load); else made per check.
std::unique_ptr<TConflictIndex> FKeptIndex;
int FKeptScopes = 0;

}  // namespace

std::string FindConflict(const TConflictProbe& P) {
  TConflictIndex fresh;
  TConflictIndex& index = FKeptIndex ? *FKeptIndex : fresh;
  index.Sync();
  std::string m;
  switch (P.Kind) {
    case TRegistryKind::Proxy:
      if (!(m = index.ScanProxies(P, true)).empty()) return m;
      if (!(m = index.ScanMappers(P, true)).empty()) return m;
      return index.ScanRules(P, false);
    case TRegistryKind::Mapper:
      if (!(m = index.ScanMappers(P, true)).empty()) return m;
      if (!(m = index.ScanProxies(P, true)).empty()) return m;
      return index.ScanRules(P, false);
    case TRegistryKind::Access:
      if (!(m = index.ScanRules(P, true)).empty()) return m;
      if (!(m = index.ScanProxies(P, false)).empty()) return m;
      return index.ScanMappers(P, false);
  }
  return m;
}

TConflictIndexScope::TConflictIndexScope() {
  if (FKeptScopes++ == 0) FKeptIndex = std::make_unique<TConflictIndex>();
}

TConflictIndexScope::~TConflictIndexScope() {
  if (--FKeptScopes == 0) FKeptIndex.reset();
}

bool ReportConflict(const TConflictProbe& AProbe) {
  const std::string conflict = FindConflict(AProbe);
  if (conflict.empty()) return false;
  ShowError(conflict);
  return true;
}
