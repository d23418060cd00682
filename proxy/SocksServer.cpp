/*
 * Serves one SOCKS request per connection. DoExecute reads the version byte, HandleConnectV4 or
 * HandleConnectV5 reads the handshake and the target, and a Command method connects or listens,
 * answers and relays until a side closes. The context carries what later steps depend on: the
 * SOCKS version picks the reply format, the IP version picks the address family, and FBindPeer
 * limits who may connect to a BIND. A refusal sends the matching reply, closes the connection and
 * then throws, in that order.
 */
#include "proxy/SocksServer.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/NetRelay.h"
#include "platform/NetSimpleListener.h"
#include "platform/NetTcpClient.h"

using namespace Socks;

// ---- context ----

TIdSocksServerContext::TIdSocksServerContext(TTcpServer& AServer, std::unique_ptr<TConnection> AConnection)
    : TServerContext(AServer, std::move(AConnection)) {}

// The texts are decoded before the moves, which take the bytes out of the parameters. Decoding
// loses information, as bytes 0x80 and 0xFF both become U+FFFD, so the raw bytes are kept as well.
void TIdSocksServerContext::SetCredentials(std::string AUserBytes, std::string APassBytes) {
  FUsername = DecodeWireText(reinterpret_cast<const uint8_t*>(AUserBytes.data()), AUserBytes.size());
  FPassword = DecodeWireText(reinterpret_cast<const uint8_t*>(APassBytes.data()), APassBytes.size());
  FUsernameBytes = std::move(AUserBytes);
  FPasswordBytes = std::move(APassBytes);
}

void TIdSocksServerContext::ClearCredentials() {
  FUsername.clear();
  FPassword.clear();
  FUsernameBytes.clear();
  FPasswordBytes.clear();
}

static void WriteBytes(TConnection& AConn, const TBytes& AData) { AConn.Write(AData.data(), AData.size()); }

void TIdSocksServerContext::SendV4Response(uint8_t AStatus, const std::string& AIP, TIdPort APort) {
  WriteBytes(Connection(), BuildV4Response(AStatus, AIP, APort));
}

void TIdSocksServerContext::SendV5MethodResponse(uint8_t AMethod) {
  WriteBytes(Connection(), BuildV5MethodResponse(AMethod));
}

void TIdSocksServerContext::SendV5AuthResponse(uint8_t AStatus) {
  WriteBytes(Connection(), BuildV5AuthResponse(AStatus));
}

// The address family of the reply is FIPVersion. Until HandleConnectV5 has parsed a target it
// holds its initial IPv4, so an early failure goes out in the 10-byte form.
void TIdSocksServerContext::SendV5Response(uint8_t AStatus, const std::string& AIP, TIdPort APort) {
  WriteBytes(Connection(), BuildV5Response(AStatus, FIPVersion, AIP, APort));
}

// ---- TIdCustomSocksServer ----

TIdCustomSocksServer::TIdCustomSocksServer(TKey AKey) : TTcpServer(AKey) {}

// DoExecute casts its context to this type without a check, so an override has to return a
// TIdSocksServerContext or a class derived from it.
std::unique_ptr<TServerContext> TIdCustomSocksServer::CreateContext(std::unique_ptr<TConnection> AConnection) {
  return std::make_unique<TIdSocksServerContext>(*this, std::move(AConnection));
}

void TIdCustomSocksServer::SendFailure(TIdSocksServerContext& AContext, uint8_t AV4Status, uint8_t AV5Status) {
  if (AContext.SocksVersion() == 4)
    AContext.SendV4Response(AV4Status);
  else
    AContext.SendV5Response(AV5Status);
}

bool TIdCustomSocksServer::DoExecute(TServerContext& AServerContext) {
  auto& ctx = static_cast<TIdSocksServerContext&>(AServerContext);
  TConnection& conn = ctx.Connection();
  // The request ran and both sides are closed: end the thread the way a read of the
  // closed connection would.
  if (ctx.FFinished) throw EConnClosedGracefully();

  ctx.FSocksVersion = conn.ReadByte();
  const uint8_t ver = ctx.FSocksVersion;
  if (!((ver == 4 && AllowSocks4) || (ver == 5 && AllowSocks5))) {
    // A refused version 5 client is still waiting for the method choice, so it gets the two-byte
    // method reply and not a request reply. Other version numbers get no answer.
    if (ver == 4)
      ctx.SendV4Response(cV4Rejected);
    else if (ver == 5)
      ctx.SendV5MethodResponse(cV5MethodRefused);
    conn.Close();
    throw EIdSocksSvrWrongSocksVer();
  }

  uint8_t command = 0;
  std::string host;
  TIdPort port = 0;
  if (ver == 4)
    HandleConnectV4(ctx, command, host, port);
  else
    HandleConnectV5(ctx, command, host, port);

  switch (command) {
    case cCmdConnect: CommandConnect(ctx, host, port); break;
    case cCmdBind: CommandBind(ctx, host, port); break;
    default:
      SendFailure(ctx, cV4Rejected, cV5CommandNotSupported);
      conn.Close();
      throw EIdSocksSvrWrongSocksCmd();
  }
  ctx.FFinished = true;
  return true;
}

// Reads strictly in wire order: 7 fixed bytes, the user id, then for 4a the host name. The user id
// must be consumed even when no login is needed, or its bytes would be taken for the host name.
void TIdCustomSocksServer::HandleConnectV4(TIdSocksServerContext& AContext, uint8_t& VCommand, std::string& VHost,
                                           TIdPort& VPort) {
  TConnection& conn = AContext.Connection();
  uint8_t head[7];
  conn.ReadBytes(head, sizeof head);
  const TSocks4Head h = ParseSocks4Head(head);
  VCommand = h.Command;
  VPort = h.Port;
  VHost = h.Host;
  std::string userId = conn.ReadLn('\0', cMaxZeroTerminated);
  if (h.Is4a) {
    const std::string name = conn.ReadLn('\0', cMaxZeroTerminated);
    VHost = DecodeWireText(reinterpret_cast<const uint8_t*>(name.data()), name.size());
    AContext.FIPVersion = conn.SocketIPVersion();
    // A name gives no address to compare a BIND peer with; OnVerifyBoundPeer still receives the
    // name.
    AContext.FBindPeer.clear();
  } else {
    AContext.FIPVersion = TIPVersion::IPv4;
    const bool zero = h.Addr[0] == 0 && h.Addr[1] == 0 && h.Addr[2] == 0 && h.Addr[3] == 0;
    if (zero)
      AContext.FBindPeer.clear();
    else
      AContext.FBindPeer.assign(h.Addr, h.Addr + 4);
  }
  // SOCKS 4 carries no password, so the handler sees an empty one. The check waits until the whole
  // request is read, and a refusal serves as the reply to that request.
  if (NeedsAuthentication) {
    AContext.SetCredentials(std::move(userId), std::string());
    if (!DoAuthenticate(AContext)) {
      AContext.SendV4Response(cV4UserRefused);
      conn.Close();
      throw EIdSocksSvrInvalidLogin();
    }
  } else {
    AContext.ClearCredentials();
  }
}

// Goes through method choice, optional login and request. Each answer is sent before the next
// read, because the client waits for it; the success reply to the request is left to the command.
void TIdCustomSocksServer::HandleConnectV5(TIdSocksServerContext& AContext, uint8_t& VCommand, std::string& VHost,
                                           TIdPort& VPort) {
  TConnection& conn = AContext.Connection();
  const uint8_t nmethods = conn.ReadByte();
  TBytes methods(nmethods);
  if (nmethods > 0) conn.ReadBytes(methods.data(), nmethods);

  // With no methods offered, a server that needs a login refuses, while one that does not still
  // answers cV5MethodNone.
  const uint8_t method = ChooseV5Method(NeedsAuthentication, methods);
  if (method == cV5MethodRefused) {
    AContext.SendV5MethodResponse(cV5MethodRefused);
    conn.Close();
    throw EIdSocksSvrNotSupported();
  }
  AContext.SendV5MethodResponse(method);
  if (method == cV5MethodLogin) {
    conn.ReadByte();  // sub-negotiation version: any value is taken
    const uint8_t ulen = conn.ReadByte();
    std::string user = ulen ? conn.ReadBytes(ulen) : std::string();
    const uint8_t plen = conn.ReadByte();
    std::string pass = plen ? conn.ReadBytes(plen) : std::string();
    AContext.SetCredentials(std::move(user), std::move(pass));
    if (!DoAuthenticate(AContext)) {
      AContext.SendV5AuthResponse(1);
      conn.Close();
      throw EIdSocksSvrInvalidLogin();
    }
    AContext.SendV5AuthResponse(0);
  } else {
    AContext.ClearCredentials();
  }

  uint8_t req[4];  // VER, CMD, RSV, ATYP
  conn.ReadBytes(req, sizeof req);
  VCommand = req[1];
  const uint8_t atyp = req[3];
  // This test must stay ahead of the code below, which dereferences the results of V5AddressLength
  // and ParseV5Address directly; both are empty for an unknown type.
  if (atyp != 1 && atyp != 3 && atyp != 4) {
    AContext.SendV5Response(cV5AddressNotSupported);
    conn.Close();
    throw EIdSocksSvrSocks5WrongATYP();
  }
  std::vector<uint8_t> addr;
  if (atyp == 3) {
    const uint8_t len = conn.ReadByte();
    // For a name of 11 bytes addr holds 14: the length byte already read, the name and the port.
    // The read then fetches the remaining 13.
    addr.resize(size_t{1} + len + 2);
    addr[0] = len;
    conn.ReadBytes(addr.data() + 1, addr.size() - 1);
  } else {
    addr.resize(*V5AddressLength(atyp, 0));
    conn.ReadBytes(addr.data(), addr.size());
  }
  const auto target = ParseV5Address(atyp, addr.data(), addr.size());
  VHost = target->Host;
  VPort = target->Port;
  AContext.FIPVersion = target->Version ? *target->Version : conn.SocketIPVersion();
  AContext.FBindPeer.clear();
  if (atyp != 3) {
    const size_t n = atyp == 1 ? 4 : 16;
    // n covers the address without the port. An all-zero address leaves FBindPeer empty, which
    // CommandBind takes as any peer.
    const bool zero = std::all_of(addr.begin(), addr.begin() + n, [](uint8_t b) { return b == 0; });
    if (!zero) AContext.FBindPeer.assign(addr.begin(), addr.begin() + n);
  }
}

bool TIdCustomSocksServer::DoAuthenticate(TIdSocksServerContext& AContext) {
  // Without a handler every login is refused. With one, the answer starts as true, so the handler
  // must set it to false to refuse.
  if (!OnAuthenticate) return false;
  bool ok = true;
  OnAuthenticate(AContext, ok);
  return ok;
}

static bool RunBefore(const TIdOnBeforeEvent& AEvent, TIdSocksServerContext& AContext, std::string& VHost,
                      TIdPort& VPort) {
  // Unlike a login, a request without a handler is allowed. Host and port are references, so the
  // handler can also redirect the request.
  bool ok = true;
  if (AEvent) AEvent(AContext, VHost, VPort, ok);
  return ok;
}

bool TIdCustomSocksServer::DoBeforeSocksConnect(TIdSocksServerContext& AContext, std::string& VHost, TIdPort& VPort) {
  return RunBefore(OnBeforeSocksConnect, AContext, VHost, VPort);
}

bool TIdCustomSocksServer::DoBeforeSocksBind(TIdSocksServerContext& AContext, std::string& VHost, TIdPort& VPort) {
  return RunBefore(OnBeforeSocksBind, AContext, VHost, VPort);
}

bool TIdCustomSocksServer::DoBeforeSocksUDPBind(TIdSocksServerContext& AContext, std::string& VHost, TIdPort& VPort) {
  return RunBefore(OnBeforeSocksUDPBind, AContext, VHost, VPort);
}

bool TIdCustomSocksServer::DoVerifyBoundPeer(TIdSocksServerContext& AContext, const std::string& AHost,
                                             const std::string& APeer) {
  bool ok = true;
  if (OnVerifyBoundPeer) OnVerifyBoundPeer(AContext, AHost, APeer, ok);
  return ok;
}

// ---- TIdSocksServer ----

// A failure reply must not hide the error that caused it (the client may be gone already).
static void TrySendFailure(TIdSocksServerContext& AContext, uint8_t AV4Status, uint8_t AV5Status) {
  try {
    if (AContext.SocksVersion() == 4)
      AContext.SendV4Response(AV4Status);
    else
      AContext.SendV5Response(AV5Status);
  } catch (const std::exception&) {
  }
  // Outside the try, so the connection is closed whether or not the reply went out.
  AContext.Connection().Close();
}

void TIdSocksServer::CommandConnect(TIdSocksServerContext& AContext, const std::string& AHost, TIdPort APort) {
  std::string host = AHost;
  TIdPort port = APort;
  const int32_t relaySize = RelaySize(BufferSize);
  TConnection& conn = AContext.Connection();
  if (!DoBeforeSocksConnect(AContext, host, port)) {
    SendFailure(AContext, cV4Rejected, cV5NotAllowed);
    conn.Close();
    throw EIdSocksSvrAccessDenied();
  }
  // Declared before link, so link is destroyed first and client outlives it.
  TTcpClient client;
  // A drop or stop of the client connection also ends a connect still in progress.
  TOutboundLink link(conn, client);
  try {
    client.Port = port;
    client.Host = host;
    client.IPVersion = AContext.IPVersion();
    client.ConnectTimeout = ConnectTimeout;
    client.Connect();
  } catch (const std::exception&) {
    // TrySendFailure handles a failed send inside itself, so the throw below still rethrows the
    // connect error.
    TrySendFailure(AContext, cV4Rejected, cV5HostUnreachable);
    throw;
  }
  // The reply must precede the relay, or target bytes would reach the client ahead of it. It names
  // the local end of the outbound connection; text that is not IPv4 goes into a version 4 reply as
  // 0.0.0.0.
  if (AContext.SocksVersion() == 4)
    AContext.SendV4Response(cV4Granted, client.LocalIP(), client.LocalPort());
  else
    AContext.SendV5Response(cV5Succeeded, client.LocalIP(), client.LocalPort());
  client.SetRecvBufferSize(relaySize);
  conn.SetRecvBufferSize(relaySize);
  RelayData(conn, client, relaySize);
  client.Close();
  conn.Close();
}

// Answers twice on success: first with the listening address, then with the peer that connected.
// The first reply goes out before the wait, since the client has to tell the peer where to
// connect.
void TIdSocksServer::CommandBind(TIdSocksServerContext& AContext, const std::string& AHost, TIdPort APort) {
  std::string host = AHost;
  TIdPort port = APort;
  const int32_t relaySize = RelaySize(BufferSize);
  TConnection& conn = AContext.Connection();
  if (!DoBeforeSocksBind(AContext, host, port)) {
    SendFailure(AContext, cV4Rejected, cV5NotAllowed);
    conn.Close();
    throw EIdSocksSvrAccessDenied();
  }
  TSimpleListener listener;
  // A drop or stop of the client connection also ends the wait for the peer.
  TOutboundLink link(conn, listener);
  try {
    listener.IPVersion = AContext.IPVersion();
    listener.BeginListen();
  } catch (const std::exception&) {
    TrySendFailure(AContext, cV4Rejected, cV5GeneralFailure);
    throw;
  }
  const TSocketAddress& bound = listener.ListenAddress();
  if (AContext.SocksVersion() == 4)
    AContext.SendV4Response(cV4Granted, bound.IP(), bound.Port());
  else
    AContext.SendV5Response(cV5Succeeded, bound.IP(), bound.Port());
  try {
    listener.Listen(BindTimeout);
  } catch (const std::exception&) {
    TrySendFailure(AContext, cV4Rejected, cV5GeneralFailure);
    throw;
  }
  const std::string peer = listener.PeerIP();
  bool passes = true;
  if (!AContext.FBindPeer.empty()) {
    const TIPVersion v = AContext.FBindPeer.size() == 4 ? TIPVersion::IPv4 : TIPVersion::IPv6;
    // Comparing bytes makes the spelling of the address irrelevant. A peer of the other IP version
    // turns into all zeros and fails, because FBindPeer never holds an all-zero address.
    passes = IPToBytes(peer, v) == AContext.FBindPeer;
  }
  // The event is asked only when the address check passed, and it receives the host as
  // OnBeforeSocksBind left it.
  if (!passes || !DoVerifyBoundPeer(AContext, host, peer)) {
    listener.Close();
    TrySendFailure(AContext, cV4Rejected, cV5GeneralFailure);
    throw EIdSocksSvrPeerMismatch();
  }
  if (AContext.SocksVersion() == 4)
    AContext.SendV4Response(cV4Granted, peer, listener.PeerPort());
  else
    AContext.SendV5Response(cV5Succeeded, peer, listener.PeerPort());
  listener.SetRecvBufferSize(relaySize);
  conn.SetRecvBufferSize(relaySize);
  RelayData(conn, listener, relaySize);
  listener.Close();
  conn.Close();
}

void TIdSocksServer::CommandUDPBind(TIdSocksServerContext&, const std::string&, TIdPort) {
  throw EIdSocksSvrWrongSocksCmd();  // never reached: the dispatch refuses command 3
}

// ---- TIdEventSocksServer ----

void TIdEventSocksServer::CommandConnect(TIdSocksServerContext& AContext, const std::string& AHost, TIdPort APort) {
  // With no handler this returns normally and DoExecute marks the request finished. A handler has
  // to complete its work, replies included, before returning, because the next run on this context
  // throws.
  if (OnCommandConnect) OnCommandConnect(AContext, AHost, APort);
}

void TIdEventSocksServer::CommandBind(TIdSocksServerContext& AContext, const std::string& AHost, TIdPort APort) {
  if (OnCommandBind) OnCommandBind(AContext, AHost, APort);
}

void TIdEventSocksServer::CommandUDPBind(TIdSocksServerContext& AContext, const std::string& AHost, TIdPort APort) {
  if (OnCommandUDPBind) OnCommandUDPBind(AContext, AHost, APort);
}

// ---- relay ----

void RelayData(TConnection& A, TConnection& B, int32_t ARelaySize) {
  TRelayPolicy policy;
  // RelaySize is applied here too, so a direct caller may pass any value: 0 gives 4096, and a
  // negative one cannot turn into a huge size_t.
  policy.CycleLimit = static_cast<size_t>(RelaySize(ARelaySize));
  // Each side waits up to 25 ms per cycle; the open test of each cycle counts a side as
  // open while its bytes wait, so what a closing side sent is still forwarded.
  policy.WaitMs = 25;
  policy.CountWritesToA = true;
  TRelay(A, B, std::move(policy)).Run();
}
