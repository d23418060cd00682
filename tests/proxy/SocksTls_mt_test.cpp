// Inbound TLS on the SOCKS port: a TLS client and a plain client on the same port, a
// client that waits past the 0.5 s peek, handshakes that fail without a trace, and slow
// clients that hold nobody but themselves.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/Cert.h"
#include "core/UlvoBase.h"

#include "tests/support/Origin.h"
#include "tests/support/SocksTestUtil.h"

using namespace Kit;
using namespace std::chrono_literals;

namespace {

// The first flight of a TLS client made with the library's defaults.
std::string ClientHello() {
  std::string out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  if (ssl) {
    BIO* in = BIO_new(BIO_s_mem());
    BIO* wire = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, wire);
    SSL_connect(ssl);  // wants the server's answer; the hello is in the write buffer
    char* data = nullptr;
    long n = BIO_get_mem_data(wire, &data);
    if (n > 0) out.assign(data, static_cast<size_t>(n));
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
  return out;
}

class SocksTls : public TProxyFixture {
protected:
  TChildResult Client(uint16_t AEcho, std::vector<std::string> AExtra = {}) {
    std::vector<std::string> a{"python3", SupportScript("SocksTlsClient.py"), std::to_string(Port()),
                               std::to_string(AEcho)};
    a.insert(a.end(), AExtra.begin(), AExtra.end());
    return RunChild(a, 60s);
  }
};

}  // namespace

TEST_F(SocksTls, TlsAndPlainOnOnePort) {
  TLoopbackServer echo(EchoHandler);
  MakeProxy();
  FProxy->Secure().SetValue(3);
  Start();
  auto r = Client(echo.Port());
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Out.rfind("OK TLSv1.", 0), 0u) << r.Out;
  ASSERT_TRUE(WaitLine(S("Exception: Connection Closed Gracefully.")));
  EXPECT_EQ(FProxy->TrafTot().Value(), 200000);  // the plain relayed bytes, not the records
  // A plain SOCKS 5 client on the same port.
  TRawClient cl("127.0.0.1", Port());
  ASSERT_EQ(Socks5Connect(cl, "127.0.0.1", echo.Port()).substr(0, 2), Bytes({5, 0}));
  cl.Send("plain");
  EXPECT_EQ(cl.Recv(5), "plain");
  EXPECT_EQ(FProxy->OnTot().Value(), 2);
}

TEST_F(SocksTls, OpensslClientSpeaksSocks) {
  TLoopbackServer echo(EchoHandler);
  MakeProxy();
  FProxy->Secure().SetValue(1);
  Start();
  // s_client forwards stdin as is: greeting and request at once, then some data.
  const std::string in = Bytes({5, 1, 0}) + V5Request(1, echo.Port(), "127.0.0.1") + "through-tls";
  auto r = RunChild(
      {"sh", "-c", "(cat; sleep 1) | openssl s_client -quiet -no_ign_eof -connect 127.0.0.1:" + std::to_string(Port())},
      30s, in);
  EXPECT_NE(r.Out.find(Bytes({5, 0, 5, 0, 0, 1, 127, 0, 0, 1})), std::string::npos);
  EXPECT_NE(r.Out.find("through-tls"), std::string::npos) << r.Err;
}

TEST_F(SocksTls, ClientWaitingPastPeekStaysPlain) {
  TLoopbackServer echo(EchoHandler);
  MakeProxy();
  FProxy->Secure().SetValue(3);
  Start();
  auto r = Client(echo.Port(), {"--delay", "1"});
  EXPECT_NE(r.ExitCode, 0) << r.Out;
  // Its ClientHello met the SOCKS server as plain bytes.
  EXPECT_TRUE(WaitLine(S("Exception: Wrong SOCKS-version")));
  EXPECT_EQ(FProxy->OnTot().Value(), 1);
}

TEST_F(SocksTls, FailedHandshakesLeaveNoTrace) {
  TLoopbackServer echo(EchoHandler);
  MakeProxy();
  FProxy->Secure().SetValue(4);  // TLS 1.3 only
  Start();
  const size_t lines = Texts().size();
  auto r = Client(echo.Port(), {"--max-tls", "1.2"});
  EXPECT_EQ(r.ExitCode, 2) << r.Out;
  // A record header followed by junk.
  {
    TRawClient cl("127.0.0.1", Port());
    cl.Send(Bytes({0x16, 0x03, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5}) + std::string(100, 'x'));
    EXPECT_TRUE(cl.Closed());
  }
  // A handshake record begun and never finished: dropped after the 0.5 s read limit.
  {
    TRawClient cl("127.0.0.1", Port());
    cl.Send(Bytes({0x16, 0x03, 0x01, 0x02, 0x00, 0x01}));
    EXPECT_TRUE(cl.Closed(5000));
  }
  Settle(600ms);
  EXPECT_EQ(Texts().size(), lines);
  EXPECT_EQ(FProxy->OnTot().Value(), 0);
  EXPECT_EQ(FProxy->DropTot().Value(), 0);
  // The service goes on: a TLS 1.3 client is served.
  auto ok = Client(echo.Port());
  EXPECT_EQ(ok.ExitCode, 0) << ok.Out << ok.Err;
  EXPECT_EQ(ok.Out.rfind("OK TLSv1.3", 0), 0u);
}

// Detection and handshake run in the connection's own thread: twenty clients that send
// nothing and one that trickles its ClientHello hold nobody else, and the trickled
// handshake ends at its overall bound although every byte comes within the read limit.
TEST_F(SocksTls, SlowClientsHoldOnlyTheirOwnThread) {
  TLoopbackServer echo(EchoHandler);
  MakeProxy();
  FProxy->Secure().SetValue(3);
  Start();
  std::vector<std::unique_ptr<TRawClient>> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<TRawClient>("127.0.0.1", Port()));
  const std::string hello = ClientHello();
  ASSERT_GT(hello.size(), 150u);
  ASSERT_EQ(hello.substr(0, 2), Bytes({0x16, 0x03}));
  TRawClient trickled("127.0.0.1", Port());
  std::atomic<size_t> sent{0};
  std::atomic<bool> quit{false};
  const auto t0 = std::chrono::steady_clock::now();
  // The record header's first two bytes together, then one byte every 100 ms.
  std::thread trickle([&] {
    if (::send(trickled.Fd(), hello.data(), 2, MSG_NOSIGNAL) != 2) return;
    for (size_t i = 2; i < hello.size() && !quit; ++i) {
      std::this_thread::sleep_for(100ms);
      if (::send(trickled.Fd(), hello.data() + i, 1, MSG_NOSIGNAL) != 1) break;
      sent = i + 1;
    }
  });
  std::this_thread::sleep_for(50ms);
  const auto t1 = std::chrono::steady_clock::now();
  TRawClient cl("127.0.0.1", Port());
  const std::string reply = Socks5Connect(cl, "127.0.0.1", echo.Port());
  const auto waited = std::chrono::steady_clock::now() - t1;
  EXPECT_EQ(reply.substr(0, 2), Bytes({5, 0}));
  EXPECT_LT(waited, 2s);
  cl.Send("plain");
  EXPECT_EQ(cl.Recv(5), "plain");
  // The silent ones stayed plain and are served as SOCKS once they speak.
  EXPECT_EQ(Socks5Connect(*silent[0], "127.0.0.1", echo.Port()).substr(0, 2), Bytes({5, 0}));
  // The trickled handshake is cut at about 10 s, its ClientHello still unfinished.
  const bool closed = trickled.Closed(20000);
  const auto cut = std::chrono::steady_clock::now() - t0;
  quit = true;
  trickle.join();
  EXPECT_TRUE(closed);
  EXPECT_GE(cut, 9s);
  EXPECT_LT(cut, 15s);
  EXPECT_LT(sent.load(), hello.size());
  Settle();
  EXPECT_EQ(Count(S("Connected: 127.0.0.1:" + std::to_string(trickled.LocalPort()))), 0);
  EXPECT_EQ(FProxy->OnTot().Value(), 21);
  EXPECT_EQ(FProxy->DropTot().Value(), 0);
}

// A record header whose first byte comes alone is still detected: the peek waits for the
// second byte, within the same 0.5 s.
TEST_F(SocksTls, RecordHeaderSplitAfterItsFirstByte) {
  TLoopbackServer echo(EchoHandler);
  MakeProxy();
  FProxy->Secure().SetValue(3);
  Start();
  auto r = Client(echo.Port(), {"--first-byte-alone", "0.2", "--bytes", "1000"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Out.rfind("OK TLSv1.", 0), 0u) << r.Out;
  // A lone 0x16 with nothing after it for 0.5 s is plain: the SOCKS server gets it.
  TRawClient cl("127.0.0.1", Port());
  ASSERT_TRUE(cl.Send(Bytes({0x16})));
  EXPECT_TRUE(WaitLine(S("Exception: Wrong SOCKS-version")));
  EXPECT_TRUE(cl.Closed());
  EXPECT_EQ(FProxy->OnTot().Value(), 2);
}

// A valid certificate whose key file is gone is not renewed: the service runs plain.
TEST_F(SocksTls, MissingKeyMeansNoTls) {
  TLoopbackServer echo(EchoHandler);
  ASSERT_TRUE(MakeCert());
  ASSERT_EQ(::unlink((Core().FAppPath + "QuillmorDemo.key").c_str()), 0);
  MakeProxy();
  FProxy->Secure().SetValue(1);
  FProxy->DoStart();
  ASSERT_TRUE(FProxy->Listening());
  EXPECT_EQ(Texts(), (std::vector<std::string>{S("Inbound connection encryption disabled due to missing certificate"),
                                               S("Started")}));
  // A TLS client is not switched: its ClientHello meets the SOCKS server.
  auto r = Client(echo.Port());
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_TRUE(WaitLine(S("Exception: Wrong SOCKS-version")));
  TRawClient cl("127.0.0.1", Port());
  EXPECT_EQ(Socks5Connect(cl, "127.0.0.1", echo.Port()).substr(0, 2), Bytes({5, 0}));
}
