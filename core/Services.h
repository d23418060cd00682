#pragma once
// Starting and stopping every enabled service, and the traffic monitor's rows, shared by the
// window and the headless host so both run the services the same way.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/NetBinding.h"

// Columns 1..5 of a monitor row while nothing runs.
extern const char* const MonitorZeros[5];

// Starts every enabled proxy server, then every enabled port mapper, in list order.
void StartServices();
// Stops them in the same order.
void StopServices();

// One service's counters as one monitor tick read them.
struct TMonitorCounters {
  int64_t On = 0, Tot = 0, Drop = 0, Traf = 0, TrafTot = 0;

  // Columns 1..5: online, total, drops, traffic per second, traffic total.
  std::array<std::string, 5> Texts() const;
  TMonitorCounters& operator+=(const TMonitorCounters& A);
};

// For every enabled proxy server, then every enabled port mapper, that FindRow places on a
// monitor row (-1 = none): reads its counters once each, in the order online, total, drops,
// traffic per second (taken and reset, so bytes after this count toward the next tick),
// traffic total, and hands them to Show. A service without a row keeps its counters.
void ReadMonitorCounters(const std::function<int(const std::string& AName)>& FindRow,
                         const std::function<void(int ARow, const TMonitorCounters& ACounters)>& Show);

// A service's one listening address: IPv6 when the host text passes IsIPv6, else IPv4. A port
// outside 1..65535 (only a hand-edited file holds one) gives port 0, which ValidListenPort refuses.
TBinding ServiceBinding(const std::string& AHost, int32_t APort);
// Throws the listen failure for a port the listener cannot take, rather than letting the
// system pick a random one.
void ValidListenPort(int32_t APort);
// A setting times its unit (seconds to ms, KiB to bytes) in 64 bits, held within 0..INT32_MAX.
int32_t ScaledSetting(int32_t AValue, int64_t AFactor);
