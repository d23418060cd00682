// The relay shared by the services: its policy (per-cycle limit, counted direction,
// leftover forwarding, end by return or by error) on both paths, a cross-thread close of
// a blocked relay, and the descriptors an idle relay holds.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainThread.h"
#include "platform/NetConnection.h"
#include "platform/NetError.h"
#include "platform/NetRelay.h"
#include "support/NetTestUtil.h"

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using Kit::ErrorOf;
using Kit::MsSince;

namespace {

void RawSend(int Fd, const std::string& S) {
  size_t done = 0;
  while (done < S.size()) {
    ssize_t r = ::send(Fd, S.data() + done, S.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(r, 0);
    done += static_cast<size_t>(r);
  }
}

// Reads until N bytes came or the peer closed (with a time-out on every read).
std::string RawRecv(int Fd, size_t N) {
  timeval tv{5, 0};
  ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[65536];
  while (out.size() < N) {
    ssize_t r = ::recv(Fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string Pattern(size_t N, char Seed) {
  std::string s(N, '\0');
  for (size_t i = 0; i < N; ++i) s[i] = static_cast<char>(Seed + i % 53);
  return s;
}

// Client A and target B, each a connection whose raw peer the test drives.
struct TRelayPair {
  Kit::TTcpPair PA = Kit::MakeTcpPair();
  Kit::TTcpPair PB = Kit::MakeTcpPair();
  TConnection A{std::move(PA.Server)};
  TConnection B{std::move(PB.Server)};
  int PeerA() const { return PA.Client.Get(); }
  int PeerB() const { return PB.Client.Get(); }
};

enum class TPath { Spliced, Buffered };

// A data tap keeps the bytes in user space: the buffered path on plain sockets.
void ChoosePath(TConnection& C, TPath P) {
  if (P == TPath::Buffered) C.OnReceive = [](const char*, size_t) {};
}

const char* Name(TPath P) { return P == TPath::Spliced ? "spliced" : "buffered"; }

class NetRelayTest : public ::testing::Test {
protected:
  void SetUp() override { MainThread::SetMainThread(); }
};

TEST_F(NetRelayTest, CycleLimitAndCountedDirectionOnBothPaths) {
  struct TCase {
    TPath Path;
    bool Counted;
  };
  for (TCase c : {TCase{TPath::Spliced, true}, TCase{TPath::Buffered, true}, TCase{TPath::Spliced, false},
                  TCase{TPath::Buffered, false}}) {
    SCOPED_TRACE(std::string(Name(c.Path)) + (c.Counted ? " counted" : " not counted"));
    TRelayPair p;
    ChoosePath(p.A, c.Path);
    std::vector<int64_t> works;
    size_t receivedB = 0;
    p.A.OnWork = [&](int64_t N) { works.push_back(N); };
    p.B.OnReceiveCount = [&](size_t N) { receivedB += N; };
    TRelayPolicy policy;
    policy.CycleLimit = 4096;
    policy.WaitMs = 25;
    policy.CountWritesToA = c.Counted;
    const std::string up = Pattern(10000, 'a'), down = Pattern(200000, 'A');
    RawSend(p.PeerA(), up);
    std::thread peerB([&] { RawSend(p.PeerB(), down); });
    TRelay relay(p.A, p.B, policy);
    EXPECT_EQ(relay.Spliced(), c.Path == TPath::Spliced);
    std::string gotB, gotA;
    std::thread readers([&] { gotB = RawRecv(p.PeerB(), up.size()); });
    std::thread relayThread([&] { relay.Run(); });
    gotA = RawRecv(p.PeerA(), down.size());
    readers.join();
    peerB.join();
    ::shutdown(p.PeerA(), SHUT_WR);  // the client's close ends the relay
    relayThread.join();
    EXPECT_EQ(gotA, down);
    EXPECT_EQ(gotB, up);
    EXPECT_EQ(receivedB, down.size());  // the receive-count tap sees spliced bytes too
    if (c.Counted) {
      int64_t sum = 0;
      for (int64_t n : works) {
        EXPECT_LE(n, 4096);
        sum += n;
      }
      EXPECT_EQ(sum, static_cast<int64_t>(down.size()));
      EXPECT_GE(works.size(), down.size() / 4096);
    } else {
      EXPECT_TRUE(works.empty());
    }
  }
}

TEST_F(NetRelayTest, BytesOfAClosingSideAreForwardedBeforeTheEnd) {
  struct TCase {
    TPath Path;
    bool Raise;
  };
  for (TCase c : {TCase{TPath::Spliced, false}, TCase{TPath::Buffered, false}, TCase{TPath::Spliced, true},
                  TCase{TPath::Buffered, true}}) {
    SCOPED_TRACE(std::string(Name(c.Path)) + (c.Raise ? " raising" : " returning"));
    TRelayPair p;
    ChoosePath(p.A, c.Path);
    const std::string answer = Pattern(300000, 'x');
    RawSend(p.PeerB(), answer.substr(0, 1000));
    std::thread peerB([&] {
      RawSend(p.PeerB(), answer.substr(1000));
      ::close(p.PB.Client.Release());  // answers and closes at once
    });
    TRelayPolicy policy;
    policy.RaiseAtClose = c.Raise;
    std::string error = "none";
    std::thread relayThread([&] { error = ErrorOf([&] { TRelay(p.A, p.B, policy).Run(); }); });
    EXPECT_EQ(RawRecv(p.PeerA(), answer.size()), answer);
    peerB.join();
    relayThread.join();
    if (!c.Raise)
      EXPECT_EQ(error, "");
    else if (c.Path == TPath::Spliced)
      EXPECT_EQ(error, "Connection Closed Gracefully.");
    else  // the buffered open test between cycles may find the close first and end quietly
      EXPECT_TRUE(error == "Connection Closed Gracefully." || error.empty()) << error;
  }
}

TEST_F(NetRelayTest, EarlyBytesReachTheTargetFirst) {
  for (TPath path : {TPath::Spliced, TPath::Buffered}) {
    SCOPED_TRACE(Name(path));
    TRelayPair p;
    ChoosePath(p.A, path);
    RawSend(p.PeerA(), "HELLO\r\nearly ");
    EXPECT_EQ(p.A.ReadLn(), "HELLO");
    std::thread relayThread([&] { TRelay(p.A, p.B, TRelayPolicy{}).Run(); });
    EXPECT_EQ(RawRecv(p.PeerB(), 6), "early ");
    RawSend(p.PeerA(), "late");
    EXPECT_EQ(RawRecv(p.PeerB(), 4), "late");
    ::shutdown(p.PeerA(), SHUT_WR);
    relayThread.join();
  }
}

TEST_F(NetRelayTest, BufferedBytesOfAResetClientAreCountedAndForwardedOnlyWhenAsked) {
  // The client sends 20000 bytes and resets: the first cycle moves 4096 of them, the next
  // open test finds the reset with the rest still buffered and the target open.
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forwarding" : "dropping");
    TRelayPair p;
    ChoosePath(p.A, TPath::Buffered);
    const std::string data = Pattern(20000, 'r');
    RawSend(p.PeerA(), data);
    linger hard{1, 0};
    ::setsockopt(p.PeerA(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    std::this_thread::sleep_for(50ms);  // everything has arrived before the relay starts
    ::close(p.PA.Client.Release());
    std::this_thread::sleep_for(50ms);
    TRelayPolicy policy;
    policy.CycleLimit = 4096;
    policy.ForwardLeftover = forward;
    std::vector<size_t> counts;
    policy.OnLeftover = [&](size_t N) { counts.push_back(N); };
    TRelay(p.A, p.B, policy).Run();
    p.B.Close();
    const std::string got = RawRecv(p.PeerB(), data.size());
    if (forward) {
      EXPECT_EQ(got, data);
      ASSERT_EQ(counts.size(), 1u);
      EXPECT_EQ(counts[0], data.size() - 4096);
    } else {
      EXPECT_EQ(got, data.substr(0, 4096));
      EXPECT_TRUE(counts.empty());
    }
  }
}

TEST_F(NetRelayTest, AbortFromAnotherThreadEndsABlockedRelayAtOnce) {
  struct TCase {
    TPath Path;
    bool Writing;  // blocked writing to a target that reads nothing, else waiting for data
    bool Raise;
  };
  for (TCase c :
       {TCase{TPath::Spliced, false, false}, TCase{TPath::Buffered, false, false}, TCase{TPath::Spliced, true, true},
        TCase{TPath::Buffered, true, true}, TCase{TPath::Spliced, false, true}, TCase{TPath::Buffered, true, false}}) {
    SCOPED_TRACE(std::string(Name(c.Path)) + (c.Writing ? " writing" : " waiting") +
                 (c.Raise ? " raising" : " returning"));
    TRelayPair p;
    ChoosePath(p.A, c.Path);
    TOutboundLink link(p.A, p.B);  // as the services link their outbound side
    std::atomic<bool> stop{false};
    std::thread flood;
    if (c.Writing)
      flood = std::thread([&] {
        const std::string chunk(65536, 'f');
        while (!stop && ::send(p.PeerA(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != 0)
          std::this_thread::sleep_for(1ms);
      });
    TRelayPolicy policy;
    policy.RaiseAtClose = c.Raise;
    policy.WaitMs = -1;
    auto done = std::async(std::launch::async, [&] { return ErrorOf([&] { TRelay(p.A, p.B, policy).Run(); }); });
    EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
    const auto t0 = TClock::now();
    p.A.Abort();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_LT(MsSince(t0), 1000);
    const std::string error = done.get();
    // Without raising, a spliced relay that was waiting simply ends; the buffered one
    // fails its next read, as each did before they were one unit.
    if (c.Writing || c.Raise || c.Path == TPath::Buffered)
      EXPECT_EQ(error, "Disconnected.");
    else
      EXPECT_EQ(error, "");
    stop = true;
    if (flood.joinable()) flood.join();
  }
}

TEST_F(NetRelayTest, AnIdleRelayHoldsOnlyItsTwoSocketsAndTheSharedPipeIsReleased) {
  constexpr int Relays = 8;
  std::vector<std::unique_ptr<TRelayPair>> pairs;
  for (int i = 0; i < Relays; ++i) pairs.push_back(std::make_unique<TRelayPair>());
  // Each connection is its socket alone: no wake-up descriptor beside it.
  const int withConnections = Kit::CountOpenFds();
  {
    TConnection extra(Kit::MakeTcpPair().Server);
    EXPECT_EQ(Kit::CountOpenFds(), withConnections + 1);
  }
  std::vector<std::thread> threads;
  for (auto& p : pairs) {
    TRelayPair& r = *p;
    threads.emplace_back([&r] {
      TRelayPolicy policy;
      policy.CycleLimit = 65536;
      policy.WaitMs = 25;
      TRelay(r.A, r.B, policy).Run();
    });
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Kit::CountOpenFds(), withConnections);
  // Traffic through each relay in turn: one pipe serves them all and stays for reuse.
  for (auto& p : pairs) {
    RawSend(p->PeerA(), "ping");
    EXPECT_EQ(RawRecv(p->PeerB(), 4), "ping");
    RawSend(p->PeerB(), "pong");
    EXPECT_EQ(RawRecv(p->PeerA(), 4), "pong");
    std::this_thread::sleep_for(50ms);  // the relay gives its pipe back after the cycle
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(Net::IdleRelayPipes(), 1u);
  EXPECT_LE(Kit::CountOpenFds(), withConnections + 2);
  for (auto& p : pairs) ::shutdown(p->PeerA(), SHUT_WR);
  for (auto& t : threads) t.join();
  EXPECT_EQ(Net::IdleRelayPipes(), 0u);
  EXPECT_EQ(Kit::CountOpenFds(), withConnections);
}

TEST_F(NetRelayTest, WithoutADescriptorLeftForAPipeTheBytesStillMove) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's runtime needs free descriptors of its own";
#endif
  TRelayPair p;
  size_t receivedA = 0;
  p.A.OnReceiveCount = [&](size_t N) { receivedA += N; };
  std::vector<int64_t> works;
  p.A.OnWork = [&](int64_t N) { works.push_back(N); };
  ASSERT_EQ(Net::IdleRelayPipes(), 0u);
  // Every descriptor number below the limit in use: no pipe can be made.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(std::max({p.PeerA(), p.PeerB(), p.A.Handle(), p.B.Handle()}) + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  TRelayPolicy policy;
  policy.CycleLimit = 4096;
  policy.WaitMs = 25;
  policy.CountWritesToA = true;
  std::string gotA, gotB;
  std::thread relayThread([&] { TRelay(p.A, p.B, policy).Run(); });
  const std::string up = Pattern(50000, 'u'), down = Pattern(70000, 'd');
  std::thread peerB([&] {
    RawSend(p.PeerB(), down);
    gotB = RawRecv(p.PeerB(), up.size());
  });
  RawSend(p.PeerA(), up);
  gotA = RawRecv(p.PeerA(), down.size());
  peerB.join();
  ::shutdown(p.PeerA(), SHUT_WR);
  relayThread.join();
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_FALSE(fillers.empty());
  EXPECT_EQ(gotA, down);
  EXPECT_EQ(gotB, up);
  EXPECT_EQ(receivedA, up.size());
  int64_t sum = 0;
  for (int64_t n : works) {
    EXPECT_LE(n, 4096);
    sum += n;
  }
  EXPECT_EQ(sum, static_cast<int64_t>(down.size()));
}

}  // namespace
