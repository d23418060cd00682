#pragma once
// What a proxy server and a port mapper keep alike about their connections: the five
// monitor counters, the last refused peer, the stop flag, and the texts of their log
// lines. Each service owns one and keeps its own property names over it.
#include <cstdint>
#include <string>

#include "platform/ThreadSafe.h"

class TServerContext;

class TServiceStats {
public:
  // AName: the service's name holder, for the "[Name] " prefix of its lines.
  explicit TServiceStats(const TThreadSafeString& AName);
  TServiceStats(const TServiceStats&) = delete;
  TServiceStats& operator=(const TServiceStats&) = delete;

  // The end of a stop: counters 0, no refused peer.
  void Reset();
  // TrafTot always, TrafNow only while the monitor tab is shown.
  void CountTraffic(int64_t ABytes);
  // The end of a connection outside a stop: counted off when it was counted, and true
  // when its "Disconnected" line is due. False during a stop, and for the refused peer,
  // whose remembered address is then cleared.
  bool Disconnected(const TServerContext& AContext);

  // "[" + Name + "] " + AText
  std::string Line(const std::string& AText) const;
  // An exception's message as one log line: CR removed, LF turned into a blank.
  static std::string CleanMessage(const std::string& AMessage);
  // A peer as logged and remembered in FDeny: host + ":" + port.
  static std::string PeerText(const std::string& AIP, uint16_t APort);
  static std::string PeerText(const TServerContext& AContext);

  TThreadSafeInt64 FOnNow;
  TThreadSafeInt64 FOnTot;
  TThreadSafeInt64 FDropTot;
  TThreadSafeInt64 FTrafNow;
  TThreadSafeInt64 FTrafTot;
  // The peer last refused by the access check.
  TThreadSafeString FDeny;
  // Raised first by a stop, so that the connections it ends neither log nor count.
  TThreadSafeBoolean FStop{false};

private:
  const TThreadSafeString& FName;
};
