// The HTTP proxy service byte for byte on raw loopback sockets: what the origin receives,
// the keep-alive table, the proxy's own reply lines, tunnels, refusals and bad input.
#include <gtest/gtest.h>

#include "proxy/HttpParse.h"
#include "tests/support/HttpTestUtil.h"

using namespace TestNet;
using namespace HttpTest;

namespace {

class HttpRaw : public THttpFixture {
protected:
  std::string OriginBase(const TRecordingOrigin& AOrigin) const {
    return "http://127.0.0.1:" + std::to_string(AOrigin.Port());
  }
  // Sends ARequest on a fresh connection and returns everything until the proxy closes.
  TExchange Once(const std::string& ARequest, int ATimeoutMs = 5000) {
    TRawClient C("127.0.0.1", Port());
    EXPECT_TRUE(C.Send(ARequest));
    return RecvAll(C.Fd(), ATimeoutMs);
  }
  // True when the proxy closes AClient within a short while.
  bool ClosesSoon(TRawClient& AClient) { return RecvAll(AClient.Fd(), 3000).Closed; }
};

const std::string Ok2 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

}  // namespace

TEST_F(HttpRaw, OriginReceivesExactRequest) {
  TRecordingOrigin Origin;
  MakeHttp();
  Start();
  const std::string B = OriginBase(Origin);
  struct Case {
    std::string Request;
    std::string AtOrigin;
  };
  const Case Cases[] = {
      // Connection replaced in place.
      {"GET " + B + "/a?x=1 HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nX: 1\r\n\r\n",
       "GET /a?x=1 HTTP/1.0\r\nHost: h\r\nConnection: close\r\nX: 1\r\n\r\n"},
      // Appended after the other lines.
      {"GET " + B + "/b HTTP/1.1\r\nHost: h\r\nX: 1\r\n\r\n",
       "GET /b HTTP/1.0\r\nHost: h\r\nX: 1\r\nConnection: close\r\n\r\n"},
      // Every Proxy-Authorization goes, also on a service without credentials.
      {"GET " + B +
           "/c HTTP/1.1\r\nProxy-Authorization: Basic QQ==\r\nHost: h\r\nproxy-authorization: Basic Qg==\r\n\r\n",
       "GET /c HTTP/1.0\r\nHost: h\r\nConnection: close\r\n\r\n"},
      // Lower-case method, no path, query kept, fragment dropped.
      {"get " + B + "?q=2#f HTTP/1.1\r\n\r\n", "GET /?q=2 HTTP/1.0\r\nConnection: close\r\n\r\n"},
      {"HEAD " + B + " HTTP/1.0\r\n\r\n", "HEAD / HTTP/1.0\r\nConnection: close\r\n\r\n"},
      // Values that trip proxies that drop headers named in Connection are plain values here.
      {"GET " + B + "/d HTTP/1.1\r\nConnection: connection\r\nProxy-Connection: proxy-connection, close\r\n\r\n",
       "GET /d HTTP/1.0\r\nConnection: close\r\nProxy-Connection: proxy-connection, close\r\n\r\n"},
      // A body of exactly Content-Length bytes; a zero length forwards the head only.
      {"POST " + B + "/e HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
       "POST /e HTTP/1.0\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
      {"POST " + B + "/f HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
       "POST /f HTTP/1.0\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      // A chunked body arrives de-chunked, with its length in place of Transfer-Encoding.
      {"POST " + B +
           "/g HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nX: y\r\n\r\n5;e=1\r\nhello\r\n6\r\n "
           "world\r\n0\r\nT: 1\r\n\r\n",
       "POST /g HTTP/1.0\r\nHost: h\r\nContent-Length: 11\r\nX: y\r\nConnection: close\r\n\r\nhello world"},
  };
  for (const auto& C : Cases) {
    TRawClient Client("127.0.0.1", Port());
    ASSERT_TRUE(Client.Send(C.Request));
    std::string Resp = ReadResponse(Client.Fd());
    EXPECT_EQ(Resp.substr(0, 17), "HTTP/1.1 200 OK\r\n") << C.Request;
    EXPECT_EQ(Origin.Last(), C.AtOrigin) << C.Request;
  }
}

TEST_F(HttpRaw, KeepAliveTable) {
  TRecordingOrigin Origin([](const std::string&) { return Ok2; });
  MakeHttp();
  Start();
  const std::string U = OriginBase(Origin) + "/k";
  struct Case {
    std::string Version;
    std::string Headers;
    bool Kept;
  };
  const Case Cases[] = {
      {"HTTP/1.1", "", true},
      {"HTTP/1.1", "Connection: close\r\n", false},
      {"HTTP/1.1", "Connection: CLOSE\r\n", false},
      {"HTTP/1.0", "", false},
      {"HTTP/1.0", "Connection: Keep-Alive\r\n", true},
      {"HTTP/1.0", "Proxy-Connection: keep-alive\r\n", true},
      {"HTTP/1.1", "Proxy-Connection: Close\r\nConnection: keep-alive\r\n", false},
      {"HTTP/1.0", "Proxy-Connection: whatever\r\nConnection: close\r\n", true},
      {"HTTP/1.1", "Proxy-Connection: proxy-connection, close\r\n", true},
      {"garbage", "", false},
      {"garbage", "Connection: keep-alive\r\n", true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Version + " " + C.Headers);
    TRawClient Client("127.0.0.1", Port());
    ASSERT_TRUE(Client.Send("GET " + U + " " + C.Version + "\r\n" + C.Headers + "\r\n"));
    std::string Resp = ReadResponse(Client.Fd());
    std::string Head = HeadOf(Resp);
    EXPECT_EQ(Head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(HeaderValue(Head, "Proxy-Connection"), C.Kept ? "keep-alive" : "close");
    if (C.Kept) {
      // A second request on the kept connection is served the same way.
      ASSERT_TRUE(Client.Send("GET " + U + "2 HTTP/1.1\r\nConnection: close\r\n\r\n"));
      Resp = ReadResponse(Client.Fd());
      EXPECT_EQ(Resp, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nProxy-Connection: close\r\n\r\nok");
      EXPECT_EQ(Origin.Last().rfind("GET /k2 HTTP/1.0\r\n", 0), 0u);
    }
    EXPECT_TRUE(ClosesSoon(Client));
  }
  // Without credentials every request of a connection logs its "Authenticated" line.
  ASSERT_TRUE(WaitOnNow(0));
  int Requests = 0;
  for (const auto& C : Cases) Requests += C.Kept ? 2 : 1;
  int Authenticated = 0;
  for (const auto& T : Texts())
    if (T.rfind(S("Authenticated: 127.0.0.1:"), 0) == 0) ++Authenticated;
  EXPECT_EQ(Authenticated, Requests);
}

TEST_F(HttpRaw, ResponseBodiesAndHeads) {
  std::string Reply;
  std::mutex Lock;
  TRecordingOrigin Origin([&](const std::string&) {
    std::lock_guard<std::mutex> G(Lock);
    return Reply;
  });
  MakeHttp();
  Start();
  struct Case {
    std::string Method;
    std::string FromOrigin;
    std::string ToClient;
    bool Kept;  // the request asks for keep-alive (HTTP/1.1)
  };
  const Case Cases[] = {
      // The status line passes unchanged; Proxy-Connection is appended or replaced in place.
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nProxy-Connection: keep-alive\r\n\r\nok", true},
      {"GET", "HTTP/1.1 200 OK\r\nProxy-Connection: x\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nProxy-Connection: keep-alive\r\nContent-Length: 2\r\n\r\nok", true},
      // No length: relayed until the origin closes, and the client is closed too.
      {"GET", "HTTP/1.0 200 OK\r\nX: 1\r\n\r\nstreamed to the end",
       "HTTP/1.0 200 OK\r\nX: 1\r\nProxy-Connection: close\r\n\r\nstreamed to the end", false},
      // HEAD, 204 and 304 carry no body: the head comes at once and the connection stays.
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nProxy-Connection: keep-alive\r\n\r\n", true},
      {"GET", "HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 204 No Content\r\nProxy-Connection: keep-alive\r\n\r\n",
       true},
      {"GET", "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\nProxy-Connection: keep-alive\r\n\r\n", true},
      // Interim responses are skipped to the final one.
      {"GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: 1\r\n\r\n" + Ok2,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nProxy-Connection: keep-alive\r\n\r\nok", true},
      // A length that is not a number: the 502 line, nothing relayed, the connection stays.
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nok", "HTTP/1.0 502 Bad Gateway\r\n\r\n", true},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", "HTTP/1.0 502 Bad Gateway\r\n\r\n",
       true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.FromOrigin);
    {
      std::lock_guard<std::mutex> G(Lock);
      Reply = C.FromOrigin;
    }
    TRawClient Client("127.0.0.1", Port());
    ASSERT_TRUE(Client.Send(C.Method + " " + OriginBase(Origin) + "/r HTTP/1.1\r\n\r\n"));
    if (!C.Kept) {
      TExchange E = RecvAll(Client.Fd());
      EXPECT_EQ(E.Bytes, C.ToClient);
      EXPECT_TRUE(E.Closed);
      continue;
    }
    std::string Got = RecvCount(Client.Fd(), C.ToClient.size());
    EXPECT_EQ(Got, C.ToClient);
    {
      std::lock_guard<std::mutex> G(Lock);
      Reply = Ok2;
    }
    ASSERT_TRUE(Client.Send("GET " + OriginBase(Origin) + "/again HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(ReadResponse(Client.Fd()),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nProxy-Connection: keep-alive\r\n\r\nok");
  }
}

TEST_F(HttpRaw, RefusedRequestsReachNoOrigin) {
  TRecordingOrigin Origin;
  MakeHttp();
  Start();
  const std::string U = OriginBase(Origin) + "/x";
  const std::string Bad = Http::BadRequestReply;
  const std::pair<std::string, std::string> Cases[] = {
      // No request smuggling past the proxy.
      {"POST " + U + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       Bad},
      {"POST " + U + " HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", Bad},
      {"POST " + U + " HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello", Bad},
      {"GET " + U + " HTTP/1.1\r\nHost\t: h\r\n\r\n", Bad},
      {"GET " + U + " HTTP/1.1\r\nHost: h\r\n folded: line\r\n\r\n", Bad},
      {"GET " + U + " HTTP/1.1\r\nno colon here\r\n\r\n", Bad},
      {"POST " + U + " HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", Bad},
      {"POST " + U + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n", Bad},
      {"POST " + U + " HTTP/1.1\r\nContent-Length: abc\r\n\r\n", Bad},
      {"POST " + U + " HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Bad},
      // Unknown Protocol: no reply, the connection closes.
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"GET ftp://127.0.0.1/ HTTP/1.1\r\n\r\n", ""},
      // Ports outside 1..65535 fail like a failed connect, never cut to 16 bits.
      {"GET http://127.0.0.1:" + std::to_string(65536 + Origin.Port()) + "/ HTTP/1.1\r\n\r\n", ""},
      {"GET http://127.0.0.1:0/ HTTP/1.1\r\n\r\n", ""},
      {"CONNECT 127.0.0.1:" + std::to_string(65536 + Origin.Port()) + " HTTP/1.1\r\n\r\n", ""},
      // Missing target or version.
      {"GET\r\n\r\n", ""},
      {"CONNECT\r\n\r\n", ""},
      {"GET " + U + "\r\n\r\n", ""},
  };
  for (const auto& [Request, Reply] : Cases) {
    SCOPED_TRACE(Request);
    TExchange E = Once(Request);
    EXPECT_EQ(E.Bytes, Reply);
    EXPECT_TRUE(E.Closed);
  }
  EXPECT_TRUE(Origin.Received().empty());
  ASSERT_TRUE(WaitLine(S("Exception: Unknown Protocol"), 2));
  ASSERT_TRUE(WaitLine(S("Exception: Port out of range: " + std::to_string(65536 + Origin.Port())), 2));
  ASSERT_TRUE(WaitLine(S("Exception: Port out of range: 0")));
  ASSERT_TRUE(WaitOnNow(0));
  // A version-less request line is fine when Proxy-Connection decides.
  TExchange E = Once("GET " + U + "\r\nProxy-Connection: close\r\n\r\n");
  EXPECT_EQ(E.Bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << E.Bytes;
}

TEST_F(HttpRaw, UnservedLinesGetTheFourHundredLine) {
  TRecordingOrigin Origin([](const std::string&) { return Ok2; });
  MakeHttp();
  Start();
  TRawClient C("127.0.0.1", Port());
  ASSERT_TRUE(C.Send("PUT http://x/ HTTP/1.1\r\nHost: x\r\n\r\n \t\r\n"));
  const std::string Want = "400 PUT http://x/ HTTP/1.1\r\n400 Host: x\r\n400  \t\r\n";
  std::string Got = RecvCount(C.Fd(), Want.size());
  EXPECT_EQ(Got, Want);
  // The connection stays and serves a proper request next.
  ASSERT_TRUE(C.Send("GET " + OriginBase(Origin) + "/ok HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(ReadResponse(C.Fd()), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nProxy-Connection: close\r\n\r\nok");
}

TEST_F(HttpRaw, ConnectionLimitLine) {
  MakeHttp().Limit().SetValue(1);
  Start();
  TRawClient First("127.0.0.1", Port());
  ASSERT_TRUE(WaitOnNow(1));
  TExchange E = [&] {
    TRawClient Second("127.0.0.1", Port());
    return RecvAll(Second.Fd());
  }();
  EXPECT_EQ(E.Bytes, "300 Too many connections. Try again later.\r\n");
  EXPECT_TRUE(E.Closed);
  EXPECT_EQ(FProxy->OnTot().Value(), 1);
}

TEST_F(HttpRaw, CredentialsOnTheWire) {
  TRecordingOrigin Origin([](const std::string&) { return Ok2; });
  TProxyServer& P = MakeHttp();
  // 60 bytes of user, colon and password: the Base64 text is longer than 76 characters.
  const std::string User(29, 'u'), Pass = "p" + std::string(28, 'q') + "\xc3\xa9";
  P.User().SetValue(User);
  P.Pass().SetValue(Pass);
  Start();
  const std::string Good = Http::BasicCredentials(User, Pass);
  ASSERT_GT(Good.size(), 76u);
  const std::string U = OriginBase(Origin) + "/a";
  const std::string Refusal = "HTTP/1.0 407 Proxy Authentication Required\r\n";
  struct Case {
    std::string Headers;
    bool Pass;
    bool None;
  };
  const Case Cases[] = {
      {"Proxy-Authorization: Basic " + Good + "\r\n", true, false},
      {"proxy-authorization: basic " + Good + "\r\n", true, false},
      {"Proxy-Authorization: Basic junk " + Good + "\r\n", true, false},
      {"", false, true},
      {"Proxy-Authorization: Basic " + Http::BasicCredentials(User, "P" + Pass.substr(1)) + "\r\n", false, false},
      {"Proxy-Authorization: Digest " + Good + "\r\n", false, false},
      // Only the first header counts.
      {"Proxy-Authorization: Basic eA==\r\nProxy-Authorization: Basic " + Good + "\r\n", false, false},
  };
  int Drops = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Headers);
    for (const char* Method : {"GET", "CONNECT"}) {
      std::string Line = std::string(Method) + " " +
                         (Method[0] == 'G' ? U : "127.0.0.1:" + std::to_string(Origin.Port())) + " HTTP/1.1\r\n";
      TRawClient Client("127.0.0.1", Port());
      ASSERT_TRUE(Client.Send(Line + C.Headers + "Connection: close\r\n\r\n"));
      if (C.Pass) {
        std::string R = Method[0] == 'G' ? ReadResponse(Client.Fd()) : RecvCount(Client.Fd(), 20);
        EXPECT_EQ(R.substr(0, 9), Method[0] == 'G' ? "HTTP/1.1 " : "HTTP/1.0 ");
        continue;
      }
      ++Drops;
      TExchange E = RecvAll(Client.Fd());
      EXPECT_EQ(E.Bytes, Refusal);
      EXPECT_TRUE(E.Closed);
    }
  }
  // The drop is counted right after the refusal's log line.
  EXPECT_TRUE(PumpUntil([&] { return P.DropTot().Value() == Drops; }, std::chrono::seconds(5)));
  for (const auto& R : Origin.Received()) EXPECT_EQ(R.find("Proxy-Authorization"), std::string::npos);
  ASSERT_TRUE(WaitOnNow(0));
  int None = 0, Plain = 0;
  for (const auto& T : Texts()) {
    EXPECT_EQ(T.find(Good), std::string::npos);
    if (T.rfind(S("Authentication failed: 127.0.0.1:"), 0) != 0) continue;
    if (T.size() >= 9 && T.compare(T.size() - 9, 9, " @ <none>") == 0)
      ++None;
    else
      ++Plain;
  }
  EXPECT_EQ(None, 2);
  EXPECT_EQ(Plain, Drops - 2);
}

TEST_F(HttpRaw, ConnectTunnelRepliesAndEarlyData) {
  TRecordingOrigin Origin;
  MakeHttp();
  Start();
  const std::string Reply = "HTTP/1.0 200 Connection established\r\nProxy-Agent: Quillmor/0.0.5.0\r\n\r\n";
  // Bytes sent right behind the empty line go on without waiting.
  TRawClient C("127.0.0.1", Port());
  ASSERT_TRUE(C.Send("CONNECT 127.0.0.1:" + std::to_string(Origin.Port()) +
                     " HTTP/1.1\r\nHost: x\r\n\r\nGET /bytes/5 HTTP/1.0\r\n\r\n"));
  TExchange E = RecvAll(C.Fd());
  EXPECT_EQ(E.Bytes, Reply + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + PatternBytes(5));
  EXPECT_TRUE(E.Closed);
  EXPECT_EQ(Origin.Last(), "GET /bytes/5 HTTP/1.0\r\n\r\n");
  // A refused origin: nothing is written, the connection closes.
  uint16_t Closed = FreePort();
  E = Once("CONNECT 127.0.0.1:" + std::to_string(Closed) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(E.Bytes, "");
  EXPECT_TRUE(E.Closed);
  ASSERT_TRUE(WaitLine(S("Exception: Connection refused")));
  ASSERT_TRUE(WaitOnNow(0));
  EXPECT_EQ(FProxy->TrafTot().Value(), 0);
}

TEST_F(HttpRaw, BadInputNeverCrashes) {
  TRecordingOrigin Origin;
  MakeHttp();
  Start();
  const std::string U = OriginBase(Origin) + "/x";
  // A request line of 100 KiB: the line limit ends the connection.
  TExchange E = Once("GET " + U + "?" + std::string(100 << 10, 'a') + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(E.Closed);
  ASSERT_TRUE(WaitLine(S("Exception: Max line length exceeded.")));
  // A header line of 100 KiB.
  E = Once("GET " + U + " HTTP/1.1\r\nX: " + std::string(100 << 10, 'b') + "\r\n\r\n");
  EXPECT_TRUE(E.Closed);
  // Endless header lines are refused once too many have come.
  std::string Many = "GET " + U + " HTTP/1.1\r\n";
  for (int I = 0; I < 1500; ++I) Many += "X" + std::to_string(I) + ": v\r\n";
  E = Once(Many + "\r\n");
  EXPECT_EQ(E.Bytes, Http::BadRequestReply);
  // A missing method is just a line no handler serves.
  TRawClient C("127.0.0.1", Port());
  ASSERT_TRUE(C.Send(" " + U + " HTTP/1.1\r\n"));
  EXPECT_EQ(RecvCount(C.Fd(), U.size() + 16), "400  " + U + " HTTP/1.1\r\n");
  // A body shorter than its Content-Length, then the client goes: nothing is forwarded.
  {
    TRawClient D("127.0.0.1", Port());
    ASSERT_TRUE(D.Send("POST " + U + " HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort"));
    Settle(std::chrono::milliseconds(200));
  }
  // TLS bytes on a service without TLS are lines no handler serves.
  E = Once(std::string("\x16\x03\x01\x00\x05hello\r\n", 12), 1000);
  EXPECT_EQ(E.Bytes.substr(0, 4), "400 ");
  ASSERT_TRUE(WaitPrefix(S("Exception: ")) != "");
  ASSERT_TRUE(PumpUntil([&] { return FProxy->OnNow().Value() <= 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(Origin.Received().empty());
  // Still serving.
  E = Once("GET " + U + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(E.Bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(HttpRaw, DropAndStopWhileWaitingOnTheOrigin) {
  TRecordingOrigin Origin;
  Origin.Hang = true;
  MakeHttp();
  Start();
  const std::string Req = "GET " + OriginBase(Origin) + "/slow HTTP/1.1\r\n\r\n";
  TRawClient A("127.0.0.1", Port());
  ASSERT_TRUE(A.Send(Req));
  ASSERT_TRUE(PumpUntil([&] { return Origin.Hanging.load() == 1; }, std::chrono::seconds(5)));
  FProxy->DoDrop();
  EXPECT_EQ(FProxy->DropTot().Value(), 1);
  EXPECT_TRUE(RecvAll(A.Fd()).Closed);
  ASSERT_TRUE(WaitOnNow(0));
  // The origin side was cut as well.
  EXPECT_TRUE(PumpUntil([&] { return Origin.Hanging.load() == 0; }, std::chrono::seconds(5)));

  // A tunnel whose origin went silent is cut on both sides by a drop as well.
  TRawClient T("127.0.0.1", Port());
  ASSERT_TRUE(T.Send("CONNECT 127.0.0.1:" + std::to_string(Origin.Port()) + " HTTP/1.1\r\n\r\nGET / HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(PumpUntil([&] { return Origin.Hanging.load() == 1; }, std::chrono::seconds(5)));
  FProxy->DoDrop();
  EXPECT_EQ(FProxy->DropTot().Value(), 2);
  TExchange TE = RecvAll(T.Fd());
  EXPECT_EQ(TE.Bytes, "HTTP/1.0 200 Connection established\r\nProxy-Agent: Quillmor/0.0.5.0\r\n\r\n");
  EXPECT_TRUE(TE.Closed);
  EXPECT_TRUE(PumpUntil([&] { return Origin.Hanging.load() == 0; }, std::chrono::seconds(5)));
  ASSERT_TRUE(WaitOnNow(0));

  TRawClient B("127.0.0.1", Port());
  ASSERT_TRUE(B.Send(Req));
  ASSERT_TRUE(PumpUntil([&] { return Origin.Hanging.load() == 1; }, std::chrono::seconds(5)));
  auto Before = std::chrono::steady_clock::now();
  FProxy->DoStop();
  EXPECT_LT(std::chrono::steady_clock::now() - Before, std::chrono::seconds(3));
  EXPECT_FALSE(FProxy->Listening());
  EXPECT_EQ(Texts().back(), S("Stopped"));
  EXPECT_EQ(FProxy->DropTot().Value(), 0);
  // The connection the stop ended logs nothing more; the dropped one did.
  Settle();
  EXPECT_EQ(Count(S("Disconnected: 127.0.0.1:" + std::to_string(A.LocalPort()))), 1);
  EXPECT_EQ(Count(S("Disconnected: 127.0.0.1:" + std::to_string(B.LocalPort()))), 0);
  EXPECT_EQ(Texts().back(), S("Stopped"));
}

TEST_F(HttpRaw, PipelinedRequestsKeepTheirBoundaries) {
  TRecordingOrigin Origin([](const std::string& Req) {
    std::string Path = Req.substr(Req.find(' ') + 1, Req.find(' ', Req.find(' ') + 1) - Req.find(' ') - 1);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Path.size()) + "\r\n\r\n" + Path;
  });
  MakeHttp();
  Start();
  const std::string B = OriginBase(Origin);
  // Three requests in one write: a chunked body, a sized body, then a plain GET.
  TRawClient C("127.0.0.1", Port());
  ASSERT_TRUE(C.Send("POST " + B + "/one HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
                     "POST " + B + "/two HTTP/1.1\r\nContent-Length: 4\r\n\r\nwxyz" + "GET " + B +
                     "/three HTTP/1.1\r\nConnection: close\r\n\r\n"));
  TExchange E = RecvAll(C.Fd());
  EXPECT_EQ(E.Bytes,
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nProxy-Connection: keep-alive\r\n\r\n/one"
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nProxy-Connection: keep-alive\r\n\r\n/two"
            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nProxy-Connection: close\r\n\r\n/three");
  EXPECT_TRUE(E.Closed);
  auto R = Origin.Received();
  ASSERT_EQ(R.size(), 3u);
  EXPECT_EQ(R[0], "POST /one HTTP/1.0\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_EQ(R[1], "POST /two HTTP/1.0\r\nContent-Length: 4\r\nConnection: close\r\n\r\nwxyz");
  EXPECT_EQ(R[2], "GET /three HTTP/1.0\r\nConnection: close\r\n\r\n");
}

TEST_F(HttpRaw, OriginWithTooManyHeaderLines) {
  std::string Flood = "HTTP/1.1 200 OK\r\n";
  for (int I = 0; I < 1200; ++I) Flood += "X" + std::to_string(I) + ": v\r\n";
  TRecordingOrigin Origin([&](const std::string&) { return Flood + "Content-Length: 2\r\n\r\nok"; });
  MakeHttp();
  Start();
  TExchange E = Once("GET " + OriginBase(Origin) + "/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(E.Bytes, Http::BadGatewayReply);
  EXPECT_TRUE(E.Closed);
}

TEST_F(HttpRaw, IPv6Service) {
  TRecordingOrigin Origin([](const std::string&) { return Ok2; });
  MakeHttp("::1");
  Start();
  TRawClient C("::1", Port());
  ASSERT_TRUE(C.Send("GET http://127.0.0.1:" + std::to_string(Origin.Port()) + "/six HTTP/1.0\r\n\r\n"));
  TExchange E = RecvAll(C.Fd());
  EXPECT_EQ(E.Bytes, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nProxy-Connection: close\r\n\r\nok");
  EXPECT_NE(WaitPrefix(S("Disconnected: ::1:")), "");
}

TEST_F(HttpRaw, RefusedPeerGetsOnlyTheDeniedLine) {
  TRecordingOrigin Origin;
  // A peer on the listening address itself is always admitted: listen on the wildcard.
  MakeHttp("0.0.0.0");
  DenyPeer("127.0.0.1");
  Start();
  TExchange E = Once("GET " + OriginBase(Origin) + "/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(E.Bytes, "");
  EXPECT_TRUE(E.Closed);
  Settle();
  auto T = Texts();
  ASSERT_EQ(T.size(), 2u);
  EXPECT_EQ(T[1].rfind(S("Denied: 127.0.0.1:"), 0), 0u);
  EXPECT_EQ(FProxy->DropTot().Value(), 1);
  EXPECT_EQ(FProxy->OnTot().Value(), 0);
  EXPECT_TRUE(Origin.Received().empty());
}
