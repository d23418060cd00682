// UDP side of a port mapper with python3 sockets on loopback: forwarding from the
// listening socket, cutting to the buffer size, the empty datagram, refusal, the
// re-forwarded answer, failed sends, and ports held elsewhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/MapperFixture.h"

using namespace std::chrono_literals;
using namespace Kit;
using Strings = std::vector<std::string>;

namespace {

// Runs a port mapper's UDP side against helper processes and raw sockets on loopback, then
// compares up to three views of the outcome: what the remote printed, the mapper's counters and
// the form's log lines. Where a remote takes part, the test waits for its "ready" before starting
// the mapper, so no datagram is sent before its receiver is bound. Received turns the remote's
// output into TDgram records, and UdpOnly supplies options with the TCP listener switched off.
struct TDgram {
  size_t Len;
  int SourcePort;
  std::string Head;
};

// "dgram <len> <source port> <hex>" lines of a udp-recv remote.
std::vector<TDgram> Received(const TChild& ARemote) {
  // Parses the whole output afresh on every call, so WaitFor can poll it while the remote is still
  // printing. Other words, such as "ready", are skipped.
  std::vector<TDgram> out;
  std::istringstream in(ARemote.Output());
  std::string word;
  while (in >> word) {
    if (word != "dgram") continue;
    TDgram d;
    in >> d.Len >> d.SourcePort >> d.Head;
    out.push_back(d);
  }
  return out;
}

}  // namespace

class TPortMapperUdpTest : public TMapperFixture {
protected:
  // ABuffer counts units of 1024 bytes: 16 cuts a datagram at 16384 bytes, while 64 gives 65536,
  // which no IPv4 datagram exceeds.
  TMapperFixture::TOptions UdpOnly(int ABuffer = 64) {
    TMapperFixture::TOptions o;
    o.TCP = false;
    o.UDP = true;
    o.Buffer = ABuffer;
    return o;
  }
};

TEST_F(TPortMapperUdpTest, ForwardsFromTheListeningSocketCutsToTheBufferAndPassesEmptyDatagrams) {
  struct TCase {
    int Buffer;
    std::vector<int> Sizes;
    std::vector<size_t> Forwarded;
  };
  // With buffer 16 the 20000 byte datagram loses its tail, and the rest is not sent as a second
  // datagram. 65507 is the largest IPv4 UDP payload (65535 less 20 for IP and 8 for UDP) and
  // passes whole through buffer 64.
  const std::vector<TCase> cases = {
      {16, {10, 0, 20000}, {10, 0, 16384}},
      {64, {65507, 1}, {65507, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Buffer);
    const int own = FreeUdpPort(), remotePort = FreeUdpPort();
    TChild remote = RunRemote({"udp-recv", std::to_string(remotePort)});
    ASSERT_TRUE(remote.WaitOutput("ready", 10s));
    TPortMapper& m = NewMapper("u", own, remotePort, UdpOnly(c.Buffer));
    const size_t from = Form.LogLines().size();
    m.DoStart();
    std::vector<std::string> args{"udp-send", std::to_string(own), "300"};
    for (int s : c.Sizes) args.push_back(std::to_string(s));
    TChild sender = RunRemote(args);
    ASSERT_TRUE(sender.WaitExit(20s));
    ASSERT_TRUE(WaitFor([&] { return Received(remote).size() >= c.Forwarded.size(); }, 5s));
    const auto got = Received(remote);
    // The wait above ends at "at least"; this exact check catches surplus datagrams and keeps the
    // index into Forwarded in range.
    ASSERT_EQ(got.size(), c.Forwarded.size());
    // Sums what was forwarded, not what was sent: the first case expects 10 + 0 + 16384 = 16394 in
    // TrafTot.
    int64_t bytes = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Len, c.Forwarded[i]);
      EXPECT_EQ(got[i].SourcePort, own);  // sent from the listening socket
      bytes += static_cast<int64_t>(c.Forwarded[i]);
    }
    // Head holds two hex digits for each of at most eight leading bytes, so a 10 byte datagram
    // shows 16 digits. An empty one prints "-", because >> would skip a missing field and take the
    // next word instead.
    EXPECT_EQ(got[0].Head,
              c.Sizes[0] == 0 ? "-" : std::string("0001020304050607").substr(0, 2 * std::min(8, c.Sizes[0])));
    // The empty datagram counts too: three sizes give OnTot 3.
    EXPECT_EQ(m.OnTot().Value(), static_cast<int64_t>(c.Sizes.size()));
    EXPECT_EQ(m.TrafTot().Value(), bytes);
    EXPECT_EQ(m.OnNow().Value(), 0);
    EXPECT_EQ(CountOf(sender.Output(), "reply"), 0u);  // nothing goes back to a client
    EXPECT_EQ(Lines(from), Strings{"[u] Started"});
    m.DoStop();
  }
}

TEST_F(TPortMapperUdpTest, RefusedSourceIsDeniedAndNothingIsSent) {
  const int own = FreeUdpPort(), remotePort = FreeUdpPort();
  TChild remote = RunRemote({"udp-recv", std::to_string(remotePort)});
  ASSERT_TRUE(remote.WaitOutput("ready", 10s));
  AddRule("deny2", "0.0.0.0", "127.0.0.2", 0, 0, false);
  TPortMapper& m = NewMapper("u", own, remotePort, UdpOnly());
  m.DoStart();
  TChild sender = RunRemote({"udp-send-from", "127.0.0.2", std::to_string(own), "0", "5"});
  ASSERT_TRUE(sender.WaitExit(20s));
  ASSERT_TRUE(WaitLines("Denied:", 1));
  std::string fromPort;
  {
    std::istringstream in(sender.Output());
    std::string w;
    in >> w >> fromPort;
  }
  EXPECT_EQ(Lines().back(), "[u] Denied: 127.0.0.2:" + fromPort);
  EXPECT_EQ(m.DropTot().Value(), 1);
  EXPECT_EQ(m.OnTot().Value(), 0);
  EXPECT_EQ(m.TrafTot().Value(), 0);
  // An admitted datagram afterwards still passes, so the refused one was not just late.
  TChild ok = RunRemote({"udp-send", std::to_string(own), "0", "3"});
  ASSERT_TRUE(ok.WaitExit(20s));
  ASSERT_TRUE(WaitFor([&] { return Received(remote).size() >= 1; }, 5s));
  Kit::PumpUntil([] { return false; }, 200ms);
  ASSERT_EQ(Received(remote).size(), 1u);
  EXPECT_EQ(Received(remote)[0].Len, 3u);
}

TEST_F(TPortMapperUdpTest, AnAnswerToTheListeningAddressGoesToTheRemoteAgain) {
  const int own = FreeUdpPort(), remotePort = FreeUdpPort();
  // The remote answers the address it saw, which is the mapper's listening socket, and the mapper
  // forwards that answer like any other datagram. One echo keeps this finite; a remote echoing
  // everything would loop with the mapper.
  TChild remote = RunRemote({"udp-recv", std::to_string(remotePort), "echo-once"});
  ASSERT_TRUE(remote.WaitOutput("ready", 10s));
  TPortMapper& m = NewMapper("u", own, remotePort, UdpOnly());
  m.DoStart();
  TChild sender = RunRemote({"udp-send", std::to_string(own), "500", "12"});
  ASSERT_TRUE(sender.WaitExit(20s));
  ASSERT_TRUE(WaitFor([&] { return Received(remote).size() >= 2; }, 5s));
  const auto got = Received(remote);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Len, 12u);
  EXPECT_EQ(got[1].SourcePort, own);
  EXPECT_EQ(m.OnTot().Value(), 2);
  // Both passes count: 12 bytes from the sender and the same 12 from the remote.
  EXPECT_EQ(m.TrafTot().Value(), 24);
  EXPECT_EQ(CountOf(sender.Output(), "reply"), 0u);
}

TEST_F(TPortMapperUdpTest, FailedSendLosesTheCountedDatagramQuietlyAndTheListenerGoesOn) {
  const int own = FreeUdpPort(), remotePort = FreeUdpPort();
  TMapperFixture::TOptions o = UdpOnly();
  o.MapHost = "::1";  // no IPv4 address: every send fails
  TPortMapper& m = NewMapper("u", own, remotePort, o);
  m.DoStart();
  TChild sender = RunRemote({"udp-send", std::to_string(own), "0", "7", "9", "0"});
  ASSERT_TRUE(sender.WaitExit(20s));
  ASSERT_TRUE(WaitFor([&] { return m.OnTot().Value() == 3; }, 5s));
  // Bytes are counted although no send succeeds: 7 + 9 + 0 = 16.
  EXPECT_EQ(m.TrafTot().Value(), 16);
  EXPECT_EQ(Lines(), Strings{"[u] Started"});
  // A stop without an active listener logs nothing, so the "Stopped" line also proves that the
  // failed sends left the listener running.
  m.DoStop();
  EXPECT_EQ(Lines().back(), "[u] Stopped");
}

TEST_F(TPortMapperUdpTest, TrafNowCountsDatagramsOnlyWhileTheMonitorTabIsShown) {
  const int own = FreeUdpPort(), remotePort = FreeUdpPort();
  // No remote is started, since the counters under test do not depend on delivery.
  TPortMapper& m = NewMapper("u", own, remotePort, UdpOnly());
  m.DoStart();
  TChild a = RunRemote({"udp-send", std::to_string(own), "0", "100"});
  ASSERT_TRUE(a.WaitExit(20s));
  ASSERT_TRUE(WaitFor([&] { return m.OnTot().Value() == 1; }, 5s));
  EXPECT_EQ(m.TrafNow().Value(), 0);
  Form.SetActiveTab(3);
  TChild b = RunRemote({"udp-send", std::to_string(own), "0", "40"});
  ASSERT_TRUE(b.WaitExit(20s));
  ASSERT_TRUE(WaitFor([&] { return m.OnTot().Value() == 2; }, 5s));
  // The first 100 bytes are not added afterwards: TrafNow has only the 40 received since the tab
  // change, TrafTot has 100 + 40.
  EXPECT_EQ(m.TrafNow().Value(), 40);
  EXPECT_EQ(m.TrafTot().Value(), 140);
}

TEST_F(TPortMapperUdpTest, UdpPortHeldElsewhereStopsTheTcpListenerAgain) {
  // The number must be free for TCP, so that the UDP bind is the one that fails.
  const int own = FreeTcpPort(), remotePort = FreeTcpPort();
  // Hold the UDP port of the same number.
  int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(own);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  TMapperFixture::TOptions o;
  o.UDP = true;
  TPortMapper& m = NewMapper("b", own, remotePort, o);
  m.DoStart();
  // DoStart reports the failed bind through the log instead of throwing, and ends in the stopped
  // state.
  EXPECT_EQ(Lines(), (Strings{"[b] Listen failed: Address already in use", "[b] Stopped"}));
  EXPECT_LT(ConnectTcp("127.0.0.1", own, 1000), 0);
  EXPECT_EQ(m.OnTot().Value(), 0);
  m.DoStop();
  EXPECT_EQ(Lines().size(), 2u);
  // With the port released, the same mapper object starts again, so the failed start left nothing
  // behind that blocks it.
  close(holder);
  m.DoStart();
  EXPECT_EQ(Lines().back(), "[b] Started");
}

TEST_F(TPortMapperUdpTest, WildcardIPv6ForwardsDatagramsFromBothFamilies) {
  const int own = FreeUdpPort(), remotePort = FreeUdpPort();
  TChild remote = RunRemote({"udp-recv", std::to_string(remotePort)});
  ASSERT_TRUE(remote.WaitOutput("ready", 10s));
  TMapperFixture::TOptions o = UdpOnly();
  // One IPv6 wildcard socket has to take IPv4 senders as well, which needs it to be dual-stack.
  o.OwnHost = "::";
  TPortMapper& m = NewMapper("u", own, remotePort, o);
  m.DoStart();
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(own);
  inet_pton(AF_INET6, "::1", &a6.sin6_addr);
  ASSERT_EQ(sendto(fd, "v6", 2, 0, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 2);
  close(fd);
  TChild v4 = RunRemote({"udp-send", std::to_string(own), "0", "4"});
  ASSERT_TRUE(v4.WaitExit(20s));
  ASSERT_TRUE(WaitFor([&] { return Received(remote).size() >= 2; }, 5s));
  EXPECT_EQ(m.OnTot().Value(), 2);
  // 2 bytes of "v6" plus the 4 byte IPv4 datagram.
  EXPECT_EQ(m.TrafTot().Value(), 6);
}

TEST_F(TPortMapperUdpTest, NoListenerWhenBothProtocolsAreOff) {
  const int own = FreeTcpPort();
  TMapperFixture::TOptions o;
  o.TCP = false;
  o.UDP = false;
  TPortMapper& m = NewMapper("n", own, 9, o);
  m.DoStart();
  // Starting is logged even with nothing to listen on, but the later stop and drop find no
  // listener and add no line.
  EXPECT_EQ(Lines(), Strings{"[n] Started"});
  EXPECT_LT(ConnectTcp("127.0.0.1", own, 1000), 0);
  m.DoStop();
  m.DoDrop();
  EXPECT_EQ(Lines(), Strings{"[n] Started"});
}
