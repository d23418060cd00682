// The handlers through which a port mapper takes part in each TCP connection and UDP
// datagram: access check, counters, forwarding and the connection lines.
#include <string>

#include "core/Access.h"
#include "core/Log.h"
#include "mapper/ConnectionIntercept.h"
#include "mapper/MappedPortTCP.h"
#include "mapper/PortMapper.h"
#include "platform/NetUdpServer.h"

void TPortMapper::PortMapperCreate(TServerContext& AContext) { Admitted(AContext, FOwnHost.Value(), FOwnPort.Value()); }

void TPortMapper::PortMapperConnect(TServerContext& AContext) {
  FStatTCP->Attach(AContext.Connection());
  Connected(AContext, false);
}

void TPortMapper::PortMapperDisconnect(TServerContext& AContext) {
  // The shared intercept outlives every connection.
  FStatTCP->Detach(AContext.Connection());
  Disconnected(AContext, false);
}

void TPortMapper::PortMapperException(TServerContext& AContext, const std::exception& AException) {
  ConnectionException(AContext, AException);
}

void TPortMapper::PortMapperTCPRead(TIdConnectionIntercept&, size_t ALen) { CountTraffic(static_cast<int64_t>(ALen)); }

void TPortMapper::PortMapperUDPRead(const TUdpDatagram& AData) {
  if (!HaveAccess(FOwnHost.Value(), AData.PeerIP, FOwnPort.Value(), AData.PeerPort)) {
    LogLineOrReport(Line("Denied: " + PeerText(AData.PeerIP, AData.PeerPort)));
    FDropTot.Increment();
    return;
  }
  FOnTot.Increment();
  CountTraffic(static_cast<int64_t>(AData.Data.size()));
  // A failed send (no IPv4 address, the system refuses) loses this datagram: the
  // listener takes the exception and goes on with the next one, nothing is logged.
  AData.Binding.SendTo(FMapHost.Value(), static_cast<uint16_t>(FMapPort.Value()), AData.Data.data(), AData.Data.size(),
                       TIPVersion::IPv4);
}
