#pragma once
// A point in time that a wait must not pass, in the form poll() takes: every bounded wait
// of the network layer counts down one of these instead of redoing the arithmetic.
#include <algorithm>
#include <chrono>
#include <cstdint>

class TDeadline {
public:
  using TClock = std::chrono::steady_clock;

  // Ms from now; a negative Ms means no limit.
  static TDeadline After(int64_t Ms) {
    TDeadline d;
    d.FLimited = Ms >= 0;
    if (d.FLimited) d.FAt = TClock::now() + std::chrono::milliseconds(Ms);
    return d;
  }
  static TDeadline Never() { return TDeadline(); }

  bool Limited() const { return FLimited; }
  // Milliseconds left for poll(): -1 without limit, 0 once passed.
  int MsLeft() const {
    if (!FLimited) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(FAt - TClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, int64_t(1) << 30));
  }
  bool Passed() const { return FLimited && MsLeft() == 0; }
  // The sooner of this deadline and Ms from now (Ms < 0: this one), as poll() milliseconds.
  int MsLeftCapped(int Ms) const {
    int left = MsLeft();
    if (Ms < 0) return left;
    return left < 0 ? Ms : std::min(left, Ms);
  }

private:
  bool FLimited = false;
  TClock::time_point FAt{};
};
