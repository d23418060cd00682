#include "platform/MainThread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace MainThread {
namespace {

struct Item {
  const std::function<void()>* Fn;
  std::exception_ptr Error;
  bool Done = false;  // under Lock
  bool Sleeping = false;  // under Lock: the waiter sleeps on DoneCond and must be woken
  // Set by the main thread as its last touch of the item; the waiter leaves only then.
  std::atomic<bool> Released{false};
  std::condition_variable DoneCond;  // one per item: waking every waiter per item would thrash
};

// How long a waiter looks for its closure's end before it sleeps. A busy main thread
// runs a closure within microseconds; a waiter that has not gone to sleep needs no
// wake-up, which is most of what a hand-over costs the main thread.
constexpr std::chrono::microseconds SpinTime{200};

std::mutex Lock;
std::condition_variable Cond;  // main thread waits here for work or a wake
std::deque<Item*> Queue;
std::function<void()> WakeHook;
std::atomic<std::thread::id> MainId;  // read on every hand-over: no lock for it
unsigned long WakeCount = 0;

}  // namespace

void SetMainThread() { MainId.store(std::this_thread::get_id()); }

bool IsMainThread() { return MainId.load() == std::this_thread::get_id(); }

void Synchronize(const std::function<void()>& Fn) {
  if (IsMainThread()) {
    Fn();
    return;
  }
  Item item;
  item.Fn = &Fn;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> g(Lock);
    Queue.push_back(&item);
    hook = WakeHook;
  }
  Cond.notify_all();
  if (hook) hook();
  const auto spinEnd = std::chrono::steady_clock::now() + SpinTime;
  while (!item.Released.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spinEnd)
    std::this_thread::yield();
  if (!item.Released.load(std::memory_order_acquire)) {
    std::unique_lock<std::mutex> g(Lock);
    if (!item.Done) {
      item.Sleeping = true;
      item.DoneCond.wait(g, [&] { return item.Done; });
    }
  }
  // Done is set; the main thread's release of the item follows at once.
  while (!item.Released.load(std::memory_order_acquire)) std::this_thread::yield();
  if (item.Error) std::rethrow_exception(item.Error);
}

void SetWakeHook(std::function<void()> Hook) {
  std::lock_guard<std::mutex> g(Lock);
  WakeHook = std::move(Hook);
}

int RunPending() {
  // Only what was queued when the call began: workers that hand over again at once
  // (a datagram flood) must not keep the caller from its event loop for ever.
  size_t batch;
  {
    std::lock_guard<std::mutex> g(Lock);
    batch = Queue.size();
  }
  int n = 0;
  for (; batch > 0; --batch) {
    Item* item;
    {
      std::lock_guard<std::mutex> g(Lock);
      if (Queue.empty()) break;
      item = Queue.front();
      Queue.pop_front();
    }
    std::exception_ptr err;
    try {
      (*item->Fn)();
    } catch (...) {
      err = std::current_exception();
    }
    item->Error = std::move(err);  // read by the waiter only after the release below
    {
      std::lock_guard<std::mutex> g(Lock);
      item->Done = true;
      if (item->Sleeping) item->DoneCond.notify_one();
    }
    // The last touch: the waiter owns the item and may leave the moment it sees this.
    item->Released.store(true, std::memory_order_release);
    ++n;
  }
  return n;
}

static bool Pump(const std::function<bool()>& Done, std::chrono::steady_clock::time_point Until,
                 std::chrono::milliseconds Poll) {
  for (;;) {
    unsigned long seen;
    {
      std::lock_guard<std::mutex> g(Lock);
      seen = WakeCount;
    }
    RunPending();
    if (Done()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= Until) return false;
    auto limit = std::min(now + Poll, Until);
    std::unique_lock<std::mutex> g(Lock);
    Cond.wait_until(g, limit, [&] { return !Queue.empty() || WakeCount != seen; });
  }
}

void WaitPumping(const std::function<bool()>& Done, std::chrono::milliseconds Poll) {
  Pump(Done, std::chrono::steady_clock::time_point::max(), Poll);
}

bool WaitPumpingFor(const std::function<bool()>& Done, std::chrono::milliseconds TimeOut,
                    std::chrono::milliseconds Poll) {
  return Pump(Done, std::chrono::steady_clock::now() + TimeOut, Poll);
}

void Wake() {
  {
    std::lock_guard<std::mutex> g(Lock);
    ++WakeCount;
  }
  Cond.notify_all();
}

}  // namespace MainThread
