#include "platform/NetResolver.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>

namespace NetResolver {

TLookup::TLookup(std::string Host, std::string Service, const addrinfo& Hints)
    : FHost(std::move(Host)), FService(std::move(Service)), FHints(Hints) {}

void TLookup::Cancel() {
  std::lock_guard<std::mutex> g(FLock);
  FCancelled = true;
  FCond.notify_all();
}

bool TLookup::Cancelled() const {
  std::lock_guard<std::mutex> g(FLock);
  return FCancelled;
}

bool TLookup::Wait(int TimeOutMs) {
  std::unique_lock<std::mutex> g(FLock);
  auto ready = [this] { return FDone || FCancelled; };
  if (TimeOutMs < 0)
    FCond.wait(g, ready);
  else
    FCond.wait_for(g, std::chrono::milliseconds(TimeOutMs), ready);
  return FDone && !FCancelled;
}

void TLookup::Run() {
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(FHost.c_str(), FService.c_str(), &FHints, &raw);
  int err = rc == EAI_SYSTEM ? errno : 0;
  TAddrList list(raw);
  std::lock_guard<std::mutex> g(FLock);
  FCode = rc;
  FErrno = err;
  // A result nobody waits for any more goes with the last holder of the look-up.
  FList = std::move(list);
  FDone = true;
  FCond.notify_all();
}

// The pool lives as long as the process: a helper thread may still be in getaddrinfo when
// everything else is torn down, so nothing it touches is ever destroyed.
class TPool {
public:
  // False when no helper runs and none could be made: the look-up is not queued.
  bool Add(const std::shared_ptr<TLookup>& L) {
    std::lock_guard<std::mutex> g(FLock);
    FQueue.push_back(L);
    if (FIdle > 0) {
      FCond.notify_one();
      return true;
    }
    if (FThreads >= MaxThreads) return true;  // a helper takes it when its look-up is done
    pthread_attr_t attr;
    bool made = false;
    if (::pthread_attr_init(&attr) == 0) {
      ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_t t;
      made = ::pthread_create(&t, &attr, &TPool::Entry, this) == 0;
      ::pthread_attr_destroy(&attr);
    }
    if (made) ++FThreads;
    if (made || FThreads > 0) return true;
    FQueue.pop_back();
    return false;
  }

  void Forget(const std::shared_ptr<TLookup>& L) {
    std::shared_ptr<TLookup> gone;
    std::lock_guard<std::mutex> g(FLock);
    auto it = std::find(FQueue.begin(), FQueue.end(), L);
    if (it != FQueue.end()) {
      gone = std::move(*it);
      FQueue.erase(it);
    }
  }

  size_t Threads() {
    std::lock_guard<std::mutex> g(FLock);
    return FThreads;
  }
  size_t Queued() {
    std::lock_guard<std::mutex> g(FLock);
    return FQueue.size();
  }

private:
  static void* Entry(void* Self) {
    static_cast<TPool*>(Self)->Loop();
    return nullptr;
  }

  void Loop() {
    std::unique_lock<std::mutex> g(FLock);
    for (;;) {
      if (FQueue.empty()) {
        ++FIdle;
        bool got = FCond.wait_for(g, IdleWait, [this] { return !FQueue.empty(); });
        --FIdle;
        if (!got) break;
      }
      std::shared_ptr<TLookup> l = std::move(FQueue.front());
      FQueue.pop_front();
      g.unlock();
      try {
        if (!l->Cancelled()) l->Run();
      } catch (...) {
        // Nothing may leave the thread; the asker then waits for its own deadline or cancel.
      }
      l.reset();  // a look-up given up on is freed here, outside the pool lock
      g.lock();
    }
    --FThreads;
  }

  // How long a helper with nothing to do waits before it ends.
  static constexpr std::chrono::seconds IdleWait{5};

  std::mutex FLock;
  std::condition_variable FCond;
  std::deque<std::shared_ptr<TLookup>> FQueue;
  size_t FThreads = 0;
  size_t FIdle = 0;
};

namespace {
TPool& Pool() {
  static TPool* pool = new TPool;
  return *pool;
}
}  // namespace

std::shared_ptr<TLookup> Start(const std::string& Host, const std::string& Service, const addrinfo& Hints) {
  auto l = std::make_shared<TLookup>(Host, Service, Hints);
  // Out of threads: the look-up runs here, as one that cannot be given up on.
  if (!Pool().Add(l)) l->Run();
  return l;
}

void Forget(const std::shared_ptr<TLookup>& Lookup) { Pool().Forget(Lookup); }

size_t ThreadCount() { return Pool().Threads(); }
size_t QueuedCount() { return Pool().Queued(); }

}  // namespace NetResolver
