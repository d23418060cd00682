#pragma once
// What a Start, a Stop and a monitor tick do to the services of the core's lists. The
// controller (core/MainControl) calls these; it keeps the running state and the rows.
#include <functional>
#include <string>

#include "core/MainForm.h"

// Starts every enabled proxy server, then every enabled port mapper, in list order.
void StartServices();
// Stops them in the same order.
void StopServices();

// For every enabled proxy server, then every enabled port mapper, that FindRow places on a
// monitor row (-1 = none): reads its counters once each, in the order online, total, drops,
// traffic per second (taken and reset, so bytes after this count toward the next tick),
// traffic total, and hands them to Show. A service without a row keeps its counters.
void ReadMonitorCounters(const std::function<int(const std::string& AName)>& FindRow,
                         const std::function<void(int ARow, const TMonitorCounters& ACounters)>& Show);
