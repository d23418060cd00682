#include "mapper/PortMapper.h"

#include "core/Cert.h"
#include "core/ListenerSettings.h"
#include "core/Log.h"
#include "mapper/ConnectionIntercept.h"
#include "mapper/MappedPortTCP.h"
#include "platform/NetUdpServer.h"

TPortMapper::TPortMapper() {
  FStatTCP = std::make_unique<TIdConnectionIntercept>();
  FStatTCP->OnReceive = [this](TIdConnectionIntercept& ASender, size_t ALen) { PortMapperTCPRead(ASender, ALen); };

  FSockTCP = std::make_unique<TTcpServerOf<TIdMappedPortTCP>>();
  FSockTCP->OnContextCreated = [this](TServerContext& AContext) { PortMapperCreate(AContext); };
  FSockTCP->OnConnect = [this](TServerContext& AContext) { PortMapperConnect(AContext); };
  FSockTCP->OnDisconnect = [this](TServerContext& AContext) { PortMapperDisconnect(AContext); };
  FSockTCP->OnException = [this](TServerContext& AContext, const std::exception& AException) {
    PortMapperException(AContext, AException);
  };

  // The read event runs on the main thread: the UDP listener hands every datagram over.
  FSockUDP = std::make_unique<TUdpServer>();
  FSockUDP->OnUDPRead = [this](const TUdpDatagram& AData) { PortMapperUDPRead(AData); };

  AddListener(*FSockTCP);
  AddListener(*FSockUDP);
}

TPortMapper::~TPortMapper() {
  Shutdown();
  FSockTCP.reset();
  FStatTCP->OnReceive = nullptr;
  FStatTCP.reset();
  FSockUDP.reset();
}

void TPortMapper::DoStart() {
  FStop.SetValue(false);
  const TBinding binding = ServiceBinding(FOwnHost.Value(), FOwnPort.Value());
  if (FIsTCP.Value()) {
    SetListener(*FSockTCP, binding);
    FSockTCP->MappedHost = FMapHost.Value();
    FSockTCP->MappedPort = static_cast<uint16_t>(FMapPort.Value());
    FSockTCP->BufferSize = ScaledSetting(FBuffer.Value(), 1024);
    // A certificate that cannot be loaded or made fails this start alone.
    if (!Prepared([this] { SetSecure(); })) {
      FSockTCP->TLSVersion = -1;
      return;
    }
    if (!Activated([this] {
          RequireListenPort(FOwnPort.Value());
          FSockTCP->SetActive(true);
        }))
      return;
  }
  if (FIsUDP.Value()) {
    FSockUDP->Bindings.clear();
    FSockUDP->Bindings.push_back(binding);
    FSockUDP->BufferSize = static_cast<int64_t>(FBuffer.Value()) * 1024;
    if (!Activated([this] {
          RequireListenPort(FOwnPort.Value());
          FSockUDP->SetActive(true);
        }))
      return;
  }
  LogStarted();
}

void TPortMapper::SetSecure() {
  const int32_t secure = FSecure.Value();
  if (secure <= 0) {
    FSockTCP->TLSVersion = -1;
    return;
  }
  if (!MakeCert()) {
    LogLineOrReport(Line("Outbound connection encryption disabled due to missing certificate"));
    FSockTCP->TLSVersion = -1;
    return;
  }
  const TCertFiles files = CertFiles();
  FSockTCP->CertFile = files.Cert;
  FSockTCP->KeyFile = files.Key;
  FSockTCP->TLSVersion = secure - 1;
}
