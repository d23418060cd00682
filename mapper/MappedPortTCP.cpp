#include "mapper/MappedPortTCP.h"

#include "platform/NetError.h"
#include "platform/NetRelay.h"
#include "platform/SocketAddress.h"
#include "platform/TlsVersionRange.h"

// --- TIdMappedPortContext ---

TIdMappedPortContext::TIdMappedPortContext(TIdMappedPortTCP& AServer, std::unique_ptr<TConnection> AConnection)
    : TServerContext(AServer, std::move(AConnection)), FServer(AServer) {}

TIdMappedPortContext::~TIdMappedPortContext() = default;

void TIdMappedPortContext::OutboundConnect() {
  try {
    FOutboundClient = std::make_unique<TTcpClient>();
    FOutboundLink = std::make_unique<TOutboundLink>(Connection(), *FOutboundClient);
    // Outbound is IPv4 only, and the remote host is an address, never a name to resolve.
    FOutboundClient->IPVersion = TIPVersion::IPv4;
    FOutboundClient->Port = FServer.MappedPort;
    FOutboundClient->Host = FServer.MappedHost;
    FServer.DoLocalClientConnect(*this);
    // After OnConnect: a certificate that does not load fails like the connect it belongs
    // to, after the connection was taken on and counted.
    if (FServer.TLSVersion >= 0) FOutboundClient->UseTls(&FServer.OutboundTls());
    FOutboundClient->ConnectTimeOut = ConnectTimeOut;
    FOutboundClient->TlsHandshakeTimeOut = FServer.TlsHandshakeTimeOut;
    if (!FServer.MappedHost.empty() &&
        !TSocketAddress::FromText(FServer.MappedHost, FServer.MappedPort, TIPVersion::IPv4))
      throw EResolveError("Not an IPv4 address: " + FServer.MappedHost);
    // A local client that leaves ends the connect and the handshake; one that closed
    // after sending still has its bytes relayed.
    FOutboundClient->SetWatched(&Connection(), true);
    FOutboundClient->Connect();
    FOutboundClient->SetWatched(nullptr);
    // BufferSize is the most one read takes from the remote. The kernel's socket buffers
    // are left to its autotuning: pinned at 64 KiB they halved loopback throughput.
    FOutboundClient->SetRecvBufferSize(FServer.BufferSize);
    FServer.DoOutboundClientConnect(*this);
    // Local to remote first, then remote to local; each pass moves everything each side
    // has delivered and a side that has closed with nothing left raises. The data events
    // see NetData only when assigned; without them the bytes need not leave the kernel.
    TRelayPolicy policy;
    policy.RaiseAtClose = true;
    if (FServer.OnExecute)
      policy.OnAToB = [this](std::string& AData) {
        NetData.swap(AData);
        HandleLocalClientData();
        NetData.swap(AData);
      };
    if (FServer.OnOutboundData)
      policy.OnBToA = [this](std::string& AData) {
        NetData.swap(AData);
        HandleOutboundClientData();
        NetData.swap(AData);
      };
    FRelay = std::make_unique<TRelay>(Connection(), *FOutboundClient, std::move(policy));
    FRelaying = true;
    CheckForData(false);
  } catch (const EConnClosedGracefully& e) {
    FServer.DoException(*this, e);
    CloseRelayed();
    throw;
  } catch (const std::exception& e) {
    FServer.DoException(*this, e);
    Connection().Close();
    throw;
  }
}

void TIdMappedPortContext::CloseRelayed() {
  if (FRelaying && FOutboundClient)
    Net::CloseRelayed(Connection(), *FOutboundClient);
  else
    Connection().Close();
}

void TIdMappedPortContext::CheckForData(bool AWait) { FRelay->Step(AWait); }

void TIdMappedPortContext::HandleLocalClientData() { FServer.DoLocalClientData(*this); }

void TIdMappedPortContext::HandleOutboundClientData() { FServer.DoOutboundClientData(*this); }

// --- TIdMappedPortTCP ---

TIdMappedPortTCP::TIdMappedPortTCP(TKey AKey) : TTcpServer(AKey) {}

void TIdMappedPortTCP::BeforeActivate() {
  FOutboundTls.reset();
  FOutboundTlsError = nullptr;
  if (TLSVersion >= 0) {
    try {
      auto range = TTlsVersionRange::FromTlsVersion(TLSVersion);
      FOutboundTls = std::make_unique<TTlsClientContext>(range.value_or(TTlsVersionRange{}),
                                                         TTlsClientContext::TVerify::None, CertFile, KeyFile);
    } catch (...) {
      FOutboundTlsError = std::current_exception();
    }
  }
}

const TTlsClientContext& TIdMappedPortTCP::OutboundTls() const {
  if (FOutboundTlsError) std::rethrow_exception(FOutboundTlsError);
  if (!FOutboundTls) throw ETlsError("TLS is not set up");
  return *FOutboundTls;
}

std::unique_ptr<TServerContext> TIdMappedPortTCP::CreateContext(std::unique_ptr<TConnection> AConnection) {
  return std::make_unique<TIdMappedPortContext>(*this, std::move(AConnection));
}

void TIdMappedPortTCP::DoConnect(TServerContext& AContext) {
  auto& context = static_cast<TIdMappedPortContext&>(AContext);
  // Refused in OnContextCreated: its socket is closed; this connection ends here, quietly.
  // (The test does not read: bytes read before OnConnect would escape the byte count.)
  if (context.Connection().Handle() < 0) return;
  DoBeforeConnect(context);
  context.OutboundConnect();
}

// Open test that reads nothing: a close is then found by the next step's disconnect
// check, which raises, so every ordinary end reaches OnException as well.
static bool StillOpen(const TConnection& AConnection) {
  return AConnection.Handle() >= 0 && !AConnection.Aborted() &&
         (!AConnection.ClosedByPeer() || !AConnection.InputBufferIsEmpty());
}

bool TIdMappedPortTCP::DoExecute(TServerContext& AContext) {
  auto& context = static_cast<TIdMappedPortContext&>(AContext);
  if (!context.Relaying()) return false;
  try {
    context.CheckForData(true);
  } catch (const EConnClosedGracefully&) {
    // A side's close: what was relayed toward the other still reaches it.
    context.CloseRelayed();
    throw;
  }
  if (StillOpen(*context.OutboundClient())) return StillOpen(context.Connection());
  DoOutboundDisconnect(context);
  return false;
}

void TIdMappedPortTCP::DoDisconnect(TServerContext& AContext) {
  TTcpServer::DoDisconnect(AContext);
  auto& context = static_cast<TIdMappedPortContext&>(AContext);
  if (TTcpClient* outbound = context.OutboundClient(); outbound && outbound->Handle() >= 0) outbound->Close();
}

void TIdMappedPortTCP::DoBeforeConnect(TIdMappedPortContext& AContext) {
  if (OnBeforeConnect) OnBeforeConnect(AContext);
}

void TIdMappedPortTCP::DoLocalClientConnect(TIdMappedPortContext& AContext) {
  if (OnConnect) OnConnect(AContext);
}

void TIdMappedPortTCP::DoLocalClientData(TIdMappedPortContext& AContext) {
  if (OnExecute) OnExecute(AContext);
}

void TIdMappedPortTCP::DoOutboundClientConnect(TIdMappedPortContext& AContext) {
  if (OnOutboundConnect) OnOutboundConnect(AContext);
}

void TIdMappedPortTCP::DoOutboundClientData(TIdMappedPortContext& AContext) {
  if (OnOutboundData) OnOutboundData(AContext);
}

void TIdMappedPortTCP::DoOutboundDisconnect(TIdMappedPortContext& AContext) {
  if (OnOutboundDisconnect) OnOutboundDisconnect(AContext);
  AContext.Connection().Close();
}
