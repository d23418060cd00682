#pragma once
// Starting and stopping every enabled service, and the traffic monitor's rows, shared by the
// window and the headless host so both run the services the same way.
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
