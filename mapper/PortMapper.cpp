#include "mapper/PortMapper.h"

#include <algorithm>
#include <climits>

#include "core/Cert.h"
#include "core/Log.h"
#include "core/ServiceSetup.h"
#include "core/Validators.h"
#include "mapper/ConnectionIntercept.h"
#include "mapper/MappedPortTCP.h"
#include "platform/MainThread.h"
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
}

TPortMapper::~TPortMapper() {
  try {
    DoStop();
  } catch (...) {
    // A log file that cannot be written must not end the program while it shuts down.
  }
  // Stopped: no connection thread or listener runs any more.
  FSockTCP->OnContextCreated = nullptr;
  FSockTCP->OnConnect = nullptr;
  FSockTCP->OnDisconnect = nullptr;
  FSockTCP->OnExecute = nullptr;
  FSockTCP->OnException = nullptr;
  FSockTCP.reset();
  FStatTCP->OnReceive = nullptr;
  FStatTCP.reset();
  FSockUDP->OnUDPRead = nullptr;
  FSockUDP.reset();
}

bool TPortMapper::Listening() const { return FSockTCP->Active() || FSockUDP->Active(); }

void TPortMapper::DoStart() {
  FStats.FStop.SetValue(false);
  const TBinding binding = ServiceBinding(FOwnHost.Value(), FOwnPort.Value());
  if (FIsTCP.Value()) {
    FSockTCP->Bindings.clear();
    FSockTCP->Bindings.push_back(binding);
    FSockTCP->MappedHost = FMapHost.Value();
    FSockTCP->MappedPort = static_cast<uint16_t>(FMapPort.Value());
    FSockTCP->ListenQueue = FQueue.Value();
    FSockTCP->MaxConnections = FLimit.Value();
    FSockTCP->TerminateWaitTime = ScaledSetting(FWait.Value(), 1000);
    FSockTCP->BufferSize = ScaledSetting(FBuffer.Value(), 1024);
    try {
      // A certificate that cannot be loaded or made fails this start alone.
      SetSecure();
    } catch (const std::exception& e) {
      LogLineOrReport(Line(std::string("Start failed: ") + e.what()));
      FSockTCP->TLSVersion = -1;
      return;
    }
    try {
      ValidListenPort(FOwnPort.Value());
      FSockTCP->SetActive(true);
    } catch (const std::exception& e) {
      LogLineOrReport(Line(std::string("Listen failed: ") + e.what()));
      DoStop();
      return;
    }
  }
  if (FIsUDP.Value()) {
    FSockUDP->Bindings.clear();
    FSockUDP->Bindings.push_back(binding);
    FSockUDP->BufferSize = static_cast<int64_t>(FBuffer.Value()) * 1024;
    try {
      ValidListenPort(FOwnPort.Value());
      FSockUDP->SetActive(true);
    } catch (const std::exception& e) {
      LogLineOrReport(Line(std::string("Listen failed: ") + e.what()));
      DoStop();
      return;
    }
  }
  LogLineOrReport(Line("Started"));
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
  FSockTCP->CertFile = "QuillmorDemo.crt";
  FSockTCP->KeyFile = "QuillmorDemo.key";
  FSockTCP->TLSVersion = secure - 1;
}

void TPortMapper::DoStop() {
  if (!FSockTCP->Active() && !FSockUDP->Active()) return;
  // Raised first, so that the connections this stop ends neither log nor count.
  FStats.FStop.SetValue(true);
  if (FSockTCP->Active()) {
    DoDrop();
    MainThread::Synchronize([this] {
      FSockTCP->SetActive(false);
      FSockTCP->Bindings.clear();
    });
  }
  if (FSockUDP->Active()) {
    MainThread::Synchronize([this] {
      FSockUDP->SetActive(false);
      FSockUDP->Bindings.clear();
    });
  }
  FStats.Reset();
  LogLineOrReport(Line("Stopped"));
}

void TPortMapper::DoDrop() {
  if (!FSockTCP->Active() && !FSockUDP->Active()) return;
  if (FSockTCP->Active()) {
    MainThread::Synchronize([this] {
      // Under the context-list lock: only abort and count here, never log or wait.
      FSockTCP->ForEachContext([this](TServerContext& AContext) {
        AContext.Connection().Abort();
        FStats.FDropTot.Increment();
      });
    });
  }
}
