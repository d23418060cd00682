// The handlers through which a port mapper takes part in each TCP connection and UDP
// datagram: access check, counters, forwarding and the connection lines.
#include <string>

#include "core/Access.h"
#include "core/Log.h"
#include "mapper/ConnectionIntercept.h"
#include "mapper/MappedPortTCP.h"
#include "mapper/PortMapper.h"
#include "platform/NetUdpServer.h"

void TPortMapper::PortMapperCreate(TServerContext& AContext) {
  const std::string ip = AContext.PeerIP();
  const uint16_t port = AContext.PeerPort();
  if (HaveAccess(FOwnHost.Value(), ip, FOwnPort.Value(), port)) return;
  const std::string peer = TServiceStats::PeerText(ip, port);
  FStats.FDeny.SetValue(peer);
  // Marked first: whatever happens below, this connection must not reach the remote.
  AContext.Refused = true;
  LogLineOrReport(Line("Denied: " + peer));
  AContext.Connection().Close();
  FStats.FDropTot.Increment();
}

void TPortMapper::PortMapperConnect(TServerContext& AContext) {
  FStatTCP->Attach(AContext.Connection());
  AContext.Counted = true;
  FStats.FOnNow.Increment();
  FStats.FOnTot.Increment();
  LogLineOrReport(Line("Connected: " + TServiceStats::PeerText(AContext)));
}

void TPortMapper::PortMapperDisconnect(TServerContext& AContext) {
  // The shared intercept outlives every connection.
  FStatTCP->Detach(AContext.Connection());
  // Refused connections end before OnConnect, so only counted ones are counted off.
  if (FStats.Disconnected(AContext)) LogLineOrReport(Line("Disconnected: " + TServiceStats::PeerText(AContext)));
}

void TPortMapper::PortMapperException(TServerContext&, const std::exception& AException) {
  if (FStats.FStop.Value()) return;
  LogLineOrReport(Line("Exception: " + TServiceStats::CleanMessage(AException.what())), false, true);
}

void TPortMapper::PortMapperTCPRead(TIdConnectionIntercept&, size_t ALen) { CountTraffic(static_cast<int64_t>(ALen)); }

void TPortMapper::PortMapperUDPRead(const TUdpDatagram& AData) {
  if (!HaveAccess(FOwnHost.Value(), AData.PeerIP, FOwnPort.Value(), AData.PeerPort)) {
    LogLineOrReport(Line("Denied: " + TServiceStats::PeerText(AData.PeerIP, AData.PeerPort)));
    FStats.FDropTot.Increment();
    return;
  }
  FStats.FOnTot.Increment();
  CountTraffic(static_cast<int64_t>(AData.Data.size()));
  // A failed send (no IPv4 address, the system refuses) loses this datagram: the
  // listener takes the exception and goes on with the next one, nothing is logged.
  AData.Binding.SendTo(FMapHost.Value(), static_cast<uint16_t>(FMapPort.Value()), AData.Data.data(), AData.Data.size(),
                       TIPVersion::IPv4);
}
