#pragma once
// One proxy service: a listening address and port speaking SOCKS 5/4/4a or HTTP proxy,
// its settings, statistics and state, and the per-connection handlers of both servers.
//
// The SOCKS side (FSock) lives in ProxyServer.cpp, the HTTP side (FHTTP) in
// ProxyServerHTTP.cpp; DoStart/DoStop/DoDrop drive whichever IsHTTP chooses.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "core/Service.h"
#include "core/ServiceStats.h"
#include "platform/ThreadSafe.h"

class TIdHTTPProxyServer;
class TIdHTTPProxyServerContext;
class TIdSocksServer;
class TIdSocksServerContext;
class TServerContext;
class TTlsServerContext;

class TProxyServer : public IProxyServer {
public:
  TProxyServer();  // Create
  ~TProxyServer() override;  // Destroy: stops first
  TProxyServer(const TProxyServer&) = delete;
  TProxyServer& operator=(const TProxyServer&) = delete;

  void DoStart() override;
  void DoStop() override;
  void DoDrop() override;

  // Read and write.
  TThreadSafeString& Name() override { return FName; }
  TThreadSafeString& Host() override { return FHost; }
  TThreadSafeString& User() override { return FUser; }
  TThreadSafeString& Pass() override { return FPass; }
  TThreadSafeInteger& Port() override { return FPort; }
  TThreadSafeInteger& Queue() override { return FQueue; }
  TThreadSafeInteger& Limit() override { return FLimit; }
  TThreadSafeInteger& Wait() override { return FWait; }
  TThreadSafeInteger& Buffer() override { return FBuffer; }
  TThreadSafeInteger& Secure() override { return FSecure; }
  TThreadSafeInt64& TrafNow() override { return FStats.FTrafNow; }
  TThreadSafeBoolean& IsEnable() override { return FIsEnable; }
  TThreadSafeBoolean& IsFive() override { return FIsFive; }
  TThreadSafeBoolean& IsFour() override { return FIsFour; }
  TThreadSafeBoolean& IsHTTP() override { return FIsHTTP; }
  // Read only.
  const TThreadSafeInt64& OnNow() const override { return FStats.FOnNow; }
  const TThreadSafeInt64& OnTot() const override { return FStats.FOnTot; }
  const TThreadSafeInt64& DropTot() const override { return FStats.FDropTot; }
  const TThreadSafeInt64& TrafTot() const override { return FStats.FTrafTot; }

  // True while the chosen server listens.
  bool Listening() const override;

private:
  void SetSecure();
  // Part of the guarded activation: loads the certificate and key into FIOSSL.
  void MakeTlsContext();

  // Shared handlers.
  // Listener thread: the access decision.
  void BothServerCreated(TServerContext& AContext);
  // Connection thread, before the connect handler: TLS detection and the server side of
  // the handshake, so that a slow client holds only its own thread. A failed handshake
  // throws, and the connection is then discarded without a line or a count.
  void BothServerPrepare(TServerContext& AContext);
  // The wait for the client's first two bytes and for each handshake read; the bound of
  // the whole handshake.
  static constexpr int TlsPeekMs = 500;
  static constexpr int TlsHandshakeMs = 10000;
  static std::string PeerText(const TServerContext& AContext) { return TServiceStats::PeerText(AContext); }
  // Adds written client bytes to the traffic counters.
  void CountTraffic(int64_t ACount) { FStats.CountTraffic(ACount); }
  std::string Line(const std::string& AText) const { return FStats.Line(AText); }
  static std::string CleanMessage(const std::string& AMessage) { return TServiceStats::CleanMessage(AMessage); }

  // SOCKS handlers.
  void SocksServerConnect(TServerContext& AContext);
  void SocksServerAuthenticate(TIdSocksServerContext& AContext, bool& AAuthenticated);
  void SocksServerWork(bool AWrite, int64_t ACount);
  void SocksServerDisconnect(TServerContext& AContext);
  void SocksServerException(TServerContext& AContext, const std::exception& AException);

  // ---- HTTP side, defined in proxy/ProxyServerHTTP.cpp (the HTTP proxy work edits
  // ---- this block only) ----
  struct THTTPServerDeleter {
    void operator()(TIdHTTPProxyServer* AServer) const;
  };
  // Create: makes FHTTP and connects its handlers (OnContextCreated to BothServerCreated).
  void CreateHTTP();
  // Destroy: removes FHTTP's handlers, sets its I/O handler to none; FHTTP is freed after.
  void DestroyHTTP();
  // DoStart steps 2, 3 and 5 for FHTTP: binding, settings, activation. Throws when the
  // activation fails. (TLS needs nothing here: BothServerPrepare switches connections
  // to TLS with FIOSSL, which DoStart makes before it calls this.)
  void StartHTTP();
  bool HTTPActive() const;
  // DoStop step 4 for FHTTP: deactivation (pumping hand-overs) and empty bindings.
  void StopHTTP();
  // DoDrop step 2 for FHTTP: closes every client connection, DropTot + 1 each.
  void DropHTTP();
  // HTTP handlers.
  void HTTPServerConnect(TServerContext& AContext);
  // Credentials check before anything of a request is forwarded; a refusal writes the
  // 407 line alone and closes the client connection.
  void HTTPServerCommand(TIdHTTPProxyServerContext& AContext);
  void HTTPServerInDataCount(int32_t ASize);
  void HTTPServerDisconnect(TServerContext& AContext);
  void HTTPServerException(TServerContext& AContext, const std::exception& AException);
  // ---- end of the HTTP side ----

  std::unique_ptr<TIdHTTPProxyServer, THTTPServerDeleter> FHTTP;
  std::unique_ptr<TIdSocksServer> FSock;
  // Server-side TLS settings of the current run; made at activation when TLS is in force.
  std::unique_ptr<TTlsServerContext> FIOSSL;
  // Set by SetSecure on the main thread before activation: TLS is in force for this run
  // (FIOSSL made and attached). Read by the connection threads.
  bool FTLSInForce = false;

  TThreadSafeString FName;
  TThreadSafeString FHost;
  TThreadSafeString FUser;
  TThreadSafeString FPass;
  TThreadSafeInteger FPort;
  TThreadSafeInteger FQueue;
  TThreadSafeInteger FLimit;
  TThreadSafeInteger FWait;
  TThreadSafeInteger FBuffer;
  TThreadSafeInteger FSecure;
  TThreadSafeBoolean FIsEnable;
  TThreadSafeBoolean FIsFive;
  TThreadSafeBoolean FIsFour;
  TThreadSafeBoolean FIsHTTP;
  // Counters, refused peer and stop flag; after FName, whose value its lines carry.
  TServiceStats FStats{FName};
};
