// The UDP server: datagrams cut to the buffer, handed to the main thread, sent from the
// listening socket; bind errors; deactivation while the listener waits for a hand-over.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/MainThread.h"
#include "platform/NetError.h"
#include "platform/NetUdpServer.h"
#include "platform/SocketFd.h"
#include "support/NetTestUtil.h"

using namespace std::chrono_literals;

namespace {

// A plain UDP socket on loopback for the other end.
struct TPeer {
  TSocketFd Fd;
  int Family;
  uint16_t Port = 0;
  // Leaves the socket bound and its port known before any test sends, because the tests compare
  // the source port the server reports with Port.
  explicit TPeer(int F = AF_INET) : Family(F) {
    Fd.Reset(::socket(F, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // A datagram that never arrives makes Recv return false after three seconds instead of hanging
    // the test.
    timeval tv{3, 0};
    ::setsockopt(Fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // below reads it back.
    sockaddr_storage ss{};
    socklen_t len;
    if (F == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      s->sin_family = AF_INET;
      s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *s;
    } else {
      auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
      s->sin6_family = AF_INET6;
      s->sin6_addr = in6addr_loopback;
      len = sizeof *s;
    }
    ::bind(Fd.Get(), reinterpret_cast<sockaddr*>(&ss), len);
    // getsockname takes the room available in len and overwrites it with the size used, so it must
    // first be set back to the full storage.
    len = sizeof ss;
    ::getsockname(Fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
    Port = F == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                        : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  // Sends to loopback in the peer's own family; P is in host order.
  void SendTo(uint16_t P, const std::string& Data) {
    sockaddr_storage ss{};
    socklen_t len;
    if (Family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      s->sin_family = AF_INET;
      s->sin_port = htons(P);
      s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *s;
    } else {
      auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(P);
      s->sin6_addr = in6addr_loopback;
      len = sizeof *s;
    }
    ::sendto(Fd.Get(), Data.data(), Data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  // One datagram and its source port; empty optional-like pair on time-out.
  bool Recv(std::string& Data, uint16_t& From) {
    // Larger than any UDP payload, so a cut seen in a test comes from the server and not from this
    // read.
    char buf[70000];
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(Fd.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len);
    // Only a negative result fails: 0 is a valid empty datagram.
    if (n < 0) return false;
    Data.assign(buf, static_cast<size_t>(n));
    From = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return true;
  }
};

// What the handler saw, copied out so that the checks can run after the handler has returned.
struct TSeen {
  std::string PeerIP;
  uint16_t PeerPort;
  std::string Data;
  bool OnMain;
};

class NetUdpTest : public ::testing::Test {
protected:
  void SetUp() override { MainThread::SetMainThread(); }
  void Start(const std::string& IP, TIPVersion V, int64_t Buffer) {
    // Port 0 lets the system choose, so tests must ask BoundPort() after activation.
    Server.Bindings = {{IP, 0, V}};
    Server.BufferSize = Buffer;
    Server.OnUDPRead = [this](const TUdpDatagram& d) {
      Seen.push_back({d.PeerIP, d.PeerPort, std::string(d.Data), MainThread::IsMainThread()});
      // Sends through the binding that received the datagram, so the target can check which source
      // port it came from.
      if (Forward) d.Binding.SendTo("127.0.0.1", ForwardPort, d.Data.data(), d.Data.size());
    };
    Server.SetActive(true);
  }
  // Handlers run inside this pumping, on the test's own thread, so Seen needs no lock.
  bool WaitSeen(size_t N) {
    return Kit::PumpUntil([&] { return Seen.size() >= N; }, std::chrono::milliseconds(3000));
  }
  TUdpServer Server;
  std::vector<TSeen> Seen;  // main thread only
  bool Forward = false;
  uint16_t ForwardPort = 0;
};

TEST_F(NetUdpTest, DatagramsAreCutToTheBufferAndHandledOnTheMainThread) {
  Start("127.0.0.1", TIPVersion::IPv4, 16);
  TPeer p;
  std::string twenty = "0123456789abcdefghij";
  p.SendTo(Server.BoundPort(), twenty);
  // An empty datagram counts as one too, hence three are awaited.
  p.SendTo(Server.BoundPort(), "");
  p.SendTo(Server.BoundPort(), "short");
  ASSERT_TRUE(WaitSeen(3));
  // The first 16 of 20 bytes remain, "0123456789abcdef"; the rest is dropped and does not turn up
  // as the next datagram.
  EXPECT_EQ(Seen[0].Data, twenty.substr(0, 16));
  EXPECT_EQ(Seen[1].Data, "");
  EXPECT_EQ(Seen[2].Data, "short");
  for (auto& s : Seen) {
    EXPECT_TRUE(s.OnMain);
    EXPECT_EQ(s.PeerIP, "127.0.0.1");
    EXPECT_EQ(s.PeerPort, p.Port);
  }
}

TEST_F(NetUdpTest, LargestDatagramPassesWholeWith64KiB) {
  Start("127.0.0.1", TIPVersion::IPv4, 64 * 1024);
  TPeer p;
  // The IPv4 maximum: 65535 less 20 bytes of IP header and 8 of UDP header.
  std::string big(65507, 'q');
  p.SendTo(Server.BoundPort(), big);
  ASSERT_TRUE(WaitSeen(1));
  EXPECT_EQ(Seen[0].Data.size(), 65507u);
}

TEST_F(NetUdpTest, BufferSettingIsClamped) {
  Start("127.0.0.1", TIPVersion::IPv4, int64_t(1) << 40);
  TPeer p;
  p.SendTo(Server.BoundPort(), std::string(30000, 'x'));
  ASSERT_TRUE(WaitSeen(1));
  EXPECT_EQ(Seen[0].Data.size(), 30000u);
  Server.SetActive(false);
  // Without this the earlier entry would satisfy the next WaitSeen(1) at once.
  Seen.clear();
  Server.BufferSize = -7;  // nothing of a datagram fits, yet it is still reported
  Server.SetActive(true);
  // The port is asked for again, since binding to port 0 a second time may give another one.
  p.SendTo(Server.BoundPort(), "abc");
  ASSERT_TRUE(WaitSeen(1));
  EXPECT_EQ(Seen[0].Data, "");
}

TEST_F(NetUdpTest, SendsFromTheListeningSocketAlsoWhenDualStack) {
  TPeer target;
  Forward = true;
  ForwardPort = target.Port;
  Start("::", TIPVersion::IPv6, 1024);
  TPeer v4, v6(AF_INET6);
  v4.SendTo(Server.BoundPort(), "from4");
  v6.SendTo(Server.BoundPort(), "from6");
  ASSERT_TRUE(WaitSeen(2));
  EXPECT_EQ(Seen[0].PeerIP, "127.0.0.1");
  EXPECT_EQ(Seen[1].PeerIP, "::1");
  std::string data;
  uint16_t from = 0;
  ASSERT_TRUE(target.Recv(data, from));
  EXPECT_EQ(data, "from4");
  EXPECT_EQ(from, Server.BoundPort());
  ASSERT_TRUE(target.Recv(data, from));
  EXPECT_EQ(data, "from6");
}

TEST_F(NetUdpTest, HandlerErrorsLoseOnlyTheirDatagram) {
  Server.Bindings = {{"127.0.0.1", 0, TIPVersion::IPv4}};
  int calls = 0;
  Server.OnUDPRead = [&](const TUdpDatagram& d) {
    // Counted before the throw, so reaching 2 shows that the first exception did not stop the
    // server.
    ++calls;
    d.Binding.SendTo("not an address", 9, "x", 1);  // throws, as an IPv6 map host would
  };
  Server.SetActive(true);
  TPeer p;
  p.SendTo(Server.BoundPort(), "1");
  p.SendTo(Server.BoundPort(), "2");
  EXPECT_TRUE(Kit::PumpUntil([&] { return calls == 2; }, std::chrono::milliseconds(3000)));
}

TEST_F(NetUdpTest, WaitingDatagramsGoOverTogetherInOrderEachCutAndHandled) {
  Server.Bindings = {{"127.0.0.1", 0, TIPVersion::IPv4}};
  Server.BufferSize = 8;
  std::vector<std::string> seen;
  Server.OnUDPRead = [&](const TUdpDatagram& d) {
    // Stored before the possible throw, so the 200 datagrams whose handler throws still appear in
    // the comparison.
    seen.emplace_back(d.Data);
    // Throws for every tenth: only that datagram is lost to the handler.
    if (seen.size() % 10 == 0) d.Binding.SendTo("not an address", 9, "x", 1);
  };
  Server.SetActive(true);
  TPeer p;
  // More than the system's default receive queue holds.
  const int n = 2000;
  std::vector<std::string> sent;
  for (int i = 0; i < n; ++i) {
    // Lengths around the buffer size: shorter, exactly it, longer (cut), empty.
    std::string d = std::to_string(i) + std::string(static_cast<size_t>(i % 12), '.');
    if (i % 7 == 0) d.clear();
    // The expected text after the cut: i = 18 gives "18......", exactly 8 bytes, while i = 11
    // gives 13 bytes and keeps "11......".
    sent.push_back(d.substr(0, 8));
    p.SendTo(Server.BoundPort(), d);
  }
  // The main thread runs no hand-over meanwhile: the datagrams wait in the socket.
  std::this_thread::sleep_for(300ms);
  int handOvers = 0;
  auto end = std::chrono::steady_clock::now() + 5s;
  while (seen.size() < static_cast<size_t>(n) && std::chrono::steady_clock::now() < end) {
    handOvers += MainThread::RunPending();
    std::this_thread::sleep_for(1ms);
  }
  // Comparing whole vectors catches loss, reordering and merged datagrams alike.
  EXPECT_EQ(seen, sent);
  EXPECT_GE(handOvers, 1);
  // With n = 2000 at most 125 hand-overs are allowed, an average of at least 16 datagrams in each.
  EXPECT_LE(handOvers, n / 16) << "one hand-over per datagram";
}

TEST_F(NetUdpTest, BindConflictCarriesTheSystemText) {
  Start("127.0.0.1", TIPVersion::IPv4, 1024);
  TUdpServer other;
  other.Bindings = {{"127.0.0.1", Server.BoundPort(), TIPVersion::IPv4}};
  try {
    other.SetActive(true);
    // Reached only if the second bind succeeded.
    FAIL();
  } catch (const ESocketError& e) {
    EXPECT_STREQ(e.what(), "Address already in use");
  }
  EXPECT_FALSE(other.Active());
}

TEST_F(NetUdpTest, DeactivationCompletesWhileTheListenerWaitsForAHandOver) {
  Start("127.0.0.1", TIPVersion::IPv4, 1024);
  TPeer p;
  // Kept from before deactivation, to bind the same port again at the end.
  uint16_t port = Server.BoundPort();
  for (int i = 0; i < 3; ++i) p.SendTo(port, "d");
  std::this_thread::sleep_for(200ms);  // not pumping: the listener sits in its hand-over
  EXPECT_TRUE(Seen.empty());
  auto t0 = std::chrono::steady_clock::now();
  // Called on the very thread the listener is waiting for, so merely joining the listener here
  // would deadlock.
  Server.SetActive(false);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(Server.Active());
  // Nothing pumps after the emptiness check, so this entry was handled during SetActive(false).
  // Only one is required, as the other datagrams may still have been in the socket.
  EXPECT_GE(Seen.size(), 1u);
  // Stopped: the port is free again.
  TUdpServer again;
  again.Bindings = {{"127.0.0.1", port, TIPVersion::IPv4}};
  EXPECT_NO_THROW(again.SetActive(true));
  EXPECT_EQ(again.BoundPort(), port);
}

}  // namespace
