#pragma once
// Emptying one of the core's lists, entries freed in list order, for tests that keep the
// others.
#include "core/UlvoBase.h"

namespace Kit {

inline void ClearProxies() {
  while (!Core().Proxies().empty()) Core().RemoveProxy(0);
}
inline void ClearMappers() {
  while (!Core().Mappers().empty()) Core().RemoveMapper(0);
}
inline void ClearRules() {
  while (!Core().Rules().empty()) Core().RemoveRule(static_cast<int>(Core().Rules().size()) - 1);
}

}  // namespace Kit
