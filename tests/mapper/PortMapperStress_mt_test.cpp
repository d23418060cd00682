// Bad peers and loops: stop, drop and delete complete while a connection is blocked on
// its remote side; many short connections leave nothing behind; mappings onto themselves
// keep the main thread answering; iperf3 runs through the mapper both ways.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainThread.h"
#include "support/MapperFixture.h"

using namespace std::chrono_literals;
using namespace Kit;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

namespace {

// Measures how long hand-overs to the main thread wait while it pumps.
class TLatencyProbe {
public:
  TLatencyProbe() {
    FThread = std::thread([this] {
      while (!FStop) {
        auto t0 = Clock::now();
        MainThread::Synchronize([] {});
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        if (ms > FMaxMs) FMaxMs = ms;
        ++FProbes;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  // Pumps while the probe's last hand-over finishes, then joins it.
  void Finish() {
    FStop = true;
    MainThread::WaitPumping([this] { return FDone.load(); }, 10ms);
  }
  ~TLatencyProbe() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  long MaxMs() const { return FMaxMs; }
  int Probes() const { return FProbes; }
  void MarkDone() { FDone = true; }

private:
  std::atomic<bool> FStop{false};
  std::atomic<bool> FDone{false};
  std::atomic<long> FMaxMs{0};
  std::atomic<int> FProbes{0};
  std::thread FThread;
};

// Sends until the send side stalls for AStallMs; returns the bytes sent.
size_t Flood(int AFd) {
  const std::string chunk(65536, 'f');
  size_t sent = 0;
  for (int i = 0; i < 2000; ++i) {
    ssize_t n = send(AFd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

}  // namespace

class TPortMapperStressTest : public TMapperFixture {
protected:
  // Runs AFn while pumping and a probe measures hand-over latency.
  long PumpFor(std::chrono::milliseconds AFor) {
    TLatencyProbe probe;
    Kit::PumpUntil([] { return false; }, AFor);
    std::atomic<bool> done{false};
    std::thread waker([&] {
      std::this_thread::sleep_for(50ms);
      done = true;
      MainThread::Wake();
    });
    Kit::PumpUntil([&] { return done.load(); }, 5s);
    waker.join();
    probe.MarkDone();
    probe.Finish();
    EXPECT_GT(probe.Probes(), 0);
    return probe.MaxMs();
  }
};

TEST_F(TPortMapperStressTest, StopDropAndDeleteCompleteWhileBlockedOnTheRemote) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Remote;  // MapperRemote mode; PORT is filled in
    int Secure;
    bool Flood;
    const char* Ending;  // "stop", "drop" or "delete"
  };
  const std::vector<TCase> cases = {
      {"send to a remote that never reads", {"tcp-noread"}, 0, true, "stop"},
      {"send to a remote that never reads", {"tcp-noread"}, 0, true, "drop"},
      {"send to a remote that never reads", {"tcp-noread"}, 0, true, "delete"},
      {"TLS handshake with a silent remote", {"tcp-noread"}, 3, false, "stop"},
      {"TLS handshake with a silent remote", {"tcp-noread"}, 3, false, "drop"},
      {"connect in progress", {"tcp-noaccept"}, 0, false, "stop"},
      {"connect in progress", {"tcp-noaccept"}, 0, false, "drop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " / " + c.Ending);
    const int remotePort = FreeTcpPort(), own = FreeTcpPort();
    std::vector<std::string> args = c.Remote;
    args.push_back(std::to_string(remotePort));
    TChild remote = RunRemote(args);
    ASSERT_TRUE(remote.WaitOutput("ready", 10s));
    TMapperFixture::TOptions o;
    o.Secure = c.Secure;
    TPortMapper& m = NewMapper("s", own, remotePort, o);
    m.DoStart();
    const size_t from = Form.LogLines().size();
    int fd = ConnectTcp("127.0.0.1", own, 300);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitFor([&] { return LinesWith(Lines(from), "Connected:").size() == 1; }));
    size_t sent = 0;
    if (c.Flood) RunPumping([&] { sent = Flood(fd); }, 60s);
    Kit::PumpUntil([] { return false; }, 300ms);  // let it block on the remote
    if (c.Flood) {
      EXPECT_GT(sent, 0u);
      EXPECT_GT(m.TrafTot().Value(), 0);
    }
    const auto t0 = Clock::now();
    const std::string ending = c.Ending;
    if (ending == "stop") {
      m.DoStop();
      EXPECT_EQ(Lines(from).back(), "[s] Stopped");
      EXPECT_EQ(LinesWith(Lines(from), "Disconnected:").size(), 0u);
    } else if (ending == "drop") {
      m.DoDrop();
      EXPECT_EQ(m.DropTot().Value(), 1);
      EXPECT_TRUE(WaitFor([&] { return LinesWith(Lines(from), "Disconnected:").size() == 1; }, 5s));
      EXPECT_TRUE(WaitFor([&] { return m.OnNow().Value() == 0; }, 5s));
      m.DoStop();
    } else {
      Mappers.pop_back();
    }
    EXPECT_LT(Kit::MsSince(t0), 5000);
    RunPumping(
        [&] {
          EXPECT_TRUE(WaitClosed(fd, 5000));
          close(fd);
        },
        20s);
  }
}

TEST_F(TPortMapperStressTest, ThousandQuickConnectionsLeaveNoDescriptorOrThread) {
  const int remotePort = FreeTcpPort(), own = FreeTcpPort();
  TChild remote = RunRemote({"tcp-echo", std::to_string(remotePort)});
  ASSERT_TRUE(remote.WaitOutput("ready", 10s));
  TMapperFixture::TOptions o;
  // A burst of connects overflowing a backlog of 15 has its SYNs dropped and retried a
  // second later; a longer queue keeps this test about leaks, not about retries.
  o.Queue = 128;
  TPortMapper& m = NewMapper("q", own, remotePort, o);
  m.DoStart();
  // Warm-up, so that lazily made process state is not counted as a leak.
  RunPumping([&] { close(ConnectTcp("127.0.0.1", own)); }, 10s);
  ASSERT_TRUE(WaitLines("Disconnected:", 1));
  ASSERT_TRUE(WaitFor([&] { return m.OnNow().Value() == 0; }));
  Kit::PumpUntil([] { return false; }, 200ms);
  const int fds0 = CountOpenFds(), threads0 = CountThreads();

  int failed = 0;
  RunPumping(
      [&] {
        for (int i = 0; i < 1000; ++i) {
          int fd = ConnectTcp("127.0.0.1", own, 5000);
          if (fd < 0) {
            ++failed;
            continue;
          }
          if (i % 2 == 0) SendAll(fd, "x");
          close(fd);
        }
      },
      120s);
  EXPECT_EQ(failed, 0);
  ASSERT_TRUE(WaitLines("Disconnected:", 1001, 60s)) << CountLines("Disconnected:");
  EXPECT_TRUE(WaitFor([&] { return m.OnNow().Value() == 0; }, 20s));
  EXPECT_EQ(m.OnTot().Value(), 1001);
  EXPECT_EQ(CountLines("Connected: "), 1001u);
  EXPECT_TRUE(WaitFor([&] { return CountOpenFds() <= fds0 && CountThreads() <= threads0; }, 20s))
      << "fds " << CountOpenFds() << " (was " << fds0 << "), threads " << CountThreads() << " (was " << threads0 << ")";
  m.DoStop();
}

TEST_F(TPortMapperStressTest, UdpMappingOntoItselfKeepsTheMainThreadAnswering) {
  const int p = FreeUdpPort(), q = FreeUdpPort();
  TMapperFixture::TOptions o;
  o.TCP = false;
  o.UDP = true;
  // One mapper onto its own port, and two mappers onto each other.
  TPortMapper& self = NewMapper("self", p, p, o);
  self.DoStart();
  TChild kick = RunRemote({"udp-send", std::to_string(p), "0", "32"});
  ASSERT_TRUE(kick.WaitExit(20s));
  EXPECT_LT(PumpFor(1000ms), 1000);
  EXPECT_GT(self.OnTot().Value(), 10);  // the datagram keeps going round
  auto t0 = Clock::now();
  self.DoStop();
  EXPECT_LT(Kit::MsSince(t0), 3000);
  EXPECT_EQ(Lines().back(), "[self] Stopped");

  TPortMapper& a = NewMapper("a", p, q, o);
  TPortMapper& b = NewMapper("b", q, p, o);
  a.DoStart();
  b.DoStart();
  TChild kick2 = RunRemote({"udp-send", std::to_string(p), "0", "32"});
  ASSERT_TRUE(kick2.WaitExit(20s));
  EXPECT_LT(PumpFor(1000ms), 1000);
  EXPECT_GT(a.OnTot().Value(), 10);
  EXPECT_GT(b.OnTot().Value(), 10);
  t0 = Clock::now();
  a.DoStop();
  b.DoStop();
  EXPECT_LT(Kit::MsSince(t0), 3000);
}

TEST_F(TPortMapperStressTest, TcpMappingOntoItselfKeepsTheMainThreadAnsweringAndStops) {
  const int p = FreeTcpPort();
  Kit::PumpUntil([] { return false; }, 100ms);
  const int fds0 = CountOpenFds();
  TPortMapper& self = NewMapper("self", p, p);
  self.DoStart();
  int fd = ConnectTcp("127.0.0.1", p, 1000);
  ASSERT_GE(fd, 0);
  EXPECT_LT(PumpFor(500ms), 1000);
  EXPECT_GT(self.OnTot().Value(), 2);  // each connection opened the next one
  const auto t0 = Clock::now();
  self.DoStop();
  EXPECT_LT(Kit::MsSince(t0), 10000);
  close(fd);
  EXPECT_TRUE(WaitFor([&] { return CountOpenFds() <= fds0 + 1; }, 10s)) << CountOpenFds() << " vs " << fds0;

  // Two mappers onto each other: the same endless chain, alternating between them.
  const int q = FreeTcpPort();
  TPortMapper& a = NewMapper("a", p, q);
  TPortMapper& b = NewMapper("b", q, p);
  a.DoStart();
  b.DoStart();
  fd = ConnectTcp("127.0.0.1", p, 1000);
  ASSERT_GE(fd, 0);
  EXPECT_LT(PumpFor(500ms), 1000);
  EXPECT_GT(a.OnTot().Value(), 1);
  EXPECT_GT(b.OnTot().Value(), 1);
  const auto t1 = Clock::now();
  a.DoStop();
  b.DoStop();
  EXPECT_LT(Kit::MsSince(t1), 10000);
  close(fd);
}

TEST_F(TPortMapperStressTest, Iperf3ThroughTheMapperBothWays) {
  const int remotePort = FreeTcpPort(), own = FreeTcpPort();
  TChild server({"iperf3", "-s", "-p", std::to_string(remotePort)});
  ASSERT_TRUE(WaitListening(server, remotePort, 10s));
  TPortMapper& m = NewMapper("i", own, remotePort);
  m.DoStart();
  for (const bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "forward");
    const int64_t before = m.TrafTot().Value();
    std::vector<std::string> argv{"iperf3", "-c", "127.0.0.1", "-p", std::to_string(own), "-t", "1", "-P", "2"};
    if (reverse) argv.push_back("-R");
    TChild client(argv);
    ASSERT_TRUE(client.WaitExit(60s));
    EXPECT_EQ(client.ExitCode(), 0) << client.Output();
    EXPECT_NE(client.Output().find("receiver"), std::string::npos) << client.Output();
    ASSERT_TRUE(WaitFor([&] { return m.OnNow().Value() == 0; }, 10s));
    const int64_t counted = m.TrafTot().Value() - before;
    // Only the client's bytes count: megabytes one way, the control talk the other way.
    if (reverse)
      EXPECT_LT(counted, 1 << 20);
    else
      EXPECT_GT(counted, 10 << 20);
  }
}
