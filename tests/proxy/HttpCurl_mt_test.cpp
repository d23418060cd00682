// The HTTP proxy service against curl on loopback: forwarded GET, POST and HEAD, CONNECT
// tunnels, TLS to the proxy on the same port, Basic proxy credentials, https origins.
#include <gtest/gtest.h>

#include "proxy/HTTPProxyServer.h"
#include "tests/support/HttpTestUtil.h"
#include "tests/support/NetTestUtil.h"

using namespace Kit;

namespace {

class HttpCurl : public THttpFixture {};

std::string OriginUrl(const TRecordingOrigin& AOrigin, const std::string& APath) {
  return "http://127.0.0.1:" + std::to_string(AOrigin.Port()) + APath;
}

}  // namespace

TEST_F(HttpCurl, GetIsForwardedAsHttp10WithConnectionClose) {
  TRecordingOrigin origin;
  MakeHttp();
  Start();
  auto r = Curl({"-x", ProxyUrl(), "-A", "t", "-H", "Accept:", OriginUrl(origin, "/bytes/300000?q=1")});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_TRUE(r.Out == PatternBytes(300000)) << "body differs, " << r.Out.size() << " bytes";
  const std::string host = "127.0.0.1:" + std::to_string(origin.Port());
  EXPECT_EQ(origin.Last(), "GET /bytes/300000?q=1 HTTP/1.0\r\nHost: " + host +
                               "\r\nUser-Agent: t\r\nProxy-Connection: Keep-Alive\r\nConnection: close\r\n\r\n");
  // curl keeps the connection (Proxy-Connection: Keep-Alive) and then closes it.
  ASSERT_NE(WaitPrefix(S("Exception: ")), "");
  auto t = Texts();
  ASSERT_EQ(t.size(), 5u);
  const std::string peer = t[1].substr(t[1].find("127.0.0.1:"));
  EXPECT_EQ(t[1], S("Connected: " + peer));
  EXPECT_EQ(t[2], S("Authenticated: " + peer));
  EXPECT_EQ(t[3], S("Disconnected: " + peer));
  EXPECT_EQ(t[4], S("Exception: Connection Closed Gracefully."));
  EXPECT_EQ(FProxy->OnNow().Value(), 0);
  EXPECT_EQ(FProxy->OnTot().Value(), 1);
  EXPECT_EQ(FProxy->TrafTot().Value(), 0);  // forwarded requests count no traffic
}

TEST_F(HttpCurl, PostBodiesArriveByteForByte) {
  TRecordingOrigin origin([](const std::string& Req) {
    std::string body = Req.substr(Req.find("\r\n\r\n") + 4);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  MakeHttp();
  Start();
  TTempDir dir;
  const std::string data = PatternBytes(1 << 20);
  WriteFile(dir.File("body"), data);
  // Plain Content-Length.
  auto r = Curl({"-x", ProxyUrl(), "-H", "Expect:", "--data-binary", "@" + dir.File("body"), OriginUrl(origin, "/p")});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_TRUE(r.Out == data);
  std::string got = origin.Last();
  EXPECT_EQ(got.rfind("POST /p HTTP/1.0\r\n", 0), 0u);
  EXPECT_EQ(HeaderValue(HeadOf(got), "Content-Length"), std::to_string(data.size()));
  EXPECT_TRUE(got.substr(HeadOf(got).size()) == data);

  // A chunked upload reaches the origin de-chunked with its length.
  r = Curl({"-x", ProxyUrl(), "-H", "Expect:", "-H", "Transfer-Encoding: chunked", "--data-binary",
            "@" + dir.File("body"), OriginUrl(origin, "/c")});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_TRUE(r.Out == data);
  got = origin.Last();
  std::string head = HeadOf(got);
  EXPECT_EQ(HeaderValue(head, "Content-Length"), std::to_string(data.size())) << head;
  EXPECT_EQ(HeaderValue(head, "Transfer-Encoding"), "") << head;
  EXPECT_TRUE(got.substr(head.size()) == data);
}

TEST_F(HttpCurl, BodiesBeyondSixtyFourMiBPassWhole) {
  // Above 64 MiB the whole body is kept in an unnamed file before it is relayed.
  TRecordingOrigin origin([](const std::string& Req) {
    std::string body = Req.substr(Req.find("\r\n\r\n") + 4);
    std::string sum = std::to_string(body.size()) + " " + Fnv1aHex(body);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(sum.size()) + "\r\n\r\n" + sum;
  });
  MakeHttp();
  Start();
  TTempDir dir;
  const std::string data = PatternBytes((64u << 20) + 12345);
  WriteFile(dir.File("big"), data);
  // Moving 64 MiB each way takes a sanitizer build on a busy machine well beyond the
  // usual 15 s.
  const auto slow = std::chrono::seconds(90);
  auto r =
      Curl({"-x", ProxyUrl(), "-H", "Expect:", "--data-binary", "@" + dir.File("big"), OriginUrl(origin, "/up")}, slow);
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, std::to_string(data.size()) + " " + Fnv1aHex(data));
  const size_t down = (64u << 20) + 777;
  TRecordingOrigin pattern;
  r = Curl({"-x", ProxyUrl(), "-o", dir.File("down"), OriginUrl(pattern, "/bytes/" + std::to_string(down))}, slow);
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_TRUE(ReadFile(dir.File("down")) == PatternBytes(down));
}

TEST_F(HttpCurl, HeadGetsTheHeadAtOnce) {
  // The origin announces a length but, rightly, sends no body.
  TRecordingOrigin origin([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nX-Test: head\r\n\r\n");
  });
  origin.Hang = false;
  MakeHttp();
  Start();
  auto before = std::chrono::steady_clock::now();
  auto r = Curl({"-I", "-x", ProxyUrl(), OriginUrl(origin, "/h")});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_NE(r.Out.find("X-Test: head"), std::string::npos) << r.Out;
  EXPECT_EQ(origin.Last().rfind("HEAD /h HTTP/1.0\r\n", 0), 0u);
}

TEST_F(HttpCurl, ConnectTunnelCarriesTheBody) {
  TRecordingOrigin origin;
  MakeHttp();
  Start();
  auto r = Curl({"-p", "-x", ProxyUrl(), "-v", OriginUrl(origin, "/bytes/2000000")});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_TRUE(r.Out == PatternBytes(2000000));
  EXPECT_NE(r.Err.find("HTTP/1.0 200 Connection established"), std::string::npos) << r.Err;
  // Through a tunnel the origin sees the client's own request.
  EXPECT_EQ(origin.Last().rfind("GET /bytes/2000000 HTTP/1.1\r\n", 0), 0u) << origin.Last();
  ASSERT_TRUE(WaitOnNow(0));
}

TEST_F(HttpCurl, TlsToTheProxyOnTheSamePort) {
  TRecordingOrigin origin;
  MakeHttp().Secure().SetValue(3);
  Start();
  auto r = Curl({"--proxy", "https://127.0.0.1:" + std::to_string(Port()), "--proxy-insecure",
                 OriginUrl(origin, "/bytes/100000")});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_TRUE(r.Out == PatternBytes(100000));
  // And plain on the same port.
  r = Curl({"-x", ProxyUrl(), OriginUrl(origin, "/bytes/10")});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, PatternBytes(10));
  // CONNECT over TLS to the proxy as well.
  r = Curl({"-p", "--proxy", "https://127.0.0.1:" + std::to_string(Port()), "--proxy-insecure",
            OriginUrl(origin, "/bytes/50000")});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_TRUE(r.Out == PatternBytes(50000));
}

TEST_F(HttpCurl, OneConnectionServesSeveralRequestsPlainAndOverTls) {
  // Like most origins, this one answers the proxy's close request with its own close.
  TRecordingOrigin origin([](const std::string& Req) {
    std::string path = Req.substr(Req.find(' ') + 1, Req.find(' ', Req.find(' ') + 1) - Req.find(' ') - 1);
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
  });
  MakeHttp().Secure().SetValue(3);
  Start();
  const std::string tlsUrl = "https://127.0.0.1:" + std::to_string(Port());
  const std::vector<std::vector<std::string>> proxies = {{"-x", ProxyUrl()}, {"--proxy", tlsUrl, "--proxy-insecure"}};
  int64_t connections = 0;
  for (const auto& proxy : proxies) {
    SCOPED_TRACE(proxy[1]);
    std::vector<std::string> args = proxy;
    args.insert(args.end(), {"-w", " %{num_connects}\n", OriginUrl(origin, "/a"), OriginUrl(origin, "/b"),
                             OriginUrl(origin, "/c"), OriginUrl(origin, "/d")});
    auto r = Curl(args);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // One connection made for the first transfer, the others ride on it.
    EXPECT_EQ(r.Out, "/a 1\n/b 0\n/c 0\n/d 0\n");
    EXPECT_EQ(FProxy->OnTot().Value(), ++connections);
  }
  EXPECT_EQ(origin.Received().size(), 8u);
  ASSERT_TRUE(WaitOnNow(0));
}

TEST_F(HttpCurl, ProxyCredentials) {
  TRecordingOrigin origin;
  TProxyServer& p = MakeHttp();
  p.User().SetValue("user");
  p.Pass().SetValue("s3cret");
  Start();
  // Right.
  auto r = Curl({"-x", ProxyUrl(), "--proxy-user", "user:s3cret", OriginUrl(origin, "/bytes/1000")});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, PatternBytes(1000));
  EXPECT_EQ(origin.Last().find("Proxy-Authorization"), std::string::npos) << origin.Last();
  EXPECT_EQ(origin.Received().size(), 1u);
  EXPECT_EQ(p.DropTot().Value(), 0);

  // Wrong and missing: the 407 line alone, nothing reaches the origin, one drop each.
  r = Curl({"-x", ProxyUrl(), "--proxy-user", "user:S3cret", "-w", "%{http_code}", OriginUrl(origin, "/bytes/1000")});
  EXPECT_EQ(r.Out, "407") << r.Err;
  r = Curl({"-x", ProxyUrl(), "-w", "%{http_code}", OriginUrl(origin, "/bytes/1000")});
  EXPECT_EQ(r.Out, "407") << r.Err;
  r = Curl({"-p", "-x", ProxyUrl(), OriginUrl(origin, "/bytes/1000")});
  EXPECT_NE(r.ExitCode, 0);
  r = Curl({"-p", "-x", ProxyUrl(), "--proxy-user", "user:s3cret", OriginUrl(origin, "/bytes/1000")});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(origin.Received().size(), 2u);
  EXPECT_TRUE(PumpUntil([&] { return p.DropTot().Value() == 3; }, std::chrono::seconds(5)));
  ASSERT_TRUE(WaitOnNow(0));
  int failed = 0, none = 0;
  for (const auto& t : Texts()) {
    EXPECT_EQ(t.find("s3cret"), std::string::npos) << t;
    EXPECT_EQ(t.find("dXNlcj"), std::string::npos) << t;
    if (t.rfind(S("Authentication failed: 127.0.0.1:"), 0) == 0) {
      ++failed;
      if (t.size() > 7 && t.compare(t.size() - 9, 9, " @ <none>") == 0) ++none;
    }
  }
  EXPECT_EQ(failed, 3);
  EXPECT_EQ(none, 2);
}

TEST_F(HttpCurl, HttpsOriginIsVerifiedOverTls) {
  TTempDir dir;
  ASSERT_TRUE(MakeTestCA(dir.Path()));
  WriteFile(dir.File("index.txt"), "hello over tls\n");
  uint16_t originPort = FreePort();
  // openssl s_server serves files from its working directory with -WWW.
  std::vector<std::string> argv = {"sh", "-c",
                                   "cd " + dir.Path() + " && exec openssl s_server -quiet -WWW -accept " +
                                       std::to_string(originPort) + " -cert server.crt -key server.key"};
  // Start it in the background through a tiny wrapper: it ends with the test.
  std::string pid = RunChild({"sh", "-c", "(" + argv[2] + ") >/dev/null 2>&1 & echo $!"}, std::chrono::seconds(5)).Out;
  ASSERT_FALSE(pid.empty());
  struct TKill {
    std::string Pid;
    ~TKill() { RunChild({"kill", Pid}, std::chrono::seconds(5)); }
  } kill{pid.substr(0, pid.find('\n'))};
  // The listener must be this s_server's own: another program on the port would answer too.
  const pid_t serverPid = static_cast<pid_t>(std::stol(kill.Pid));
  ASSERT_TRUE(PumpUntil([&] { return Kit::IsListening(originPort, serverPid); }, std::chrono::seconds(10)));

  const std::string url = "https://localhost:" + std::to_string(originPort) + "/index.txt";
  // Without the test CA the origin cannot be verified: the request fails like a failed connect.
  {
    MakeHttp();
    Start();
    TRawClient c("127.0.0.1", Port());
    ASSERT_TRUE(c.Send("GET " + url + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    TExchange e = RecvAll(c.Fd(), 10000);
    EXPECT_EQ(e.Bytes, "");
    EXPECT_TRUE(e.Closed);
    FProxy.reset();
  }
  TIdHTTPProxyServer::DefaultOriginCAFile = dir.File("ca.crt");
  MakeHttp();
  Start();
  // curl asks the proxy for the https URI itself only in this form (no tunnel).
  TRawClient c("127.0.0.1", Port());
  ASSERT_TRUE(c.Send("GET " + url + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  TExchange e = RecvAll(c.Fd(), 10000);
  const std::string& resp = e.Bytes;
  EXPECT_EQ(resp.rfind("HTTP/1.0 200 ok\r\n", 0), 0u) << resp;
  EXPECT_NE(resp.find("\r\nProxy-Connection: close\r\n"), std::string::npos) << resp;
  EXPECT_NE(resp.find("hello over tls\n"), std::string::npos) << resp;
  EXPECT_TRUE(e.Closed);
  // The certificate names "localhost" only: the IP address fails the host-name check.
  TRawClient d("127.0.0.1", Port());
  ASSERT_TRUE(d.Send("GET https://127.0.0.1:" + std::to_string(originPort) + "/index.txt HTTP/1.1\r\n\r\n"));
  e = RecvAll(d.Fd(), 10000);
  EXPECT_EQ(e.Bytes, "");
  EXPECT_TRUE(e.Closed);
}
