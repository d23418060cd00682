#include "proxy/ProxyServer.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/Access.h"
#include "core/Cert.h"
#include "core/Log.h"
#include "core/ServiceSetup.h"
#include "core/UlvoBase.h"
#include "core/Validators.h"
#include "platform/MainThread.h"
#include "platform/NetError.h"
#include "platform/TlsServerContext.h"
#include "platform/TlsVersionRange.h"
#include "proxy/SocksServer.h"

TProxyServer::TProxyServer() {
  FSock = std::make_unique<TTcpServerOf<TIdSocksServer>>();
  CreateHTTP();
  FSock->OnContextCreated = [this](TServerContext& c) { BothServerCreated(c); };
  FSock->OnPrepare = [this](TServerContext& c) { BothServerPrepare(c); };
  FSock->OnConnect = [this](TServerContext& c) { SocksServerConnect(c); };
  FSock->OnAuthenticate = [this](TIdSocksServerContext& c, bool& ok) { SocksServerAuthenticate(c, ok); };
  FSock->OnDisconnect = [this](TServerContext& c) { SocksServerDisconnect(c); };
  FSock->OnException = [this](TServerContext& c, const std::exception& e) { SocksServerException(c, e); };
}

TProxyServer::~TProxyServer() {
  try {
    DoStop();
  } catch (...) {
    // A destructor must not throw; the stop has done what it could.
  }
  FSock->OnContextCreated = nullptr;
  FSock->OnPrepare = nullptr;
  FSock->OnConnect = nullptr;
  FSock->OnAuthenticate = nullptr;
  FSock->OnDisconnect = nullptr;
  FSock->OnException = nullptr;
  FSock.reset();
  DestroyHTTP();
  FHTTP.reset();
  FIOSSL.reset();
}

bool TProxyServer::Listening() const {
  if (FIsHTTP.Value()) return HTTPActive();
  return FSock->Active();
}

// ---- operations ----

void TProxyServer::DoStart() {
  FStats.FStop.SetValue(false);
  const bool http = FIsHTTP.Value();
  if (!http) {
    FSock->Bindings.clear();
    FSock->Bindings.push_back(ServiceBinding(FHost.Value(), FPort.Value()));
    FSock->AllowSocks5 = FIsFive.Value();
    FSock->AllowSocks4 = FIsFour.Value();
    FSock->ListenQueue = FQueue.Value();
    FSock->MaxConnections = FLimit.Value();
    FSock->NeedsAuthentication = !FUser.Value().empty() && !FPass.Value().empty();
    FSock->TerminateWaitTime = ScaledSetting(FWait.Value(), 1000);
    FSock->BufferSize = ScaledSetting(FBuffer.Value(), 1024);
  }
  try {
    // A certificate that cannot be loaded or made fails this start alone.
    SetSecure();
  } catch (const std::exception& e) {
    LogLineOrReport(Line(std::string("Start failed: ") + e.what()));
    FTLSInForce = false;
    FIOSSL.reset();
    return;
  }
  try {
    if (FTLSInForce) MakeTlsContext();
    if (http) {
      StartHTTP();
    } else {
      ValidListenPort(FPort.Value());
      FSock->SetActive(true);
    }
  } catch (const std::exception& e) {
    LogLineOrReport(Line(std::string("Listen failed: ") + e.what()));
    FTLSInForce = false;
    DoStop();
    return;
  }
  LogLineOrReport(Line("Started"));
}

void TProxyServer::SetSecure() {
  FTLSInForce = false;
  FIOSSL.reset();
  if (FSecure.Value() <= 0) return;
  if (!MakeCert()) {
    LogLineOrReport(Line("Inbound connection encryption disabled due to missing certificate"));
    return;
  }
  FTLSInForce = true;
}

void TProxyServer::MakeTlsContext() {
  const auto range = TTlsVersionRange::FromSecureLevel(FSecure.Value());
  FIOSSL = std::make_unique<TTlsServerContext>(FAppPath + "QuillmorDemo.crt", FAppPath + "QuillmorDemo.key",
                                               range.value_or(TTlsVersionRange{}));
}

void TProxyServer::DoStop() {
  if (!FSock->Active() && !HTTPActive()) return;
  FStats.FStop.SetValue(true);
  DoDrop();
  if (FSock->Active()) {
    MainThread::Synchronize([this] {
      FSock->SetActive(false);
      FSock->Bindings.clear();
    });
  }
  if (HTTPActive()) StopHTTP();
  FStats.Reset();
  LogLineOrReport(Line("Stopped"));
}

void TProxyServer::DoDrop() {
  if (!FSock->Active() && !HTTPActive()) return;
  if (FSock->Active()) {
    MainThread::Synchronize([this] {
      // Abort only shuts the socket down and wakes its thread, which closes it.
      FSock->ForEachContext([this](TServerContext& c) {
        c.Connection().Abort();
        FStats.FDropTot.Increment();
      });
    });
  }
  if (HTTPActive()) DropHTTP();
}

// ---- handlers ----

void TProxyServer::BothServerCreated(TServerContext& AContext) {
  if (!HaveAccess(FHost.Value(), AContext.PeerIP(), FPort.Value(), AContext.PeerPort())) {
    FStats.FDeny.SetValue(PeerText(AContext));
    LogLineOrReport(Line("Denied: " + FStats.FDeny.Value()));
    AContext.Connection().Close();
    FStats.FDropTot.Increment();
    AContext.Refused = true;
  }
}

void TProxyServer::BothServerPrepare(TServerContext& AContext) {
  if (AContext.Refused || !FTLSInForce || !FIOSSL) return;
  TConnection& conn = AContext.Connection();
  // Peeks only: the bytes stay for the protocol server or the TLS layer.
  if (conn.PeekTlsHandshake(TlsPeekMs)) conn.StartTlsServer(*FIOSSL, TlsPeekMs, TlsHandshakeMs);
}

void TProxyServer::SocksServerConnect(TServerContext& AContext) {
  if (AContext.Refused) return;
  AContext.Connection().OnWork = [this](int64_t n) { SocksServerWork(true, n); };
  FStats.FOnNow.Increment();
  FStats.FOnTot.Increment();
  AContext.Counted = true;
  LogLineOrReport(Line("Connected: " + PeerText(AContext)));
}

void TProxyServer::SocksServerAuthenticate(TIdSocksServerContext& AContext, bool& AAuthenticated) {
  // Both compared in full, in constant time, as the bytes the client sent.
  const bool userOk = Socks::SameSecret(AContext.UsernameBytes(), FUser.Value());
  const bool passOk = Socks::SameSecret(AContext.PasswordBytes(), FPass.Value());
  if (userOk && passOk) {
    LogLineOrReport(Line("Authenticated: " + PeerText(AContext)));
    return;
  }
  LogLineOrReport(Line("Authentication failed: " + PeerText(AContext) + " @ " + AContext.Username()));
  FStats.FDropTot.Increment();
  AAuthenticated = false;
}

void TProxyServer::SocksServerWork(bool AWrite, int64_t ACount) {
  if (AWrite) CountTraffic(ACount);
}

void TProxyServer::SocksServerDisconnect(TServerContext& AContext) {
  AContext.Connection().OnWork = nullptr;
  if (FStats.Disconnected(AContext)) LogLineOrReport(Line("Disconnected: " + PeerText(AContext)));
}

void TProxyServer::SocksServerException(TServerContext& AContext, const std::exception& AException) {
  if (FStats.FStop.Value() || AContext.Refused) return;
  LogLineOrReport(Line("Exception: " + CleanMessage(AException.what())), false, true);
}
