#include "proxy/ProxyServer.h"

#include "core/Cert.h"
#include "core/ListenerSettings.h"
#include "core/Log.h"
#include "platform/TlsServerContext.h"
#include "platform/TlsVersionRange.h"
#include "proxy/HTTPProxyServer.h"
#include "proxy/SocksServer.h"

TProxyServer::TProxyServer() {
  FHTTP = std::make_unique<TTcpServerOf<TIdHTTPProxyServer>>();
  FSock = std::make_unique<TTcpServerOf<TIdSocksServer>>();

  FHTTP->OnContextCreated = [this](TServerContext& c) { BothServerCreated(c); };
  FHTTP->OnPrepare = [this](TServerContext& c) { BothServerPrepare(c); };
  FHTTP->OnConnect = [this](TServerContext& c) { HTTPServerConnect(c); };
  FHTTP->OnHTTPBeforeCommand = [this](TIdHTTPProxyServerContext& c) { HTTPServerCommand(c); };
  FHTTP->OnInDataCount = [this](int32_t n) { HTTPServerInDataCount(n); };
  FHTTP->OnDisconnect = [this](TServerContext& c) { HTTPServerDisconnect(c); };
  FHTTP->OnException = [this](TServerContext& c, const std::exception& e) { HTTPServerException(c, e); };

  FSock->OnContextCreated = [this](TServerContext& c) { BothServerCreated(c); };
  FSock->OnPrepare = [this](TServerContext& c) { BothServerPrepare(c); };
  FSock->OnConnect = [this](TServerContext& c) { SocksServerConnect(c); };
  FSock->OnAuthenticate = [this](TIdSocksServerContext& c, bool& ok) { SocksServerAuthenticate(c, ok); };
  FSock->OnDisconnect = [this](TServerContext& c) { SocksServerDisconnect(c); };
  FSock->OnException = [this](TServerContext& c, const std::exception& e) { SocksServerException(c, e); };

  AddListener(*FSock);
  AddListener(*FHTTP);
}

TProxyServer::~TProxyServer() {
  Shutdown();
  FSock->OnAuthenticate = nullptr;
  FSock.reset();
  FHTTP->OnHTTPBeforeCommand = nullptr;
  FHTTP->OnInDataCount = nullptr;
  FHTTP.reset();
  FIOSSL.reset();
}

TTcpServer& TProxyServer::ChosenServer() const {
  if (FIsHTTP.Value()) return *FHTTP;
  return *FSock;
}

void TProxyServer::DoStart() {
  FStop.SetValue(false);
  TTcpServer& server = ChosenServer();
  SetListener(server, ServiceBinding(FHost.Value(), FPort.Value()));
  if (!FIsHTTP.Value()) {
    FSock->AllowSocks5 = FIsFive.Value();
    FSock->AllowSocks4 = FIsFour.Value();
    FSock->NeedsAuthentication = !FUser.Value().empty() && !FPass.Value().empty();
    FSock->BufferSize = ScaledSetting(FBuffer.Value(), 1024);
  }
  // A certificate that cannot be loaded or made fails this start alone.
  if (!Prepared([this] { SetSecure(); })) {
    FTLSInForce = false;
    FIOSSL.reset();
    return;
  }
  const bool started = Activated([this, &server] {
    if (FTLSInForce) MakeTlsContext();
    RequireListenPort(FPort.Value());
    server.SetActive(true);
  });
  if (!started) {
    FTLSInForce = false;
    return;
  }
  LogStarted();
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
  const TCertFiles files = CertFiles();
  FIOSSL = std::make_unique<TTlsServerContext>(files.Cert, files.Key, range.value_or(TTlsVersionRange{}));
}

// ---- handlers of both servers ----

void TProxyServer::BothServerCreated(TServerContext& AContext) { Admitted(AContext, FHost.Value(), FPort.Value()); }

void TProxyServer::BothServerPrepare(TServerContext& AContext) {
  if (Refused(AContext) || !FTLSInForce || !FIOSSL) return;
  TConnection& conn = AContext.Connection();
  // Peeks only: the bytes stay for the protocol server or the TLS layer.
  if (conn.PeekTlsHandshake(TlsPeekMs)) conn.StartTlsServer(*FIOSSL, TlsPeekMs, TlsHandshakeMs);
}

// ---- SOCKS handlers ----

void TProxyServer::SocksServerConnect(TServerContext& AContext) {
  if (Refused(AContext)) return;
  AContext.Connection().OnWork = [this](int64_t n) { SocksServerWork(true, n); };
  Connected(AContext, false);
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
  FDropTot.Increment();
  AAuthenticated = false;
}

void TProxyServer::SocksServerWork(bool AWrite, int64_t ACount) {
  if (AWrite) CountTraffic(ACount);
}

void TProxyServer::SocksServerDisconnect(TServerContext& AContext) {
  AContext.Connection().OnWork = nullptr;
  Disconnected(AContext, false);
}

void TProxyServer::SocksServerException(TServerContext& AContext, const std::exception& AException) {
  ConnectionException(AContext, AException);
}
