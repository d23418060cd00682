#pragma once
// SOCKS 5 / 4 / 4a server over the TCP server of the network layer: per connection one
// handshake, one request (CONNECT or BIND) and its relay.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/NetError.h"
#include "platform/NetServerContext.h"
#include "platform/NetTcpServer.h"
#include "proxy/SocksProtocol.h"
#include "proxy/SocksRequestReader.h"

using TIdPort = uint16_t;
using TIdIPVersion = TIPVersion;

class EIdSocksSvrException : public ENetException {
public:
  using ENetException::ENetException;
};
class EIdSocksSvrNotSupported : public EIdSocksSvrException {
public:
  EIdSocksSvrNotSupported() : EIdSocksSvrException("Not supported") {}
};
class EIdSocksSvrInvalidLogin : public EIdSocksSvrException {
public:
  EIdSocksSvrInvalidLogin() : EIdSocksSvrException("Invalid Login") {}
};
class EIdSocksSvrSocks5WrongATYP : public EIdSocksSvrException {
public:
  EIdSocksSvrSocks5WrongATYP() : EIdSocksSvrException("Wrong SOCKS5-ATYP") {}
};
class EIdSocksSvrWrongSocksVer : public EIdSocksSvrException {
public:
  EIdSocksSvrWrongSocksVer() : EIdSocksSvrException("Wrong SOCKS-version") {}
};
class EIdSocksSvrWrongSocksCmd : public EIdSocksSvrException {
public:
  EIdSocksSvrWrongSocksCmd() : EIdSocksSvrException("Wrong SOCKS-Command") {}
};
class EIdSocksSvrAccessDenied : public EIdSocksSvrException {
public:
  EIdSocksSvrAccessDenied() : EIdSocksSvrException("Access Denied") {}
};
class EIdSocksSvrPeerMismatch : public EIdSocksSvrException {
public:
  EIdSocksSvrPeerMismatch() : EIdSocksSvrException("Peer IP mismatch") {}
};

class TIdCustomSocksServer;

class TIdSocksServerContext : public TServerContext {
public:
  TIdSocksServerContext(TTcpServer& AServer, std::unique_ptr<TConnection> AConnection);

  TIdIPVersion IPVersion() const { return FIPVersion; }
  // Decoded for display: bytes above 0x7F read as U+FFFD.
  const std::string& Username() const { return FUsername; }
  const std::string& Password() const { return FPassword; }
  // The bytes exactly as the client sent them, for the credentials check.
  const std::string& UsernameBytes() const { return FUsernameBytes; }
  const std::string& PasswordBytes() const { return FPasswordBytes; }
  uint8_t SocksVersion() const { return FSocksVersion; }

  void SendV4Response(uint8_t AStatus, const std::string& AIP = {}, TIdPort APort = 0);
  void SendV5MethodResponse(uint8_t AMethod);
  void SendV5AuthResponse(uint8_t AStatus);
  void SendV5Response(uint8_t AStatus, const std::string& AIP = {}, TIdPort APort = 0);

private:
  friend class TIdCustomSocksServer;
  friend class TIdSocksServer;
  void SetCredentials(std::string AUserBytes, std::string APassBytes);
  void ClearCredentials();

  TIdIPVersion FIPVersion = TIPVersion::IPv4;
  std::string FUsername;
  std::string FPassword;
  uint8_t FSocksVersion = 0;
  std::string FUsernameBytes;
  std::string FPasswordBytes;
  // The request's peer address for BIND, in the request's IP version; empty = any peer.
  Socks::TBytes FBindPeer;
  // The handshake of the request being read.
  std::optional<Socks::TRequestReader> FReader;
  // A request has run to its end: the next run reports the closed connection.
  bool FFinished = false;
};

using TIdOnAuthenticate = std::function<void(TIdSocksServerContext& AContext, bool& AAuthenticated)>;
using TIdOnBeforeEvent =
    std::function<void(TIdSocksServerContext& AContext, std::string& VHost, TIdPort& VPort, bool& VAllowed)>;
using TIdOnVerifyEvent = std::function<void(TIdSocksServerContext& AContext, const std::string& AHost,
                                            const std::string& APeer, bool& VAllowed)>;
using TIdOnCommandEvent = std::function<void(TIdSocksServerContext& AContext, const std::string& AHost, TIdPort APort)>;

class TIdCustomSocksServer : public TTcpServer {
public:
  explicit TIdCustomSocksServer(TKey AKey);

  // Settings: set while inactive.
  int DefaultPort = 1080;
  bool AllowSocks4 = true;
  bool AllowSocks5 = true;
  int32_t BufferSize = Socks::cMinBufSize;  // bytes; held within the bounds where used
  bool NeedsAuthentication = false;
  // Outbound connect and BIND accept limits; tests may shorten them.
  int ConnectTimeOut = 120000;
  int BindTimeOut = 120000;

  TIdOnAuthenticate OnAuthenticate;
  TIdOnBeforeEvent OnBeforeSocksConnect;
  TIdOnBeforeEvent OnBeforeSocksBind;
  TIdOnBeforeEvent OnBeforeSocksUDPBind;
  TIdOnVerifyEvent OnVerifyBoundPeer;

protected:
  std::unique_ptr<TServerContext> CreateContext(std::unique_ptr<TConnection> AConnection) override;
  bool DoExecute(TServerContext& AContext) override;

  virtual void CommandConnect(TIdSocksServerContext& AContext, const std::string& AHost, TIdPort APort) = 0;
  virtual void CommandBind(TIdSocksServerContext& AContext, const std::string& AHost, TIdPort APort) = 0;
  virtual void CommandUDPBind(TIdSocksServerContext& AContext, const std::string& AHost, TIdPort APort) = 0;
  virtual bool DoAuthenticate(TIdSocksServerContext& AContext);
  virtual bool DoBeforeSocksConnect(TIdSocksServerContext& AContext, std::string& VHost, TIdPort& VPort);
  virtual bool DoBeforeSocksBind(TIdSocksServerContext& AContext, std::string& VHost, TIdPort& VPort);
  virtual bool DoBeforeSocksUDPBind(TIdSocksServerContext& AContext, std::string& VHost, TIdPort& VPort);
  virtual bool DoVerifyBoundPeer(TIdSocksServerContext& AContext, const std::string& AHost, const std::string& APeer);
  virtual void HandleConnectV4(TIdSocksServerContext& AContext, uint8_t& VCommand, std::string& VHost, TIdPort& VPort);
  virtual void HandleConnectV5(TIdSocksServerContext& AContext, uint8_t& VCommand, std::string& VHost, TIdPort& VPort);

  // The failure reply of the request's version with a zero address.
  static void SendFailure(TIdSocksServerContext& AContext, uint8_t AV4Status, uint8_t AV5Status);

private:
  // Runs the context's reader over the connection until the request is read.
  void ReadRequest(TIdSocksServerContext& AContext, uint8_t& VCommand, std::string& VHost, TIdPort& VPort);
  // Writes the replies the reader has due; on its refusal closes and raises the refusal's error.
  static void Answer(TIdSocksServerContext& AContext);
};

class TIdSocksServer : public TIdCustomSocksServer {
public:
  using TIdCustomSocksServer::TIdCustomSocksServer;

protected:
  void CommandConnect(TIdSocksServerContext& AContext, const std::string& AHost, TIdPort APort) override;
  void CommandBind(TIdSocksServerContext& AContext, const std::string& AHost, TIdPort APort) override;
  void CommandUDPBind(TIdSocksServerContext& AContext, const std::string& AHost, TIdPort APort) override;
};

// Leaves the commands to its events: no hook, no reply, no relay. Not used by the services.
class TIdEventSocksServer : public TIdCustomSocksServer {
public:
  using TIdCustomSocksServer::TIdCustomSocksServer;
  TIdOnCommandEvent OnCommandConnect;
  TIdOnCommandEvent OnCommandBind;
  TIdOnCommandEvent OnCommandUDPBind;

protected:
  void CommandConnect(TIdSocksServerContext& AContext, const std::string& AHost, TIdPort APort) override;
  void CommandBind(TIdSocksServerContext& AContext, const std::string& AHost, TIdPort APort) override;
  void CommandUDPBind(TIdSocksServerContext& AContext, const std::string& AHost, TIdPort APort) override;
};

// Two-way relay between the client A and the target B with at most ARelaySize bytes per
// direction per cycle; writes toward A are counted. Returns when either side has closed
// and its received bytes are forwarded; errors pass through.
void RelayData(TConnection& A, TConnection& B, int32_t ARelaySize);
