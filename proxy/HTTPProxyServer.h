#pragma once
// HTTP proxy server: forwards GET, POST and HEAD requests with absolute URIs to their
// origin as HTTP/1.0 and runs CONNECT tunnels. One thread per client connection; request
// lines are read one at a time and dispatched by their first word.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/NetTcpClient.h"
#include "platform/NetTcpServer.h"
#include "proxy/HttpBody.h"
#include "proxy/HttpHeaders.h"

class TTlsClientContext;

enum class TIdHTTPProxyTransferMode { tmFullDocument, tmStreaming };
enum class TIdHTTPProxyTransferSource { tsClient, tsServer };

class TIdHTTPProxyServer;

class TIdHTTPProxyServerContext : public TServerContext {
public:
  TIdHTTPProxyServerContext(TTcpServer& AServer, std::unique_ptr<TConnection> AConnection);

  // Header lines of the message being relayed: the request's, then the response's
  // (whose first line is the origin's status line).
  THeaderList& Headers() { return FHeaders; }
  const std::string& Command() const { return FCommand; }
  const std::string& Document() const { return FDocument; }
  // The running command's outbound connection; nullptr between commands.
  TTcpClient* OutboundClient() const { return FOutboundClient.get(); }
  const std::string& Target() const { return FTarget; }
  TIdHTTPProxyTransferMode TransferMode() const { return FTransferMode; }
  void SetTransferMode(TIdHTTPProxyTransferMode AMode) { FTransferMode = AMode; }
  TIdHTTPProxyTransferSource TransferSource() const { return FTransferSource; }

private:
  friend class TIdHTTPProxyServer;
  THeaderList FHeaders;
  std::string FCommand;
  std::string FDocument;
  std::unique_ptr<TTcpClient> FOutboundClient;
  std::string FTarget;
  TIdHTTPProxyTransferMode FTransferMode = TIdHTTPProxyTransferMode::tmFullDocument;
  TIdHTTPProxyTransferSource FTransferSource = TIdHTTPProxyTransferSource::tsClient;
};

using TOnHTTPContextEvent = std::function<void(TIdHTTPProxyServerContext& AContext)>;
// The handler may replace the body it is given.
using TOnHTTPDocument =
    std::function<void(TIdHTTPProxyServerContext& AContext, std::unique_ptr<Http::TBodyStore>& VStream)>;
using TOnInDataCount = std::function<void(int32_t ASize)>;

class TIdHTTPProxyServer : public TTcpServer {
public:
  explicit TIdHTTPProxyServer(TKey AKey);
  ~TIdHTTPProxyServer() override;  // out of line: FOriginTls's type is complete there

  // Settings: set on the main thread while inactive, only read while active.
  uint16_t DefaultPort = 8080;
  TIdHTTPProxyTransferMode DefaultTransferMode = TIdHTTPProxyTransferMode::tmFullDocument;
  TOnHTTPContextEvent OnHTTPBeforeCommand;
  TOnHTTPContextEvent OnHTTPResponse;
  TOnHTTPDocument OnHTTPDocument;
  TOnInDataCount OnInDataCount;
  // A full-document body larger than this moves from memory to an unnamed file.
  int64_t BodyMemoryLimit = Http::TBodyStore::DefaultMemoryLimit;
  // An extra trust anchor (PEM) for https:// origins, besides the system store; tests
  // use it for a loopback origin. Empty: the system store alone.
  std::string OriginCAFile;
  // What OriginCAFile starts as in every new server (set by tests before they make one).
  static inline std::string DefaultOriginCAFile;

  // Most header lines one message may carry; beyond it the message is refused.
  static constexpr size_t MaxHeaderLines = 1000;
  static constexpr const char* ProxyAgent = "Quillmor/0.0.5.0";

protected:
  std::unique_ptr<TServerContext> CreateContext(std::unique_ptr<TConnection> AConnection) override;
  void DoMaxConnectionsExceeded(TConnection& AConnection) override;
  bool DoExecute(TServerContext& AContext) override;

private:
  // The running command: its parameters and the flag that closes the client after it.
  struct TCommand {
    std::string Word;
    std::vector<std::string> Params;
    bool Disconnect = true;
  };

  void InitializeCommandHandlers();
  void CommandPassThrough(TIdHTTPProxyServerContext& AContext, TCommand& ACommand);
  void CommandCONNECT(TIdHTTPProxyServerContext& AContext, TCommand& ACommand);
  // Relays the request in AContext.Headers() (with its body) to the origin; false when it
  // was refused for its framing (the client got the 400 line).
  bool TransferRequest(TIdHTTPProxyServerContext& AContext, TConnection& ASource, TConnection& ADest);
  // Relays the origin's response; ADisconnect may be raised for a body that runs until close.
  void TransferResponse(TIdHTTPProxyServerContext& AContext, TConnection& ASource, TConnection& ADest,
                        bool& ADisconnect);
  void DoHTTPBeforeCommand(TIdHTTPProxyServerContext& AContext);
  void DoHTTPResponse(TIdHTTPProxyServerContext& AContext);
  void DoHTTPDocument(TIdHTTPProxyServerContext& AContext, std::unique_ptr<Http::TBodyStore>& VStream);
  // A request's header lines, or a response's status line and header lines.
  enum class THead { Request, Response };
  // Reads a head up to the empty line; false when a line of it cannot be taken (or a
  // response has no status line) or it has more lines than a message may carry.
  static bool ReadHeaders(TConnection& AFrom, THeaderList& AInto, THead AHead);
  // Connects AContext's outbound client to AOrigin (TLS for https), linked to the client
  // connection so that closing the client also cuts the outbound side, and watching it,
  // so that the client's own close or reset ends the request (no time-out otherwise).
  void ConnectOutbound(TIdHTTPProxyServerContext& AContext, const std::string& AHost, int64_t APort, bool ATls);
  const TTlsClientContext& OriginTls();
  // True when the before-command handler closed the client connection (a refusal).
  static bool ClosedByHandler(TConnection& AClient);

  struct TEntry {
    std::string Word;
    void (TIdHTTPProxyServer::*Handler)(TIdHTTPProxyServerContext&, TCommand&);
  };
  std::vector<TEntry> FCommands;
  std::vector<std::string> FCommandWords;

  std::mutex FTlsLock;  // over FOriginTls, made on first use
  std::unique_ptr<TTlsClientContext> FOriginTls;
};
