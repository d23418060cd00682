#include "core/RegistryRules.h"

#include <stdexcept>

#include "core/Access.h"
#include "core/IniText.h"
#include "core/Log.h"
#include "core/Registry.h"
#include "core/UlvoBase.h"
#include "core/Validators.h"
#include "mapper/PortMapper.h"
#include "platform/MainForm.h"
#include "proxy/ProxyServer.h"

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

bool SameAddress(const std::string& AHost, const std::string& APort, const std::string& AOldHost,
                 int32_t AOldPort) {
  bool hosts = IsZeroIPv46(AHost) || IsZeroIPv46(AOldHost) || AOldHost == AHost;
  return hosts && std::to_string(AOldPort) == APort;
}

// Each scan returns the message of the first conflict in its list, or "".
std::string ScanProxies(const TConflictProbe& P, bool AAddress) {
  int skip = P.Kind == TRegistryKind::Proxy ? P.SkipIndex : -1;
  for (size_t i = 0; i < FProxyList.size(); ++i) {
    TProxyServer* s = FProxyList[i].get();
    if (s == nullptr || static_cast<int>(i) == skip) continue;
    std::string name = s->Name().Value();
    if (SameName(P.Name, name)) return NameProxy + name;
    if (AAddress && SameAddress(P.Host, P.Port, s->Host().Value(), s->Port().Value())) return PortProxy + name;
  }
  return "";
}

std::string ScanMappers(const TConflictProbe& P, bool AAddress) {
  int skip = P.Kind == TRegistryKind::Mapper ? P.SkipIndex : -1;
  for (size_t i = 0; i < FMapperList.size(); ++i) {
    TPortMapper* m = FMapperList[i].get();
    if (m == nullptr || static_cast<int>(i) == skip) continue;
    std::string name = m->Name().Value();
    if (SameName(P.Name, name)) return NameMapper + name;
    if (AAddress && SameAddress(P.Host, P.Port, m->OwnHost().Value(), m->OwnPort().Value()))
      return PortMapper + name;
  }
  return "";
}

std::string ScanRules(const TConflictProbe& P, bool AFourParts) {
  int skip = P.Kind == TRegistryKind::Access ? P.SkipIndex : -1;
  for (size_t i = 0; i < FAccessList.size(); ++i) {
    TAccessRestriction* r = FAccessList[i].get();
    if (r == nullptr || static_cast<int>(i) == skip) continue;
    std::string name = r->Name().Value();
    if (SameName(P.Name, name)) return NameAccess + name;
    // Wildcards mean nothing here: only the same four texts are the same rule.
    if (AFourParts && r->OwnHost().Value() == P.Host && std::to_string(r->OwnPort().Value()) == P.Port &&
        r->RemHost().Value() == P.RemHost && std::to_string(r->RemPort().Value()) == P.RemPort)
      return PortAccess + name;
  }
  return "";
}

}  // namespace

std::string FindConflict(const TConflictProbe& P) {
  std::string m;
  switch (P.Kind) {
    case TRegistryKind::Proxy:
      if (!(m = ScanProxies(P, true)).empty()) return m;
      if (!(m = ScanMappers(P, true)).empty()) return m;
      return ScanRules(P, false);
    case TRegistryKind::Mapper:
      if (!(m = ScanMappers(P, true)).empty()) return m;
      if (!(m = ScanProxies(P, true)).empty()) return m;
      return ScanRules(P, false);
    case TRegistryKind::Access:
      if (!(m = ScanRules(P, true)).empty()) return m;
      if (!(m = ScanProxies(P, false)).empty()) return m;
      return ScanMappers(P, false);
  }
  return m;
}

bool ReportConflict(const TConflictProbe& AProbe) {
  const std::string conflict = FindConflict(AProbe);
  if (conflict.empty()) return false;
  ShowError(conflict);
  return true;
}

void AddMonitorRow(const std::string& AName) {
  IMainForm* f = MainForm();
  int row = f->RowCount(TGrid::Monitor);
  f->SetRowCount(TGrid::Monitor, row + 1);
  const char* zeros[] = {"0", "0", "0", "0 B/s", "0 B"};
  f->SetCell(TGrid::Monitor, 0, row, AName);
  for (int c = 0; c < 5; ++c) f->SetCell(TGrid::Monitor, c + 1, row, zeros[c]);
  f->SetMonitorNameHeader("Name: " + std::to_string(f->RowCount(TGrid::Monitor)));
}

void ResetMonitorRow(const std::string& AOldName, const std::string& ANewName) {
  IMainForm* f = MainForm();
  int rows = f->RowCount(TGrid::Monitor);
  for (int row = 0; row < rows; ++row) {
    if (f->Cell(TGrid::Monitor, 0, row) != AOldName) continue;
    const char* zeros[] = {"0", "0", "0", "0 B/s", "0 B"};
    f->SetCell(TGrid::Monitor, 0, row, ANewName);
    for (int c = 0; c < 5; ++c) f->SetCell(TGrid::Monitor, c + 1, row, zeros[c]);
    return;
  }
}
