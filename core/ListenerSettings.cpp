#include "core/ListenerSettings.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/Validators.h"
#include "platform/NetError.h"

TBinding ServiceBinding(const std::string& AHost, int32_t APort) {
  TBinding b;
  b.IP = AHost;
  b.IPVersion = IsIPv6(AHost) ? TIPVersion::IPv6 : TIPVersion::IPv4;
  b.Port = static_cast<uint16_t>(APort >= 1 && APort <= 65535 ? APort : 0);
  return b;
}

void RequireListenPort(int32_t APort) {
  if (APort < 1 || APort > 65535) throw ESocketError(EINVAL);
}

int32_t ScaledSetting(int32_t AValue, int64_t AFactor) {
  const int64_t v = static_cast<int64_t>(AValue) * AFactor;
  return static_cast<int32_t>(std::clamp<int64_t>(v, 0, INT32_MAX));
}
