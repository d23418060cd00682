#pragma once
// One allow/deny rule and the access decision over the rule list.
#include <cstdint>
#include <string>

#include "platform/ThreadSafe.h"

class TAccessRestriction {
public:
  TAccessRestriction() = default;
  virtual ~TAccessRestriction() = default;
  TAccessRestriction(const TAccessRestriction&) = delete;
  TAccessRestriction& operator=(const TAccessRestriction&) = delete;

  // The holders themselves; a rule in the core's list changes through TCore::EditRule,
  // which publishes it to the access decision.
  TThreadSafeString& Name() { return FName; }
  TThreadSafeString& OwnHost() { return FOwnHost; }
  TThreadSafeString& RemHost() { return FRemHost; }
  TThreadSafeInteger& OwnPort() { return FOwnPort; }
  TThreadSafeInteger& RemPort() { return FRemPort; }
  TThreadSafeBoolean& IsEnable() { return FIsEnable; }
  TThreadSafeBoolean& IsAllow() { return FIsAllow; }

private:
  // A new rule: empty texts, ports 0, both flags false.
  TThreadSafeString FName;
  TThreadSafeString FOwnHost;  // "0.0.0.0" or "::" = any
  TThreadSafeString FRemHost;  // "0.0.0.0" or "::" = any
  TThreadSafeInteger FOwnPort{0};  // 0 = any
  TThreadSafeInteger FRemPort{0};  // 0 = any
  TThreadSafeBoolean FIsEnable{false};
  TThreadSafeBoolean FIsAllow{false};
};

// True admits the peer. OwnHost/OwnPort are the service's configured listening host
// and port, RemHost/RemPort the peer as the network layer reports it.
bool HaveAccess(const std::string& OwnHost, const std::string& RemHost, int32_t OwnPort, int32_t RemPort);
