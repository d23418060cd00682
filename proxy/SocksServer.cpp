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

  TReaderSettings settings;
  settings.AllowSocks4 = AllowSocks4;
  settings.AllowSocks5 = AllowSocks5;
  settings.NeedsAuthentication = NeedsAuthentication;
  settings.SocketVersion = conn.SocketIPVersion();
  TRequestReader& reader = ctx.FReader.emplace(settings);
  ctx.FSocksVersion = conn.ReadByte();
  reader.Feed(&ctx.FSocksVersion, 1);
  Answer(ctx);

  uint8_t command = 0;
  std::string host;
  TIdPort port = 0;
  if (ctx.FSocksVersion == 4)
    HandleConnectV4(ctx, command, host, port);
  else
    HandleConnectV5(ctx, command, host, port);

  switch (command) {
    case cCmdConnect: CommandConnect(ctx, host, port); break;
    case cCmdBind: CommandBind(ctx, host, port); break;
    default: throw EIdSocksSvrWrongSocksCmd();  // the reader refuses every other command
  }
  ctx.FFinished = true;
  return true;
}

void TIdCustomSocksServer::HandleConnectV4(TIdSocksServerContext& AContext, uint8_t& VCommand, std::string& VHost,
                                           TIdPort& VPort) {
  ReadRequest(AContext, VCommand, VHost, VPort);
}

void TIdCustomSocksServer::HandleConnectV5(TIdSocksServerContext& AContext, uint8_t& VCommand, std::string& VHost,
                                           TIdPort& VPort) {
  ReadRequest(AContext, VCommand, VHost, VPort);
}

void TIdCustomSocksServer::ReadRequest(TIdSocksServerContext& AContext, uint8_t& VCommand, std::string& VHost,
                                       TIdPort& VPort) {
  TRequestReader& reader = *AContext.FReader;
  TConnection& conn = AContext.Connection();
  // A SOCKS 5 address (1 + 255 + 2 bytes) is the longest field.
  uint8_t buf[260];
  for (;;) {
    Answer(AContext);
    switch (reader.State()) {
      case TRequestReader::TState::NeedMore: {
        // Only what the reader asks for: bytes sent after the request are the relay's.
        const size_t n = std::min(reader.Wanted(), sizeof buf);
        conn.ReadBytes(buf, n);
        reader.Feed(buf, n);
        break;
      }
      case TRequestReader::TState::Authenticate: {
        const TRequest& request = reader.Request();
        AContext.SetCredentials(request.UserBytes, request.PassBytes);
        reader.Authenticated(DoAuthenticate(AContext));
        break;
      }
      case TRequestReader::TState::Done: {
        const TRequest& request = reader.Request();
        if (!NeedsAuthentication) AContext.ClearCredentials();
        VCommand = request.Command;
        VHost = request.Host;
        VPort = request.Port;
        return;
      }
      case TRequestReader::TState::Refused: return;  // Answer has raised the error
    }
  }
}

void TIdCustomSocksServer::Answer(TIdSocksServerContext& AContext) {
  TRequestReader& reader = *AContext.FReader;
  TConnection& conn = AContext.Connection();
  for (const TBytes& reply : reader.TakeReplies()) WriteBytes(conn, reply);
  const TRequest& request = reader.Request();
  AContext.FIPVersion = request.IPVersion;
  AContext.FBindPeer = request.BindPeer;
  if (reader.State() != TRequestReader::TState::Refused) return;
  // An over-long text gets no reply; the connection ends with the thread, as after a
  // failed read.
  if (reader.Refusal() == TRefusal::TextTooLong) throw EMaxLineLengthExceeded();
  conn.Close();
  switch (reader.Refusal()) {
    case TRefusal::WrongVersion: throw EIdSocksSvrWrongSocksVer();
    case TRefusal::NoMethod: throw EIdSocksSvrNotSupported();
    case TRefusal::InvalidLogin: throw EIdSocksSvrInvalidLogin();
    case TRefusal::WrongAddressType: throw EIdSocksSvrSocks5WrongATYP();
    default: throw EIdSocksSvrWrongSocksCmd();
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
static void TrySendFailureAndClose(TIdSocksServerContext& AContext, uint8_t AV4Status, uint8_t AV5Status) {
  try {
    if (AContext.SocksVersion() == 4)
      AContext.SendV4Response(AV4Status);
    else
      AContext.SendV5Response(AV5Status);
  } catch (const std::exception&) {
  }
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
  TTcpClient client;
  // A drop or stop of the client connection also ends a connect still in progress.
  TOutboundLink link(conn, client);
  try {
    client.Port = port;
    client.Host = host;
    client.IPVersion = AContext.IPVersion();
    client.ConnectTimeOut = ConnectTimeOut;
    client.Connect();
  } catch (const std::exception&) {
    TrySendFailureAndClose(AContext, cV4Rejected, cV5HostUnreachable);
    throw;
  }
  if (AContext.SocksVersion() == 4)
    AContext.SendV4Response(cV4Granted, client.LocalIP(), client.LocalPort());
  else
    AContext.SendV5Response(cV5Succeeded, client.LocalIP(), client.LocalPort());
  client.SetRecvBufferSize(relaySize);
  conn.SetRecvBufferSize(relaySize);
  RelayData(conn, client, relaySize);
  Net::CloseRelayed(conn, client);
}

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
    TrySendFailureAndClose(AContext, cV4Rejected, cV5GeneralFailure);
    throw;
  }
  const TSocketAddress& bound = listener.ListenAddress();
  if (AContext.SocksVersion() == 4)
    AContext.SendV4Response(cV4Granted, bound.IP(), bound.Port());
  else
    AContext.SendV5Response(cV5Succeeded, bound.IP(), bound.Port());
  try {
    listener.Listen(BindTimeOut);
  } catch (const std::exception&) {
    TrySendFailureAndClose(AContext, cV4Rejected, cV5GeneralFailure);
    throw;
  }
  const std::string peer = listener.PeerIP();
  bool passes = true;
  if (!AContext.FBindPeer.empty()) {
    const TIPVersion v = AContext.FBindPeer.size() == 4 ? TIPVersion::IPv4 : TIPVersion::IPv6;
    passes = IPToBytes(peer, v) == AContext.FBindPeer;
  }
  if (!passes || !DoVerifyBoundPeer(AContext, host, peer)) {
    listener.Close();
    TrySendFailureAndClose(AContext, cV4Rejected, cV5GeneralFailure);
    throw EIdSocksSvrPeerMismatch();
  }
  if (AContext.SocksVersion() == 4)
    AContext.SendV4Response(cV4Granted, peer, listener.PeerPort());
  else
    AContext.SendV5Response(cV5Succeeded, peer, listener.PeerPort());
  listener.SetRecvBufferSize(relaySize);
  conn.SetRecvBufferSize(relaySize);
  RelayData(conn, listener, relaySize);
  Net::CloseRelayed(conn, listener);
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
