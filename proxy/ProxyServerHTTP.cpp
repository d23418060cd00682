// The HTTP side of TProxyServer: its HTTP proxy server and that server's handlers.
#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/Log.h"
#include "core/Validators.h"
#include "platform/MainThread.h"
#include "platform/NetError.h"
#include "proxy/HTTPProxyServer.h"
#include "proxy/HttpParse.h"
#include "proxy/ProxyServer.h"

#include "core/ServiceSetup.h"

void TProxyServer::THTTPServerDeleter::operator()(TIdHTTPProxyServer* AServer) const { delete AServer; }

void TProxyServer::CreateHTTP() {
  FHTTP.reset(new TTcpServerOf<TIdHTTPProxyServer>());
  FHTTP->OnContextCreated = [this](TServerContext& C) { BothServerCreated(C); };
  FHTTP->OnPrepare = [this](TServerContext& C) { BothServerPrepare(C); };
  FHTTP->OnConnect = [this](TServerContext& C) { HTTPServerConnect(C); };
  FHTTP->OnHTTPBeforeCommand = [this](TIdHTTPProxyServerContext& C) { HTTPServerCommand(C); };
  FHTTP->OnInDataCount = [this](int32_t N) { HTTPServerInDataCount(N); };
  FHTTP->OnDisconnect = [this](TServerContext& C) { HTTPServerDisconnect(C); };
  FHTTP->OnException = [this](TServerContext& C, const std::exception& E) { HTTPServerException(C, E); };
}

void TProxyServer::DestroyHTTP() {
  if (!FHTTP) return;
  FHTTP->OnContextCreated = nullptr;
  FHTTP->OnPrepare = nullptr;
  FHTTP->OnConnect = nullptr;
  FHTTP->OnHTTPBeforeCommand = nullptr;
  FHTTP->OnInDataCount = nullptr;
  FHTTP->OnDisconnect = nullptr;
  FHTTP->OnException = nullptr;
}

void TProxyServer::StartHTTP() {
  FHTTP->Bindings.clear();
  FHTTP->Bindings.push_back(ServiceBinding(FHost.Value(), FPort.Value()));
  FHTTP->ListenQueue = FQueue.Value();
  FHTTP->MaxConnections = FLimit.Value();
  FHTTP->TerminateWaitTime = ScaledSetting(FWait.Value(), 1000);
  ValidListenPort(FPort.Value());
  FHTTP->SetActive(true);
}

bool TProxyServer::HTTPActive() const { return FHTTP && FHTTP->Active(); }

void TProxyServer::StopHTTP() {
  MainThread::Synchronize([this] {
    FHTTP->SetActive(false);
    FHTTP->Bindings.clear();
  });
}

void TProxyServer::DropHTTP() {
  MainThread::Synchronize([this] {
    // Abort shuts the socket down and wakes its thread (and cuts a waiting origin
    // connection); that thread closes it.
    FHTTP->ForEachContext([this](TServerContext& C) {
      C.Connection().Abort();
      FStats.FDropTot.Increment();
    });
  });
}

void TProxyServer::HTTPServerConnect(TServerContext& AContext) {
  if (AContext.Refused) return;
  FStats.FOnNow.Increment();
  FStats.FOnTot.Increment();
  AContext.Counted = true;
  LogLineOrReport(Line("Connected: " + PeerText(AContext)), true);
}

void TProxyServer::HTTPServerCommand(TIdHTTPProxyServerContext& AContext) {
  const std::string user = FUser.Value();
  const std::string pass = FPass.Value();
  const std::string peer = PeerText(AContext);
  if (user.empty() || pass.empty()) {
    LogLineOrReport(Line("Authenticated: " + peer), true);
    return;
  }
  const bool present = AContext.Headers().Has("Proxy-Authorization");
  if (present &&
      Http::BasicPasses(AContext.Headers().Value("Proxy-Authorization"), Http::BasicCredentials(user, pass))) {
    LogLineOrReport(Line("Authenticated: " + peer), true);
    return;
  }
  TConnection& client = AContext.Connection();
  try {
    client.WriteLn("HTTP/1.0 407 Proxy Authentication Required");
  } catch (const ENetException&) {
    // The client may have gone already; the refusal stands all the same.
  }
  client.Close();
  // The header's value is never logged.
  LogLineOrReport(Line("Authentication failed: " + peer + (present ? "" : " @ <none>")));
  FStats.FDropTot.Increment();
}

void TProxyServer::HTTPServerInDataCount(int32_t ASize) { CountTraffic(ASize); }

void TProxyServer::HTTPServerDisconnect(TServerContext& AContext) {
  if (FStats.Disconnected(AContext)) LogLineOrReport(Line("Disconnected: " + PeerText(AContext)), true);
}

void TProxyServer::HTTPServerException(TServerContext& AContext, const std::exception& AException) {
  if (FStats.FStop.Value() || AContext.Refused) return;
  LogLineOrReport(Line("Exception: " + CleanMessage(AException.what())), false, true);
}
