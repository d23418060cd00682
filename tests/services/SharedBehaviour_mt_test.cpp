// What every kind of TCP service does the same way, run once per kind: the refused peer,
// the connection limit, a listen failure, drop, stop with open connections and the IPv6
// listeners. Each kind below knows how to make its service and how a client gets a
// connection relayed to the echo target; what a kind does its own way is a member there.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/MainForm.h"
#include "core/MemoryMainForm.h"
#include "core/UlvoBase.h"
#include "mapper/PortMapper.h"
#include "platform/MainThread.h"
#include "proxy/ProxyServer.h"
#include "tests/support/CoreLists.h"
#include "tests/support/CoreTestUtil.h"
#include "tests/support/NetTestUtil.h"
#include "tests/support/Origin.h"
#include "tests/support/Pump.h"
#include "tests/support/RawClient.h"
#include "tests/support/SocksTestUtil.h"
#include "tests/support/TempDir.h"

using namespace Kit;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace {

// Echoes every byte; remembers how many bytes each connection had brought when its peer
// closed, so a test sees that the service closed its side toward the target too.
class TEchoTarget {
public:
  TEchoTarget() : FServer([this](int AFd) { Serve(AFd); }) {}
  uint16_t Port() const { return FServer.Port(); }
  int Connections() const { return FServer.Accepted(); }
  int ClosedAfter(size_t ABytes) const {
    std::lock_guard<std::mutex> g(FLock);
    return static_cast<int>(std::count(FClosed.begin(), FClosed.end(), ABytes));
  }

private:
  void Serve(int AFd) {
    size_t total = 0;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(AFd, buf, sizeof buf, 0);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      if (!SendAll(AFd, std::string(buf, static_cast<size_t>(n)))) break;
    }
    std::lock_guard<std::mutex> g(FLock);
    FClosed.push_back(total);
  }
  mutable std::mutex FLock;
  std::vector<size_t> FClosed;
  TLoopbackServer FServer;  // last: its threads use the members above
};

// A service that shows the peer it last refused: a refused connection's end clears it
// quietly, and a second refusal before that end would make the first one's end a logged
// disconnect. Tests wait on it rather than on thread counts, which idle pooled threads blur.
template <typename TService>
class TWatched : public TService {
public:
  std::string RefusedPeer() const { return this->FDeny.Value(); }
};

template <typename TService>
void SetShared(TService& AService) {
  AService.Name().SetValue("S");
  AService.Queue().SetValue(15);
  AService.Limit().SetValue(0);
  AService.Wait().SetValue(5);
  AService.Buffer().SetValue(64);
  AService.Secure().SetValue(0);
  AService.IsEnable().SetValue(true);
}

const char* const ConnectEstablished = "HTTP/1.0 200 Connection established\r\nProxy-Agent: Quillmor/0.0.5.0\r\n\r\n";

}  // namespace

// The kinds of service under test (outside the unnamed namespace, so that the test names
// read well). Each makes its service "S" on a host and port relaying to a target port,
// sets its port, turns a fresh client connection into a relayed one, and tells what a
// client sends first, what a surplus connection sends and reads, and what traffic counts.

// A SOCKS 5/4 proxy; a client is relayed by a SOCKS 5 CONNECT.
struct TSocksUnderTest {
  using TService = TWatched<TProxyServer>;
  static std::unique_ptr<TService> Make(const std::string& AHost, uint16_t APort, uint16_t) {
    auto s = std::make_unique<TService>();
    SetShared(*s);
    s->Host().SetValue(AHost);
    s->Port().SetValue(APort);
    s->IsFive().SetValue(true);
    s->IsFour().SetValue(true);
    s->IsHTTP().SetValue(false);
    return s;
  }
  static void SetPort(TService& AService, uint16_t APort) { AService.Port().SetValue(APort); }
  // The handshake that makes AClient's connection a relay to the target port.
  static bool Relay(TRawClient& AClient, uint16_t ATarget) {
    const std::string reply = Socks5Connect(AClient, "127.0.0.1", ATarget);
    return reply.size() == 10 && reply.substr(0, 4) == Bytes({5, 0, 0, 1});
  }
  // A client's first bytes toward the target, sent in one piece.
  static std::string Request(uint16_t ATarget) { return Bytes({5, 1, 0}) + V5Request(1, ATarget, "127.0.0.1"); }
  // What a connection over the limit sends before it is closed, and what it reads.
  static std::string SurplusSends() { return ""; }
  static std::string LimitReply() { return ""; }
  // The traffic counted for ABytes that went through a relay each way.
  static int64_t Counted(int64_t ABytes) { return ABytes; }
};

// An HTTP proxy; a client is relayed by a CONNECT tunnel.
struct THttpUnderTest {
  using TService = TWatched<TProxyServer>;
  static std::unique_ptr<TService> Make(const std::string& AHost, uint16_t APort, uint16_t ATarget) {
    auto s = TSocksUnderTest::Make(AHost, APort, ATarget);
    s->IsHTTP().SetValue(true);
    return s;
  }
  static void SetPort(TService& AService, uint16_t APort) { AService.Port().SetValue(APort); }
  static bool Relay(TRawClient& AClient, uint16_t ATarget) {
    if (!AClient.Send("CONNECT 127.0.0.1:" + std::to_string(ATarget) + " HTTP/1.1\r\n\r\n")) return false;
    const std::string want = ConnectEstablished;
    return AClient.Recv(want.size()) == want;
  }
  static std::string Request(uint16_t ATarget) {
    return "GET http://127.0.0.1:" + std::to_string(ATarget) + "/ HTTP/1.0\r\n\r\n";
  }
  // Sending nothing: the line must not be lost to a reset for unread bytes.
  static std::string SurplusSends() { return ""; }
  static std::string LimitReply() { return "300 Too many connections. Try again later.\r\n"; }
  // Only client bytes still buffered when a tunnel ends count, none while it runs.
  static int64_t Counted(int64_t) { return 0; }
};

// A TCP port mapper to the target; every client is relayed from the start.
struct TMapperTcpUnderTest {
  using TService = TWatched<TPortMapper>;
  static std::unique_ptr<TService> Make(const std::string& AHost, uint16_t APort, uint16_t ATarget) {
    auto s = std::make_unique<TService>();
    SetShared(*s);
    s->OwnHost().SetValue(AHost);
    s->OwnPort().SetValue(APort);
    s->MapHost().SetValue("127.0.0.1");
    s->MapPort().SetValue(ATarget);
    s->IsTCP().SetValue(true);
    s->IsUDP().SetValue(false);
    return s;
  }
  static void SetPort(TService& AService, uint16_t APort) { AService.OwnPort().SetValue(APort); }
  static bool Relay(TRawClient&, uint16_t) { return true; }
  static std::string Request(uint16_t) { return "secret"; }
  static std::string SurplusSends() { return "third"; }
  static std::string LimitReply() { return ""; }
  static int64_t Counted(int64_t ABytes) { return ABytes; }
};

namespace {

// A socket that listens on a port without ever accepting, so a service cannot bind there.
class TPortHolder {
public:
  TPortHolder(const std::string& AHost, uint16_t APort) {
    sockaddr_storage ss{};
    const socklen_t len = Kit::FillSockaddr(AHost, APort, ss);
    FFd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FFd >= 0 && (::bind(FFd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(FFd, 1) != 0)) Release();
  }
  ~TPortHolder() { Release(); }
  TPortHolder(const TPortHolder&) = delete;
  TPortHolder& operator=(const TPortHolder&) = delete;
  bool Ok() const { return FFd >= 0; }
  void Release() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

private:
  int FFd = -1;
};

// The round trip that proves a connection relays.
const std::string Ping = "ping";

template <typename TKind>
class SharedBehaviour : public ::testing::Test {
protected:
  using TService = typename TKind::TService;

  void SetUp() override {
    MainThread::SetMainThread();
    FDir = std::make_unique<TTempDir>();
    Core().FAppPath = FDir->Path() + "/";
    FForm.SetOption(TOption::Error, true);
    FForm.SetOption(TOption::HTTPS, true);
    SetMainForm(&FForm);
  }

  void TearDown() override {
    FService.reset();
    Kit::ClearRules();
    SetMainForm(nullptr);
    Core().FAppPath.clear();
    FDir.reset();
  }

  // A service "S" on AHost and APort (0: a free one), relaying to the target; not started.
  TService& Make(const std::string& AHost = "127.0.0.1", uint16_t APort = 0) {
    FService.reset();
    FPort = APort != 0 ? APort : FreePort(AHost);
    FService = TKind::Make(AHost, FPort, FTarget.Port());
    return *FService;
  }
  void Start() {
    FService->DoStart();
    ASSERT_TRUE(FService->Listening()) << (Texts().empty() ? "" : Texts().back());
    ASSERT_EQ(Texts().back(), S("Started"));
  }
  TService& Service() { return *FService; }
  uint16_t Port() const { return FPort; }

  // A client (from ASource when given) whose connection relays to the target: the kind's
  // handshake, then a round trip of Ping. Null when either failed.
  std::unique_ptr<TRawClient> OpenRelayed(const std::string& AHost = "127.0.0.1", const std::string& ASource = {}) {
    auto c = std::make_unique<TRawClient>(AHost, FPort, ASource);
    if (!c->Ok() || !TKind::Relay(*c, FTarget.Port()) || !c->Send(Ping) || c->Recv(Ping.size()) != Ping) return nullptr;
    return c;
  }
  static std::string Peer(const std::string& AIP, const TRawClient& AClient) {
    return AIP + ":" + std::to_string(AClient.LocalPort());
  }

  Strings Texts() const { return LogTexts(FForm); }
  Strings TextsFrom(size_t AFrom) const {
    const Strings t = Texts();
    return AFrom < t.size() ? Strings(t.begin() + static_cast<std::ptrdiff_t>(AFrom), t.end()) : Strings{};
  }
  int Count(const std::string& AText) const {
    const Strings t = Texts();
    return static_cast<int>(std::count(t.begin(), t.end(), AText));
  }
  // Log texts from index AFrom on that begin with APrefix, or hold APart.
  int CountPrefix(const std::string& APrefix, size_t AFrom = 0) const {
    int n = 0;
    for (const auto& t : TextsFrom(AFrom))
      if (t.rfind(APrefix, 0) == 0) ++n;
    return n;
  }
  int CountContaining(const std::string& APart, size_t AFrom = 0) const {
    int n = 0;
    for (const auto& t : TextsFrom(AFrom))
      if (t.find(APart) != std::string::npos) ++n;
    return n;
  }
  bool WaitLine(const std::string& AText, int ATimes = 1) {
    return PumpUntil([&] { return Count(AText) >= ATimes; }, 10s);
  }
  bool WaitOnNow(int64_t AValue) {
    return PumpUntil([&] { return FService->OnNow().Value() == AValue; }, 10s);
  }
  bool WaitFor(const std::function<bool()>& ADone) { return PumpUntil(ADone, 10s); }
  // Pumps for a while so that late lines would show.
  void Settle(std::chrono::milliseconds AFor = 300ms) {
    PumpUntil([] { return false; }, AFor);
  }
  // A client from ASource refused by the access check: nothing comes back but the close,
  // and its "Denied" line and drop follow. Returns its peer text.
  std::string Refused(const std::string& ASource) {
    TRawClient c("127.0.0.1", FPort, ASource);
    EXPECT_TRUE(c.Ok());
    const std::string peer = Peer(ASource.empty() ? "127.0.0.1" : ASource, c);
    c.Send(TKind::Request(FTarget.Port()));  // may meet the close already
    bool closed = false;
    EXPECT_EQ(RecvUntilClose(c.Fd(), 5000, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(WaitLine(S("Denied: " + peer)));
    return peer;
  }
  void DenyPeer(const std::string& APeerHost) { AddDenyRule(APeerHost); }
  static std::string S(const std::string& AText) { return "[S] " + AText; }

  std::unique_ptr<TTempDir> FDir;
  TMemoryMainForm FForm;
  TEchoTarget FTarget;
  std::unique_ptr<TService> FService;
  uint16_t FPort = 0;
};

using Kinds = ::testing::Types<TSocksUnderTest, THttpUnderTest, TMapperTcpUnderTest>;

TYPED_TEST_SUITE(SharedBehaviour, Kinds);

}  // namespace

// Refused peers get nothing but the close, a "Denied" line and a drop each, and never
// reach the target; their ends are quiet; an admitted peer is served meanwhile.
TYPED_TEST(SharedBehaviour, RefusedPeerIsDeniedDroppedAndNeverReachesTheTarget) {
  struct TCase {
    const char* Listen;
    const char* Deny;
    const char* RefusedFrom;  // empty: 127.0.0.1
    const char* AdmittedFrom;
  };
  const TCase cases[] = {
      {"127.0.0.1", "127.0.0.2", "127.0.0.2", ""},
      // A peer on the listening address itself is always admitted; on the wildcard none is.
      {"0.0.0.0", "127.0.0.1", "", "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Listen);
    Kit::ClearRules();
    this->Make(c.Listen);
    this->DenyPeer(c.Deny);
    const size_t from = this->Texts().size();
    this->Start();
    const int reached = this->FTarget.Connections();
    const int ended = this->FTarget.ClosedAfter(Ping.size());
    auto& s = this->Service();
    const std::string peerA = this->Refused(c.RefusedFrom);
    EXPECT_TRUE(this->WaitFor([&] { return s.DropTot().Value() == 1; }));
    // B's refusal replaces the remembered peer; were A's end still to come, it would
    // rightly be logged. So B comes once A's end has cleared it.
    ASSERT_TRUE(this->WaitFor([&] { return s.RefusedPeer().empty(); }));
    const std::string peerB = this->Refused(c.RefusedFrom);
    ASSERT_TRUE(this->WaitFor([&] { return s.RefusedPeer().empty(); }));
    this->Settle();
    // No Connected, Disconnected or Exception of their own.
    EXPECT_EQ(this->TextsFrom(from),
              (Strings{this->S("Started"), this->S("Denied: " + peerA), this->S("Denied: " + peerB)}));
    EXPECT_EQ(s.DropTot().Value(), 2);
    EXPECT_EQ(s.OnTot().Value(), 0);
    EXPECT_EQ(s.OnNow().Value(), 0);
    EXPECT_EQ(s.TrafTot().Value(), 0);
    EXPECT_EQ(this->FTarget.Connections(), reached);

    // Another peer is still served, and only it reaches the target.
    auto ok = this->OpenRelayed("127.0.0.1", c.AdmittedFrom);
    ASSERT_NE(ok, nullptr);
    const std::string peerC = this->Peer(*c.AdmittedFrom ? c.AdmittedFrom : "127.0.0.1", *ok);
    EXPECT_TRUE(this->WaitLine(this->S("Connected: " + peerC)));
    EXPECT_EQ(s.OnTot().Value(), 1);
    EXPECT_EQ(this->FTarget.Connections(), reached + 1);
    EXPECT_TRUE(this->WaitFor([&] { return s.TrafTot().Value() == TypeParam::Counted(Ping.size()); }));
    ok->Close();
    EXPECT_TRUE(this->WaitLine(this->S("Disconnected: " + peerC)));
    EXPECT_TRUE(this->WaitFor([&] { return this->FTarget.ClosedAfter(Ping.size()) == ended + 1; }));
    EXPECT_EQ(s.DropTot().Value(), 2);
    EXPECT_EQ(this->CountPrefix(this->S("Connected: "), from), 1);
    EXPECT_EQ(this->CountContaining(peerA, from), 1);
    EXPECT_EQ(this->CountContaining(peerB, from), 1);
  }
}

// Over the limit a connection is closed at once, with the kind's reply line or none, and
// nothing is logged or counted for it.
TYPED_TEST(SharedBehaviour, LimitClosesTheSurplusConnectionWithNothingLoggedOrCounted) {
  for (int limit : {1, 2}) {
    SCOPED_TRACE(limit);
    this->Make().Limit().SetValue(limit);
    this->Start();
    auto& s = this->Service();
    const int reached = this->FTarget.Connections();
    std::vector<std::unique_ptr<TRawClient>> held;
    for (int i = 0; i < limit; ++i) {
      held.push_back(this->OpenRelayed());
      ASSERT_NE(held.back(), nullptr);
    }
    ASSERT_TRUE(this->WaitOnNow(limit));
    const size_t before = this->Texts().size();
    {
      TRawClient surplus("127.0.0.1", this->Port());
      ASSERT_TRUE(surplus.Ok());
      if (!TypeParam::SurplusSends().empty()) surplus.Send(TypeParam::SurplusSends());
      bool closed = false;
      EXPECT_EQ(RecvUntilClose(surplus.Fd(), 5000, &closed), TypeParam::LimitReply());
      EXPECT_TRUE(closed);
    }
    this->Settle();
    EXPECT_EQ(this->Texts().size(), before);
    EXPECT_EQ(s.OnTot().Value(), limit);
    EXPECT_EQ(s.OnNow().Value(), limit);
    EXPECT_EQ(s.DropTot().Value(), 0);
    EXPECT_EQ(s.TrafTot().Value(), TypeParam::Counted(static_cast<int64_t>(limit * Ping.size())));
    EXPECT_EQ(this->FTarget.Connections(), reached + limit);
  }
}

// A port held elsewhere: only the "Listen failed" line, nothing listens, a stop then
// logs nothing; each later start binds the port it is given then, and only that one.
TYPED_TEST(SharedBehaviour, ListenFailureWritesOnlyItsLineAndTheNextStartBindsAfresh) {
  const uint16_t own = FreePort(), other = FreePort();
  TPortHolder holder("127.0.0.1", own);
  ASSERT_TRUE(holder.Ok());
  auto& s = this->Make("127.0.0.1", own);
  s.DoStart();
  EXPECT_FALSE(s.Listening());
  EXPECT_EQ(this->Texts(), Strings{this->S("Listen failed: Address already in use")});
  s.DoStop();
  EXPECT_EQ(this->Texts().size(), 1u);
  // Edited to another port after the failure: only that port listens.
  TypeParam::SetPort(s, other);
  s.DoStart();
  EXPECT_TRUE(s.Listening());
  EXPECT_EQ(this->Texts().back(), this->S("Started"));
  EXPECT_TRUE(TRawClient("127.0.0.1", other).Ok());
  s.DoStop();
  EXPECT_EQ(this->Texts().back(), this->S("Stopped"));
  holder.Release();
  TypeParam::SetPort(s, own);
  s.DoStart();
  EXPECT_EQ(this->Texts().back(), this->S("Started"));
  EXPECT_FALSE(TRawClient("127.0.0.1", other).Ok());
  EXPECT_TRUE(TRawClient("127.0.0.1", own).Ok());
}

// Drop closes every client and its target side, counts each at once, and each end is
// logged as usual.
TYPED_TEST(SharedBehaviour, DropClosesEveryClientAndCountsEach) {
  this->Make();
  this->Start();
  auto& s = this->Service();
  auto a = this->OpenRelayed(), b = this->OpenRelayed();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(this->WaitOnNow(2));
  s.DoDrop();
  EXPECT_EQ(s.DropTot().Value(), 2);  // counted at once
  EXPECT_TRUE(this->WaitOnNow(0));
  for (const auto* c : {a.get(), b.get()}) {
    EXPECT_TRUE(this->WaitLine(this->S("Disconnected: " + this->Peer("127.0.0.1", *c))));
  }
  EXPECT_TRUE(this->WaitFor([&] { return this->CountPrefix(this->S("Exception: ")) >= 2; }));
  EXPECT_TRUE(a->Closed());
  EXPECT_TRUE(b->Closed());
  // The target side of each dropped connection is closed too.
  EXPECT_TRUE(this->WaitFor([&] { return this->FTarget.ClosedAfter(Ping.size()) == 2; }));
  this->Settle();
  for (const auto* c : {a.get(), b.get()}) {
    EXPECT_EQ(this->Count(this->S("Disconnected: " + this->Peer("127.0.0.1", *c))), 1);
  }
  EXPECT_EQ(s.OnNow().Value(), 0);
  EXPECT_EQ(s.OnTot().Value(), 2);
  EXPECT_EQ(s.DropTot().Value(), 2);
}

// A stop ends every open connection with nothing but its "Stopped" line and zeroes every
// counter; drop and stop on a stopped service change nothing; a new start counts and
// logs again.
TYPED_TEST(SharedBehaviour, StopWithOpenConnectionsLogsOnlyStoppedAndZeroesEveryCounter) {
  this->Make();
  this->DenyPeer("127.0.0.2");
  this->FForm.SetActiveTab(MonitorTabIndex);  // TrafNow counts too
  this->Start();
  auto& s = this->Service();
  std::vector<std::unique_ptr<TRawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(this->OpenRelayed());
    ASSERT_NE(held.back(), nullptr);
  }
  TRawClient("127.0.0.1", this->Port(), "127.0.0.2").Close();
  ASSERT_TRUE(this->WaitFor([&] { return s.DropTot().Value() == 1; }));
  ASSERT_TRUE(this->WaitOnNow(3));
  const int64_t traffic = TypeParam::Counted(static_cast<int64_t>(3 * Ping.size()));
  ASSERT_TRUE(this->WaitFor([&] { return s.TrafTot().Value() == traffic; }));
  EXPECT_EQ(s.OnTot().Value(), 3);
  EXPECT_EQ(s.DropTot().Value(), 1);
  EXPECT_EQ(s.TrafNow().Value(), traffic);

  const size_t before = this->Texts().size();
  s.DoStop();
  EXPECT_EQ(this->TextsFrom(before), Strings{this->S("Stopped")});
  EXPECT_FALSE(s.Listening());
  EXPECT_EQ(s.OnNow().Value(), 0);
  EXPECT_EQ(s.OnTot().Value(), 0);
  EXPECT_EQ(s.DropTot().Value(), 0);
  EXPECT_EQ(s.TrafNow().Value(), 0);
  EXPECT_EQ(s.TrafTot().Value(), 0);
  for (auto& c : held) EXPECT_TRUE(c->Closed());
  this->Settle();
  EXPECT_EQ(this->TextsFrom(before), Strings{this->S("Stopped")});
  EXPECT_FALSE(TRawClient("127.0.0.1", this->Port()).Ok());  // no longer listening

  // Drop and stop on a stopped service change nothing.
  s.DoDrop();
  s.DoStop();
  EXPECT_EQ(this->TextsFrom(before), Strings{this->S("Stopped")});
  EXPECT_EQ(s.DropTot().Value(), 0);

  // Started again: counted and logged again.
  this->Start();
  auto d = this->OpenRelayed();
  ASSERT_NE(d, nullptr);
  const std::string peerD = this->Peer("127.0.0.1", *d);
  EXPECT_TRUE(this->WaitLine(this->S("Connected: " + peerD)));
  EXPECT_EQ(this->Count(this->S("Connected: " + peerD)), 1);
  EXPECT_EQ(s.OnTot().Value(), 1);
  d->Close();
  EXPECT_TRUE(this->WaitLine(this->S("Disconnected: " + peerD)));
}

// On "::" both families are served, an IPv4 peer logged in dotted form, an IPv6 one
// without brackets.
TYPED_TEST(SharedBehaviour, WildcardIPv6ListensDualStack) {
  this->Make("::");
  this->Start();
  auto six = this->OpenRelayed("::1");
  ASSERT_NE(six, nullptr);
  auto four = this->OpenRelayed("127.0.0.1");
  ASSERT_NE(four, nullptr);
  EXPECT_TRUE(this->WaitLine(this->S("Connected: " + this->Peer("::1", *six))));
  EXPECT_TRUE(this->WaitLine(this->S("Connected: " + this->Peer("127.0.0.1", *four))));
  EXPECT_EQ(this->Service().OnTot().Value(), 2);
}

// A service on ::1 with three open IPv6 connections: each logged without brackets, and a
// stop ends them all with only its own line.
TYPED_TEST(SharedBehaviour, StopWithThreeOpenIPv6Connections) {
  this->Make("::1");
  this->Start();
  auto& s = this->Service();
  std::vector<std::unique_ptr<TRawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(this->OpenRelayed("::1"));
    ASSERT_NE(held.back(), nullptr);
  }
  ASSERT_TRUE(this->WaitOnNow(3));
  for (auto& c : held) EXPECT_EQ(this->Count(this->S("Connected: " + this->Peer("::1", *c))), 1);
  EXPECT_TRUE(
      this->WaitFor([&] { return s.TrafTot().Value() == TypeParam::Counted(static_cast<int64_t>(3 * Ping.size())); }));
  const size_t before = this->Texts().size();
  s.DoStop();
  EXPECT_EQ(this->TextsFrom(before), Strings{this->S("Stopped")});
  for (auto& c : held) EXPECT_TRUE(c->Closed());
  EXPECT_EQ(s.OnNow().Value(), 0);
  EXPECT_EQ(s.OnTot().Value(), 0);
  EXPECT_EQ(s.TrafTot().Value(), 0);
  this->Settle();
  EXPECT_EQ(this->Texts().size(), before + 1);
}
