#pragma once
// Starting and stopping every enabled service, and the traffic monitor's rows, shared by the
// window and the headless host so both run the services the same way.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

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
