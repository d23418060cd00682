#pragma once
// A service's settings as its listeners take them: the binding, the port check, and the
// scaling of seconds and KiB to the listeners' units.
#include <cstdint>
#include <string>

#include "platform/NetBinding.h"

// A service's one listening address: IPv6 when the host text passes IsIPv6, else IPv4. A port
// outside 1..65535 (only a hand-edited file holds one) gives port 0, which RequireListenPort refuses.
TBinding ServiceBinding(const std::string& AHost, int32_t APort);
// Throws the listen failure for a port the listener cannot take, rather than letting the
// system pick a random one.
void RequireListenPort(int32_t APort);
// A setting times its unit (seconds to ms, KiB to bytes) in 64 bits, held within 0..INT32_MAX.
int32_t ScaledSetting(int32_t AValue, int64_t AFactor);
