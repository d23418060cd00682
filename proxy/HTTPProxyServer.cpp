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
  std::string Buf;
  while (ACount > 0) {
    if (AFrom.InputBufferIsEmpty()) {
      if (AFrom.WaitForData(-1) == 0) AFrom.CheckForDisconnect();
      continue;
    }
    size_t N = size_t(std::min<int64_t>(ACount, int64_t(AFrom.InputBufferSize())));
    Buf.resize(std::min(N, Piece));
    N = AFrom.TakeInput(Buf.data(), Buf.size());
    AStore.Append(Buf.data(), N);
    ACount -= int64_t(N);
  }
}

// Everything until AFrom's peer closes.
void ReadUntilCloseInto(TConnection& AFrom, TBodyStore& AStore) {
  std::string Buf;
  for (;;) {
    if (!AFrom.InputBufferIsEmpty()) {
      Buf.resize(std::min(AFrom.InputBufferSize(), Piece));
      size_t N = AFrom.TakeInput(Buf.data(), Buf.size());
      AStore.Append(Buf.data(), N);
      continue;
    }
    if (AFrom.ClosedByPeer() && EndedByClose(AFrom)) return;
    AFrom.WaitForData(-1);
  }
}

// A chunked body from AFrom, decoded into AStore; takes nothing beyond its end.
void ReadChunkedInto(TConnection& AFrom, TBodyStore& AStore) {
  TChunkedDecoder Decoder;
  std::string Buf;
  while (!Decoder.Done()) {
    if (AFrom.InputBufferIsEmpty()) {
      if (AFrom.WaitForData(-1) == 0) AFrom.CheckForDisconnect();
      continue;
    }
    Buf.resize(std::min({AFrom.InputBufferSize(), Decoder.Wanted(), Piece}));
    size_t N = AFrom.TakeInput(Buf.data(), Buf.size());
    Decoder.Feed(Buf.data(), N, AStore);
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
  std::string Buf;
  while (ACount != 0) {
    if (AFrom.InputBufferIsEmpty()) {
      if (ACount < 0 && AFrom.ClosedByPeer() && EndedByClose(AFrom)) return;
      if (AFrom.WaitForData(-1) == 0 && ACount > 0) AFrom.CheckForDisconnect();
      continue;
    }
    size_t Avail = AFrom.InputBufferSize();
    size_t N = ACount < 0 ? Avail : size_t(std::min<int64_t>(ACount, int64_t(Avail)));
    Buf.resize(std::min(N, Piece));
    N = AFrom.TakeInput(Buf.data(), Buf.size());
    ATo.Write(Buf.data(), N);
    if (ACount > 0) ACount -= int64_t(N);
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
  for (const auto& E : FCommands) FCommandWords.push_back(E.Word);
}

std::unique_ptr<TServerContext> TIdHTTPProxyServer::CreateContext(std::unique_ptr<TConnection> AConnection) {
  return std::make_unique<TIdHTTPProxyServerContext>(*this, std::move(AConnection));
}

void TIdHTTPProxyServer::DoMaxConnectionsExceeded(TConnection& AConnection) {
  AConnection.WriteLn("300 Too many connections. Try again later.");
}

bool TIdHTTPProxyServer::DoExecute(TServerContext& AContext) {
  auto& Context = static_cast<TIdHTTPProxyServerContext&>(AContext);
  TConnection& Client = Context.Connection();
  std::string Line = Client.ReadLn();
  if (Line.empty()) return true;
  auto Match = MatchCommand(Line, FCommandWords);
  if (!Match) {
    Client.WriteLn("400 " + Line);
    return true;
  }
  const TEntry& Entry = FCommands[Match->Index];
  TCommand Command{Entry.Word, std::move(Match->Params), true};
  (this->*Entry.Handler)(Context, Command);
  if (Command.Disconnect) {
    Client.Close();
    return false;
  }
  return Client.Connected();
}

bool TIdHTTPProxyServer::ClosedByHandler(TConnection& AClient) { return AClient.Handle() < 0 || AClient.Aborted(); }

bool TIdHTTPProxyServer::ReadHeaders(TConnection& AFrom, THeaderList& AInto, bool ACheckLines) {
  AInto.Clear();
  bool Ok = true;
  for (;;) {
    std::string Line = AFrom.ReadLn();
    if (Line.empty()) return Ok;
    if (ACheckLines && !IsValidHeaderLine(Line)) Ok = false;
    if (AInto.Count() >= MaxHeaderLines)
      Ok = false;  // read on to the empty line, keep no more
    else
      AInto.Add(std::move(Line));
  }
}

const TTlsClientContext& TIdHTTPProxyServer::OriginTls() {
  std::lock_guard<std::mutex> Guard(FTlsLock);
  if (!FOriginTls)
    FOriginTls = std::make_unique<TTlsClientContext>(TTlsVersionRange{}, TTlsClientContext::TVerify::SystemTrustAndHost,
                                                     std::string(), std::string(), OriginCAFile);
  return *FOriginTls;
}

void TIdHTTPProxyServer::ConnectOutbound(TIdHTTPProxyServerContext& AContext, const std::string& AHost, int64_t APort,
                                         bool ATls) {
  // A port the URI or target cannot mean is never cut down to 16 bits.
  if (!IsValidPort(APort)) throw ENetException("Port out of range: " + std::to_string(APort));
  TTcpClient& Out = *AContext.FOutboundClient;
  Out.Host = AHost;
  Out.Port = uint16_t(APort);
  Out.IPVersion = TIPVersion::IPv4;
  if (ATls) Out.UseTls(&OriginTls(), AHost);
  // A client that goes away ends the request at once: connect, handshake, waiting on and
  // storing from the origin stop, and the guard closes the origin and frees the body.
  Out.SetWatched(&AContext.Connection());
  Out.Connect();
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
  TConnection& Client = AContext.Connection();
  AContext.FCommand = ACommand.Word;
  if (ACommand.Params.empty()) throw ENetException("Request line without a target");
  AContext.FTarget = ACommand.Params[0];

  TOutboundGuard Guard(AContext);
  AContext.FOutboundClient = std::make_unique<TTcpClient>();
  Guard.SetClient(&AContext.FOutboundClient);
  Guard.Link(AContext.FOutboundClient);

  auto Uri = ParseAbsoluteUri(AContext.FTarget);
  if (!Uri) throw ENetException("Unknown Protocol");
  AContext.FDocument = Uri->Document;

  bool HeadersOk = ReadHeaders(Client, AContext.FHeaders, true);
  if (!HeadersOk) {
    Client.Write(BadRequestReply);
    ACommand.Disconnect = true;
    return;
  }
  AContext.FTransferMode = DefaultTransferMode;
  AContext.FTransferSource = TIdHTTPProxyTransferSource::tsClient;
  DoHTTPBeforeCommand(AContext);
  if (ClosedByHandler(Client)) return;

  std::optional<std::string> Version;
  if (ACommand.Params.size() > 1) Version = ACommand.Params[1];
  auto Disconnect = DisconnectAfter(AContext.FHeaders, Version);
  if (!Disconnect) throw ENetException("Request line without a version");
  ACommand.Disconnect = *Disconnect;

  ConnectOutbound(AContext, Uri->Origin.Host, Uri->Origin.Port, Uri->Origin.Tls);
  TTcpClient& Origin = *AContext.FOutboundClient;

  if (!TransferRequest(AContext, Client, Origin)) {
    // The client's framing is unknown from here: nothing more can be read from it.
    ACommand.Disconnect = true;
    return;
  }

  // Interim 1xx responses are skipped: the client waits for the final one.
  for (;;) {
    if (!ReadHeaders(Origin, AContext.FHeaders, false)) {
      // More header lines than a message may carry: the response cannot be relayed whole.
      Client.Write(BadGatewayReply);
      return;
    }
    int Status = AContext.FHeaders.Count() ? StatusCode(AContext.FHeaders.Lines()[0]) : -1;
    if (Status < 100 || Status >= 200) break;
  }
  AContext.FTransferMode = DefaultTransferMode;
  AContext.FTransferSource = TIdHTTPProxyTransferSource::tsServer;
  DoHTTPResponse(AContext);
  TransferResponse(AContext, Origin, Client, ACommand.Disconnect);
}

bool TIdHTTPProxyServer::TransferRequest(TIdHTTPProxyServerContext& AContext, TConnection& ASource,
                                         TConnection& ADest) {
  TFraming Framing = RequestFraming(AContext.FHeaders);
  if (Framing.Kind == TBody::Bad) {
    ASource.Write(BadRequestReply);
    return false;
  }
  std::string RequestLine = AContext.FCommand + " " + AContext.FDocument + " HTTP/1.0\r\n";
  bool Streaming = AContext.FTransferMode == TIdHTTPProxyTransferMode::tmStreaming;

  if (Framing.Kind == TBody::None) {
    PrepareRequestHeaders(AContext.FHeaders, false, 0);
    WriteMessage(ADest, RequestLine + AContext.FHeaders.Text() + "\r\n", nullptr);
    return true;
  }
  if (Streaming && Framing.Kind == TBody::Length) {
    PrepareRequestHeaders(AContext.FHeaders, false, 0);
    ADest.Write(RequestLine + AContext.FHeaders.Text() + "\r\n");
    CopyThrough(ASource, ADest, Framing.Length);
    return true;
  }
  // Full document (and every chunked body: its length is known only at its end).
  auto Body = std::make_unique<TBodyStore>(BodyMemoryLimit);
  if (Framing.Kind == TBody::Chunked) {
    try {
      ReadChunkedInto(ASource, *Body);
    } catch (const EHttpBadMessage&) {
      ASource.Write(BadRequestReply);
      return false;
    }
  } else {
    ReadInto(ASource, *Body, Framing.Length);
  }
  int64_t Size = Body->Size();
  DoHTTPDocument(AContext, Body);
  PrepareRequestHeaders(AContext.FHeaders, Framing.Kind == TBody::Chunked, Size);
  WriteMessage(ADest, RequestLine + AContext.FHeaders.Text() + "\r\n", Body.get());
  return true;
}

void TIdHTTPProxyServer::TransferResponse(TIdHTTPProxyServerContext& AContext, TConnection& ASource, TConnection& ADest,
                                          bool& ADisconnect) {
  THeaderList& H = AContext.FHeaders;
  int Status = H.Count() ? StatusCode(H.Lines()[0]) : -1;
  TFraming Framing = ResponseFraming(H, Status, SameText(AContext.FCommand, "HEAD"));
  if (Framing.Kind == TBody::Bad) {
    ADest.Write(BadGatewayReply);
    return;
  }
  // Without a length only the origin's close ends the body; the client must see it too.
  if (Framing.Kind == TBody::UntilClose) ADisconnect = true;
  PrepareResponseHeaders(H, ADisconnect);
  std::string Head = H.Text() + "\r\n";

  if (Framing.Kind == TBody::None) {
    ADest.Write(Head);
    return;
  }
  int64_t Count = Framing.Kind == TBody::Length ? Framing.Length : -1;
  // A large body is read in large pieces; small ones keep the default read size.
  if (Count < 0 || Count > BulkReadSize) ASource.SetRecvBufferSize(BulkReadSize);
  if (AContext.FTransferMode == TIdHTTPProxyTransferMode::tmStreaming) {
    ADest.Write(Head);
    CopyThrough(ASource, ADest, Count);
    return;
  }
  auto Body = std::make_unique<TBodyStore>(BodyMemoryLimit);
  if (Count >= 0)
    ReadInto(ASource, *Body, Count);
  else
    ReadUntilCloseInto(ASource, *Body);
  DoHTTPDocument(AContext, Body);
  WriteMessage(ADest, std::move(Head), Body.get());
}

void TIdHTTPProxyServer::CommandCONNECT(TIdHTTPProxyServerContext& AContext, TCommand& ACommand) {
  TConnection& Client = AContext.Connection();
  AContext.FCommand = "CONNECT";
  if (ACommand.Params.empty()) throw ENetException("Request line without a target");
  AContext.FTarget = ACommand.Params[0];

  TOutboundGuard Guard(AContext);
  AContext.FOutboundClient = std::make_unique<TTcpClient>();
  Guard.SetClient(&AContext.FOutboundClient);
  Guard.Link(AContext.FOutboundClient);

  TOrigin Target = ParseConnectTarget(AContext.FTarget);
  if (!ReadHeaders(Client, AContext.FHeaders, true)) {
    Client.Write(BadRequestReply);
    return;
  }
  AContext.FTransferMode = DefaultTransferMode;
  AContext.FTransferSource = TIdHTTPProxyTransferSource::tsClient;
  DoHTTPBeforeCommand(AContext);
  if (ClosedByHandler(Client)) return;

  ConnectOutbound(AContext, Target.Host, Target.Port, false);
  TTcpClient& Origin = *AContext.FOutboundClient;
  // The tunnel watches both sides itself and keeps its own ending.
  Origin.SetWatched(nullptr);
  Client.Write(std::string("HTTP/1.0 200 Connection established\r\nProxy-Agent: ") + ProxyAgent + "\r\n\r\n");

  Client.SetRecvBufferSize(BulkReadSize);
  Origin.SetRecvBufferSize(BulkReadSize);
  // Each pass waits without limit until a side is readable and moves everything each has;
  // a side that has closed with nothing left to move ends the tunnel with the
  // connection-closed error. Client bytes still buffered when the loop ends with the
  // origin open are counted before they go on.
  TRelayPolicy Policy;
  Policy.RaiseAtClose = true;
  Policy.ForwardLeftover = true;
  if (OnInDataCount)
    Policy.OnLeftover = [this](size_t Left) { OnInDataCount(int32_t(std::min<size_t>(Left, INT32_MAX))); };
  TRelay(Client, Origin, std::move(Policy)).Run();
  ACommand.Disconnect = true;
}
