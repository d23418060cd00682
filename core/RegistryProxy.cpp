// The proxy server registry.
#include "core/EntryFields.h"
#include "core/IniText.h"
#include "core/Log.h"
#include "core/MainControl.h"
#include "core/MainForm.h"
#include "core/Registry.h"
#include "core/RegistryChecks.h"
#include "core/ServiceInterface.h"
#include "core/UlvoBase.h"
#include "core/Validators.h"

namespace {

TProxyRow ProxyRow(IProxyServer& S, const TProxyTexts& A) {
  return {A.Name, A.Host, A.Port, S.IsFive().Value(), S.IsFour().Value(), S.IsHTTP().Value(), S.IsEnable().Value()};
}

}  // namespace

bool CheckProxyServer(const TProxyTexts& A) {
  if (!CheckEntryName(A.Name, "Proxy server")) return false;
  if (!IsIPv46(A.Host)) {
    ShowError("Invalid proxy server IP address specified: " + A.Host);
    return false;
  }
  if (!IsPortRange(A.Port, false)) {
    ShowError("Invalid proxy server port number specified: " + A.Port);
    return false;
  }
  return true;
}

bool CheckProxyCredentials(const TProxyTexts& A) {
  // The settings file keeps a value on one line and without blanks or control
  // characters at its ends: a password of blanks would come back empty, which switches
  // authentication off.
  const struct {
    const std::string& Text;
    const char* What;
  } fields[] = {{A.User, "username"}, {A.Pass, "password"}};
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

int NewProxyServer(const TProxyTexts& A) {
  if (ReportConflict({TRegistryKind::Proxy, -1, A.Name, A.Host, A.Port, "", ""})) return -1;
  std::unique_ptr<IProxyServer> created = CreateProxyServer();
  FillEntry(ProxyFields(), A, *created);
  const int n = Core().AddProxy(std::move(created));
  IProxyServer& s = *Core().Proxies()[static_cast<size_t>(n)];

  MainControl().AddMonitorRow(A.Name);
  MainForm()->AddRow(ProxyRow(s, A));

  if (MainControl().Running() && s.IsEnable().Value()) s.DoStart();
  return n;
}

bool EditProxyServer(const std::string& AOldName, const TProxyTexts& A) {
  int n = GetProxyServer(AOldName);
  if (n < 0) {
    ShowError("Requested proxy server not found: " + AOldName);
    return false;
  }
  if (ReportConflict({TRegistryKind::Proxy, n, A.Name, A.Host, A.Port, "", ""})) return false;
  IMainForm* f = MainForm();
  IProxyServer& s = *Core().Proxies()[static_cast<size_t>(n)];
  // Settings change only while the service is not active.
  if (MainControl().Running() && s.IsEnable().Value()) s.DoStop();
  FillEntry(ProxyFields(), A, s);

  int row = f->Selected(TGrid::Proxy);
  if (row < 0) {
    ShowError("This action requires selected proxy server");
    return false;
  }
  MainControl().RenameMonitorRow(AOldName, A.Name);
  f->SetRow(row, ProxyRow(s, A));

  if (MainControl().Running() && s.IsEnable().Value()) s.DoStart();
  return true;
}

int GetProxyServer(const std::string& AName) { return Core().FindProxy(AName); }

TProxyTexts ProxyServerTexts(int AIndex) {
  return EntryTexts(ProxyFields(), *Core().Proxies().at(static_cast<size_t>(AIndex)));
}
