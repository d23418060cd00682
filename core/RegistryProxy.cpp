// The proxy server registry.
#include "core/IniText.h"
#include "core/Log.h"
#include "core/Registry.h"
#include "core/RegistryRules.h"
#include "core/Service.h"
#include "core/UlvoBase.h"
#include "core/Validators.h"
#include "platform/MainForm.h"

namespace {

void FillProxyServer(IProxyServer& S, const std::string& AName, const std::string& AHost, const std::string& APort,
                     const std::string& AFive, const std::string& AFour, const std::string& AHTTP,
                     const std::string& AUser, const std::string& APass, const std::string& ASecure,
                     const std::string& AEnable, const std::string& AQueue, const std::string& ALimit,
                     const std::string& ABuffer, const std::string& AWait) {
  S.Name().SetValue(AName);
  S.Host().SetValue(AHost);
  S.Port().SetValue(ReadStrictInteger(APort));
  S.IsFive().SetValue(ReadBooleanText(AFive, true));
  S.IsFour().SetValue(ReadBooleanText(AFour, true));
  S.IsHTTP().SetValue(ReadBooleanText(AHTTP, false));
  S.User().SetValue(AUser);
  S.Pass().SetValue(APass);
  S.Secure().SetValue(ReadIntegerText(ASecure, 0));
  S.IsEnable().SetValue(ReadBooleanText(AEnable, true));
  S.Queue().SetValue(ReadIntegerText(AQueue, 15));
  S.Limit().SetValue(ReadIntegerText(ALimit, 0));
  S.Buffer().SetValue(ReadIntegerText(ABuffer, 64));
  S.Wait().SetValue(ReadIntegerText(AWait, 5));
}

void WriteProxyRow(int ARow, IProxyServer& S, const std::string& AName, const std::string& AHost,
                   const std::string& APort) {
  IMainForm* f = MainForm();
  f->SetCell(TGrid::Proxy, 0, ARow, AName);
  f->SetCell(TGrid::Proxy, 1, ARow, AHost);
  f->SetCell(TGrid::Proxy, 2, ARow, APort);
  f->SetCell(TGrid::Proxy, 3, ARow, ProxyProtocolText(S.IsFive().Value(), S.IsFour().Value(), S.IsHTTP().Value()));
  f->SetCell(TGrid::Proxy, 4, ARow, YesNo(S.IsEnable().Value()));
}

}  // namespace

bool CheckProxyServer(const std::string& AName, const std::string& AHost, const std::string& APort) {
  if (!CheckEntryName(AName, "Proxy server")) return false;
  if (!IsIPv46(AHost)) {
    ShowError("Invalid proxy server IP address specified: " + AHost);
    return false;
  }
  if (!IsPortRange(APort, false)) {
    ShowError("Invalid proxy server port number specified: " + APort);
    return false;
  }
  return true;
}

bool CheckProxyCredentials(const std::string& AUser, const std::string& APass) {
  // The settings file keeps a value on one line and without blanks or control
  // characters at its ends: a password of blanks would come back empty, which switches
  // authentication off.
  const struct {
    const std::string& Text;
    const char* What;
  } fields[] = {{AUser, "username"}, {APass, "password"}};
  for (const auto& f : fields) {
    if (f.Text.find_first_of("\r\n") != std::string::npos) {
      ShowError(std::string("Proxy server ") + f.What + " contains a line break");
      return false;
    }
    if (!f.Text.empty() && TrimControls(f.Text).size() != f.Text.size()) {
      ShowError(std::string("Proxy server ") + f.What + " begins or ends with a blank");
      return false;
    }
  }
  return true;
}

int NewProxyServer(const std::string& AName, const std::string& AHost, const std::string& APort,
                   const std::string& AFive, const std::string& AFour, const std::string& AHTTP,
                   const std::string& AUser, const std::string& APass, const std::string& ASecure,
                   const std::string& AEnable, const std::string& AQueue, const std::string& ALimit,
                   const std::string& ABuffer, const std::string& AWait) {
  if (ReportConflict({TRegistryKind::Proxy, -1, AName, AHost, APort, "", ""})) return -1;
  // The slot comes first: when creating the service fails it stays empty and is skipped.
  int n = static_cast<int>(FProxyList.size());
  FProxyList.emplace_back();
  FProxyList[n] = CreateProxyServer();
  IProxyServer& s = *FProxyList[n];
  FillProxyServer(s, AName, AHost, APort, AFive, AFour, AHTTP, AUser, APass, ASecure, AEnable, AQueue, ALimit, ABuffer,
                  AWait);

  AddMonitorRow(AName);
  IMainForm* f = MainForm();
  int row = f->RowCount(TGrid::Proxy);
  f->SetRowCount(TGrid::Proxy, row + 1);
  WriteProxyRow(row, s, AName, AHost, APort);
  if (f->Selected(TGrid::Proxy) != row) f->SetSelected(TGrid::Proxy, row);

  if (f->MonitorTimerEnabled() && s.IsEnable().Value()) s.DoStart();
  return n;
}

bool EditProxyServer(const std::string& AOldName, const std::string& AName, const std::string& AHost,
                     const std::string& APort, const std::string& AFive, const std::string& AFour,
                     const std::string& AHTTP, const std::string& AUser, const std::string& APass,
                     const std::string& ASecure, const std::string& AEnable, const std::string& AQueue,
                     const std::string& ALimit, const std::string& ABuffer, const std::string& AWait) {
  int n = GetProxyServer(AOldName);
  if (n < 0) {
    ShowError("Requested proxy server not found: " + AOldName);
    return false;
  }
  if (ReportConflict({TRegistryKind::Proxy, n, AName, AHost, APort, "", ""})) return false;
  IMainForm* f = MainForm();
  IProxyServer& s = *FProxyList[n];
  // Settings change only while the service is not active.
  if (f->MonitorTimerEnabled() && s.IsEnable().Value()) s.DoStop();
  FillProxyServer(s, AName, AHost, APort, AFive, AFour, AHTTP, AUser, APass, ASecure, AEnable, AQueue, ALimit, ABuffer,
                  AWait);

  int row = f->Selected(TGrid::Proxy);
  if (row < 0) {
    ShowError("This action requires selected proxy server");
    return false;
  }
  ResetMonitorRow(AOldName, AName);
  WriteProxyRow(row, s, AName, AHost, APort);

  if (f->MonitorTimerEnabled() && s.IsEnable().Value()) s.DoStart();
  return true;
}

int GetProxyServer(const std::string& AName) {
  for (size_t i = 0; i < FProxyList.size(); ++i)
    if (FProxyList[i] && FProxyList[i]->Name().Value() == AName) return static_cast<int>(i);
  return -1;
}
