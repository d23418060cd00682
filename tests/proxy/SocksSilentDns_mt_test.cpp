// SOCKS CONNECTs by host name whose look-ups a silent name server never answers: Drop and
// Stop end them at once and leave the look-ups behind. Reruns itself in a network
// namespace of its own (tests/support/SilentDns.h).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/NetResolver.h"
#include "tests/support/NetTestUtil.h"
#include "tests/support/SilentDns.h"
#include "tests/support/SocksTestUtil.h"

using namespace Kit;
using namespace std::chrono_literals;

namespace {

class SocksSilentDns : public TProxyFixture {
protected:
  // Opens N SOCKS 5 clients that each ask to CONNECT to the silent name, and waits until
  // the service has taken on all of them and AQueued look-ups wait for a helper.
  std::vector<TSocketFd> AskMany(size_t N, size_t AQueued) {
    std::vector<TSocketFd> clients;
    const std::string name = Kit::SilentDnsName;
    const std::string request =
        Bytes({5, 1, 0}) + Bytes({5, 1, 0, 3, static_cast<int>(name.size())}) + name + Port2(80);
    for (size_t i = 0; i < N; ++i) {
      TSocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_storage ss{};
      const socklen_t len = Kit::FillSockaddr("127.0.0.1", Port(), ss);
      if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) break;
      if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
      clients.push_back(std::move(fd));
    }
    EXPECT_EQ(clients.size(), N);
    EXPECT_TRUE(WaitOnNow(static_cast<int64_t>(N), 30s)) << FProxy->OnNow().Value();
    // Every connection is in its look-up: queued, or held by a helper.
    EXPECT_TRUE(Kit::PumpUntil([&] { return NetResolver::QueuedCount() >= AQueued; }, std::chrono::milliseconds(30000)))
        << NetResolver::QueuedCount();
    return clients;
  }

  // Every client has been answered with the method choice only and then closed, within
  // a short while: none waited for its look-up.
  static void ExpectAllClosed(std::vector<TSocketFd>& AClients) {
    size_t closed = 0, other = 0;
    for (auto& c : AClients) {
      pollfd p{c.Get(), POLLIN, 0};
      std::string got;
      char buf[64];
      for (;;) {
        if (::poll(&p, 1, 2000) <= 0) break;
        ssize_t r = ::recv(c.Get(), buf, sizeof buf, 0);
        if (r <= 0) {
          ++closed;
          break;
        }
        got.append(buf, static_cast<size_t>(r));
      }
      // The failure reply may or may not be written before the close; nothing else is.
      if (got != Bytes({5, 0}) && got != Bytes({5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0})) ++other;
    }
    EXPECT_EQ(closed, AClients.size());
    EXPECT_EQ(other, 0u);
  }
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto StopBound = 5s;  // the sanitizers slow every thread's wake-up and end
#else
constexpr auto StopBound = 1s;
#endif

}  // namespace

TEST_F(SocksSilentDns, DropAndStopLeaveLookUpsBehind) {
  RERUN_IN_SILENT_DNS_NAMESPACE();
  Kit::TSilentDns dns(30);
  ASSERT_EQ(dns.Error(), "");
  MakeProxy();
  FProxy->Queue().SetValue(1024);
  Start();

  // Drop: 100 connections waiting for their look-ups end at once.
  auto first = AskMany(100, 100 - NetResolver::MaxThreads);
  EXPECT_EQ(NetResolver::ThreadCount(), NetResolver::MaxThreads);
  auto t0 = std::chrono::steady_clock::now();
  FProxy->DoDrop();
  EXPECT_TRUE(WaitOnNow(0, StopBound)) << FProxy->OnNow().Value();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, StopBound);
  ExpectAllClosed(first);
  EXPECT_EQ(NetResolver::QueuedCount(), 0u);  // the look-ups not yet begun are gone

  // Stop with 500 pending: the main thread is back within the bound. The helpers are all
  // still in the look-ups the dropped connections left, so the 500 all wait in the queue.
  auto second = AskMany(500, 500);
  EXPECT_EQ(NetResolver::ThreadCount(), NetResolver::MaxThreads);
  t0 = std::chrono::steady_clock::now();
  FProxy->DoStop();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, StopBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(Texts().back(), S("Stopped"));
  EXPECT_EQ(FProxy->OnNow().Value(), 0);
  ExpectAllClosed(second);
  EXPECT_EQ(NetResolver::QueuedCount(), 0u);
  EXPECT_EQ(NetResolver::ThreadCount(), NetResolver::MaxThreads);
}
