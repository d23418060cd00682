#pragma once
// The core's date-time: a moment of the system clock. Where a moment may be unset, zero
// (the epoch) stands for unset.
#include <chrono>

using TDateTime = std::chrono::system_clock::time_point;
