#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/MainThread.h"
#include "platform/ThreadSafe.h"

using namespace std::chrono_literals;

class MainThreadTest : public ::testing::Test {
protected:
  void SetUp() override { MainThread::SetMainThread(); }
};

TEST_F(MainThreadTest, InlineOnMainThread) {
  int ran = 0;
  MainThread::Synchronize([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(MainThread::RunPending(), 0);
}

TEST_F(MainThreadTest, ExceptionReachesWorker) {
  std::string caught;  // read only after the worker said it is finished
  std::atomic<bool> finished{false};
  std::thread t([&] {
    try {
      MainThread::Synchronize([] { throw std::runtime_error("boom"); });
    } catch (const std::exception& e) {
      caught = e.what();
    }
    finished = true;
    MainThread::Wake();
  });
  MainThread::WaitPumping([&] { return finished.load(); }, 20ms);
  t.join();
  EXPECT_EQ(caught, "boom");
}

// The stop of a service: many workers each hand over many lines while the main thread
// waits for them all to end; the wait must run their hand-overs or it never completes.
TEST_F(MainThreadTest, WaitCompletesWhileWorkersHandOver) {
  constexpr int kThreads = 32, kLines = 200;
  std::vector<int> seenOnMain;  // only touched on the main thread
  std::atomic<int> running{kThreads};
  std::vector<std::thread> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.emplace_back([&, i] {
      for (int j = 0; j < kLines; ++j) {
        MainThread::Synchronize([&] {
          EXPECT_TRUE(MainThread::IsMainThread());
          seenOnMain.push_back(i);
        });
      }
      running.fetch_sub(1);
      MainThread::Wake();
    });
  }
  auto start = std::chrono::steady_clock::now();
  MainThread::WaitPumping([&] { return running.load() == 0; });
  for (auto& t : workers) t.join();
  EXPECT_EQ(seenOnMain.size(), size_t(kThreads * kLines));
  // Wake() ends the wait early: far less than one 500 ms poll per thread.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(MainThreadTest, WaitRechecksWithoutWake) {
  std::atomic<bool> flag{false};
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    flag = true;  // no Wake(): the poll must notice
  });
  auto start = std::chrono::steady_clock::now();
  MainThread::WaitPumping([&] { return flag.load(); }, 100ms);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(MainThreadTest, WaitForTimesOut) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(MainThread::WaitPumpingFor([] { return false; }, 120ms, 50ms));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 120ms);
  EXPECT_LT(took, 2s);
}

TEST_F(MainThreadTest, WakeHookCalledOnQueue) {
  std::atomic<int> hooks{0};
  MainThread::SetWakeHook([&] { hooks.fetch_add(1); });
  std::atomic<bool> done{false};
  std::thread t([&] {
    MainThread::Synchronize([] {});
    done = true;
  });
  MainThread::WaitPumping([&] { return done.load(); }, 20ms);
  t.join();
  MainThread::SetWakeHook(nullptr);
  EXPECT_GE(hooks.load(), 1);
}

// Workers that hand over again the moment their closure has run (a datagram flood):
// one RunPending runs what was queued when it began and returns to its event loop.
TEST_F(MainThreadTest, RunPendingReturnsWhileWorkersHandOverAgain) {
  constexpr int kThreads = 4;
  std::atomic<int> queued{0};
  MainThread::SetWakeHook([&] { queued.fetch_add(1); });
  std::atomic<bool> stop{false};
  std::atomic<int> running{kThreads};
  const auto giveUp = std::chrono::steady_clock::now() + 3s;  // bounds the flood when RunPending never returns
  std::vector<std::thread> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.emplace_back([&] {
      // Each closure takes a while on the main thread, so the others are back meanwhile.
      while (!stop.load() && std::chrono::steady_clock::now() < giveUp)
        MainThread::Synchronize([] { std::this_thread::sleep_for(1ms); });
      running.fetch_sub(1);
      MainThread::Wake();
    });
  }
  for (int i = 0; i < 1000 && queued.load() < kThreads; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_GE(queued.load(), kThreads);
  const auto start = std::chrono::steady_clock::now();
  const int ran = MainThread::RunPending();
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  MainThread::WaitPumping([&] { return running.load() == 0; }, 10ms);
  for (auto& t : workers) t.join();
  MainThread::SetWakeHook(nullptr);
  EXPECT_LE(ran, kThreads);  // each worker has at most one closure queued
  EXPECT_GE(ran, 1);
  EXPECT_LT(took, 1s);
}

// Closures of workers queued one after another run in that order.
TEST_F(MainThreadTest, RunPendingKeepsTheOrderOfHandOvers) {
  constexpr int kThreads = 6;
  std::atomic<int> queued{0};
  MainThread::SetWakeHook([&] { queued.fetch_add(1); });
  std::vector<int> order;  // main thread only
  std::atomic<int> running{kThreads};
  std::vector<std::thread> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.emplace_back([&, i] {
      MainThread::Synchronize([&order, i] { order.push_back(i); });
      running.fetch_sub(1);
    });
    // The next worker starts only once this one's closure is in the queue.
    for (int k = 0; k < 2000 && queued.load() <= i; ++k) std::this_thread::sleep_for(1ms);
    EXPECT_GT(queued.load(), i);
  }
  EXPECT_EQ(MainThread::RunPending(), kThreads);
  MainThread::WaitPumping([&] { return running.load() == 0; }, 10ms);
  for (auto& t : workers) t.join();
  MainThread::SetWakeHook(nullptr);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(running.load(), 0);
}

TEST(ThreadSafeTest, CountersAreAtomic) {
  TThreadSafeInt64 c;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 10000; ++j) {
        c.Increment();
        c.Add(2);
        c.Decrement();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.Value(), 8 * 10000 * 2);
  EXPECT_EQ(c.TakeAndReset(), 160000);
  EXPECT_EQ(c.Value(), 0);
  c.Add(5);
  c.Reset();
  EXPECT_EQ(c.Value(), 0);
}

TEST(ThreadSafeTest, HoldersReadWrite) {
  TThreadSafeString s{"a"};
  TThreadSafeBoolean b;
  TThreadSafeInteger i{-3};
  EXPECT_EQ(s.Value(), "a");
  s.SetValue("b");
  EXPECT_EQ(s.Value(), "b");
  EXPECT_FALSE(b.Value());
  b.SetValue(true);
  EXPECT_TRUE(b.Value());
  EXPECT_EQ(i.Value(), -3);
}
