#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Access.h"
#include "core/UlvoBase.h"

namespace {

std::unique_ptr<TAccessRestriction> MakeRule(const char* Rem, bool Allow) {
  auto r = std::make_unique<TAccessRestriction>();
  r->Name().SetValue("R");
  r->OwnHost().SetValue("0.0.0.0");
  r->RemHost().SetValue(Rem);
  r->IsEnable().SetValue(true);
  r->IsAllow().SetValue(Allow);
  return r;
}

}  // namespace

// Listener threads decide while the main thread rewrites, appends and removes rules.
// The first rule flips between (10.0.0.5, deny) and (10.0.0.6, allow); behind it a
// deny-all rule. Seen whole, 10.0.0.5 is always refused; only a half-written rule
// (10.0.0.5, allow) would let it in.
TEST(AccessThreads, DecisionsSeeWholeChanges) {
  Core().ClearEntries();
  Core().AddRule(MakeRule("10.0.0.5", false));
  Core().AddRule(MakeRule("0.0.0.0", false));
  constexpr int kThreads = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> admitted5{0};
  std::atomic<long> decisions{0};
  std::vector<std::thread> listeners;
  for (int i = 0; i < kThreads; ++i) {
    listeners.emplace_back([&] {
      for (int n = 0; n < 2000000 && !stop.load(); ++n) {
        if (HaveAccess("0.0.0.0", "10.0.0.5", 1080, 40000)) admitted5.fetch_add(1);
        HaveAccess("0.0.0.0", "10.0.0.6", 1080, 40000);
        decisions.fetch_add(2);
      }
    });
  }
  // Edit only once the listeners are deciding, and for a while.
  while (decisions.load() < 1000) std::this_thread::yield();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  for (int round = 0; round < 100000 && (round < 3000 || std::chrono::steady_clock::now() < until); ++round) {
    const bool toAllow = round % 2 == 0;
    Core().EditRule(0, *MakeRule(toAllow ? "10.0.0.6" : "10.0.0.5", toAllow));
    // Growth moves the array: a scan must never see it half moved.
    Core().AddRule(MakeRule("10.0.0.7", true));
    Core().RemoveRule(2);
    // The main thread decides too (datagrams).
    EXPECT_FALSE(HaveAccess("0.0.0.0", "10.0.0.5", 5000, 1));
  }
  stop = true;
  for (auto& t : listeners) t.join();
  EXPECT_EQ(admitted5.load(), 0);
  EXPECT_GT(decisions.load(), 0);
  Core().ClearEntries();
}
