#include "core/Access.h"

#include "core/UlvoBase.h"
#include "core/Validators.h"

bool HaveAccess(const std::string& OwnHost, const std::string& RemHost, int32_t OwnPort, int32_t RemPort) {
  // A peer on the service's own address is always admitted.
  if (OwnHost == RemHost) return true;
  const TRuleSnapshot rules = Core().RuleSnapshot();
  for (const TRuleValues& rule : *rules) {
    if (!rule.Enable) continue;
    if (!IsZeroIPv46(rule.OwnHost) && rule.OwnHost != OwnHost) continue;
    if (rule.OwnPort != 0 && rule.OwnPort != OwnPort) continue;
    if (!IsZeroIPv46(rule.RemHost) && rule.RemHost != RemHost) continue;
    if (rule.RemPort != 0 && rule.RemPort != RemPort) continue;
    return rule.Allow;
  }
  return true;
}
