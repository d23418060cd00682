#pragma once
// Name look-ups that the asker can give up on. getaddrinfo cannot be interrupted, so each
// look-up runs on a helper thread of a small process-wide pool and the asker waits for its
// result; an asker that is cancelled leaves at once and the late result is dropped by
// whoever lets go of the look-up last. At most MaxThreads look-ups run at a time (a
// silent name server holds each for its whole time-out); the others queue, and a queued
// look-up whose asker left never runs.
#include <netdb.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/NetCancellable.h"

namespace NetResolver {

constexpr size_t MaxThreads = 32;

struct TAddrInfoFree {
  void operator()(addrinfo* P) const {
    if (P) freeaddrinfo(P);
  }
};
using TAddrList = std::unique_ptr<addrinfo, TAddrInfoFree>;

// One look-up, shared by its asker and the pool. Cancel (any thread, a leaf lock) wakes
// the asker's wait.
class TLookup : public TCancellable {
public:
  TLookup(std::string Host, std::string Service, const addrinfo& Hints);
  void Cancel() override;

  // The asker: waits until the result is in (true), the look-up was cancelled (false) or
  // TimeOutMs passed (false; -1 = no limit).
  bool Wait(int TimeOutMs);
  bool Cancelled() const;
  // After Wait returned true: getaddrinfo's code, errno for EAI_SYSTEM, and the list.
  int Code() const { return FCode; }
  int SystemError() const { return FErrno; }
  TAddrList TakeList() { return std::move(FList); }
  // Runs getaddrinfo on this thread and hands the result to the waiter.
  void Run();

private:
  const std::string FHost;
  const std::string FService;
  const addrinfo FHints;
  mutable std::mutex FLock;
  std::condition_variable FCond;
  bool FDone = false;
  bool FCancelled = false;
  int FCode = 0;
  int FErrno = 0;
  TAddrList FList;
};

// Queues a look-up for the pool and returns it; the caller then waits on it.
std::shared_ptr<TLookup> Start(const std::string& Host, const std::string& Service, const addrinfo& Hints);
// Takes a look-up the asker gave up on off the queue, if it has not started yet.
void Forget(const std::shared_ptr<TLookup>& Lookup);

// Pool figures, for tests: threads alive now, look-ups queued and not started.
size_t ThreadCount();
size_t QueuedCount();

}  // namespace NetResolver
