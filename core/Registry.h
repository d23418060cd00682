#pragma once
// The registries of proxy servers, port mappers and access rules: checks, creation,
// edits and look-ups by name under the conflict rules the three kinds share. Main
// thread only. Every refusal is reported through ShowError before -1 or false returns.
//
// All arguments are texts as the window and the settings loader pass them: numbers as
// decimal text, switches as "-1"/"0" (or "1", "True", "False"), the empty text for a
// value that was not given.
#include <cstdint>
#include <string>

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
bool CheckProxyServer(const std::string& AName, const std::string& AHost, const std::string& APort);
// The user name and password as the dialog passes them: refused (reported, false) with a
// line break, or a blank or control character at either end, which the settings file
// cannot keep.
bool CheckProxyCredentials(const std::string& AUser, const std::string& APass);
int NewProxyServer(const std::string& AName, const std::string& AHost, const std::string& APort,
                   const std::string& AFive, const std::string& AFour, const std::string& AHTTP,
                   const std::string& AUser, const std::string& APass, const std::string& ASecure,
                   const std::string& AEnable, const std::string& AQueue, const std::string& ALimit,
                   const std::string& ABuffer, const std::string& AWait);
bool EditProxyServer(const std::string& AOldName, const std::string& AName, const std::string& AHost,
                     const std::string& APort, const std::string& AFive, const std::string& AFour,
                     const std::string& AHTTP, const std::string& AUser, const std::string& APass,
                     const std::string& ASecure, const std::string& AEnable, const std::string& AQueue,
                     const std::string& ALimit, const std::string& ABuffer, const std::string& AWait);
// Exact, case-sensitive; -1 when none.
int GetProxyServer(const std::string& AName);

// ---- Port mappers ----
bool CheckPortMapper(const std::string& AName, const std::string& AOwnHost, const std::string& AOwnPort,
                     const std::string& AMapHost, const std::string& AMapPort);
int NewPortMapper(const std::string& AName, const std::string& AOwnHost, const std::string& AOwnPort,
                  const std::string& AMapHost, const std::string& AMapPort, const std::string& ATCP,
                  const std::string& AUDP, const std::string& ASecure, const std::string& AEnable,
                  const std::string& AQueue, const std::string& ALimit, const std::string& ABuffer,
                  const std::string& AWait);
bool EditPortMapper(const std::string& AOldName, const std::string& AName, const std::string& AOwnHost,
                    const std::string& AOwnPort, const std::string& AMapHost, const std::string& AMapPort,
                    const std::string& ATCP, const std::string& AUDP, const std::string& ASecure,
                    const std::string& AEnable, const std::string& AQueue, const std::string& ALimit,
                    const std::string& ABuffer, const std::string& AWait);
int GetPortMapper(const std::string& AName);

// ---- Access rules ----
bool CheckAccessRestriction(const std::string& AName, const std::string& AOwnHost, const std::string& AOwnPort,
                            const std::string& ARemHost, const std::string& ARemPort);
int NewAccessRestriction(const std::string& AName, const std::string& AOwnHost, const std::string& AOwnPort,
                         const std::string& ARemHost, const std::string& ARemPort, const std::string& AEnable,
                         const std::string& AAllow);
bool EditAccessRestriction(const std::string& AOldName, const std::string& AName, const std::string& AOwnHost,
                           const std::string& AOwnPort, const std::string& ARemHost, const std::string& ARemPort,
                           const std::string& AEnable, const std::string& AAllow);
int GetAccessRestriction(const std::string& AName);
