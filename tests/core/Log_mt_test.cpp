#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "core/UlvoBase.h"
#include "platform/MainThread.h"
#include "support/CoreTestUtil.h"

using namespace std::chrono_literals;

namespace {

class LogThreadsTest : public Kit::TCoreFixture {};

// Checks that every line is whole and each writer's lines keep their order.
void ExpectWholeOrderedLines(const std::vector<std::string>& Lines, int Threads, int PerThread) {
  const std::string stamp = "[##:##:##.###] ";
  std::map<int, int> next;
  for (const auto& l : Lines) {
    // "[hh:nn:ss.zzz] [W<w>] line <j> xxx...", whole.
    ASSERT_GT(l.size(), stamp.size()) << l;
    ASSERT_TRUE(Kit::HasShape(l.substr(0, stamp.size()), stamp)) << l;
    int w = -1, j = -1, used = 0;
    ASSERT_EQ(std::sscanf(l.c_str() + stamp.size(), "[W%d] line %d %n", &w, &j, &used), 2) << l;
    const std::string tail = l.substr(stamp.size() + static_cast<size_t>(used));
    ASSERT_FALSE(tail.empty()) << l;
    ASSERT_EQ(tail.find_first_not_of('x'), std::string::npos) << l;
    EXPECT_EQ(j, next[w]) << l;
    next[w] = j + 1;
  }
  ASSERT_EQ(static_cast<int>(next.size()), Threads);
  for (const auto& [w, n] : next) EXPECT_EQ(n, PerThread) << "writer " << w;
}

}  // namespace

// Many workers log to the view (through the hand-over) and the file while the main
// thread waits for them, pumping, and now and then closes the file under their feet.
TEST_F(LogThreadsTest, ManyWritersViewAndFile) {
  constexpr int kThreads = 16, kLines = 150;
  FForm.SetOption(TOption::Log, true);
  std::atomic<int> running{kThreads};
  std::atomic<int> errors{0};
  std::vector<std::thread> workers;
  const std::string pad(200, 'x');  // long lines make torn writes visible
  for (int i = 0; i < kThreads; ++i) {
    workers.emplace_back([&, i] {
      for (int j = 0; j < kLines; ++j) {
        try {
          LogLine("[W" + std::to_string(i) + "] line " + std::to_string(j) + " " + pad);
        } catch (...) {
          errors.fetch_add(1);
        }
      }
      running.fetch_sub(1);
      MainThread::Wake();
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int closes = 0;
  while (running.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    MainThread::WaitPumpingFor([&] { return running.load() == 0; }, 2ms, 1ms);
    CloseLog();
    ++closes;
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(closes, 0);
  ASSERT_EQ(FForm.LogLines().size(), static_cast<size_t>(kThreads * kLines));
  ExpectWholeOrderedLines(FForm.LogLines(), kThreads, kLines);
  const auto fileLines = Kit::ReadLines(LogPath());
  ASSERT_EQ(fileLines.size(), static_cast<size_t>(kThreads * kLines));
  ExpectWholeOrderedLines(fileLines, kThreads, kLines);
}

// A worker's file error reaches that worker; the view still gets every line.
TEST_F(LogThreadsTest, FileErrorReachesTheLoggingThread) {
  constexpr int kThreads = 4, kLines = 20;
  Core().FAppPath = FDir.Path() + "/missing/";
  FForm.SetOption(TOption::Log, true);
  std::atomic<int> running{kThreads};
  std::atomic<int> errors{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.emplace_back([&] {
      for (int j = 0; j < kLines; ++j) {
        try {
          LogLine("line");
        } catch (const EInOutError&) {
          errors.fetch_add(1);
        }
      }
      running.fetch_sub(1);
      MainThread::Wake();
    });
  }
  EXPECT_TRUE(MainThread::WaitPumpingFor([&] { return running.load() == 0; }, 30s, 5ms));
  for (auto& t : workers) t.join();
  EXPECT_EQ(errors.load(), kThreads * kLines);
  EXPECT_EQ(FForm.LogLines().size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_FALSE(HaveLog());
}

namespace {

// A view that touches the log file while a worker waits in the hand-over: this only
// completes when the worker holds no log lock during the hand-over.
class TFileTouchingForm : public TMemoryMainForm {
public:
  void LogMemoLine(const std::string& ALine) override {
    TMemoryMainForm::LogMemoLine(ALine);
    FSawLog = HaveLog();
    WriteLog("[main] " + ALine);
  }
  bool FSawLog = false;
};

}  // namespace

TEST_F(LogThreadsTest, NoLogLockDuringHandOver) {
  TFileTouchingForm form;
  SetMainForm(&form);
  form.SetOption(TOption::Log, true);
  WriteLog("opened");
  std::atomic<bool> done{false};
  std::thread worker([&] {
    LogLine("from worker");
    done = true;
    MainThread::Wake();
  });
  const bool finished = MainThread::WaitPumpingFor([&] { return done.load(); }, 20s, 5ms);
  worker.join();
  SetMainForm(&FForm);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(form.FSawLog);
  const auto lines = Kit::ReadLines(LogPath());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "opened");
  EXPECT_EQ(lines[1].rfind("[main] [", 0), 0u);  // the view had it before the file
  EXPECT_NE(lines[2].find("] from worker"), std::string::npos);
}
