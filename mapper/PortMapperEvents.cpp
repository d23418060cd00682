// The handlers through which a port mapper takes part in each TCP connection and UDP
// datagram: access check, counters, forwarding and the connection lines.
#include <string>

#include "core/Access.h"
#include "core/Log.h"
#include "core/UlvoBase.h"
#include "mapper/ConnectionIntercept.h"
#include "mapper/MappedPortTCP.h"
#include "mapper/PortMapper.h"
#include "platform/NetUdpServer.h"

namespace {

std::string PeerText(const std::string& AIP, uint16_t APort) { return AIP + ":" + std::to_string(APort); }

std::string PeerText(const TServerContext& AContext) { return PeerText(AContext.PeerIP(), AContext.PeerPort()); }

// One log line per exception: carriage returns go, line feeds become blanks.
std::string OneLine(const std::string& AMessage) {
  std::string out;
  out.reserve(AMessage.size());
  for (char c : AMessage) {
    if (c == '\r') continue;
    out += c == '\n' ? ' ' : c;
  }
  return out;
}

}  // namespace

void TPortMapper::CountTraffic(int64_t ABytes) {
  FTrafTot.Add(ABytes);
  if (FMonitorShown.Value()) FTrafNow.Add(ABytes);
}

void TPortMapper::PortMapperCreate(TServerContext& AContext) {
  const std::string ip = AContext.PeerIP();
  const uint16_t port = AContext.PeerPort();
  if (HaveAccess(FOwnHost.Value(), ip, FOwnPort.Value(), port)) return;
  const std::string peer = PeerText(ip, port);
  FDeny.SetValue(peer);
  // Marked first: whatever happens below, this connection must not reach the remote.
  AContext.Refused = true;
  LogLine(Line("Denied: " + peer));
  AContext.Connection().Close();
  FDropTot.Increment();
}

void TPortMapper::PortMapperConnect(TServerContext& AContext) {
  FStatTCP->Attach(AContext.Connection());
  AContext.Counted = true;
  FOnNow.Increment();
  FOnTot.Increment();
  LogLine(Line("Connected: " + PeerText(AContext)));
}

void TPortMapper::PortMapperDisconnect(TServerContext& AContext) {
  // The shared intercept outlives every connection.
  FStatTCP->Detach(AContext.Connection());
  if (FStop.Value()) return;
  if (AContext.Counted) FOnNow.Decrement();
  const std::string peer = PeerText(AContext);
  const std::string deny = FDeny.Value();
  if (!deny.empty() && deny == peer) {
    FDeny.SetValue("");
    return;
  }
  LogLine(Line("Disconnected: " + peer));
}

void TPortMapper::PortMapperException(TServerContext&, const std::exception& AException) {
  if (FStop.Value()) return;
  LogLine(Line("Exception: " + OneLine(AException.what())), false, true);
}

void TPortMapper::PortMapperTCPRead(TIdConnectionIntercept&, const char*, size_t ALen) {
  CountTraffic(static_cast<int64_t>(ALen));
}

void TPortMapper::PortMapperUDPRead(const TUdpDatagram& AData) {
  if (!HaveAccess(FOwnHost.Value(), AData.PeerIP, FOwnPort.Value(), AData.PeerPort)) {
    LogLine(Line("Denied: " + PeerText(AData.PeerIP, AData.PeerPort)));
    FDropTot.Increment();
    return;
  }
  FOnTot.Increment();
  CountTraffic(static_cast<int64_t>(AData.Data.size()));
  // A failed send (no IPv4 address, the system refuses) loses this datagram: the
  // listener takes the exception and goes on with the next one, nothing is logged.
  AData.Binding.SendTo(FMapHost.Value(), static_cast<uint16_t>(FMapPort.Value()), AData.Data.data(),
                       AData.Data.size(), TIPVersion::IPv4);
}
