// TLS on the same port as plain: the 0x16 0x03 peek, the handshake in the connection thread,
// version ranges, and outbound TLS with and without verification. Real clients: python3's
// ssl module and openssl s_client.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "core/Cert.h"
#include "platform/MainThread.h"
#include "platform/NetError.h"
#include "platform/NetSimpleListener.h"
#include "platform/NetTcpClient.h"
#include "platform/NetTcpServer.h"
#include "platform/TlsClientContext.h"
#include "platform/TlsServerContext.h"
#include "support/NetTestUtil.h"

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using Kit::ErrorOf;
using Kit::MsSince;

namespace {

// The tests run a TLS-capable server inside the test process and reach it over loopback with child
// processes, raw sockets and the project's own client. A hook set by the fixture or the test
// performs the handshake before the server reads its one line, so the prefix of the reply shows
// whether the connection was encrypted. With the detecting server, OnConnect counts the
// connections that got past that hook, and a failed handshake is missing from the count. The TLS
// context has to exist before the server becomes active, because the hooks dereference it for each
// new connection. Peek results pass from the connection threads to the test thread under a mutex.
const char* const PyClient = R"PY(
import socket, ssl, sys, time
host, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.create_connection((host, port), timeout=5)
if mode.startswith('tls'):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if mode == 'tls12max':
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    try:
        s = ctx.wrap_socket(s)
    except Exception as e:
        print('handshake failed')
        sys.exit(0)
elif mode == 'late':
    time.sleep(0.8)
elif mode == 'onebyte':
    s.sendall(b'\x16')
    time.sleep(0.8)
elif mode == 'split':
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b'\x16')
    time.sleep(0.2)
    s.sendall(b'\x03')
elif mode == 'other':
    s.sendall(b'\x16\x01')
data = b''
try:
    s.sendall(b'hello\n')
    while not data.endswith(b'\n'):
        chunk = s.recv(100)
        if not chunk:
            break
        data += chunk
except OSError:
    pass  # a dropped connection may end in a reset
sys.stdout.write(repr(data))
)PY";

// One line per connection: "tls:" or "plain:" + the line.
class TOneLineServerBase : public TTcpServer {
public:
  using TTcpServer::TTcpServer;

protected:
  bool DoExecute(TServerContext& C) override {
    std::string line = C.Connection().ReadLn();
    // IsTls is asked after the line has arrived; by then the handshake, if there was one, is over,
    // so the prefix describes the channel that carried the line.
    C.Connection().WriteLn((C.Connection().IsTls() ? "tls:" : "plain:") + line);
    return false;
  }
};
using TOneLineServer = TTcpServerOf<TOneLineServerBase>;

// What one peek decided and how long it took. The time tells a decision made on received bytes
// from one made because the wait ran out.
struct TPeek {
  bool Tls = false;
  long Ms = 0;
};

class NetTlsTest : public ::testing::Test {
protected:
  // Static, because the certificate files are made once per suite and not per test.
  // NetTlsClientTest inherits the suite hooks and shares this pointer; suites run one after
  // another, so each makes its own directory and removes it again.
  static inline Kit::TTempDir* Dir = nullptr;
  static std::string Crt() { return Dir->File("QuillmorDemo.crt"); }
  static std::string Key() { return Dir->File("QuillmorDemo.key"); }
  static void SetUpTestSuite() {
    Dir = new Kit::TTempDir();
    ASSERT_TRUE(MakeCertFiles(Crt(), Key()));
  }
  static void TearDownTestSuite() {
    delete Dir;
    Dir = nullptr;
  }
  void SetUp() override { MainThread::SetMainThread(); }

  // A server that detects TLS on its plain port, as the proxy service does.
  void StartDetecting(int Secure) {
    // The range is an empty optional for levels below 1, so this dereference requires Secure to be
    // at least 1.
    Tls = std::make_unique<TTlsServerContext>(Crt(), Key(), *TTlsVersionRange::FromSecureLevel(Secure));
    Server.OnPrepare = [this](TServerContext& c) {
      auto t0 = TClock::now();
      // The peek leaves the bytes unread: a client that starts with 0x16 0x01 gets both bytes back
      // in its plain reply.
      bool tls = c.Connection().PeekTlsHandshake(500);
      {
        // Each connection thread appends here while the test thread may be reading. The block ends
        // before the handshake, so a stalled client does not keep the lock, and a peek is on
        // record even if its handshake fails.
        std::lock_guard<std::mutex> g(Lock);
        Peeks.push_back({tls, MsSince(t0)});
      }
      // A failure thrown here ends the connection before OnConnect, which is why the tests can
      // count Connects to see who got through.
      if (tls) c.Connection().StartTlsServer(*Tls, 500);
    };
    Server.OnConnect = [this](TServerContext&) { ++Connects; };
    // Port 0 lets the system choose a free port; clients then ask BoundPort for it.
    Server.Bindings = {{"127.0.0.1", 0, TIPVersion::IPv4}};
    Server.SetActive(true);
  }
  // Blocks the test thread until the child has ended, while the server works on its own threads.
  // The script also exits with 0 when its handshake fails, so that outcome has to be read from the
  // returned text, not from the exit code.
  std::string Py(const std::string& Mode) {
    auto r = Kit::RunChild({"python3", "-c", PyClient, "127.0.0.1", std::to_string(Server.BoundPort()), Mode},
                           std::chrono::seconds(20));
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    return r.Out;
  }
  // Returns a copy taken under the lock, or a plain peek of 0 ms when there was none. Once a
  // client has its reply, its peek is already recorded.
  TPeek LastPeek() {
    std::lock_guard<std::mutex> g(Lock);
    return Peeks.empty() ? TPeek{} : Peeks.back();
  }

  // Declared before Server and so destroyed after it: the context outlives the server whose hooks
  // use it.
  std::unique_ptr<TTlsServerContext> Tls;
  TOneLineServer Server;
  std::mutex Lock;
  std::vector<TPeek> Peeks;
  std::atomic<int> Connects{0};
};

TEST_F(NetTlsTest, DetectsTlsAndPlainClientsOnOnePort) {
  StartDetecting(1);
  // Reply is the Python repr of the received bytes, so the b, the quotes and the escaped line end
  // are part of the compared text.
  struct TCase {
    std::string Mode;
    std::string Reply;
    bool Tls;
    // The bounds lie around the 500 ms peek limit. At most 450 ms means that received bytes
    // decided; at least 450 ms means that the peek waited to its end, with 50 ms of tolerance.
    long MinMs, MaxMs;
  } cases[] = {
      {"tls", "b'tls:hello\\r\\n'", true, 0, 450},
      {"plain", "b'plain:hello\\r\\n'", false, 0, 450},
      {"other", "b'plain:\\x16\\x01hello\\r\\n'", false, 0, 450},
      {"onebyte", "b'plain:\\x16hello\\r\\n'", false, 450, 1500},  // no second byte within 0.5 s
      {"late", "b'plain:hello\\r\\n'", false, 450, 1500},  // nothing within 0.5 s
      // The second byte 0.2 s after the first: TLS, and "hello" is answered by an alert record.
      {"split", "b'\\x15\\x03", true, 150, 450},
  };
  for (auto& k : cases) {
    const std::string out = Py(k.Mode);
    // Only the start of the alert record is compared, since the bytes after it are not fixed here.
    // Searching backwards from position 0 can match only at the very beginning.
    if (k.Mode == "split")
      EXPECT_EQ(out.rfind(k.Reply, 0), 0u) << out;
    else
      EXPECT_EQ(out, k.Reply) << k.Mode;
    TPeek p = LastPeek();
    EXPECT_EQ(p.Tls, k.Tls) << k.Mode;
    EXPECT_GE(p.Ms, k.MinMs) << k.Mode;
    EXPECT_LE(p.Ms, k.MaxMs) << k.Mode;
  }
  // Six clients, five connections: the split client is taken for TLS, but its "hello" is no
  // handshake, so it never reaches OnConnect.
  EXPECT_EQ(Connects.load(), 5);
}

TEST_F(NetTlsTest, OpensslClientGetsTls) {
  StartDetecting(3);
  // With -quiet, s_client also ignores the end of its input, so it stays connected until the reply
  // has come instead of leaving right after "hello".
  auto r =
      Kit::RunChild({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(Server.BoundPort()), "-quiet"},
                    std::chrono::seconds(20), "hello\n");
  EXPECT_NE(r.Out.find("tls:hello"), std::string::npos) << r.Out << r.Err;
  EXPECT_TRUE(LastPeek().Tls);
}

TEST_F(NetTlsTest, ExcludedVersionIsDroppedWithoutAConnection) {
  StartDetecting(4);  // TLS 1.3 only
  // The peek sees a TLS client in both runs; it is the handshake that rejects the one limited to
  // TLS 1.2. The count of 1 below belongs to the second client.
  EXPECT_EQ(Py("tls12max"), "handshake failed\n");
  EXPECT_EQ(Py("tls"), "b'tls:hello\\r\\n'");
  EXPECT_EQ(Connects.load(), 1);
}

TEST_F(NetTlsTest, StalledHandshakeHoldsOnlyItsOwnConnection) {
  StartDetecting(1);
  Kit::TRawClient stalled("127.0.0.1", Server.BoundPort());
  // The explicit length keeps the zero byte inside the literal. The first two bytes pass the peek,
  // and the header announces 0x0040, that is 64 bytes, which never follow, so the server is held
  // in the handshake.
  stalled.Send(std::string("\x16\x03\x01\x00\x40", 5));  // a record header, then nothing
  std::this_thread::sleep_for(50ms);
  auto t0 = TClock::now();
  EXPECT_EQ(Py("plain"), "b'plain:hello\\r\\n'");
  EXPECT_LT(MsSince(t0), 3000);
  // The plain client did not wait behind it: its own peek decided at its first byte.
  EXPECT_LT(LastPeek().Ms, 300);
  // The stalled client is dropped by the 500 ms handshake limit and not by anything it did, and it
  // adds nothing to the count of connections.
  EXPECT_TRUE(stalled.Closed());
  EXPECT_EQ(Connects.load(), 1);
}

// Every read of the handshake within its limit, the whole handshake past its bound.
TEST_F(NetTlsTest, TrickledHandshakeEndsAtTheWholeBound) {
  TTlsServerContext ctx(Crt(), Key(), *TTlsVersionRange::FromSecureLevel(1));
  auto p = Kit::MakeTcpPair();
  TConnection c(std::move(p.Server));
  std::atomic<bool> quit{false};
  // A record header announcing 512 bytes, then one byte every 50 ms.
  std::thread trickle([&] {
    const std::string head("\x16\x03\x01\x02\x00", 5);
    if (::send(p.Client.Get(), head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    // At one byte per 50 ms about 20 bytes arrive in a second, far fewer than the announced 512,
    // so the record cannot complete. The loop ends by itself after about 5 seconds.
    for (int i = 0; i < 100 && !quit; ++i) {
      std::this_thread::sleep_for(50ms);
      // MSG_NOSIGNAL turns a send to a closed connection into an error return; without it the
      // signal would end the whole test process.
      if (::send(p.Client.Get(), "\x01", 1, MSG_NOSIGNAL) != 1) return;
    }
  });
  auto t0 = TClock::now();
  // 500 ms is the limit for a single read and 1000 ms the bound for the handshake. Bytes 50 ms
  // apart never exceed the first, so only the second can end this call.
  std::string err = ErrorOf([&] { c.StartTlsServer(ctx, 500, 1000); });
  long ms = MsSince(t0);
  // Set before the join, so the trickling thread stops at its next round instead of sending all
  // its bytes.
  quit = true;
  trickle.join();
  EXPECT_EQ(err, "TLS handshake timed out");
  // Well above the 500 ms read limit, which shows that the bound on the whole handshake ended it.
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 2500);
  EXPECT_FALSE(c.IsTls());
}

TEST_F(NetTlsTest, AbortWakesAServerHandshake) {
  TTlsServerContext ctx(Crt(), Key(), *TTlsVersionRange::FromSecureLevel(1));
  auto p = Kit::MakeTcpPair();
  TConnection c(std::move(p.Server));
  auto f = std::async(std::launch::async, [&] { return ErrorOf([&] { c.StartTlsServer(ctx, -1); }); });
  // Gives the other thread time to enter the handshake. The client end stays open and silent, so
  // nothing but the Abort wakes it.
  std::this_thread::sleep_for(150ms);
  c.Abort();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(f.get(), "Disconnected.");
}

TEST_F(NetTlsTest, CancelWakesAClientHandshake) {
  TSimpleListener silent;  // accepts and never answers
  silent.BeginListen();
  TTlsClientContext ctx(*TTlsVersionRange::FromTlsVersion(0));
  TTcpClient out;
  out.Host = "127.0.0.1";
  out.Port = silent.ListenAddress().Port();
  out.UseTls(&ctx);
  auto f = std::async(std::launch::async, [&] { return ErrorOf([&] { out.Connect(); }); });
  silent.Listen(2000);
  // Connect is running on the other thread; the pause lets it get past the TCP connect and wait
  // for a handshake answer before Cancel comes.
  std::this_thread::sleep_for(150ms);
  out.Cancel();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(f.get(), "Disconnected.");
}

// Outbound TLS against a server that always speaks TLS.
class NetTlsClientTest : public NetTlsTest {
protected:
  void StartTlsOnly(TTlsVersionRange R) {
    Tls = std::make_unique<TTlsServerContext>(Crt(), Key(), R);
    // There is no peek here: every connection goes straight into the handshake.
    Server.OnPrepare = [this](TServerContext& c) { c.Connection().StartTlsServer(*Tls, 2000); };
    Server.Bindings = {{"::1", 0, TIPVersion::IPv6}};
    Server.SetActive(true);
  }
  // Returns the error text, or an empty string when the whole exchange worked. Name is handed to
  // UseTls apart from the address, so a test can check any host name while connecting to ::1.
  // Version is written only after a successful Connect.
  std::string Talk(const TTlsClientContext& Ctx, const std::string& Name, std::string* Version = nullptr) {
    TTcpClient out;
    out.Host = "::1";
    out.Port = Server.BoundPort();
    out.IPVersion = TIPVersion::IPv6;
    out.ConnectTimeOut = 5000;
    out.UseTls(&Ctx, Name);
    return ErrorOf([&] {
      out.Connect();
      if (Version) *Version = out.TlsVersion();
      out.WriteLn("hi");
      EXPECT_EQ(out.ReadLn(), "tls:hi");
    });
  }
};

TEST_F(NetTlsClientTest, ConnectsWithoutVerification) {
  StartTlsOnly(*TTlsVersionRange::FromSecureLevel(1));
  TTlsClientContext ctx(*TTlsVersionRange::FromTlsVersion(0));
  std::string version;
  EXPECT_EQ(Talk(ctx, "", &version), "");
  // Both ranges begin at TLS 1.0, and the two sides settle on the highest version they share.
  EXPECT_EQ(version, "TLSv1.3");
  // Our own certificate offered as client certificate does not disturb a server that
  // asks for none.
  TTlsClientContext withCert(*TTlsVersionRange::FromTlsVersion(2), TTlsClientContext::TVerify::None, Crt(), Key());
  EXPECT_EQ(Talk(withCert, ""), "");
}

TEST_F(NetTlsClientTest, VerifiesTrustAndHostName) {
  StartTlsOnly(*TTlsVersionRange::FromSecureLevel(1));
  using V = TTlsClientContext::TVerify;
  TTlsClientContext system(*TTlsVersionRange::FromTlsVersion(0), V::SystemTrustAndHost);
  EXPECT_NE(Talk(system, "QuillmorDemo"), "");  // self-signed: not in the system store
  // The last argument adds the server's own certificate to the trusted ones; being self-signed, it
  // is its own issuer.
  TTlsClientContext trusted(*TTlsVersionRange::FromTlsVersion(0), V::SystemTrustAndHost, "", "", Crt());
  EXPECT_EQ(Talk(trusted, "QuillmorDemo"), "");
  // Same trust as in the call before and only the name differs, so the failure can come from
  // nothing but the host name check.
  std::string wrong = Talk(trusted, "wrong.example");
  EXPECT_NE(wrong.find("hostname mismatch"), std::string::npos) << wrong;
}

TEST_F(NetTlsClientTest, VersionRangesMustMeet) {
  StartTlsOnly(TTlsVersionRange{TLS1_2_VERSION, TLS1_2_VERSION});
  TTlsClientContext only13(*TTlsVersionRange::FromTlsVersion(3));
  EXPECT_NE(Talk(only13, ""), "");
  std::string version;
  TTlsClientContext from12(*TTlsVersionRange::FromTlsVersion(2));
  EXPECT_EQ(Talk(from12, "", &version), "");
  // The client would accept newer versions too, but TLS 1.2 is the only one the server's range
  // contains.
  EXPECT_EQ(version, "TLSv1.2");
}

// Serves a single connection and prints who the client says it is. CERT_OPTIONAL asks for a client
// certificate without insisting on one, and loading the server's own certificate as trusted lets
// the same self-signed certificate pass when the client offers it.
const char* const PyServer = R"PY(
import socket, ssl, sys
port, crt, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(crt, key)
ctx.verify_mode = ssl.CERT_OPTIONAL
ctx.load_verify_locations(crt)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port))
s.listen(1)
s.settimeout(10)
c, _ = s.accept()
c.settimeout(10)
c = ctx.wrap_socket(c, server_side=True)
cert = c.getpeercert()
print(dict(x[0] for x in cert['subject']).get('commonName') if cert else 'none')
c.sendall(b'ok\n')
c.close()
)PY";

// The mapper offers its own certificate when the remote host asks for one, and none
// when it has no certificate file.
TEST_F(NetTlsTest, ClientCertificateOfferedWhenAsked) {
  for (bool withCert : {true, false}) {
    uint16_t port;
    {
      TSimpleListener probe;  // a free port, given back at once
      probe.BeginListen();
      port = probe.ListenAddress().Port();
    }
    Kit::TChildResult r;
    // RunChild blocks until the script has ended, so it needs a thread of its own while this one
    // plays the client. The result r is written there and may be read only after the join.
    std::thread server([&] {
      r = Kit::RunChild({"python3", "-c", PyServer, std::to_string(port), Crt(), Key()}, std::chrono::seconds(15));
    });
    TTlsClientContext ctx(*TTlsVersionRange::FromTlsVersion(0), TTlsClientContext::TVerify::None, withCert ? Crt() : "",
                          withCert ? Key() : "");
    std::string reply, err;
    // The script needs a moment before it listens, and until then connects are refused. A refused
    // attempt does not use up its single accept, so each round tries again with a fresh client, 50
    // ms apart.
    for (int i = 0; i < 100 && reply.empty(); ++i) {
      TTcpClient out;
      out.Host = "127.0.0.1";
      out.Port = port;
      out.UseTls(&ctx);
      out.SetReadTimeOut(5000);
      err = ErrorOf([&] {
        out.Connect();
        // In TLS 1.3 the client's handshake can finish before the server has checked the client
        // certificate, so it is this line, not Connect, that shows the certificate was accepted.
        reply = out.ReadLn();
      });
      if (reply.empty()) std::this_thread::sleep_for(50ms);
    }
    server.join();
    EXPECT_EQ(reply, "ok") << err;
    EXPECT_EQ(r.Out, withCert ? "QuillmorDemo\n" : "none\n") << r.Err;
  }
}

TEST(NetTlsVersionRangeTest, LevelsMapToRanges) {
  EXPECT_FALSE(TTlsVersionRange::FromSecureLevel(0));
  EXPECT_FALSE(TTlsVersionRange::FromSecureLevel(-3));
  EXPECT_FALSE(TTlsVersionRange::FromTlsVersion(-1));
  // Secure levels count from 1 and TLS versions from 0, so level 3 and version 2 both begin at TLS
  // 1.2, the entry at index 2.
  int mins[] = {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};
  for (int level = 1; level <= 4; ++level) {
    auto r = TTlsVersionRange::FromSecureLevel(level);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Min, mins[level - 1]);
    EXPECT_EQ(r->Max, TLS1_3_VERSION);
    EXPECT_EQ(TTlsVersionRange::FromTlsVersion(level - 1)->Min, mins[level - 1]);
  }
  // Above 4 a higher level is not stricter: 4 allows TLS 1.3 alone, while 5 and up give the widest
  // range, from SSL 3 on.
  for (int level : {5, 9, 1000}) {
    auto r = TTlsVersionRange::FromSecureLevel(level);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Min, SSL3_VERSION);
    EXPECT_EQ(r->Max, TLS1_3_VERSION);
  }
}

TEST_F(NetTlsClientTest, LargeTransferAcrossRecords) {
  Tls = std::make_unique<TTlsServerContext>(Crt(), Key(), *TTlsVersionRange::FromSecureLevel(1));
  // OnContextCreated runs on the listener thread, so this covers a handshake made before the
  // connection thread takes over.
  Server.OnContextCreated = [this](TServerContext& c) { c.Connection().StartTlsServer(*Tls, 2000); };
  Server.OnConnect = [](TServerContext& c) {
    // A TLS record carries at most 16384 bytes of data, so this 1048576-byte block needs at least
    // 64 of them.
    std::string big(1 << 20, '\0');
    // Multiplying by 7 runs through all 256 byte values before repeating: index 37 gives 259,
    // stored as 3. Zero bytes and line ends are therefore among the data.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    c.Connection().Write(big);
  };
  Server.Bindings = {{"127.0.0.1", 0, TIPVersion::IPv4}};
  Server.SetActive(true);
  TTlsClientContext ctx(*TTlsVersionRange::FromTlsVersion(0));
  TTcpClient out;
  out.Host = "127.0.0.1";
  out.Port = Server.BoundPort();
  out.UseTls(&ctx);
  out.Connect();
  out.SetReadTimeOut(5000);
  std::string got = out.ReadBytes(1 << 20);
  bool same = true;
  for (size_t i = 0; i < got.size(); ++i) same = same && got[i] == static_cast<char>(i * 7);
  EXPECT_TRUE(same);
  out.WriteLn("done");
  // A surplus byte left from the block would stand in front of this reply, so the match also shows
  // that the stream is still in step.
  EXPECT_EQ(out.ReadLn(), "tls:done");
}

}  // namespace
