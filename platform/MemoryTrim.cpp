#include "platform/MemoryTrim.h"

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace MemoryTrim {

namespace {

using TClock = std::chrono::steady_clock;
constexpr std::chrono::seconds MinGap{1};
// Passes after a burst's last trim, a second apart: threads still ending free their memory
// a little later.
constexpr int FollowUps = 1;

// Whether the load has fallen enough for a trim: to the low count after a burst, or, while
// many close (their threads waiting on the main thread, say), to half of its peak.
bool Fallen(size_t Open, size_t Peak, size_t Closed) {
  if (Open <= LowConnections) return Peak > LowConnections || Closed >= BurstCloses;
  return Peak >= FallingFrom && Open <= Peak / 2;
}

// Lives as long as the process: the helper is detached and may be waiting at exit.
struct TState {
  std::atomic<size_t> Open{0};
  std::atomic<size_t> PeakSinceTrim{0};
  std::atomic<size_t> ClosedSinceTrim{0};
  std::atomic<size_t> Trims{0};
  std::atomic<bool> Due{false};  // a burst has ended: the helper trims

  std::mutex Lock;  // over the helper's start and its end
  bool HelperStarted = false;
  TClock::time_point LastTrim{};  // also across helpers

  void Loop() {
    std::unique_lock<std::mutex> g(Lock);
    int followUps = 0;
    for (;;) {
      // Nothing due: the helper ends (a process at rest keeps no thread for this); the
      // next fall starts another.
      if (!Due.load()) {
        HelperStarted = false;
        return;
      }
      // At most once a second; connections that close meanwhile are trimmed with this one.
      const TClock::time_point next = LastTrim + MinGap;
      g.unlock();
      std::this_thread::sleep_until(next);
      g.lock();
      const size_t open = Open.load();
      const bool fallen = Fallen(open, PeakSinceTrim.load(), ClosedSinceTrim.load());
      if (!fallen && (followUps == 0 || open > LowConnections)) {
        Due = false;  // the load is back: its next fall wakes us again
        followUps = 0;
        continue;
      }
      if (fallen) followUps = open <= LowConnections ? FollowUps + 1 : 1;
      PeakSinceTrim = open;
      ClosedSinceTrim = 0;
      g.unlock();
      ::malloc_trim(0);
      g.lock();
      LastTrim = TClock::now();
      ++Trims;
      Due = --followUps > 0;
    }
  }

  static void* Entry(void* Self) {
    static_cast<TState*>(Self)->Loop();
    return nullptr;
  }
};

TState& State() {
  static TState* s = new TState;
  return *s;
}

}  // namespace

void ConnectionOpened() {
  TState& s = State();
  const size_t n = s.Open.fetch_add(1) + 1;
  size_t peak = s.PeakSinceTrim.load(std::memory_order_relaxed);
  while (n > peak && !s.PeakSinceTrim.compare_exchange_weak(peak, n)) {
  }
}

void ConnectionClosed() {
  TState& s = State();
  const size_t n = s.Open.fetch_sub(1) - 1;
  const size_t closed = s.ClosedSinceTrim.fetch_add(1) + 1;
  if (!Fallen(n, s.PeakSinceTrim.load(), closed)) return;
  if (s.Due.load() || s.Due.exchange(true)) return;
  std::lock_guard<std::mutex> g(s.Lock);
  if (!s.HelperStarted) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) == 0) {
      ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_t t;
      s.HelperStarted = ::pthread_create(&t, &attr, &TState::Entry, &s) == 0;
      ::pthread_attr_destroy(&attr);
    }
    if (!s.HelperStarted) s.Due = false;  // no helper: try again at the next fall
  }
}

size_t OpenConnections() { return State().Open.load(); }

size_t TrimCount() { return State().Trims.load(); }

}  // namespace MemoryTrim
