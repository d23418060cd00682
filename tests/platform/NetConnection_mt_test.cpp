// Connection reads and writes, cross-thread abort of every blocking wait, the outbound
// client and the single-connection listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/MainThread.h"
#include "platform/NetConnection.h"
#include "platform/NetError.h"
#include "platform/NetSimpleListener.h"
#include "platform/NetTcpClient.h"
#include "support/NetTestUtil.h"

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using Kit::ErrorOf;
using Kit::MsSince;

namespace {

void RawSend(int Fd, const std::string& S) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would kill
  // the test process. One send must take the whole text; a failed ASSERT leaves only this helper,
  // and the calling test goes on.
  ASSERT_EQ(::send(Fd, S.data(), S.size(), MSG_NOSIGNAL), static_cast<ssize_t>(S.size()));
}

// A listener that never accepts, with its queue full: connects to it hang.
struct THangingListener {
  TSocketFd Listen;
  TSocketFd Filler;
  uint16_t Port = 0;
  THangingListener() {
    // With a backlog of 0 Linux still queues one finished connection, and Filler takes that place.
    // Later handshakes then get no answer, so a connect stays pending until it is cancelled or
    // times out.
    Listen.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(Listen.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(Listen.Get(), 0);
    ::getsockname(Listen.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    // The bind asked for port 0, so the kernel's choice is in a only after getsockname has
    // overwritten it. The connect of Filler below uses the same a.
    Port = ntohs(a.sin_port);
    Filler.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::connect(Filler.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
};

class NetConnectionTest : public ::testing::Test {
protected:
  void SetUp() override { MainThread::SetMainThread(); }
};

TEST_F(NetConnectionTest, ReadsBytesLinesAndZeroTerminatedTexts) {
  auto p = Kit::MakeTcpPair();
  TConnection c(std::move(p.Server));
  RawSend(p.Client.Get(), std::string("\x05"
                                      "abcGET / HTTP/1.1\r\nbare\nuser\0host\0tail",
                                      39));
  EXPECT_EQ(c.ReadByte(), 5);
  EXPECT_EQ(c.ReadBytes(3), "abc");
  EXPECT_EQ(c.ReadLn(), "GET / HTTP/1.1");
  EXPECT_EQ(c.ReadLn(), "bare");
  EXPECT_EQ(c.ReadLn('\0', 16384), "user");
  EXPECT_EQ(c.ReadLn('\0', 16384), "host");
  char tail[4];
  c.ReadBytes(tail, 4);
  EXPECT_EQ(std::string(tail, 4), "tail");
  EXPECT_TRUE(c.InputBufferIsEmpty());
  EXPECT_EQ(c.PeerIP(), "127.0.0.1");
  EXPECT_EQ(c.LocalIP(), "127.0.0.1");
  EXPECT_EQ(c.SocketIPVersion(), TIPVersion::IPv4);
}

TEST_F(NetConnectionTest, LineLimitCountsTextBytesOnly) {
  struct TCase {
    std::string Data;
    char Term;
    bool Fails;
  } cases[] = {
      {std::string(16384, 'x') + '\0', '\0', false},   {std::string(16385, 'x') + '\0', '\0', true},
      {std::string(16385, 'x'), '\0', true},  // no terminator at all: fails without waiting
      {std::string(16384, 'x') + "\r\n", '\n', false}, {std::string(16385, 'x') + "\r\n", '\n', true},
  };
  for (auto& k : cases) {
    auto p = Kit::MakeTcpPair();
    TConnection c(std::move(p.Server));
    c.SetReadTimeOut(2000);
    RawSend(p.Client.Get(), k.Data);
    std::string err = ErrorOf([&] { EXPECT_EQ(c.ReadLn(k.Term, 16384).size(), 16384u); });
    EXPECT_EQ(err, k.Fails ? "Max line length exceeded." : "") << k.Data.size();
  }
}

TEST_F(NetConnectionTest, PeerCloseIsGracefulAfterTheLastBufferedByte) {
  auto p = Kit::MakeTcpPair();
  TConnection c(std::move(p.Server));
  RawSend(p.Client.Get(), "xy");
  p.Client.Reset();
  EXPECT_TRUE(Kit::PumpUntil(
      [&] {
        c.ReadNoWait();
        return c.ClosedByPeer();
      },
      std::chrono::milliseconds(2000)));
  EXPECT_TRUE(c.Connected());  // bytes not yet taken keep it open
  EXPECT_NO_THROW(c.CheckForDisconnect());
  EXPECT_EQ(c.ReadBytes(2), "xy");
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(ErrorOf([&] { c.CheckForDisconnect(); }), "Connection Closed Gracefully.");
  EXPECT_EQ(ErrorOf([&] { c.ReadByte(); }), "Connection Closed Gracefully.");
  EXPECT_EQ(ErrorOf([&] { c.ReadLn(); }), "Connection Closed Gracefully.");
  c.Close();
  // A read after our own close ends like the peer's close; a write cannot go anywhere.
  EXPECT_EQ(ErrorOf([&] { c.ReadByte(); }), "Connection Closed Gracefully.");
  EXPECT_EQ(ErrorOf([&] { c.Write("x"); }), "Disconnected.");
  EXPECT_FALSE(c.Connected());
}

TEST_F(NetConnectionTest, ReadUntilCloseTakeInputAndWaits) {
  auto p = Kit::MakeTcpPair();
  TConnection c(std::move(p.Server));
  auto t0 = TClock::now();
  EXPECT_EQ(c.WaitForData(150), 0u);
  EXPECT_GE(MsSince(t0), 140);
  c.SetReadTimeOut(100);
  EXPECT_EQ(ErrorOf([&] { c.ReadByte(); }), "Read timed out.");
  c.SetReadTimeOut(-1);
  RawSend(p.Client.Get(), "0123456789");
  EXPECT_EQ(c.WaitForData(1000), 10u);
  EXPECT_EQ(c.TakeInput(4), "0123");
  EXPECT_EQ(c.InputBufferSize(), 6u);
  RawSend(p.Client.Get(), "abc");
  p.Client.Reset();
  EXPECT_EQ(c.ReadUntilClose(), "456789abc");
}

TEST_F(NetConnectionTest, HooksSeeReceivedAndCountedWrittenBytes) {
  auto p = Kit::MakeTcpPair();
  TConnection c(std::move(p.Server));
  int64_t received = 0, worked = 0;
  c.OnReceive = [&](const char*, size_t n) { received += n; };
  c.OnWork = [&](int64_t n) { worked += n; };
  RawSend(p.Client.Get(), std::string(1000, 'a'));
  EXPECT_EQ(c.ReadBytes(1000).size(), 1000u);
  EXPECT_EQ(received, 1000);
  c.Write("plain");
  c.WriteLn("line");
  c.WriteCounted(std::string(300, 'b'));
  EXPECT_EQ(worked, 300);
  char buf[400];
  size_t got = 0;
  while (got < 5 + 6 + 300) got += ::recv(p.Client.Get(), buf + got, sizeof buf - got, 0);
  EXPECT_EQ(std::string(buf, 11), "plainline\r\n");
}

TEST_F(NetConnectionTest, TakeAllInputMovesEverythingBuffered) {
  auto p = Kit::MakeTcpPair();
  TConnection c(std::move(p.Server));
  std::string seen;
  c.OnReceive = [&](const char* d, size_t n) { seen.append(d, n); };
  std::string out = "old content";
  RawSend(p.Client.Get(), "abcdef");
  ASSERT_EQ(c.WaitForData(2000), 6u);
  EXPECT_EQ(c.TakeAllInput(out), 6u);
  EXPECT_EQ(out, "abcdef");
  EXPECT_TRUE(c.InputBufferIsEmpty());
  RawSend(p.Client.Get(), "ghijkl");
  ASSERT_EQ(c.WaitForData(2000), 6u);
  EXPECT_EQ(c.TakeInput(2), "gh");  // front taken: the rest is copied
  EXPECT_EQ(c.TakeAllInput(out), 4u);
  EXPECT_EQ(out, "ijkl");
  EXPECT_EQ(c.TakeAllInput(out), 0u);
  EXPECT_EQ(out, "");
  EXPECT_EQ(seen, "abcdefghijkl");
}

TEST_F(NetConnectionTest, RecvBufferSizeBoundsOneRead) {
  auto p = Kit::MakeTcpPair();
  TConnection c(std::move(p.Server));
  c.SetRecvBufferSize(10);
  RawSend(p.Client.Get(), std::string(100, 'z'));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.ReadNoWait(), 10u);
  c.SetRecvBufferSize(-5);  // clamped, never zero
  EXPECT_EQ(c.RecvBufferSize(), 1u);
  c.SetSocketBufferSizes(int64_t(1) << 40);  // clamped before setsockopt
  EXPECT_EQ(c.RecvBufferSize(), 64u * 1024 * 1024);
}

TEST_F(NetConnectionTest, WaitEitherSeesEitherSide) {
  auto p1 = Kit::MakeTcpPair();
  auto p2 = Kit::MakeTcpPair();
  TConnection a(std::move(p1.Server)), b(std::move(p2.Server));
  auto t0 = TClock::now();
  auto r = TConnection::WaitEither(a, b, 100);
  EXPECT_FALSE(r.A || r.B);
  EXPECT_GE(MsSince(t0), 90);
  RawSend(p2.Client.Get(), "b");
  r = TConnection::WaitEither(a, b, 1000);
  EXPECT_FALSE(r.A);
  EXPECT_TRUE(r.B);
  b.ReadNoWait();
  r = TConnection::WaitEither(a, b, 0);  // buffered input counts at once
  EXPECT_TRUE(r.B);
  b.TakeInput(1);
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    a.Abort();
  });
  r = TConnection::WaitEither(a, b, 5000);
  t.join();
  EXPECT_TRUE(r.A);
  EXPECT_EQ(ErrorOf([&] { a.ReadNoWait(); }), "Disconnected.");
}

// Runs Blocked on a thread, aborts Target from here after 150 ms and returns what Blocked
// threw and how long it took in all.
std::pair<std::string, long> AbortWhileBlocked(TCancellable& Target, std::function<void()> Blocked) {
  auto t0 = TClock::now();
  // The async policy forces a real thread. A deferred call would not start until f.get(), and
  // wait_for would never report it ready.
  auto f = std::async(std::launch::async, [&] { return ErrorOf(Blocked); });
  std::this_thread::sleep_for(150ms);
  Target.Cancel();
  if (f.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "abort did not wake the blocked call";
    // Returning would not help: the destructor of a future from std::async waits for its thread.
    std::abort();  // the blocked thread would hang the test run
  }
  return {f.get(), MsSince(t0)};
}

TEST_F(NetConnectionTest, AbortWakesABlockedRead) {
  auto p = Kit::MakeTcpPair();
  TConnection c(std::move(p.Server));
  auto [err, ms] = AbortWhileBlocked(c, [&] { c.ReadByte(); });
  EXPECT_EQ(err, "Disconnected.");
  EXPECT_LT(ms, 2000);
  EXPECT_FALSE(c.Connected());
  EXPECT_TRUE(c.Aborted());
}

TEST_F(NetConnectionTest, AbortWakesABlockedWrite) {
  auto p = Kit::MakeTcpPair();
  TConnection c(std::move(p.Server));
  std::string big(64 * 1024 * 1024, 'w');  // far more than both socket buffers hold
  auto [err, ms] = AbortWhileBlocked(c, [&] { c.Write(big); });
  EXPECT_FALSE(err.empty());
  EXPECT_LT(ms, 2000);
}

TEST_F(NetConnectionTest, AbortWakesAConnectInProgress) {
  THangingListener h;
  TTcpClient out;
  out.Host = "127.0.0.1";
  out.Port = h.Port;
  // The queue of h is full, so the connect is still pending when the cancel arrives after 150 ms.
  auto [err, ms] = AbortWhileBlocked(out, [&] { out.Connect(); });
  EXPECT_EQ(err, "Disconnected.");
  EXPECT_LT(ms, 2000);
}

TEST_F(NetConnectionTest, ConnectTimesOut) {
  THangingListener h;
  TTcpClient out;
  out.Host = "127.0.0.1";
  out.Port = h.Port;
  out.ConnectTimeOut = 300;
  auto t0 = TClock::now();
  EXPECT_EQ(ErrorOf([&] { out.Connect(); }), "Connect timed out.");
  EXPECT_GE(MsSince(t0), 280);
  EXPECT_LT(MsSince(t0), 2000);
}

TEST_F(NetConnectionTest, AbortWakesAnAcceptWait) {
  TSimpleListener l;
  l.BeginListen();
  // The 60 s limit is far beyond the 5 s that AbortWhileBlocked allows, so only the cancel can end
  // this wait in time.
  auto [err, ms] = AbortWhileBlocked(l, [&] { l.Listen(60000); });
  EXPECT_EQ(err, "Disconnected.");
  EXPECT_LT(ms, 2000);
}

TEST_F(NetConnectionTest, ClosingTheOwnerCancelsLinkedOutboundObjects) {
  auto p = Kit::MakeTcpPair();
  TConnection client(std::move(p.Server));
  THangingListener h;
  TTcpClient out;
  out.Host = "127.0.0.1";
  out.Port = h.Port;
  TSimpleListener bind;
  bind.BeginListen();
  {
    TOutboundLink l1(client, out);
    TOutboundLink l2(client, bind);
    auto f1 = std::async(std::launch::async, [&] { return ErrorOf([&] { out.Connect(); }); });
    auto f2 = std::async(std::launch::async, [&] { return ErrorOf([&] { bind.Listen(60000); }); });
    std::this_thread::sleep_for(150ms);
    client.Abort();  // what a drop or a stop does to the client connection
    ASSERT_EQ(f1.wait_for(3s), std::future_status::ready);
    ASSERT_EQ(f2.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(f1.get(), "Disconnected.");
    EXPECT_EQ(f2.get(), "Disconnected.");
  }
  // Linking to an already aborted connection cancels at once.
  TTcpClient late;
  late.Host = "127.0.0.1";
  late.Port = h.Port;
  TOutboundLink l3(client, late);
  EXPECT_EQ(ErrorOf([&] { late.Connect(); }), "Disconnected.");
}

TEST_F(NetConnectionTest, ClientErrorsCarryTheirTexts) {
  auto err = [](std::string Host, uint16_t Port, TIPVersion V) {
    TTcpClient c;
    c.Host = Host;
    c.Port = Port;
    c.IPVersion = V;
    return ErrorOf([&] { c.Connect(); });
  };
  // A port nobody listens on: bind one, note it, close it.
  uint16_t dead;
  {
    TSimpleListener l;
    l.BeginListen();
    // Port 0 is refused by the client itself, so a real number is needed to get as far as a
    // refused connection.
    dead = l.ListenAddress().Port();
  }
  EXPECT_EQ(err("", 80, TIPVersion::IPv4), "A Host is required");
  EXPECT_EQ(err("127.0.0.1", 0, TIPVersion::IPv4), "A Port is required");
  EXPECT_EQ(err("127.0.0.1", dead, TIPVersion::IPv4), "Connection refused");
  // One IP version only, and literals read by inet_pton alone, never by the resolver
  // (which would take "010.000.000.005" as 8.0.0.5 and "80" as 0.0.0.80).
  EXPECT_EQ(err("127.0.0.1", dead, TIPVersion::IPv6), "Not an IPv6 address: 127.0.0.1");
  EXPECT_EQ(err("::1", dead, TIPVersion::IPv4), "Not an IPv4 address: ::1");
  // The C library's loose parsing reads the last two as 127.0.0.1. Had they got that far, the
  // error would be "Connection refused".
  for (const char* loose : {"010.000.000.005", "80", "127.1", "0x7f.0.0.1"})
    EXPECT_EQ(err(loose, dead, TIPVersion::IPv4), std::string("Not an IPv4 address: ") + loose);
  EXPECT_EQ(err("::1", dead, TIPVersion::IPv6), "Connection refused");
}

TEST_F(NetConnectionTest, NamesGoToTheResolverInOneVersion) {
  TSimpleListener l;
  l.BeginListen();
  TTcpClient c;
  c.Host = "localhost";
  c.Port = l.ListenAddress().Port();
  // The kernel completes the handshake into the listen queue, so Connect returns before Listen
  // accepts and one thread can play both sides.
  c.Connect();
  l.Listen(2000);
  // No IPVersion is set on either side, so this also fixes IPv4 as the default, even where
  // localhost has an IPv6 address as well.
  EXPECT_EQ(c.PeerIP(), "127.0.0.1");
  EXPECT_EQ(l.PeerIP(), "127.0.0.1");
}

TEST_F(NetConnectionTest, ListenerAcceptsOnePeerOrTimesOut) {
  for (TIPVersion v : {TIPVersion::IPv4, TIPVersion::IPv6}) {
    TSimpleListener l;
    l.IPVersion = v;
    l.BeginListen();
    EXPECT_EQ(l.ListenAddress().IP(), v == TIPVersion::IPv4 ? "0.0.0.0" : "::");
    uint16_t port = l.ListenAddress().Port();
    EXPECT_NE(port, 0);
    std::string ip = v == TIPVersion::IPv4 ? "127.0.0.1" : "::1";
    TTcpClient c;
    c.Host = ip;
    c.Port = port;
    c.IPVersion = v;
    c.Connect();
    l.Listen(2000);
    EXPECT_EQ(l.PeerIP(), ip);
    // Each side's peer port must be the other's local port, which proves that the accepted
    // connection is the one c opened.
    EXPECT_EQ(l.PeerPort(), c.LocalPort());
    EXPECT_EQ(c.PeerPort(), port);
    c.Write("ping");
    EXPECT_EQ(l.ReadBytes(4), "ping");
    // The listening socket is gone after the one accept.
    TTcpClient again;
    again.Host = ip;
    again.Port = port;
    again.IPVersion = v;
    // l is still alive and connected here, so the refusal shows that the accept itself closed the
    // listening socket, not the destructor.
    EXPECT_EQ(ErrorOf([&] { again.Connect(); }), "Connection refused");
  }
  TSimpleListener idle;
  idle.BeginListen();
  auto t0 = TClock::now();
  EXPECT_EQ(ErrorOf([&] { idle.Listen(200); }), "Accept timed out.");
  EXPECT_GE(MsSince(t0), 190);
}

}  // namespace
