/*
 * Counts a service's connections and traffic and decides whether a closing connection gets a log
 * line, steered by the stop flag and the last refused peer.
 */
#include "core/ServiceStats.h"

#include "core/UlvoBase.h"
#include "platform/NetServerContext.h"

TServiceStats::TServiceStats(const TThreadSafeString& AName) : FName(AName) {}

void TServiceStats::Reset() {
  FOnNow.Reset();
  FOnTot.Reset();
  FDropTot.Reset();
  FTrafNow.Reset();
  FTrafTot.Reset();
  // FStop is not reset here, so it keeps its value.
  FDeny.SetValue("");
}

void TServiceStats::CountTraffic(int64_t ABytes) {
  FTrafTot.Add(ABytes);
  if (FMonitorShown.Value()) FTrafNow.Add(ABytes);
}

bool TServiceStats::Disconnected(const TServerContext& AContext) {
  // Leaves before the decrement, so during a stop FOnNow stays put until Reset.
  if (FStop.Value()) return false;
  // A connection that was never counted on must not be counted off, or FOnNow would fall too low.
  if (!AContext.Refused && AContext.Counted) FOnNow.Decrement();
  const std::string peer = PeerText(AContext);
  const std::string deny = FDeny.Value();
  if (!deny.empty() && deny == peer) {
    // Forgotten after one match, so a later connection from the same address and port is reported
    // again.
    FDeny.SetValue("");
    return false;
  }
  return true;
}

std::string TServiceStats::Line(const std::string& AText) const { return "[" + FName.Value() + "] " + AText; }

std::string TServiceStats::CleanMessage(const std::string& AMessage) {
  std::string s;
  s.reserve(AMessage.size());
  for (char c : AMessage) {
    // A CR LF pair thus gives one blank, not two.
    if (c == '\r') continue;
    s.push_back(c == '\n' ? ' ' : c);
  }
  return s;
}

std::string TServiceStats::PeerText(const std::string& AIP, uint16_t APort) {
  return AIP + ":" + std::to_string(APort);
}

std::string TServiceStats::PeerText(const TServerContext& AContext) {
  return PeerText(AContext.PeerIP(), AContext.PeerPort());
}
