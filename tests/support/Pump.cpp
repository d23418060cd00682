#include "tests/support/Pump.h"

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
    if (ADone()) return true;
    if (Clock::now() >= end) return false;
    if (main) {
      if (GuiPump()) GuiPump()();
      MainThread::RunPending();
    }
    std::this_thread::sleep_for(Slice);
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
  while (!PumpUntil([&] { return done.load(); }, std::chrono::seconds(1))) {
  }
  t.join();
  if (err) std::rethrow_exception(err);
  return inTime;
}

}  // namespace Kit
