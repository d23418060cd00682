// Name look-ups that a silent name server never answers: the asker leaves at once when
// cancelled or out of time, the helpers that hold the look-ups stay bounded, and a late
// result is dropped without harm. Each test reruns itself in a network namespace of its own.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/NetError.h"
#include "platform/NetResolver.h"
#include "platform/NetTcpClient.h"
#include "support/NetTestUtil.h"
#include "support/SilentDns.h"

using namespace std::chrono_literals;
using Kit::ErrorOf;
using Kit::MsSince;
using TClock = std::chrono::steady_clock;

namespace {

addrinfo StreamHints() {
  addrinfo h{};
  h.ai_family = AF_INET;
  h.ai_socktype = SOCK_STREAM;
  h.ai_protocol = IPPROTO_TCP;
  h.ai_flags = AI_NUMERICSERV;
  return h;
}

}  // namespace

// Cancel and time-out end the client's wait for its look-up at once, whatever the name
// server does; the error is the one a connect gives for each.
TEST(NetResolverSilent, ClientLeavesItsLookUpBehind) {
  RERUN_IN_SILENT_DNS_NAMESPACE();
  Kit::TSilentDns dns(2);
  ASSERT_EQ(dns.Error(), "");

  struct TCase {
    const char* Name;
    int ConnectTimeOut;  // ms, -1 none
    int CancelAfterMs;  // -1: never cancelled
    const char* Error;
    long MinMs, MaxMs;
  };
  const TCase cases[] = {
      {"cancelled", -1, 150, "Disconnected.", 100, 1500},
      {"timed out", 300, -1, "Connect timed out.", 250, 1500},
      {"cancelled before the time-out", 5000, 150, "Disconnected.", 100, 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTcpClient out;
    out.Host = Kit::SilentDnsName;
    out.Port = 80;
    out.ConnectTimeOut = c.ConnectTimeOut;
    std::thread canceller;
    if (c.CancelAfterMs >= 0)
      canceller = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.CancelAfterMs));
        out.Cancel();
      });
    const auto t0 = TClock::now();
    EXPECT_EQ(ErrorOf([&] { out.Connect(); }), c.Error);
    const long ms = MsSince(t0);
    EXPECT_GE(ms, c.MinMs);
    EXPECT_LT(ms, c.MaxMs);
    if (canceller.joinable()) canceller.join();
  }
  // A client cancelled before it asks never queues a look-up.
  TTcpClient early;
  early.Host = Kit::SilentDnsName;
  early.Port = 80;
  early.Cancel();
  EXPECT_EQ(ErrorOf([&] { early.Connect(); }), "Disconnected.");
}

// More look-ups than helpers: the helpers stay at their bound, the rest queue; askers that
// give up take their queued look-ups away; the running ones end with the name server's
// time-out and their results are dropped; the pool then serves look-ups as before.
TEST(NetResolverSilent, HelpersBoundedAndLateResultsDropped) {
  RERUN_IN_SILENT_DNS_NAMESPACE();
  Kit::TSilentDns dns(2);
  ASSERT_EQ(dns.Error(), "");
  const addrinfo hints = StreamHints();
  const size_t asked = NetResolver::MaxThreads + 40;
  const int threadsBefore = Kit::CountThreads();
  std::vector<std::shared_ptr<NetResolver::TLookup>> lookups;
  for (size_t i = 0; i < asked; ++i) lookups.push_back(NetResolver::Start(Kit::SilentDnsName, "80", hints));
  EXPECT_EQ(NetResolver::ThreadCount(), NetResolver::MaxThreads);
  // Each helper takes one look-up off the queue and stays in it.
  const auto tq = TClock::now();
  while (NetResolver::QueuedCount() > asked - NetResolver::MaxThreads && MsSince(tq) < 1000)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(NetResolver::QueuedCount(), asked - NetResolver::MaxThreads);
  // The process has no more threads than that (a sanitizer may add one of its own).
  EXPECT_LE(Kit::CountThreads(), threadsBefore + static_cast<int>(NetResolver::MaxThreads) + 2);
  EXPECT_FALSE(lookups.front()->Wait(100));  // nothing answers

  const auto t0 = TClock::now();
  for (auto& l : lookups) {
    l->Cancel();
    EXPECT_FALSE(l->Wait(-1));  // a cancelled wait ends at once
    NetResolver::Forget(l);
  }
  EXPECT_LT(MsSince(t0), 500);
  EXPECT_EQ(NetResolver::QueuedCount(), 0u);
  // The askers let go: the running look-ups alone hold their states now.
  std::vector<std::weak_ptr<NetResolver::TLookup>> left(lookups.begin(), lookups.end());
  lookups.clear();
  // Within the name server's time-out (2 s) and some slack every state is gone.
  const auto t1 = TClock::now();
  auto alive = [&] {
    size_t n = 0;
    for (auto& w : left) n += w.expired() ? 0 : 1;
    return n;
  };
  while (alive() > 0 && MsSince(t1) < 8000) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(alive(), 0u);

  // Names the hosts file knows resolve as before, on the helpers that are left.
  auto l = NetResolver::Start("localhost", "80", hints);
  ASSERT_TRUE(l->Wait(5000));
  EXPECT_EQ(l->Code(), 0);
  auto list = l->TakeList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->ai_family, AF_INET);
  EXPECT_LE(NetResolver::ThreadCount(), NetResolver::MaxThreads);
}
