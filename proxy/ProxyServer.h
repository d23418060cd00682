#pragma once
// One proxy service: a listening address and port speaking SOCKS 5/4/4a or HTTP proxy,
// its settings, and the handlers of both servers; only the server IsHTTP chooses is ever
// bound. The SOCKS handlers live in ProxyServer.cpp, the HTTP ones in ProxyServerHTTP.cpp.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "core/ServiceBase.h"
#include "platform/ThreadSafe.h"

class TIdHTTPProxyServer;
class TIdHTTPProxyServerContext;
class TIdSocksServer;
class TIdSocksServerContext;
class TServerContext;
class TTcpServer;
class TTlsServerContext;

class TProxyServer : public TServiceOf<IProxyServer> {
public:
  TProxyServer();
  ~TProxyServer() override;  // stops first
  TProxyServer(const TProxyServer&) = delete;
  TProxyServer& operator=(const TProxyServer&) = delete;

  void DoStart() override;

  TThreadSafeString& Host() override { return FHost; }
  TThreadSafeString& User() override { return FUser; }
  TThreadSafeString& Pass() override { return FPass; }
  TThreadSafeInteger& Port() override { return FPort; }
  TThreadSafeBoolean& IsFive() override { return FIsFive; }
  TThreadSafeBoolean& IsFour() override { return FIsFour; }
  TThreadSafeBoolean& IsHTTP() override { return FIsHTTP; }

private:
  TTcpServer& ChosenServer() const;
  void SetSecure();
  // Inside the activation, so that a key that does not load fails as a listen does:
  // loads the certificate and key into FIOSSL.
  void MakeTlsContext();

  // Listener thread: the access decision, for both servers.
  void BothServerCreated(TServerContext& AContext);
  // Connection thread, before the connect handler: TLS detection and the server side of
  // the handshake, so that a slow client holds only its own thread. A failed handshake
  // throws, and the connection is then discarded without a line or a count.
  void BothServerPrepare(TServerContext& AContext);
  // The wait for the client's first two bytes and for each handshake read; the bound of
  // the whole handshake.
  static constexpr int TlsPeekMs = 500;
  static constexpr int TlsHandshakeMs = 10000;

  void SocksServerConnect(TServerContext& AContext);
  void SocksServerAuthenticate(TIdSocksServerContext& AContext, bool& AAuthenticated);
  void SocksServerWork(bool AWrite, int64_t ACount);
  void SocksServerDisconnect(TServerContext& AContext);
  void SocksServerException(TServerContext& AContext, const std::exception& AException);

  void HTTPServerConnect(TServerContext& AContext);
  // Credentials check before anything of a request is forwarded; a refusal writes the
  // 407 line alone and closes the client connection.
  void HTTPServerCommand(TIdHTTPProxyServerContext& AContext);
  void HTTPServerInDataCount(int32_t ASize);
  void HTTPServerDisconnect(TServerContext& AContext);
  void HTTPServerException(TServerContext& AContext, const std::exception& AException);

  std::unique_ptr<TIdHTTPProxyServer> FHTTP;
  std::unique_ptr<TIdSocksServer> FSock;
  // Server-side TLS settings of the current run; made at activation when TLS is in force.
  std::unique_ptr<TTlsServerContext> FIOSSL;
  // Set by SetSecure on the main thread before activation: TLS is in force for this run.
  // Read by the connection threads.
  bool FTLSInForce = false;

  TThreadSafeString FHost;
  TThreadSafeString FUser;
  TThreadSafeString FPass;
  TThreadSafeInteger FPort{0};
  TThreadSafeBoolean FIsFive{false};
  TThreadSafeBoolean FIsFour{false};
  TThreadSafeBoolean FIsHTTP{false};
};
