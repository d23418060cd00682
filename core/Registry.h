#pragma once
// The registries of proxy servers, port mappers and access rules: checks, creation,
// edits and look-ups by name under the conflict rules the three kinds share. Main
// thread only. Every refusal is reported through ShowError before -1 or false returns.
//
// An entry's values are texts as the window and the settings loader pass them: numbers
// as decimal text, switches as "-1"/"0" (or "1", "True", "False"), the empty text for a
// value that was not given. What each text fills, its settings key and its default are
// in core/EntryFields.cpp. A text left out is the empty text (its default applies).
#include <cstdint>
#include <string>

struct TProxyTexts {
  std::string Name{}, Host{}, Port{};
  std::string Five{}, Four{}, HTTP{};
  std::string User{}, Pass{};
  std::string Secure{}, Enable{}, Queue{}, Limit{}, Buffer{}, Wait{};
};

struct TMapperTexts {
  std::string Name{}, OwnHost{}, OwnPort{}, MapHost{}, MapPort{};
  std::string TCP{}, UDP{};
  std::string Secure{}, Enable{}, Queue{}, Limit{}, Buffer{}, Wait{};
};

struct TAccessTexts {
  std::string Name{}, OwnHost{}, OwnPort{}, RemHost{}, RemPort{};
  std::string Enable{}, Allow{};
};

// ---- Readings of argument texts ----
// Integer text, read as IsPortRange reads it; ADefault when unreadable (also empty).
int32_t ReadIntegerText(const std::string& S, int32_t ADefault);
// A number text is true unless 0; else "True"/"False" in any case; else ADefault.
bool ReadBooleanText(const std::string& S, bool ADefault);

// Texts of the list rows.
std::string ProxyProtocolText(bool AIsFive, bool AIsFour, bool AIsHTTP);  // HTTPS, SOCKS, SOCKS5, SOCKS4
std::string MapperProtocolText(bool AIsTCP, bool AIsUDP);  // Both, TCP, UDP
inline const char* YesNo(bool AValue) { return AValue ? "Y" : "N"; }

// ---- Proxy servers ----
// Name, Host and Port.
bool CheckProxyServer(const TProxyTexts& A);
// User and Pass as the dialog passes them: refused (reported, false) with a line break,
// or a blank or control character at either end, which the settings file cannot keep.
bool CheckProxyCredentials(const TProxyTexts& A);
int NewProxyServer(const TProxyTexts& A);
bool EditProxyServer(const std::string& AOldName, const TProxyTexts& A);
// Exact, case-sensitive; -1 when none.
int GetProxyServer(const std::string& AName);
// The texts of the entry at AIndex (a GetProxyServer result), as the edit dialog shows them.
TProxyTexts ProxyServerTexts(int AIndex);

// ---- Port mappers ----
// Name, both hosts, then both ports.
bool CheckPortMapper(const TMapperTexts& A);
int NewPortMapper(const TMapperTexts& A);
bool EditPortMapper(const std::string& AOldName, const TMapperTexts& A);
int GetPortMapper(const std::string& AName);
TMapperTexts PortMapperTexts(int AIndex);

// ---- Access rules ----
bool CheckAccessRestriction(const TAccessTexts& A);
int NewAccessRestriction(const TAccessTexts& A);
bool EditAccessRestriction(const std::string& AOldName, const TAccessTexts& A);
int GetAccessRestriction(const std::string& AName);
TAccessTexts AccessRestrictionTexts(int AIndex);
