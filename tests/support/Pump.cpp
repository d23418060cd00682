/*
 * Keeps the main thread's work moving while a test waits, by cutting each wait into short slices
 * and running pending hand-overs between them. On other threads the same calls just wait, because
 * the hand-overs belong to the main thread.
 */
#include "tests/support/Pump.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "platform/MainThread.h"

namespace Kit {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds Slice{2};

std::function<void()>& GuiPump() {
  static std::function<void()> pump;
  return pump;
}

}  // namespace

void SetGuiPump(std::function<void()> APump) { GuiPump() = std::move(APump); }

bool PumpUntil(const std::function<bool()>& ADone, std::chrono::milliseconds ATimeout) {
  const bool main = MainThread::IsMainThread();
  const auto end = Clock::now() + ATimeout;
  for (;;) {
    // Tested before the deadline, so a condition that already holds succeeds even with a time-out
    // of 0.
    if (ADone()) return true;
    if (Clock::now() >= end) return false;
    if (main) {
      if (GuiPump()) GuiPump()();
      MainThread::RunPending();
    }
    std::this_thread::sleep_for(Slice);
  }
}

int PumpPoll(pollfd* AFds, nfds_t ACount, int ATimeoutMs) {
  if (!MainThread::IsMainThread()) return ::poll(AFds, ACount, ATimeoutMs);
  const auto end = Clock::now() + std::chrono::milliseconds(ATimeoutMs);
  for (;;) {
    MainThread::RunPending();
    const auto left =
        std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    // Each poll lasts at most 5 ms, so hand-overs run in between. A result other than 0, errors
    // included, goes straight to the caller.
    const int r = ::poll(AFds, ACount, static_cast<int>(std::min<long>(left, 5)));
    if (r != 0 || left == 0) return r;
  }
}

void Pump(std::chrono::milliseconds AFor) {
  PumpUntil([] { return false; }, AFor);
}

bool RunPumping(const std::function<void()>& AFn, std::chrono::milliseconds ATimeout) {
  std::atomic<bool> done{false};
  std::exception_ptr err;
  std::thread t([&] {
    try {
      AFn();
    } catch (...) {
      err = std::current_exception();
    }
    done = true;
    MainThread::Wake();
  });
  const bool inTime = PumpUntil([&] { return done.load(); }, ATimeout);
  // AFn's thread uses done and err on this stack frame, so the function cannot return before it
  // ends, even when the time-out has passed.
  while (!PumpUntil([&] { return done.load(); }, std::chrono::seconds(1))) {
  }
  t.join();
  if (err) std::rethrow_exception(err);
  return inTime;
}

}  // namespace Kit
