// The SOCKS service on loopback with raw sockets: exact reply bytes of every refusal and
// of the commands, the log lines and counters that go with them, and bad input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "core/UlvoBase.h"
#include "tests/support/Origin.h"
#include "tests/support/SocksTestUtil.h"

using namespace Kit;
using namespace std::chrono_literals;

namespace {

// Drives the proxy service as a client would and checks three views of each exchange: reply bytes,
// log lines and counters. A test usually calls MakeProxy, sets options on FProxy, calls Start and
// then connects a TRawClient to Port(), often with a TLoopbackServer as the target behind the
// proxy. Log lines and counters can change later than the bytes reach the client, so tests wait
// with WaitLine, WaitOnNow or PumpUntil before they compare. Local ports are read from the client
// sockets, because the log names a peer by address and port.
class SocksService : public TProxyFixture {};

// Mostly stands for the zeroed address and port of a reply: 4 + 2 = 6 bytes for IPv4, 16 + 2 = 18
// for IPv6.
std::string Zeros(size_t n) { return std::string(n, '\0'); }

struct TRefusalCase {
  const char* Name;
  // Five and Four switch the two protocol versions on; Creds sets the login to "user" and "pass".
  bool Five, Four, Creds;
  std::string Send;
  std::string Reply;  // exact bytes before the close
  const char* Exception;  // message in the "Exception" line
  // An empty string differs from null: the empty login still expects the line, with nothing after
  // " @ ".
  const char* LoggedUser;  // non-null: an "Authentication failed" line with it, one drop
};

}  // namespace

// Each row sends its whole input at once, so replies to several steps arrive joined. In "wrong
// password", 5 2 selects the login method and 1 1 refuses the login. In "atyp 2", 5 0 accepts the
// greeting and 5 8 0 1 with six zeros refuses the request.
TEST_F(SocksService, RefusalTable) {
  // The rows also fix the order of the checks. "atyp 0 with command 9" has two errors and gets
  // status 8, so the address type is judged before the command. With an IPv6 request the refusal
  // keeps type 4 and grows to 4 + 18 = 22 bytes. SOCKS 4 carries no password, so with credentials
  // set it is refused with 93 even when the user id matches. An unknown version gets no bytes, as
  // there is no format to answer in.
  const TRefusalCase cases[] = {
      {"v4 not allowed", true, false, false, V4Request(1, 80, "127.0.0.1", "u"), Bytes({0, 91}) + Zeros(6),
       "Wrong SOCKS-version", nullptr},
      {"v5 not allowed", false, true, false, Bytes({5, 1, 0}), Bytes({5, 0xFF}), "Wrong SOCKS-version", nullptr},
      {"version 6", true, true, false, Bytes({6, 1, 0}), "", "Wrong SOCKS-version", nullptr},
      {"tls record on plain port", true, true, false, Bytes({0x16, 3, 1, 0, 5}), "", "Wrong SOCKS-version", nullptr},
      {"no method 2 with creds", true, true, true, Bytes({5, 1, 0}), Bytes({5, 0xFF}), "Not supported", nullptr},
      {"no methods with creds", true, true, true, Bytes({5, 0}), Bytes({5, 0xFF}), "Not supported", nullptr},
      {"wrong password", true, true, true, Bytes({5, 2, 0, 2, 1, 4}) + "user" + Bytes({4}) + "PASS",
       Bytes({5, 2, 1, 1}), "Invalid Login", "user"},
      {"wrong user", true, true, true, Bytes({5, 1, 2, 1, 4}) + "usex" + Bytes({4}) + "pass", Bytes({5, 2, 1, 1}),
       "Invalid Login", "usex"},
      {"empty login", true, true, true, Bytes({5, 1, 2, 1, 0, 0}), Bytes({5, 2, 1, 1}), "Invalid Login", ""},
      {"socks4 with creds", true, true, true, V4Request(1, 80, "127.0.0.1", "user"), Bytes({0, 93}) + Zeros(6),
       "Invalid Login", "user"},
      {"socks4 with creds, v5 off", false, true, true, V4Request(1, 80, "127.0.0.1", "user"), Bytes({0, 93}) + Zeros(6),
       "Invalid Login", "user"},
      {"atyp 2", true, true, false, Bytes({5, 1, 0, 5, 1, 0, 2, 1, 2, 3, 4, 0, 80}),
       Bytes({5, 0, 5, 8, 0, 1}) + Zeros(6), "Wrong SOCKS5-ATYP", nullptr},
      {"atyp 0 with command 9", true, true, false, Bytes({5, 1, 0, 5, 9, 0, 0}), Bytes({5, 0, 5, 8, 0, 1}) + Zeros(6),
       "Wrong SOCKS5-ATYP", nullptr},
      {"udp associate atyp 4", true, true, false, Bytes({5, 1, 0, 5, 3, 0, 4}) + Zeros(15) + Bytes({1, 0, 53}),
       Bytes({5, 0, 5, 7, 0, 4}) + Zeros(18), "Wrong SOCKS-Command", nullptr},
      {"udp associate atyp 1", true, true, false, Bytes({5, 1, 0}) + V5Request(3, 53, "127.0.0.1"),
       Bytes({5, 0, 5, 7, 0, 1}) + Zeros(6), "Wrong SOCKS-Command", nullptr},
      {"socks4 command 3", true, true, false, V4Request(3, 80, "127.0.0.1", "u"), Bytes({0, 91}) + Zeros(6),
       "Wrong SOCKS-Command", nullptr},
      {"socks5 command 0", true, true, false, Bytes({5, 1, 0}) + V5Request(0, 80, "127.0.0.1"),
       Bytes({5, 0, 5, 7, 0, 1}) + Zeros(6), "Wrong SOCKS-Command", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeProxy();
    FProxy->IsFive().SetValue(c.Five);
    FProxy->IsFour().SetValue(c.Four);
    if (c.Creds) {
      FProxy->User().SetValue("user");
      FProxy->Pass().SetValue("pass");
    }
    Start();
    // Kept outside the block because the expected log is built after the client has been closed.
    std::string peer;
    {
      TRawClient cl("127.0.0.1", Port());
      ASSERT_TRUE(cl.Ok());
      peer = "127.0.0.1:" + std::to_string(cl.LocalPort());
      ASSERT_TRUE(cl.Send(c.Send));
      // Exact bytes, then the close: nothing more follows.
      bool closed = false;
      std::string got = RecvUntilClose(cl.Fd(), 5000, &closed);
      EXPECT_EQ(got, c.Reply);
      EXPECT_TRUE(closed);
    }
    // This is the last line expected, so once it is there the whole log can be compared.
    ASSERT_TRUE(WaitLine(S(std::string("Exception: ") + c.Exception)));
    auto t = Texts();
    // Connected, [auth failed], Disconnected, Exception in this order.
    std::vector<std::string> want{S("Started"), S("Connected: " + peer)};
    if (c.LoggedUser) want.push_back(S("Authentication failed: " + peer + " @ " + c.LoggedUser));
    want.push_back(S("Disconnected: " + peer));
    want.push_back(S(std::string("Exception: ") + c.Exception));
    EXPECT_EQ(t, want);
    // Only a failed login counts as a drop: "wrong user" gives 1, while "atyp 2" gives 0 although
    // it is refused as well.
    EXPECT_EQ(FProxy->DropTot().Value(), c.LoggedUser ? 1 : 0);
    EXPECT_EQ(FProxy->OnNow().Value(), 0);
    EXPECT_EQ(FProxy->OnTot().Value(), 1);
    EXPECT_EQ(FProxy->TrafTot().Value(), 0);  // handshake replies are not counted
    // The proxy goes first, while the form it was running with still exists. Assigning FForm
    // destroys the old form, so the new one must be registered with SetMainForm before the next
    // row makes a proxy. A new form also starts with an empty log, which the exact comparison
    // above needs.
    FProxy.reset();
    FForm = std::make_unique<TMemoryMainForm>();
    FForm->SetOption(TOption::Error, true);
    SetMainForm(FForm.get());
  }
}

TEST_F(SocksService, LoginAcceptedThenConnect) {
  TLoopbackServer echo(EchoHandler);
  MakeProxy();
  FProxy->User().SetValue("user");
  // Four characters but five bytes, which is why the length byte sent below is 5.
  FProxy->Pass().SetValue("p\xC3\xA4ss");  // UTF-8 password, sent as its bytes
  Start();
  TRawClient cl("127.0.0.1", Port());
  const std::string peer = "127.0.0.1:" + std::to_string(cl.LocalPort());
  // Sub-negotiation version 5 instead of 1 is taken all the same.
  cl.Send(Bytes({5, 2, 0, 2}));
  EXPECT_EQ(cl.Recv(2), Bytes({5, 2}));
  cl.Send(Bytes({5, 4}) + "user" + Bytes({5}) + "p\xC3\xA4ss");
  // The answer carries sub-negotiation version 1 whatever version the client sent; status 0 means
  // accepted.
  EXPECT_EQ(cl.Recv(2), Bytes({1, 0}));
  cl.Send(V5Request(1, echo.Port(), "127.0.0.1"));
  std::string reply = cl.Recv(10);
  ASSERT_EQ(reply.size(), 10u);
  // The last two bytes hold the proxy's own outgoing port, which this test cannot know in advance.
  EXPECT_EQ(reply.substr(0, 8), Bytes({5, 0, 0, 1, 127, 0, 0, 1}));
  cl.Send("hello");
  EXPECT_EQ(cl.Recv(5), "hello");
  // The count follows the write that delivered the bytes.
  EXPECT_TRUE(PumpUntil([&] { return FProxy->TrafTot().Value() == 5; }, 5s));
  cl.Close();
  ASSERT_TRUE(WaitLine(S("Exception: Connection Closed Gracefully.")));
  // The whole log is compared, so the login must be recorded once, after the connect line, and the
  // client's normal close must end in exactly these two lines.
  EXPECT_EQ(Texts(),
            (std::vector<std::string>{S("Started"), S("Connected: " + peer), S("Authenticated: " + peer),
                                      S("Disconnected: " + peer), S("Exception: Connection Closed Gracefully.")}));
  EXPECT_EQ(FProxy->DropTot().Value(), 0);
}

TEST_F(SocksService, LoggedUserNameIsCleaned) {
  MakeProxy();
  FProxy->User().SetValue("user");
  FProxy->Pass().SetValue("pass");
  Start();
  TRawClient cl("127.0.0.1", Port());
  const std::string peer = "127.0.0.1:" + std::to_string(cl.LocalPort());
  // The greeting goes out alone and its answer is read before the name and password follow.
  cl.Send(Bytes({5, 1, 2}));
  EXPECT_EQ(cl.Recv(2), Bytes({5, 2}));
  // A line feed and a high byte in the name must not split or forge a log line.
  cl.Send(Bytes({1, 6}) +
          "a\nb\xE9"
          "cd" +
          Bytes({4}) + "pass");
  // The password is right, so it is the name alone that fails the login.
  EXPECT_EQ(cl.Recv(2), Bytes({1, 1}));
  ASSERT_TRUE(WaitLine(S("Exception: Invalid Login")));
  // The six name bytes are a, line feed, b, E9, c, d. The line feed and E9 each come out as EF BF
  // BD, the UTF-8 form of U+FFFD. The literals are split because b, c and d are hex digits and
  // would otherwise be read as part of the escape before them.
  EXPECT_EQ(Count(S("Authentication failed: " + peer +
                    " @ a\xEF\xBF\xBD"
                    "b\xEF\xBF\xBD"
                    "cd")),
            1);
}

// The outbound side: success replies carry the proxy's own address on its target
// connection, failures status 4 / 91 with a zero address.
TEST_F(SocksService, ConnectRepliesAndFailures) {
  std::mutex lock;
  // Holds the remote port the target sees, which is the proxy's local port on that connection and
  // therefore the port its success reply must name. Handler threads append here, so access goes
  // through lock.
  std::vector<uint16_t> peerPorts;
  TLoopbackServer target([&](int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    {
      std::lock_guard<std::mutex> g(lock);
      peerPorts.push_back(ntohs(a.sin_port));
    }
    EchoHandler(fd);
  });
  // Nothing listens on this port, so a connect to it is refused at once.
  const uint16_t dead = FreePort();
  MakeProxy();
  Start();
  {
    TRawClient cl("127.0.0.1", Port());
    std::string reply = Socks5Connect(cl, "127.0.0.1", target.Port());
    // The reply can reach the client before the target's handler has stored the port. The
    // predicate takes the lock and releases it again on each try, or the handler could not get in.
    ASSERT_TRUE(PumpUntil(
        [&] {
          std::lock_guard<std::mutex> g(lock);
          return !peerPorts.empty();
        },
        5s));
    std::lock_guard<std::mutex> g(lock);
    // SOCKS 5 puts the address before the port; the SOCKS 4 reply below has the port first.
    EXPECT_EQ(reply, Bytes({5, 0, 0, 1, 127, 0, 0, 1}) + Port2(peerPorts[0]));
  }
  {
    TRawClient cl("127.0.0.1", Port());
    cl.Send(V4Request(1, target.Port(), "127.0.0.1", "anyone"));
    std::string reply = cl.Recv(8);
    ASSERT_TRUE(PumpUntil(
        [&] {
          std::lock_guard<std::mutex> g(lock);
          // The first connection's port stays at index 0, so the second one is complete at size 2.
          return peerPorts.size() == 2;
        },
        5s));
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(reply, Bytes({0, 90}) + Port2(peerPorts[1]) + Bytes({127, 0, 0, 1}));
  }
  struct {
    const char* name;
    std::string send;
    std::string reply;
    std::string exception;
  } fails[] = {
      {"v5 refused", Bytes({5, 1, 0}) + V5Request(1, dead, "127.0.0.1"), Bytes({5, 0, 5, 4, 0, 1}) + Zeros(6),
       "Connection refused"},
      {"v4 refused", V4Request(1, dead, "127.0.0.1", ""), Bytes({0, 91}) + Zeros(6), "Connection refused"},
      {"v5 empty host", Bytes({5, 1, 0, 5, 1, 0, 3, 0, 0, 80}), Bytes({5, 0, 5, 4, 0, 1}) + Zeros(6),
       "A Host is required"},
      {"v5 port 0", Bytes({5, 1, 0}) + V5Request(1, 0, "127.0.0.1"), Bytes({5, 0, 5, 4, 0, 1}) + Zeros(6),
       "A Port is required"},
      {"v4a empty host", V4Request(1, 80, "0.0.0.1", "u") + std::string(1, '\0'), Bytes({0, 91}) + Zeros(6),
       "A Host is required"},
  };
  for (auto& f : fails) {
    SCOPED_TRACE(f.name);
    TRawClient cl("127.0.0.1", Port());
    cl.Send(f.send);
    bool closed = false;
    EXPECT_EQ(RecvUntilClose(cl.Fd(), 5000, &closed), f.reply);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(WaitLine(S("Exception: " + f.exception)));
  }
}

TEST_F(SocksService, Socks4aAndHostNames) {
  TLoopbackServer echo(EchoHandler);
  MakeProxy();
  Start();
  {
    TRawClient cl("127.0.0.1", Port());
    // An address 0.0.0.x with x not zero marks a 4a request: the host name follows the user id,
    // and the 7 itself has no meaning.
    cl.Send(V4Request(1, echo.Port(), "0.0.0.7", "uid", "localhost"));
    std::string reply = cl.Recv(8);
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(reply.substr(0, 2), Bytes({0, 90}));
    EXPECT_EQ(reply.substr(4), Bytes({127, 0, 0, 1}));
    cl.Send("abc");
    EXPECT_EQ(cl.Recv(3), "abc");
  }
  {
    TRawClient cl("127.0.0.1", Port());
    // Type 3 is a host name: the 9 is the length of "localhost", and the port follows without a
    // closing zero byte.
    cl.Send(Bytes({5, 1, 0, 5, 1, 0, 3, 9}) + "localhost" + Port2(echo.Port()));
    EXPECT_EQ(cl.Recv(2), Bytes({5, 0}));
    std::string reply = cl.Recv(10);
    EXPECT_EQ(reply.substr(0, 8), Bytes({5, 0, 0, 1, 127, 0, 0, 1}));
    cl.Send("xyz");
    EXPECT_EQ(cl.Recv(3), "xyz");
  }
}

// A service on "::" answers an IPv6 target with a 22-byte reply, logs its IPv4 peer in
// dotted form, and a 4a request there goes out over IPv6 only, answered with 0.0.0.0.
TEST_F(SocksService, IPv6ServiceAndTargets) {
  TLoopbackServer echo6(EchoHandler, "::1");
  MakeProxy("::");
  Start();
  {
    TRawClient cl("::1", Port());
    ASSERT_TRUE(cl.Ok());
    // Type 4 takes 16 address bytes; fifteen zeros and a 1 are ::1.
    cl.Send(Bytes({5, 1, 0, 5, 1, 0, 4}) + Zeros(15) + Bytes({1}) + Port2(echo6.Port()));
    EXPECT_EQ(cl.Recv(2), Bytes({5, 0}));
    // 4 header bytes, 16 for the address and 2 for the port.
    std::string reply = cl.Recv(22);
    ASSERT_EQ(reply.size(), 22u);
    EXPECT_EQ(reply.substr(0, 20), Bytes({5, 0, 0, 4}) + Zeros(15) + Bytes({1}));
    cl.Send("six");
    EXPECT_EQ(cl.Recv(3), "six");
  }
  {
    TRawClient cl("127.0.0.1", Port());
    const std::string peer = "127.0.0.1:" + std::to_string(cl.LocalPort());
    // The name field holds "::1", which leads to the IPv6 target although SOCKS 4 itself has room
    // only for IPv4 addresses.
    cl.Send(V4Request(1, echo6.Port(), "0.0.0.1", "", "::1"));
    std::string reply = cl.Recv(8);
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(reply.substr(0, 2), Bytes({0, 90}));
    EXPECT_EQ(reply.substr(4), Zeros(4));  // IPv6 local address goes out as 0.0.0.0
    EXPECT_TRUE(WaitLine(S("Connected: " + peer)));
  }
}

TEST_F(SocksService, BindBothVersions) {
  MakeProxy();
  Start();
  // SOCKS 5 with a zero address takes any peer and relays both ways.
  {
    TRawClient cl("127.0.0.1", Port());
    // Command 2 is BIND: the first reply tells where the proxy listens, the second comes when a
    // peer has connected.
    cl.Send(Bytes({5, 1, 0}) + V5Request(2, 0, "0.0.0.0"));
    EXPECT_EQ(cl.Recv(2), Bytes({5, 0}));
    std::string first = cl.Recv(10);
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(first.substr(0, 8), Bytes({5, 0, 0, 1, 0, 0, 0, 0}));
    // The port comes high byte first, so 0x1F 0x90 gives 8080. The casts to uint8_t keep a byte
    // above 0x7F from turning negative.
    const uint16_t bport = static_cast<uint16_t>((uint8_t(first[8]) << 8) | uint8_t(first[9]));
    TRawClient peer("127.0.0.1", bport);
    ASSERT_TRUE(peer.Ok());
    std::string second = cl.Recv(10);
    // The second reply names the peer that connected, by its own address and port.
    EXPECT_EQ(second, Bytes({5, 0, 0, 1, 127, 0, 0, 1}) + Port2(peer.LocalPort()));
    peer.Send("from peer");
    EXPECT_EQ(cl.Recv(9), "from peer");
    cl.Send("to peer");
    EXPECT_EQ(peer.Recv(7), "to peer");
    // Only the 9 bytes of "from peer" count; with the 7 of "to peer", which go away from the
    // client, it would be 16.
    EXPECT_TRUE(PumpUntil([&] { return FProxy->TrafTot().Value() == 9; }, 5s));
  }
  // SOCKS 4 naming the peer's address.
  {
    TRawClient cl("127.0.0.1", Port());
    cl.Send(V4Request(2, 21, "127.0.0.1", "u"));
    std::string first = cl.Recv(8);
    ASSERT_EQ(first.size(), 8u);
    EXPECT_EQ(first.substr(0, 2), Bytes({0, 90}));
    EXPECT_EQ(first.substr(4), Zeros(4));
    // In a SOCKS 4 reply the port sits at bytes 2 and 3, before the address.
    const uint16_t bport = static_cast<uint16_t>((uint8_t(first[2]) << 8) | uint8_t(first[3]));
    TRawClient peer("127.0.0.1", bport);
    std::string second = cl.Recv(8);
    EXPECT_EQ(second, Bytes({0, 90}) + Port2(peer.LocalPort()) + Bytes({127, 0, 0, 1}));
  }
}

TEST_F(SocksService, BindPeerAddressChecked) {
  MakeProxy();
  Start();
  struct {
    const char* name;
    std::string send;
    // The SOCKS 5 row reads the 2-byte method answer together with the 10-byte reply, so firstLen
    // is 12 and the port moves from offset 8 to 10. The SOCKS 4 row has no such answer: 8 bytes,
    // port at 2.
    size_t firstLen;
    size_t portAt;
    std::string refusal;
  } cases[] = {
      {"v4 other address", V4Request(2, 21, "127.0.0.2", "u"), 8, 2, Bytes({0, 91}) + Zeros(6)},
      {"v5 other address", Bytes({5, 1, 0}) + V5Request(2, 21, "127.0.0.2"), 12, 10, Bytes({5, 1, 0, 1}) + Zeros(6)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRawClient cl("127.0.0.1", Port());
    cl.Send(c.send);
    std::string first = cl.Recv(c.firstLen);
    ASSERT_EQ(first.size(), c.firstLen);
    const uint16_t bport = static_cast<uint16_t>((uint8_t(first[c.portAt]) << 8) | uint8_t(first[c.portAt + 1]));
    TRawClient peer("127.0.0.1", bport);
    // The peer's connect succeeds at TCP level, because its address is checked only after the
    // accept.
    ASSERT_TRUE(peer.Ok());
    bool closed = false;
    // The refusal takes the place of the second BIND reply, and then both the client and the peer
    // are closed.
    EXPECT_EQ(RecvUntilClose(cl.Fd(), 5000, &closed), c.refusal);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(peer.Closed());
  }
  EXPECT_TRUE(WaitLine(S("Exception: Peer IP mismatch"), 2));
}

// Drop and Stop end a connection waiting for its BIND peer at once.
TEST_F(SocksService, DropAndStopDuringBindWait) {
  MakeProxy();
  Start();
  TRawClient a("127.0.0.1", Port());
  const std::string peerA = "127.0.0.1:" + std::to_string(a.LocalPort());
  a.Send(Bytes({5, 1, 0}) + V5Request(2, 0, "0.0.0.0"));
  // The 2-byte method answer and the 10-byte first reply; having both shows that the proxy is
  // already waiting for the peer.
  ASSERT_EQ(a.Recv(12).size(), 12u);
  auto t0 = std::chrono::steady_clock::now();
  FProxy->DoDrop();
  // The drop is counted by the time DoDrop returns, while the close and the log line may come
  // later and are waited for.
  EXPECT_EQ(FProxy->DropTot().Value(), 1);
  EXPECT_TRUE(PumpUntil([&] { return a.Closed(10); }, 5s));
  EXPECT_TRUE(WaitLine(S("Disconnected: " + peerA)));
  EXPECT_TRUE(WaitOnNow(0));
  // The bound is far below the 120 s BIND time-out, so reaching it in time means the wait was cut
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  TRawClient b("127.0.0.1", Port());
  b.Send(Bytes({5, 1, 0}) + V5Request(2, 0, "0.0.0.0"));
  ASSERT_EQ(b.Recv(12).size(), 12u);
  // B must be counted as open before the log length is taken, so that its own connect line is not
  // mistaken for output of Stop.
  ASSERT_TRUE(WaitOnNow(1));
  t0 = std::chrono::steady_clock::now();
  const int before = static_cast<int>(Texts().size());
  FProxy->DoStop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto t = Texts();
  // Stop ends B without a "Disconnected" line, unlike Drop above.
  EXPECT_EQ(std::vector<std::string>(t.begin() + before, t.end()), std::vector<std::string>{S("Stopped")});
  EXPECT_TRUE(b.Closed());
  EXPECT_EQ(FProxy->OnNow().Value(), 0);
  EXPECT_EQ(FProxy->OnTot().Value(), 0);
  // The drop of A had raised this to 1; Stop sets it back to zero.
  EXPECT_EQ(FProxy->DropTot().Value(), 0);
}

// A connect that the target never answers (its accept queue is full, so SYNs are
// dropped) ends at once on Stop instead of after 120 s.
TEST_F(SocksService, StopDuringConnectWait) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Linux still queues one connection with a backlog of 0, so the four connects below more than
  // fill it. Nothing here calls accept, so the queue does not drain.
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  // Fill the queue with connects that do not wait.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, since a connect beyond the full queue would otherwise hold up the test itself.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  MakeProxy();
  Start();
  TRawClient cl("127.0.0.1", Port());
  cl.Send(Bytes({5, 1, 0}) + V5Request(1, port, "127.0.0.1"));
  // The method answer comes before the target is contacted, so it arrives although the connect
  // hangs.
  EXPECT_EQ(cl.Recv(2), Bytes({5, 0}));
  // Give the connect time to be under way, with no reply yet.
  EXPECT_EQ(cl.Recv(1, 700), "");
  auto t0 = std::chrono::steady_clock::now();
  FProxy->DoStop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(cl.Closed());
  EXPECT_EQ(Texts().back(), S("Stopped"));
  // The fillers stay open until Stop has been measured; closing them earlier could free room in
  // the queue.
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
}

TEST_F(SocksService, TrafficCountedOnlyTowardClient) {
  TLoopbackServer echo(EchoHandler);
  MakeProxy();
  Start();
  Core().FMonitorShown.SetValue(false);
  TRawClient a("127.0.0.1", Port());
  ASSERT_EQ(Socks5Connect(a, "127.0.0.1", echo.Port()).size(), 10u);
  const std::string data = PatternBytes(300000);
  a.Send(data);
  EXPECT_TRUE(a.Recv(data.size()) == data);
  EXPECT_TRUE(PumpUntil([&] { return FProxy->TrafTot().Value() == 300000; }, 5s));
  EXPECT_EQ(FProxy->TrafNow().Value(), 0);
  Core().FMonitorShown.SetValue(true);
  a.Send("0123456789");
  EXPECT_EQ(a.Recv(10), "0123456789");
  EXPECT_TRUE(PumpUntil([&] { return FProxy->TrafTot().Value() == 300010; }, 5s));
  EXPECT_EQ(FProxy->TrafNow().Value(), 10);
  Core().FMonitorShown.SetValue(false);
}

// Bad input: each ends with a refusal or the connection layer's error, and no thread is
// left behind once the client has gone.
TEST_F(SocksService, BadInput) {
  MakeProxy();
  Start();
  // Byte-by-byte SOCKS 5 handshake still works.
  TLoopbackServer echo(EchoHandler);
  {
    TRawClient cl("127.0.0.1", Port());
    std::string all = Bytes({5, 1, 0}) + V5Request(1, echo.Port(), "127.0.0.1");
    // The pause makes it likely that the bytes arrive one by one, so the server must collect each
    // field over several reads.
    for (char ch : all) {
      cl.Send(std::string(1, ch));
      std::this_thread::sleep_for(2ms);
    }
    // The method answer and the 10-byte reply together; the port at the end is left out of the
    // comparison.
    std::string got = cl.Recv(12);
    EXPECT_EQ(got.substr(0, 6), Bytes({5, 0, 5, 0, 0, 1}));
  }
  // A 16 KiB + 1 user id without its zero byte: no reply, "Max line length exceeded.".
  {
    TRawClient cl("127.0.0.1", Port());
    cl.Send(Bytes({4, 1, 0, 80, 127, 0, 0, 1}) + std::string(16385, 'a'));
    bool closed = false;
    EXPECT_EQ(RecvUntilClose(cl.Fd(), 5000, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(WaitLine(S("Exception: Max line length exceeded.")));
  }
  // Truncated handshakes, the client leaves.
  const std::string truncated[] = {
      Bytes({5}),
      Bytes({5, 3, 0}),
      Bytes({5, 1, 0, 5, 1, 0, 1, 127}),
      Bytes({4, 1, 0}),
      Bytes({4, 1, 0, 80, 127, 0, 0, 1}) + "no zero",
      Bytes({5, 1, 0, 5, 1, 0, 3, 200}) + "short",
      Bytes({4, 1, 0, 80, 0, 0, 0, 9, 0}) + "host-without-zero",
  };
  // Each entry stops inside a field: {5, 3, 0} announces three methods and sends one, and a name
  // length of 200 is followed by 5 bytes. The short read gives the server time to start waiting
  // for the rest before the client closes.
  for (const auto& t : truncated) {
    TRawClient cl("127.0.0.1", Port());
    cl.Send(t);
    cl.Recv(64, 100);
  }
  ASSERT_TRUE(WaitOnNow(0));
  // Random garbage after a version byte.
  std::mt19937 rng(12345);
  for (int i = 0; i < 40; ++i) {
    TRawClient cl("127.0.0.1", Port());
    std::string g(1, (i % 2) ? 4 : 5);
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) g.push_back(static_cast<char>(rng() & 0xFF));
    // Never a command that would connect or listen: tests stay on loopback.
    if (g[0] == 4 && g.size() > 1) g[1] = 9;
    if (g[0] == 5 && g.size() > 1) {
      // The command's place depends on the method count in g[1]. With g[1] = 3 the methods are at
      // 2 to 4, the request's version at 5 and the command at 2 + 3 + 1 = 6. The count can be up
      // to 255, far past the at most 41 bytes here, hence the bounds check below.
      const size_t cmdAt = 2 + static_cast<uint8_t>(g[1]) + 1;
      if (cmdAt < g.size()) g[cmdAt] = 9;
    }
    cl.Send(g);
    cl.Recv(64, 20);
  }
  // A server thread still waiting for the rest of a handshake would keep its connection counted
  // here.
  EXPECT_TRUE(WaitOnNow(0));
  EXPECT_TRUE(WaitLine(S("Exception: Connection Closed Gracefully."), 3));
}

// Credentials count only when both are set; otherwise any client goes on without login.
TEST_F(SocksService, HalfCredentialsMeanNoLogin) {
  TLoopbackServer echo(EchoHandler);
  // Each half alone is tried, with a new proxy for each pair.
  for (auto [user, pass] : {std::pair<const char*, const char*>{"user", ""}, {"", "pass"}}) {
    MakeProxy();
    FProxy->User().SetValue(user);
    FProxy->Pass().SetValue(pass);
    Start();
    TRawClient cl("127.0.0.1", Port());
    cl.Send(Bytes({5, 1, 2}));  // offers only user name/password
    // Method 0 is chosen although the client offered only method 2; with no login set, the offer
    // is not held against it.
    EXPECT_EQ(cl.Recv(2), Bytes({5, 0}));
    cl.Send(V5Request(1, echo.Port(), "127.0.0.1"));
    EXPECT_EQ(cl.Recv(10).substr(0, 2), Bytes({5, 0}));
    TRawClient c4("127.0.0.1", Port());
    c4.Send(V4Request(1, echo.Port(), "127.0.0.1", "anyone"));
    EXPECT_EQ(c4.Recv(8).substr(0, 2), Bytes({0, 90}));
    // The shortened word matches both "Authenticated" and "Authentication failed".
    for (const auto& t : Texts()) EXPECT_EQ(t.find("Authenticat"), std::string::npos) << t;
  }
}

// A relay blocked writing to a client that reads nothing ends at once on Drop.
TEST_F(SocksService, DropEndsRelayBlockedOnWrite) {
  // 64 MiB is meant to exceed what the socket buffers between source and client can hold, so the
  // relay has to stall in a write.
  const std::string flood = PatternBytes(64 * 1024 * 1024);
  TLoopbackServer source([&](int fd) { SendAll(fd, flood); });
  MakeProxy();
  Start();
  TRawClient cl("127.0.0.1", Port());
  const std::string peer = "127.0.0.1:" + std::to_string(cl.LocalPort());
  ASSERT_EQ(Socks5Connect(cl, "127.0.0.1", source.Port()).substr(0, 2), Bytes({5, 0}));
  // Let the client's receive buffer fill up.
  EXPECT_TRUE(PumpUntil([&] { return FProxy->TrafTot().Value() > 0; }, 5s));
  // The first counted bytes show that the relay has begun; the pause lets the buffers fill until
  // it blocks.
  Settle(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  FProxy->DoDrop();
  ASSERT_TRUE(WaitOnNow(0, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(WaitLine(S("Disconnected: " + peer)));
  // A connection ended by Drop logs this text, not the "Connection Closed Gracefully." of a client
  // that leaves by itself.
  EXPECT_TRUE(WaitLine(S("Exception: Disconnected.")));
  EXPECT_EQ(FProxy->DropTot().Value(), 1);
}

// Data sent together with the request, before the reply, reaches the target first.
TEST_F(SocksService, DataSentWithTheRequest) {
  TLoopbackServer echo(EchoHandler);
  MakeProxy();
  Start();
  TRawClient cl("127.0.0.1", Port());
  // The greeting, request and payload arrive as one piece, so the server may already have read
  // payload bytes while parsing the request and must pass them on to the target.
  cl.Send(Bytes({5, 1, 0}) + V5Request(1, echo.Port(), "127.0.0.1") + "early bytes");
  EXPECT_EQ(cl.Recv(12).substr(0, 4), Bytes({5, 0, 5, 0}));
  // The echo comes after the complete 12-byte answer, so relayed data does not get ahead of the
  // reply.
  EXPECT_EQ(cl.Recv(11), "early bytes");
  cl.Send(" then more");
  EXPECT_EQ(cl.Recv(10), " then more");
}
