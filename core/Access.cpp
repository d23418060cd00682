/*
 * Decides whether a peer may use a service: the rules in FAccessList are tried in list order under
 * FAccessLock, and the first enabled one matching both hosts and both ports gives its IsAllow as
 * the answer.
 */
#include "core/Access.h"

#include <mutex>

#include "core/UlvoBase.h"
#include "core/Validators.h"

bool HaveAccess(const std::string& OwnHost, const std::string& RemHost, int32_t OwnPort, int32_t RemPort) {
  // A peer on the service's own address is always admitted; no lock needed for that.
  if (OwnHost == RemHost) return true;
  std::lock_guard<std::mutex> g(FAccessLock);
  const size_t count = FAccessList.size();
  for (size_t i = 0; i < count; ++i) {
    TAccessRestriction* rule = FAccessList[i].get();
    if (rule == nullptr || !rule->IsEnable().Value()) continue;
    const std::string own = rule->OwnHost().Value();
    if (!IsZeroIPv46(own) && own != OwnHost) continue;
    const int32_t ownPort = rule->OwnPort().Value();
    if (ownPort != 0 && ownPort != OwnPort) continue;
    const std::string rem = rule->RemHost().Value();
    if (!IsZeroIPv46(rem) && rem != RemHost) continue;
    const int32_t remPort = rule->RemPort().Value();
    if (remPort != 0 && remPort != RemPort) continue;
    return rule->IsAllow().Value();
  }
  // With no matching rule the peer is admitted, so an empty list blocks nobody.
  return true;
}
