// The HTTP proxy service against curl on loopback: forwarded GET, POST and HEAD, CONNECT
// tunnels, TLS to the proxy on the same port, Basic proxy credentials, https origins.
#include <gtest/gtest.h>

#include "proxy/HTTPProxyServer.h"
#include "tests/support/HttpTestUtil.h"

using namespace TestNet;
using namespace HttpTest;

namespace {

class HttpCurl : public THttpFixture {};

std::string OriginUrl(const TRecordingOrigin& AOrigin, const std::string& APath) {
  return "http://127.0.0.1:" + std::to_string(AOrigin.Port()) + APath;
}

}  // namespace

TEST_F(HttpCurl, GetIsForwardedAsHttp10WithConnectionClose) {
  TRecordingOrigin Origin;
  MakeHttp();
  Start();
  auto R = Curl({"-x", ProxyUrl(), "-A", "t", "-H", "Accept:", OriginUrl(Origin, "/bytes/300000?q=1")});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_TRUE(R.Out == PatternBytes(300000)) << "body differs, " << R.Out.size() << " bytes";
  const std::string Host = "127.0.0.1:" + std::to_string(Origin.Port());
  EXPECT_EQ(Origin.Last(), "GET /bytes/300000?q=1 HTTP/1.0\r\nHost: " + Host +
                               "\r\nUser-Agent: t\r\nProxy-Connection: Keep-Alive\r\nConnection: close\r\n\r\n");
  // curl keeps the connection (Proxy-Connection: Keep-Alive) and then closes it.
  ASSERT_NE(WaitPrefix(S("Exception: ")), "");
  auto T = Texts();
  ASSERT_EQ(T.size(), 5u);
  const std::string Peer = T[1].substr(T[1].find("127.0.0.1:"));
  EXPECT_EQ(T[1], S("Connected: " + Peer));
  EXPECT_EQ(T[2], S("Authenticated: " + Peer));
  EXPECT_EQ(T[3], S("Disconnected: " + Peer));
  EXPECT_EQ(T[4], S("Exception: Connection Closed Gracefully."));
  EXPECT_EQ(FProxy->OnNow().Value(), 0);
  EXPECT_EQ(FProxy->OnTot().Value(), 1);
  EXPECT_EQ(FProxy->TrafTot().Value(), 0);  // forwarded requests count no traffic
}

TEST_F(HttpCurl, PostBodiesArriveByteForByte) {
  TRecordingOrigin Origin([](const std::string& Req) {
    std::string Body = Req.substr(Req.find("\r\n\r\n") + 4);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
  });
  MakeHttp();
  Start();
  TTempDir Dir;
  const std::string Data = PatternBytes(1 << 20);
  WriteFile(Dir.File("body"), Data);
  // Plain Content-Length.
  auto R = Curl({"-x", ProxyUrl(), "-H", "Expect:", "--data-binary", "@" + Dir.File("body"), OriginUrl(Origin, "/p")});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_TRUE(R.Out == Data);
  std::string Got = Origin.Last();
  EXPECT_EQ(Got.rfind("POST /p HTTP/1.0\r\n", 0), 0u);
  EXPECT_EQ(HeaderValue(HeadOf(Got), "Content-Length"), std::to_string(Data.size()));
  EXPECT_TRUE(Got.substr(HeadOf(Got).size()) == Data);

  // A chunked upload reaches the origin de-chunked with its length.
  R = Curl({"-x", ProxyUrl(), "-H", "Expect:", "-H", "Transfer-Encoding: chunked", "--data-binary",
            "@" + Dir.File("body"), OriginUrl(Origin, "/c")});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_TRUE(R.Out == Data);
  Got = Origin.Last();
  std::string Head = HeadOf(Got);
  EXPECT_EQ(HeaderValue(Head, "Content-Length"), std::to_string(Data.size())) << Head;
  EXPECT_EQ(HeaderValue(Head, "Transfer-Encoding"), "") << Head;
  EXPECT_TRUE(Got.substr(Head.size()) == Data);
}

TEST_F(HttpCurl, BodiesBeyondSixtyFourMiBPassWhole) {
  // Above 64 MiB the whole body is kept in an unnamed file before it is relayed.
  TRecordingOrigin Origin([](const std::string& Req) {
    std::string Body = Req.substr(Req.find("\r\n\r\n") + 4);
    std::string Sum = std::to_string(Body.size()) + " " + Fnv1aHex(Body);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Sum.size()) + "\r\n\r\n" + Sum;
  });
  MakeHttp();
  Start();
  TTempDir Dir;
  const std::string Data = PatternBytes((64u << 20) + 12345);
  WriteFile(Dir.File("big"), Data);
  auto R = Curl({"-x", ProxyUrl(), "-H", "Expect:", "--data-binary", "@" + Dir.File("big"), OriginUrl(Origin, "/up")});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(R.Out, std::to_string(Data.size()) + " " + Fnv1aHex(Data));
  const size_t Down = (64u << 20) + 777;
  TRecordingOrigin Pattern;
  R = Curl({"-x", ProxyUrl(), "-o", Dir.File("down"), OriginUrl(Pattern, "/bytes/" + std::to_string(Down))});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_TRUE(ReadFile(Dir.File("down")) == PatternBytes(Down));
}

TEST_F(HttpCurl, HeadGetsTheHeadAtOnce) {
  // The origin announces a length but, rightly, sends no body.
  TRecordingOrigin Origin([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nX-Test: head\r\n\r\n");
  });
  Origin.Hang = false;
  MakeHttp();
  Start();
  auto Before = std::chrono::steady_clock::now();
  auto R = Curl({"-I", "-x", ProxyUrl(), OriginUrl(Origin, "/h")});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_LT(std::chrono::steady_clock::now() - Before, std::chrono::seconds(5));
  EXPECT_NE(R.Out.find("X-Test: head"), std::string::npos) << R.Out;
  EXPECT_EQ(Origin.Last().rfind("HEAD /h HTTP/1.0\r\n", 0), 0u);
}

TEST_F(HttpCurl, ConnectTunnelCarriesTheBody) {
  TRecordingOrigin Origin;
  MakeHttp();
  Start();
  auto R = Curl({"-p", "-x", ProxyUrl(), "-v", OriginUrl(Origin, "/bytes/2000000")});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_TRUE(R.Out == PatternBytes(2000000));
  EXPECT_NE(R.Err.find("HTTP/1.0 200 Connection established"), std::string::npos) << R.Err;
  // Through a tunnel the origin sees the client's own request.
  EXPECT_EQ(Origin.Last().rfind("GET /bytes/2000000 HTTP/1.1\r\n", 0), 0u) << Origin.Last();
  ASSERT_TRUE(WaitOnNow(0));
}

TEST_F(HttpCurl, TlsToTheProxyOnTheSamePort) {
  TRecordingOrigin Origin;
  MakeHttp().Secure().SetValue(3);
  Start();
  auto R = Curl({"--proxy", "https://127.0.0.1:" + std::to_string(Port()), "--proxy-insecure",
                 OriginUrl(Origin, "/bytes/100000")});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_TRUE(R.Out == PatternBytes(100000));
  // And plain on the same port.
  R = Curl({"-x", ProxyUrl(), OriginUrl(Origin, "/bytes/10")});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(R.Out, PatternBytes(10));
  // CONNECT over TLS to the proxy as well.
  R = Curl({"-p", "--proxy", "https://127.0.0.1:" + std::to_string(Port()), "--proxy-insecure",
            OriginUrl(Origin, "/bytes/50000")});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_TRUE(R.Out == PatternBytes(50000));
}

TEST_F(HttpCurl, ProxyCredentials) {
  TRecordingOrigin Origin;
  TProxyServer& P = MakeHttp();
  P.User().SetValue("user");
  P.Pass().SetValue("s3cret");
  Start();
  // Right.
  auto R = Curl({"-x", ProxyUrl(), "--proxy-user", "user:s3cret", OriginUrl(Origin, "/bytes/1000")});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(R.Out, PatternBytes(1000));
  EXPECT_EQ(Origin.Last().find("Proxy-Authorization"), std::string::npos) << Origin.Last();
  EXPECT_EQ(Origin.Received().size(), 1u);
  EXPECT_EQ(P.DropTot().Value(), 0);

  // Wrong and missing: the 407 line alone, nothing reaches the origin, one drop each.
  R = Curl({"-x", ProxyUrl(), "--proxy-user", "user:S3cret", "-w", "%{http_code}", OriginUrl(Origin, "/bytes/1000")});
  EXPECT_EQ(R.Out, "407") << R.Err;
  R = Curl({"-x", ProxyUrl(), "-w", "%{http_code}", OriginUrl(Origin, "/bytes/1000")});
  EXPECT_EQ(R.Out, "407") << R.Err;
  R = Curl({"-p", "-x", ProxyUrl(), OriginUrl(Origin, "/bytes/1000")});
  EXPECT_NE(R.ExitCode, 0);
  R = Curl({"-p", "-x", ProxyUrl(), "--proxy-user", "user:s3cret", OriginUrl(Origin, "/bytes/1000")});
  EXPECT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(Origin.Received().size(), 2u);
  EXPECT_TRUE(PumpUntil([&] { return P.DropTot().Value() == 3; }, std::chrono::seconds(5)));
  ASSERT_TRUE(WaitOnNow(0));
  int Failed = 0, None = 0;
  for (const auto& T : Texts()) {
    EXPECT_EQ(T.find("s3cret"), std::string::npos) << T;
    EXPECT_EQ(T.find("dXNlcj"), std::string::npos) << T;
    if (T.rfind(S("Authentication failed: 127.0.0.1:"), 0) == 0) {
      ++Failed;
      if (T.size() > 7 && T.compare(T.size() - 9, 9, " @ <none>") == 0) ++None;
    }
  }
  EXPECT_EQ(Failed, 3);
  EXPECT_EQ(None, 2);
}

TEST_F(HttpCurl, HttpsOriginIsVerifiedOverTls) {
  TTempDir Dir;
  ASSERT_TRUE(MakeTestCA(Dir.Path()));
  WriteFile(Dir.File("index.txt"), "hello over tls\n");
  uint16_t OriginPort = FreePort();
  // openssl s_server serves files from its working directory with -WWW.
  std::vector<std::string> Argv = {"sh", "-c",
                                   "cd " + Dir.Path() + " && exec openssl s_server -quiet -WWW -accept " +
                                       std::to_string(OriginPort) + " -cert server.crt -key server.key"};
  // Start it in the background through a tiny wrapper: it ends with the test.
  std::string Pid = RunChild({"sh", "-c", "(" + Argv[2] + ") >/dev/null 2>&1 & echo $!"}, std::chrono::seconds(5)).Out;
  ASSERT_FALSE(Pid.empty());
  struct TKill {
    std::string Pid;
    ~TKill() { RunChild({"kill", Pid}, std::chrono::seconds(5)); }
  } Kill{Pid.substr(0, Pid.find('\n'))};
  ASSERT_TRUE(PumpUntil(
      [&] {
        TRawClient C("127.0.0.1", OriginPort);
        return C.Ok();
      },
      std::chrono::seconds(10)));

  const std::string Url = "https://localhost:" + std::to_string(OriginPort) + "/index.txt";
  // Without the test CA the origin cannot be verified: the request fails like a failed connect.
  {
    MakeHttp();
    Start();
    TRawClient C("127.0.0.1", Port());
    ASSERT_TRUE(C.Send("GET " + Url + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    TExchange E = RecvAll(C.Fd(), 10000);
    EXPECT_EQ(E.Bytes, "");
    EXPECT_TRUE(E.Closed);
    FProxy.reset();
  }
  TIdHTTPProxyServer::DefaultOriginCAFile = Dir.File("ca.crt");
  MakeHttp();
  Start();
  // curl asks the proxy for the https URI itself only in this form (no tunnel).
  TRawClient C("127.0.0.1", Port());
  ASSERT_TRUE(C.Send("GET " + Url + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  TExchange E = RecvAll(C.Fd(), 10000);
  const std::string& Resp = E.Bytes;
  EXPECT_EQ(Resp.rfind("HTTP/1.0 200 ok\r\n", 0), 0u) << Resp;
  EXPECT_NE(Resp.find("\r\nProxy-Connection: close\r\n"), std::string::npos) << Resp;
  EXPECT_NE(Resp.find("hello over tls\n"), std::string::npos) << Resp;
  EXPECT_TRUE(E.Closed);
  // The certificate names "localhost" only: the IP address fails the host-name check.
  TRawClient D("127.0.0.1", Port());
  ASSERT_TRUE(D.Send("GET https://127.0.0.1:" + std::to_string(OriginPort) + "/index.txt HTTP/1.1\r\n\r\n"));
  E = RecvAll(D.Fd(), 10000);
  EXPECT_EQ(E.Bytes, "");
  EXPECT_TRUE(E.Closed);
}
