#pragma once
// Value holders shared between the main thread and worker threads: each has its own
// lock and is read and written one at a time.
#include <cstdint>
#include <mutex>
#include <string>

template <typename T>
class TThreadSafeValue {
public:
  TThreadSafeValue() = default;
  explicit TThreadSafeValue(T v) : FValue(std::move(v)) {}
  TThreadSafeValue(const TThreadSafeValue&) = delete;
  TThreadSafeValue& operator=(const TThreadSafeValue&) = delete;

  T Value() const {
    std::lock_guard<std::mutex> g(FLock);
    return FValue;
  }
  void SetValue(T v) {
    std::lock_guard<std::mutex> g(FLock);
    FValue = std::move(v);
  }

protected:
  mutable std::mutex FLock;
  T FValue{};
};

using TThreadSafeString = TThreadSafeValue<std::string>;
using TThreadSafeBoolean = TThreadSafeValue<bool>;
using TThreadSafeInteger = TThreadSafeValue<int32_t>;

// Counters change only through these atomic steps.
class TThreadSafeInt64 : public TThreadSafeValue<int64_t> {
public:
  int64_t Increment() { return Add(1); }
  int64_t Decrement() { return Add(-1); }
  int64_t Add(int64_t n) {
    std::lock_guard<std::mutex> g(FLock);
    FValue += n;
    return FValue;
  }
  void Reset() {
    std::lock_guard<std::mutex> g(FLock);
    FValue = 0;
  }
  // Returns the value and sets it to 0 in one step.
  int64_t TakeAndReset() {
    std::lock_guard<std::mutex> g(FLock);
    int64_t v = FValue;
    FValue = 0;
    return v;
  }
};
