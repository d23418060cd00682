#pragma once
// Per-connection context of a TTcpServer: created in the listener thread right after the
// accept, then used by the connection's own thread alone, destroyed when that thread ends.
// A derived server makes its own context class in TTcpServer::CreateContext.
#include <any>
#include <memory>

#include "platform/NetConnection.h"

class TTcpServer;

class TServerContext {
public:
  TServerContext(TTcpServer& Server, std::unique_ptr<TConnection> Connection);
  virtual ~TServerContext();
  TServerContext(const TServerContext&) = delete;
  TServerContext& operator=(const TServerContext&) = delete;

  TTcpServer& Server() const { return FServer; }
  TConnection& Connection() const { return *FConnection; }
  // Shortcuts: the peer's address text (IPv4 peers on "::" as dotted IPv4) and port.
  std::string PeerIP() const { return FConnection->PeerIP(); }
  uint16_t PeerPort() const { return FConnection->PeerPort(); }

  // The server's user keeps its own record of the connection here; the server never
  // reads it. Written in the listener thread before the connection thread starts, or in
  // the connection thread; the thread start orders the two.
  std::any UserData;

private:
  TTcpServer& FServer;
  std::unique_ptr<TConnection> FConnection;
};
