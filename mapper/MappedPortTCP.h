#pragma once
// The TCP side of a port mapper: for every accepted (local) connection it opens an
// outbound connection to one fixed remote host and port, optionally speaking TLS toward
// it, and relays bytes both ways until either side closes.
//
// Events for one connection, in order:
//   listener thread:   OnContextCreated (the user may refuse: close the socket)
//   connection thread: OnBeforeConnect, OnConnect (before the outbound connect),
//                      OnOutboundConnect, then OnExecute / OnOutboundData as bytes pass,
//                      OnOutboundDisconnect when the remote side has gone, OnDisconnect,
//                      then OnException with whatever ended the connection. A failed
//                      outbound connect is also reported once before OnDisconnect.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/NetServerContext.h"
#include "platform/NetTcpClient.h"
#include "platform/NetTcpServer.h"
#include "platform/TlsClientContext.h"

class TIdMappedPortTCP;
class TIdMappedPortContext;
class TRelay;

using TIdServerThreadEvent = std::function<void(TIdMappedPortContext& AContext)>;

class TIdMappedPortContext : public TServerContext {
public:
  TIdMappedPortContext(TIdMappedPortTCP& AServer, std::unique_ptr<TConnection> AConnection);
  ~TIdMappedPortContext() override;

  TIdMappedPortTCP& Server() const { return FServer; }
  // None until OutboundConnect made it.
  TTcpClient* OutboundClient() const { return FOutboundClient.get(); }
  // Milliseconds; -1: no limit of our own, the system's connect attempt decides.
  int ConnectTimeOut = -1;
  // The bytes of the current relay step; OnExecute/OnOutboundData may replace them.
  std::string NetData;

  // One relay step; with AWait it first waits (no time-out) for either side.
  virtual void CheckForData(bool AWait);
  // NetData holds the bytes of the step, local to remote (outbound to local); they run
  // only while OnExecute (OnOutboundData) is assigned.
  virtual void HandleLocalClientData();
  virtual void HandleOutboundClientData();
  virtual void OutboundConnect();

  // Closes both sides after a side's close ended the relay, so that what was relayed
  // toward the other still reaches it; without a relay the local side only.
  void CloseRelayed();
  // True once the outbound connection is up and the relay may run.
  bool Relaying() const { return FRelaying; }

private:
  TIdMappedPortTCP& FServer;
  std::unique_ptr<TTcpClient> FOutboundClient;
  // Aborting the local connection (drop, stop) also cancels the outbound side, so a
  // connect, handshake or send blocked on the remote cannot hold up the stop.
  std::unique_ptr<TOutboundLink> FOutboundLink;
  std::unique_ptr<TRelay> FRelay;
  bool FRelaying = false;
};

class TIdMappedPortTCP : public TTcpServer {
public:
  explicit TIdMappedPortTCP(TKey AKey);

  std::string MappedHost;  // IPv4 address text of the remote host
  uint16_t MappedPort = 0;
  int32_t BufferSize = 0;  // bytes: the outbound socket buffers and its read size
  int32_t TLSVersion = -1;  // below 0 no TLS; 0..3 lowest TLS 1.0..1.3; 4+ no restriction
  std::string CertFile;  // client certificate offered to the remote; empty = none
  std::string KeyFile;
  // ms the whole outbound TLS handshake may take, as for inbound TLS; 0 or less = no limit.
  int TlsHandshakeTimeOut = 10000;

  TIdServerThreadEvent OnBeforeConnect;
  TIdServerThreadEvent OnOutboundConnect;
  TIdServerThreadEvent OnOutboundData;
  TIdServerThreadEvent OnOutboundDisconnect;
  // The base's OnConnect, OnExecute and OnDisconnect mean here: the local client was taken
  // on; bytes from the local client are about to be written to the remote; the connection
  // is ending.

  virtual void DoBeforeConnect(TIdMappedPortContext& AContext);
  virtual void DoLocalClientConnect(TIdMappedPortContext& AContext);
  virtual void DoLocalClientData(TIdMappedPortContext& AContext);
  virtual void DoOutboundClientConnect(TIdMappedPortContext& AContext);
  virtual void DoOutboundClientData(TIdMappedPortContext& AContext);
  virtual void DoOutboundDisconnect(TIdMappedPortContext& AContext);

  // Connection threads: the run's client TLS settings; raises the error that kept them
  // from loading (a certificate or key file that does not load fails each connection).
  const TTlsClientContext& OutboundTls() const;

protected:
  // Each activation prepares the outbound TLS settings for the run.
  void BeforeActivate() override;
  std::unique_ptr<TServerContext> CreateContext(std::unique_ptr<TConnection> AConnection) override;
  void DoConnect(TServerContext& AContext) override;
  bool DoExecute(TServerContext& AContext) override;
  void DoDisconnect(TServerContext& AContext) override;

private:
  // Made at activation, read-only while active.
  std::unique_ptr<TTlsClientContext> FOutboundTls;
  std::exception_ptr FOutboundTlsError;
};
