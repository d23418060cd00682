// The handlers of TProxyServer's HTTP proxy server.
#include "core/Log.h"
#include "platform/NetError.h"
#include "proxy/HTTPProxyServer.h"
#include "proxy/HttpParse.h"
#include "proxy/ProxyServer.h"

void TProxyServer::HTTPServerConnect(TServerContext& AContext) { Connected(AContext, true); }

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
  FDropTot.Increment();
}

void TProxyServer::HTTPServerInDataCount(int32_t ASize) { CountTraffic(ASize); }

void TProxyServer::HTTPServerDisconnect(TServerContext& AContext) { Disconnected(AContext, true); }

void TProxyServer::HTTPServerException(TServerContext& AContext, const std::exception& AException) {
  ConnectionException(AContext, AException);
}
