#include "proxy/HTTPProxyServer.h"

#include <algorithm>

#include "platform/NetError.h"
#include "platform/NetRelay.h"
#include "platform/TlsClientContext.h"
#include "proxy/HttpParse.h"

using namespace Http;

namespace {

constexpr size_t Piece = size_t(1) << 20;
// Bodies up to this size go out in one write with their head (no small trailing segment).
constexpr int64_t JoinedWrite = int64_t(256) << 10;
// Reads of bodies and tunnels: larger than the line-oriented default.
constexpr int64_t BulkReadSize = int64_t(256) << 10;

// Keeps the outbound client linked to the client connection while it exists.
class TOutboundGuard {
public:
  explicit TOutboundGuard(TIdHTTPProxyServerContext& AContext) : FContext(AContext) {}
  ~TOutboundGuard() { Reset(); }
  void Link(std::unique_ptr<TTcpClient>& AClient) {
    FLink = std::make_unique<TOutboundLink>(FContext.Connection(), *AClient);
  }
  // Closes and frees the outbound client: the link goes first.
  void Reset();
  void SetClient(std::unique_ptr<TTcpClient>* AClient) { FClient = AClient; }

private:
  TIdHTTPProxyServerContext& FContext;
  std::unique_ptr<TOutboundLink> FLink;
  std::unique_ptr<TTcpClient>* FClient = nullptr;
};

void TOutboundGuard::Reset() {
  FLink.reset();
  if (FClient && *FClient) {
    (*FClient)->Close();
    FClient->reset();
  }
}

// True when AFrom's peer closed normally; a reset raises its error.
bool EndedByClose(TConnection& AFrom) {
  try {
    AFrom.CheckForDisconnect();
  } catch (const EConnClosedGracefully&) {
    return true;
  }
  return false;
}

// Exactly ACount bytes from AFrom into AStore.
void ReadInto(TConnection& AFrom, TBodyStore& AStore, int64_t ACount) {
  std::string buf;
  while (ACount > 0) {
    if (AFrom.InputBufferIsEmpty()) {
      if (AFrom.WaitForData(-1) == 0) AFrom.CheckForDisconnect();
      continue;
    }
    size_t n = size_t(std::min<int64_t>(ACount, int64_t(AFrom.InputBufferSize())));
    buf.resize(std::min(n, Piece));
    n = AFrom.TakeInput(buf.data(), buf.size());
    AStore.Append(buf.data(), n);
    ACount -= int64_t(n);
  }
}

// Everything until AFrom's peer closes.
void ReadUntilCloseInto(TConnection& AFrom, TBodyStore& AStore) {
  std::string buf;
  for (;;) {
    if (!AFrom.InputBufferIsEmpty()) {
      buf.resize(std::min(AFrom.InputBufferSize(), Piece));
      size_t n = AFrom.TakeInput(buf.data(), buf.size());
      AStore.Append(buf.data(), n);
      continue;
    }
    if (AFrom.ClosedByPeer() && EndedByClose(AFrom)) return;
    AFrom.WaitForData(-1);
  }
}

// A chunked body from AFrom, decoded into AStore; takes nothing beyond its end.
void ReadChunkedInto(TConnection& AFrom, TBodyStore& AStore) {
  TChunkedDecoder decoder;
  std::string buf;
  while (!decoder.Done()) {
    if (AFrom.InputBufferIsEmpty()) {
      if (AFrom.WaitForData(-1) == 0) AFrom.CheckForDisconnect();
      continue;
    }
    buf.resize(std::min({AFrom.InputBufferSize(), decoder.Wanted(), Piece}));
    size_t n = AFrom.TakeInput(buf.data(), buf.size());
    decoder.Feed(buf.data(), n, AStore);
  }
}

// Head, then body, as few writes as sensible.
void WriteMessage(TConnection& ATo, std::string AHead, const TBodyStore* ABody) {
  if (ABody && !ABody->InFile() && ABody->Size() <= JoinedWrite) {
    ABody->ForEachPiece([&](const char* D, size_t N) { AHead.append(D, N); });
    ATo.Write(AHead);
    return;
  }
  ATo.Write(AHead);
  if (ABody) ABody->ForEachPiece([&](const char* D, size_t N) { ATo.Write(D, N); });
}

// Copies ACount bytes (or, with ACount < 0, everything until close) straight through.
void CopyThrough(TConnection& AFrom, TConnection& ATo, int64_t ACount) {
  std::string buf;
  while (ACount != 0) {
    if (AFrom.InputBufferIsEmpty()) {
      if (ACount < 0 && AFrom.ClosedByPeer() && EndedByClose(AFrom)) return;
      if (AFrom.WaitForData(-1) == 0 && ACount > 0) AFrom.CheckForDisconnect();
      continue;
    }
    size_t avail = AFrom.InputBufferSize();
    size_t n = ACount < 0 ? avail : size_t(std::min<int64_t>(ACount, int64_t(avail)));
    buf.resize(std::min(n, Piece));
    n = AFrom.TakeInput(buf.data(), buf.size());
    ATo.Write(buf.data(), n);
    if (ACount > 0) ACount -= int64_t(n);
  }
}

}  // namespace

TIdHTTPProxyServerContext::TIdHTTPProxyServerContext(TTcpServer& AServer, std::unique_ptr<TConnection> AConnection)
    : TServerContext(AServer, std::move(AConnection)) {}

TIdHTTPProxyServer::TIdHTTPProxyServer(TKey AKey) : TTcpServer(AKey), OriginCAFile(DefaultOriginCAFile) {
  InitializeCommandHandlers();
}

TIdHTTPProxyServer::~TIdHTTPProxyServer() = default;

void TIdHTTPProxyServer::InitializeCommandHandlers() {
  FCommands = {{"GET", &TIdHTTPProxyServer::CommandPassThrough},
               {"POST", &TIdHTTPProxyServer::CommandPassThrough},
               {"HEAD", &TIdHTTPProxyServer::CommandPassThrough},
               {"CONNECT", &TIdHTTPProxyServer::CommandCONNECT}};
  FCommandWords.clear();
  for (const auto& e : FCommands) FCommandWords.push_back(e.Word);
}

std::unique_ptr<TServerContext> TIdHTTPProxyServer::CreateContext(std::unique_ptr<TConnection> AConnection) {
  return std::make_unique<TIdHTTPProxyServerContext>(*this, std::move(AConnection));
}

void TIdHTTPProxyServer::DoMaxConnectionsExceeded(TConnection& AConnection) {
  AConnection.WriteLn("300 Too many connections. Try again later.");
}

bool TIdHTTPProxyServer::DoExecute(TServerContext& AContext) {
  auto& context = static_cast<TIdHTTPProxyServerContext&>(AContext);
  TConnection& client = context.Connection();
  std::string line = client.ReadLn();
  if (line.empty()) return true;
  auto match = MatchCommand(line, FCommandWords);
  if (!match) {
    client.WriteLn("400 " + line);
    return true;
  }
  const TEntry& entry = FCommands[match->Index];
  TCommand command{entry.Word, std::move(match->Params), true};
  (this->*entry.Handler)(context, command);
  if (command.Disconnect) {
    // The answer may still be on its way: a close with the client's bytes unread would
    // destroy it.
    client.CloseAfterPeer(Net::RelayLingerMs);
    return false;
  }
  return client.Connected();
}

bool TIdHTTPProxyServer::ClosedByHandler(TConnection& AClient) { return AClient.Handle() < 0 || AClient.Aborted(); }

bool TIdHTTPProxyServer::ReadHeaders(TConnection& AFrom, THeaderList& AInto, THead AHead) {
  AInto.Clear();
  bool ok = true;
  bool statusLine = AHead == THead::Response;
  for (;;) {
    std::string line = AFrom.ReadLn();
    if (line.empty()) return ok && !statusLine;
    if (!(statusLine ? IsValidStatusLine(line) : IsValidHeaderLine(line))) ok = false;
    statusLine = false;
    if (AInto.Count() >= MaxHeaderLines)
      ok = false;  // read on to the empty line, keep no more
    else
      AInto.Add(std::move(line));
  }
}

const TTlsClientContext& TIdHTTPProxyServer::OriginTls() {
  std::lock_guard<std::mutex> guard(FTlsLock);
  if (!FOriginTls)
    FOriginTls = std::make_unique<TTlsClientContext>(TTlsVersionRange{}, TTlsClientContext::TVerify::SystemTrustAndHost,
                                                     std::string(), std::string(), OriginCAFile);
  return *FOriginTls;
}

void TIdHTTPProxyServer::ConnectOutbound(TIdHTTPProxyServerContext& AContext, const std::string& AHost, int64_t APort,
                                         bool ATls) {
  // A port the URI or target cannot mean is never cut down to 16 bits.
  if (!IsValidPort(APort)) throw ENetException("Port out of range: " + std::to_string(APort));
  TTcpClient& out = *AContext.FOutboundClient;
  out.Host = AHost;
  out.Port = uint16_t(APort);
  out.IPVersion = TIPVersion::IPv4;
  if (ATls) out.UseTls(&OriginTls(), AHost);
  // A client that goes away ends the request at once: connect, handshake, waiting on and
  // storing from the origin stop, and the guard closes the origin and frees the body.
  out.SetWatched(&AContext.Connection());
  out.Connect();
}

void TIdHTTPProxyServer::DoHTTPBeforeCommand(TIdHTTPProxyServerContext& AContext) {
  if (OnHTTPBeforeCommand) OnHTTPBeforeCommand(AContext);
}

void TIdHTTPProxyServer::DoHTTPResponse(TIdHTTPProxyServerContext& AContext) {
  if (OnHTTPResponse) OnHTTPResponse(AContext);
}

void TIdHTTPProxyServer::DoHTTPDocument(TIdHTTPProxyServerContext& AContext, std::unique_ptr<TBodyStore>& VStream) {
  if (OnHTTPDocument) OnHTTPDocument(AContext, VStream);
}

void TIdHTTPProxyServer::CommandPassThrough(TIdHTTPProxyServerContext& AContext, TCommand& ACommand) {
  TConnection& client = AContext.Connection();
  AContext.FCommand = ACommand.Word;
  if (ACommand.Params.empty()) throw ENetException("Request line without a target");
  AContext.FTarget = ACommand.Params[0];

  TOutboundGuard guard(AContext);
  AContext.FOutboundClient = std::make_unique<TTcpClient>();
  guard.SetClient(&AContext.FOutboundClient);
  guard.Link(AContext.FOutboundClient);

  auto uri = ParseAbsoluteUri(AContext.FTarget);
  if (!uri) throw ENetException("Unknown Protocol");
  AContext.FDocument = uri->Document;

  bool headersOk = ReadHeaders(client, AContext.FHeaders, THead::Request);
  if (!headersOk) {
    client.Write(BadRequestReply);
    ACommand.Disconnect = true;
    return;
  }
  AContext.FTransferMode = DefaultTransferMode;
  AContext.FTransferSource = TIdHTTPProxyTransferSource::tsClient;
  DoHTTPBeforeCommand(AContext);
  if (ClosedByHandler(client)) return;

  std::optional<std::string> version;
  if (ACommand.Params.size() > 1) version = ACommand.Params[1];
  auto disconnect = DisconnectAfter(AContext.FHeaders, version);
  if (!disconnect) throw ENetException("Request line without a version");
  ACommand.Disconnect = *disconnect;

  ConnectOutbound(AContext, uri->Origin.Host, uri->Origin.Port, uri->Origin.Tls);
  TTcpClient& origin = *AContext.FOutboundClient;

  if (!TransferRequest(AContext, client, origin)) {
    // The client's framing is unknown from here: nothing more can be read from it.
    ACommand.Disconnect = true;
    return;
  }

  // Interim 1xx responses are skipped: the client waits for the final one.
  for (;;) {
    if (!ReadHeaders(origin, AContext.FHeaders, THead::Response)) {
      // A head the client could read otherwise than the proxy did, or one too long to
      // relay whole: nothing of it goes on.
      client.Write(BadGatewayReply);
      return;
    }
    int status = AContext.FHeaders.Count() ? StatusCode(AContext.FHeaders.Lines()[0]) : -1;
    if (status < 100 || status >= 200) break;
  }
  AContext.FTransferMode = DefaultTransferMode;
  AContext.FTransferSource = TIdHTTPProxyTransferSource::tsServer;
  DoHTTPResponse(AContext);
  TransferResponse(AContext, origin, client, ACommand.Disconnect);
}

bool TIdHTTPProxyServer::TransferRequest(TIdHTTPProxyServerContext& AContext, TConnection& ASource,
                                         TConnection& ADest) {
  TFraming framing = RequestFraming(AContext.FHeaders);
  if (framing.Kind == TBody::Bad) {
    ASource.Write(BadRequestReply);
    return false;
  }
  std::string requestLine = AContext.FCommand + " " + AContext.FDocument + " HTTP/1.0\r\n";
  bool streaming = AContext.FTransferMode == TIdHTTPProxyTransferMode::tmStreaming;

  if (framing.Kind == TBody::None) {
    PrepareRequestHeaders(AContext.FHeaders, false, 0);
    WriteMessage(ADest, requestLine + AContext.FHeaders.Text() + "\r\n", nullptr);
    return true;
  }
  if (streaming && framing.Kind == TBody::Length) {
    PrepareRequestHeaders(AContext.FHeaders, false, 0);
    ADest.Write(requestLine + AContext.FHeaders.Text() + "\r\n");
    CopyThrough(ASource, ADest, framing.Length);
    return true;
  }
  // Full document (and every chunked body: its length is known only at its end).
  auto body = std::make_unique<TBodyStore>(BodyMemoryLimit);
  if (framing.Kind == TBody::Chunked) {
    try {
      ReadChunkedInto(ASource, *body);
    } catch (const EHttpBadMessage&) {
      ASource.Write(BadRequestReply);
      return false;
    }
  } else {
    ReadInto(ASource, *body, framing.Length);
  }
  int64_t size = body->Size();
  DoHTTPDocument(AContext, body);
  PrepareRequestHeaders(AContext.FHeaders, framing.Kind == TBody::Chunked, size);
  WriteMessage(ADest, requestLine + AContext.FHeaders.Text() + "\r\n", body.get());
  return true;
}

void TIdHTTPProxyServer::TransferResponse(TIdHTTPProxyServerContext& AContext, TConnection& ASource, TConnection& ADest,
                                          bool& ADisconnect) {
  THeaderList& h = AContext.FHeaders;
  int status = h.Count() ? StatusCode(h.Lines()[0]) : -1;
  TFraming framing = ResponseFraming(h, status, SameText(AContext.FCommand, "HEAD"));
  if (framing.Kind == TBody::Bad) {
    ADest.Write(BadGatewayReply);
    return;
  }
  // Without a length only the origin's close ends the body; the client must see it too.
  if (framing.Kind == TBody::UntilClose) ADisconnect = true;
  PrepareResponseHeaders(h, ADisconnect);
  std::string head = h.Text() + "\r\n";

  if (framing.Kind == TBody::None) {
    ADest.Write(head);
    return;
  }
  int64_t count = framing.Kind == TBody::Length ? framing.Length : -1;
  // A large body is read in large pieces; small ones keep the default read size.
  if (count < 0 || count > BulkReadSize) ASource.SetRecvBufferSize(BulkReadSize);
  if (AContext.FTransferMode == TIdHTTPProxyTransferMode::tmStreaming) {
    ADest.Write(head);
    CopyThrough(ASource, ADest, count);
    return;
  }
  auto body = std::make_unique<TBodyStore>(BodyMemoryLimit);
  if (count >= 0)
    ReadInto(ASource, *body, count);
  else
    ReadUntilCloseInto(ASource, *body);
  DoHTTPDocument(AContext, body);
  WriteMessage(ADest, std::move(head), body.get());
}

void TIdHTTPProxyServer::CommandCONNECT(TIdHTTPProxyServerContext& AContext, TCommand& ACommand) {
  TConnection& client = AContext.Connection();
  AContext.FCommand = "CONNECT";
  if (ACommand.Params.empty()) throw ENetException("Request line without a target");
  AContext.FTarget = ACommand.Params[0];

  TOutboundGuard guard(AContext);
  AContext.FOutboundClient = std::make_unique<TTcpClient>();
  guard.SetClient(&AContext.FOutboundClient);
  guard.Link(AContext.FOutboundClient);

  TOrigin target = ParseConnectTarget(AContext.FTarget);
  if (!ReadHeaders(client, AContext.FHeaders, THead::Request)) {
    client.Write(BadRequestReply);
    return;
  }
  AContext.FTransferMode = DefaultTransferMode;
  AContext.FTransferSource = TIdHTTPProxyTransferSource::tsClient;
  DoHTTPBeforeCommand(AContext);
  if (ClosedByHandler(client)) return;

  ConnectOutbound(AContext, target.Host, target.Port, false);
  TTcpClient& origin = *AContext.FOutboundClient;
  // The tunnel watches both sides itself and keeps its own ending.
  origin.SetWatched(nullptr);
  client.Write(std::string("HTTP/1.0 200 Connection established\r\nProxy-Agent: ") + ProxyAgent + "\r\n\r\n");

  client.SetRecvBufferSize(BulkReadSize);
  origin.SetRecvBufferSize(BulkReadSize);
  // Each pass waits without limit until a side is readable and moves everything each has;
  // a side that has closed with nothing left to move ends the tunnel with the
  // connection-closed error. Client bytes still buffered when the loop ends with the
  // origin open are counted before they go on.
  TRelayPolicy policy;
  policy.RaiseAtClose = true;
  policy.ForwardLeftover = true;
  if (OnInDataCount)
    policy.OnLeftover = [this](size_t Left) { OnInDataCount(int32_t(std::min<size_t>(Left, INT32_MAX))); };
  ACommand.Disconnect = true;
  try {
    TRelay(client, origin, std::move(policy)).Run();
  } catch (const EConnClosedGracefully&) {
    // A side's close: what was relayed toward the other still reaches it.
    Net::CloseRelayed(client, origin);
    throw;
  }
  Net::CloseRelayed(client, origin);
}
