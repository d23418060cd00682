// The HTTP proxy service byte for byte on raw loopback sockets: what the origin receives,
// the keep-alive table, the proxy's own reply lines, tunnels, refusals and bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <mutex>

#include "proxy/HttpParse.h"
#include "tests/support/HttpTestUtil.h"

using namespace Kit;

namespace {

class HttpRaw : public THttpFixture {
protected:
  std::string OriginBase(const TRecordingOrigin& AOrigin) const {
    return "http://127.0.0.1:" + std::to_string(AOrigin.Port());
  }
  // Sends ARequest on a fresh connection and returns everything until the proxy closes.
  TExchange Once(const std::string& ARequest, int ATimeoutMs = 5000) {
    TRawClient c("127.0.0.1", Port());
    EXPECT_TRUE(c.Send(ARequest));
    return RecvAll(c.Fd(), ATimeoutMs);
  }
  // True when the proxy closes AClient within a short while.
  bool ClosesSoon(TRawClient& AClient) { return RecvAll(AClient.Fd(), 3000).Closed; }
};

const std::string Ok2 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// An origin that answers every request with the reply set last.
class TSetOrigin {
public:
  void Set(const std::string& AReply) {
    std::lock_guard<std::mutex> g(FLock);
    FReply = AReply;
  }
  const TRecordingOrigin& Origin() const { return FOrigin; }

private:
  std::mutex FLock;
  std::string FReply;
  TRecordingOrigin FOrigin{[this](const std::string&) {
    std::lock_guard<std::mutex> g(FLock);
    return FReply;
  }};  // last: its threads use the members above
};

}  // namespace

TEST_F(HttpRaw, OriginReceivesExactRequest) {
  TRecordingOrigin origin;
  MakeHttp();
  Start();
  const std::string b = OriginBase(origin);
  struct Case {
    std::string Request;
    std::string AtOrigin;
  };
  const Case cases[] = {
      // Connection replaced in place.
      {"GET " + b + "/a?x=1 HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nX: 1\r\n\r\n",
       "GET /a?x=1 HTTP/1.0\r\nHost: h\r\nConnection: close\r\nX: 1\r\n\r\n"},
      // Appended after the other lines.
      {"GET " + b + "/b HTTP/1.1\r\nHost: h\r\nX: 1\r\n\r\n",
       "GET /b HTTP/1.0\r\nHost: h\r\nX: 1\r\nConnection: close\r\n\r\n"},
      // Every Proxy-Authorization goes, also on a service without credentials.
      {"GET " + b +
           "/c HTTP/1.1\r\nProxy-Authorization: Basic QQ==\r\nHost: h\r\nproxy-authorization: Basic Qg==\r\n\r\n",
       "GET /c HTTP/1.0\r\nHost: h\r\nConnection: close\r\n\r\n"},
      // Lower-case method, no path, query kept, fragment dropped.
      {"get " + b + "?q=2#f HTTP/1.1\r\n\r\n", "GET /?q=2 HTTP/1.0\r\nConnection: close\r\n\r\n"},
      {"HEAD " + b + " HTTP/1.0\r\n\r\n", "HEAD / HTTP/1.0\r\nConnection: close\r\n\r\n"},
      // Values that trip proxies that drop headers named in Connection are plain values here.
      {"GET " + b + "/d HTTP/1.1\r\nConnection: connection\r\nProxy-Connection: proxy-connection, close\r\n\r\n",
       "GET /d HTTP/1.0\r\nConnection: close\r\nProxy-Connection: proxy-connection, close\r\n\r\n"},
      // A body of exactly Content-Length bytes; a zero length forwards the head only.
      {"POST " + b + "/e HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
       "POST /e HTTP/1.0\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
      {"POST " + b + "/f HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
       "POST /f HTTP/1.0\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      // A chunked body arrives de-chunked, with its length in place of Transfer-Encoding.
      {"POST " + b +
           "/g HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nX: y\r\n\r\n5;e=1\r\nhello\r\n6\r\n "
           "world\r\n0\r\nT: 1\r\n\r\n",
       "POST /g HTTP/1.0\r\nHost: h\r\nContent-Length: 11\r\nX: y\r\nConnection: close\r\n\r\nhello world"},
  };
  for (const auto& c : cases) {
    TRawClient client("127.0.0.1", Port());
    ASSERT_TRUE(client.Send(c.Request));
    std::string resp = ReadResponse(client.Fd());
    EXPECT_EQ(resp.substr(0, 17), "HTTP/1.1 200 OK\r\n") << c.Request;
    EXPECT_EQ(origin.Last(), c.AtOrigin) << c.Request;
  }
}

TEST_F(HttpRaw, KeepAliveTable) {
  // Origins answer the proxy's close request with "Connection: close", or with
  // "Connection: keep-alive", or with no Connection line; none of that may decide the
  // client connection, which the client reads from Connection before Proxy-Connection.
  const std::string originConnection[] = {"close", "keep-alive", ""};
  TSetOrigin replies;
  const TRecordingOrigin& origin = replies.Origin();
  MakeHttp();
  Start();
  const std::string u = OriginBase(origin) + "/k";
  struct Case {
    std::string Version;
    std::string Headers;
    bool Kept;
  };
  const Case cases[] = {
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
  for (const std::string& answer : originConnection) {
    const std::string line = answer.empty() ? "" : "Connection: " + answer + "\r\n";
    replies.Set("HTTP/1.1 200 OK\r\n" + line + "Content-Length: 2\r\n\r\nok");
    // The proxy's decision takes the origin's line, in its place.
    auto expected = [&](bool AKept) {
      const std::string decision = AKept ? "keep-alive" : "close";
      return "HTTP/1.1 200 OK\r\n" + (answer.empty() ? "" : "Connection: " + decision + "\r\n") +
             "Content-Length: 2\r\nProxy-Connection: " + decision + "\r\n\r\nok";
    };
    for (const auto& c : cases) {
      SCOPED_TRACE("origin '" + answer + "', " + c.Version + " " + c.Headers);
      TRawClient client("127.0.0.1", Port());
      ASSERT_TRUE(client.Send("GET " + u + " " + c.Version + "\r\n" + c.Headers + "\r\n"));
      EXPECT_EQ(ReadResponse(client.Fd()), expected(c.Kept));
      if (c.Kept) {
        // A second request on the kept connection is served the same way.
        ASSERT_TRUE(client.Send("GET " + u + "2 HTTP/1.1\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(ReadResponse(client.Fd()), expected(false));
        EXPECT_EQ(origin.Last().rfind("GET /k2 HTTP/1.0\r\n", 0), 0u);
      }
      EXPECT_TRUE(ClosesSoon(client));
    }
  }
  // Without credentials every request of a connection logs its "Authenticated" line.
  ASSERT_TRUE(WaitOnNow(0));
  int requests = 0;
  for (const auto& c : cases) requests += c.Kept ? 2 : 1;
  requests *= int(std::size(originConnection));
  int authenticated = 0;
  for (const auto& t : Texts())
    if (t.rfind(S("Authenticated: 127.0.0.1:"), 0) == 0) ++authenticated;
  EXPECT_EQ(authenticated, requests);
}

TEST_F(HttpRaw, OneConnectionServesManyRequestsWhenTheOriginEchoesTheClose) {
  TRecordingOrigin origin([](const std::string& Req) {
    std::string path = Req.substr(Req.find(' ') + 1, Req.find(' ', Req.find(' ') + 1) - Req.find(' ') - 1);
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
  });
  MakeHttp();
  Start();
  TRawClient c("127.0.0.1", Port());
  const int rounds = 20;
  for (int i = 0; i < rounds; ++i) {
    const std::string path = "/n" + std::to_string(i);
    bool last = i == rounds - 1;
    // HTTP/1.1 by default and HTTP/1.0 asking for it both keep the connection.
    ASSERT_TRUE(c.Send("GET " + OriginBase(origin) + path + (i % 2 ? " HTTP/1.0" : " HTTP/1.1") + "\r\n" +
                       (last    ? "Proxy-Connection: close\r\n"
                        : i % 2 ? "Connection: keep-alive\r\n"
                                : "") +
                       "\r\n"));
    const std::string decision = last ? "close" : "keep-alive";
    EXPECT_EQ(ReadResponse(c.Fd()), "HTTP/1.1 200 OK\r\nConnection: " + decision +
                                        "\r\nContent-Length: " + std::to_string(path.size()) +
                                        "\r\nProxy-Connection: " + decision + "\r\n\r\n" + path)
        << i;
  }
  EXPECT_TRUE(ClosesSoon(c));
  EXPECT_EQ(origin.Connections(), rounds);
  EXPECT_EQ(FProxy->OnTot().Value(), 1);
}

TEST_F(HttpRaw, ResponseBodiesAndHeads) {
  TSetOrigin replies;
  const TRecordingOrigin& origin = replies.Origin();
  MakeHttp();
  Start();
  struct Case {
    std::string Method;
    std::string FromOrigin;
    std::string ToClient;
    bool Kept;  // the request asks for keep-alive (HTTP/1.1)
  };
  const Case cases[] = {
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
      // The origin's Connection gives way to the proxy's decision, in place; further
      // Connection lines go, and nothing is added without one.
      {"GET", "HTTP/1.1 200 OK\r\nconnection: Close\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\nProxy-Connection: keep-alive\r\n\r\nok",
       true},
      {"GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nX: 1\r\nConnection: Upgrade\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nX: 1\r\nContent-Length: 2\r\nProxy-Connection: "
       "keep-alive\r\n\r\nok",
       true},
      {"HEAD", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 9\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 9\r\nProxy-Connection: keep-alive\r\n\r\n", true},
      // A body that runs to the origin's close closes the client as well, whatever the origin said.
      {"GET", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\nto the end",
       "HTTP/1.0 200 OK\r\nConnection: close\r\nProxy-Connection: close\r\n\r\nto the end", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FromOrigin);
    replies.Set(c.FromOrigin);
    TRawClient client("127.0.0.1", Port());
    ASSERT_TRUE(client.Send(c.Method + " " + OriginBase(origin) + "/r HTTP/1.1\r\n\r\n"));
    if (!c.Kept) {
      TExchange e = RecvAll(client.Fd());
      EXPECT_EQ(e.Bytes, c.ToClient);
      EXPECT_TRUE(e.Closed);
      continue;
    }
    std::string got = RecvCount(client.Fd(), c.ToClient.size());
    EXPECT_EQ(got, c.ToClient);
    replies.Set(Ok2);
    ASSERT_TRUE(client.Send("GET " + OriginBase(origin) + "/again HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(ReadResponse(client.Fd()),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nProxy-Connection: keep-alive\r\n\r\nok");
  }
}

TEST_F(HttpRaw, OriginHeadLinesThatCannotBeTakenGetTheFiveHundredTwoLine) {
  using namespace std::string_literals;
  TSetOrigin replies;
  const TRecordingOrigin& origin = replies.Origin();
  MakeHttp();
  Start();
  const std::string tail = "Content-Length: 2\r\n\r\nok";
  const std::string heads[] = {
      // Bytes that a client could read as more header lines than the proxy saw.
      "HTTP/1.1 200 OK\r\nX: a\rSet-Cookie: s=1\r\n"s + tail,
      "HTTP/1.1 200 OK\r\nX: a\r\r\n"s + tail,
      "HTTP/1.1 200 OK\r\nX: a\0b\r\n"s + tail,
      "HTTP/1.1 200 OK\r\nX: \x1b[0m\r\n"s + tail,
      "HTTP/1.1 200 OK\r\nno colon here\r\n"s + tail,
      "HTTP/1.1 200 OK\r\nX: 1\r\n folded: on\r\n"s + tail,
      "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok"s,
      "HTTP/1.1 200 OK\r\n: no name\r\n"s + tail,
      // The status line: a bare CR or a NUL in it, or none at all.
      "HTTP/1.1 200 OK\rSet-Cookie: s=1\r\n"s + tail,
      "HTTP/1.1 200 \0OK\r\n"s + tail,
      "\r\nHTTP/1.1 200 OK\r\n"s + tail,
      // An interim head is checked like the final one.
      "HTTP/1.1 100 Continue\r\nX\r\n\r\n"s + Ok2,
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(::testing::PrintToString(head));
    replies.Set(head);
    // Nothing of the head reaches the client; the keep-alive decision stands.
    TRawClient kept("127.0.0.1", Port());
    ASSERT_TRUE(kept.Send("GET " + OriginBase(origin) + "/bad HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(RecvCount(kept.Fd(), std::strlen(Http::BadGatewayReply) + 1, 300), Http::BadGatewayReply);
    TExchange closed = Once("GET " + OriginBase(origin) + "/bad HTTP/1.0\r\n\r\n");
    EXPECT_EQ(closed.Bytes, Http::BadGatewayReply);
    EXPECT_TRUE(closed.Closed);
    replies.Set(Ok2);
    ASSERT_TRUE(kept.Send("GET " + OriginBase(origin) + "/good HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(ReadResponse(kept.Fd()), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nProxy-Connection: close\r\n\r\nok");
  }
  // A tab in a value and bytes above 127 are text, and pass.
  replies.Set("HTTP/1.1 200 OK\r\nX: a\tb \xc3\xa9\r\n" + tail);
  TExchange e = Once("GET " + OriginBase(origin) + "/fine HTTP/1.0\r\n\r\n");
  EXPECT_EQ(e.Bytes, "HTTP/1.1 200 OK\r\nX: a\tb \xc3\xa9\r\nContent-Length: 2\r\nProxy-Connection: close\r\n\r\nok");
}

TEST_F(HttpRaw, RefusedRequestsReachNoOrigin) {
  TRecordingOrigin origin;
  MakeHttp();
  Start();
  const std::string u = OriginBase(origin) + "/x";
  const std::string bad = Http::BadRequestReply;
  const std::pair<std::string, std::string> cases[] = {
      // No request smuggling past the proxy.
      {"POST " + u + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       bad},
      {"POST " + u + " HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", bad},
      {"POST " + u + " HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello", bad},
      {"GET " + u + " HTTP/1.1\r\nHost\t: h\r\n\r\n", bad},
      {"GET " + u + " HTTP/1.1\r\nHost: h\r\n folded: line\r\n\r\n", bad},
      {"GET " + u + " HTTP/1.1\r\nno colon here\r\n\r\n", bad},
      {"POST " + u + " HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", bad},
      {"POST " + u + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n", bad},
      {"POST " + u + " HTTP/1.1\r\nContent-Length: abc\r\n\r\n", bad},
      {"POST " + u + " HTTP/1.1\r\nContent-Length: -1\r\n\r\n", bad},
      // Unknown Protocol: no reply, the connection closes.
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"GET ftp://127.0.0.1/ HTTP/1.1\r\n\r\n", ""},
      // Ports outside 1..65535 fail like a failed connect, never cut to 16 bits.
      {"GET http://127.0.0.1:" + std::to_string(65536 + origin.Port()) + "/ HTTP/1.1\r\n\r\n", ""},
      {"GET http://127.0.0.1:0/ HTTP/1.1\r\n\r\n", ""},
      {"CONNECT 127.0.0.1:" + std::to_string(65536 + origin.Port()) + " HTTP/1.1\r\n\r\n", ""},
      // Missing target or version.
      {"GET\r\n\r\n", ""},
      {"CONNECT\r\n\r\n", ""},
      {"GET " + u + "\r\n\r\n", ""},
  };
  for (const auto& [request, reply] : cases) {
    SCOPED_TRACE(request);
    TExchange e = Once(request);
    EXPECT_EQ(e.Bytes, reply);
    EXPECT_TRUE(e.Closed);
  }
  EXPECT_TRUE(origin.Received().empty());
  ASSERT_TRUE(WaitLine(S("Exception: Unknown Protocol"), 2));
  ASSERT_TRUE(WaitLine(S("Exception: Port out of range: " + std::to_string(65536 + origin.Port())), 2));
  ASSERT_TRUE(WaitLine(S("Exception: Port out of range: 0")));
  ASSERT_TRUE(WaitOnNow(0));
  // A version-less request line is fine when Proxy-Connection decides.
  TExchange e = Once("GET " + u + "\r\nProxy-Connection: close\r\n\r\n");
  EXPECT_EQ(e.Bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << e.Bytes;
}

TEST_F(HttpRaw, UnservedLinesGetTheFourHundredLine) {
  TRecordingOrigin origin([](const std::string&) { return Ok2; });
  MakeHttp();
  Start();
  TRawClient c("127.0.0.1", Port());
  ASSERT_TRUE(c.Send("PUT http://x/ HTTP/1.1\r\nHost: x\r\n\r\n \t\r\n"));
  const std::string want = "400 PUT http://x/ HTTP/1.1\r\n400 Host: x\r\n400  \t\r\n";
  std::string got = RecvCount(c.Fd(), want.size());
  EXPECT_EQ(got, want);
  // The connection stays and serves a proper request next.
  ASSERT_TRUE(c.Send("GET " + OriginBase(origin) + "/ok HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(ReadResponse(c.Fd()), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nProxy-Connection: close\r\n\r\nok");
}

TEST_F(HttpRaw, CredentialsOnTheWire) {
  TRecordingOrigin origin([](const std::string&) { return Ok2; });
  TProxyServer& proxy = MakeHttp();
  // 60 bytes of user, colon and password: the Base64 text is longer than 76 characters.
  const std::string user(29, 'u'), pass = "p" + std::string(28, 'q') + "\xc3\xa9";
  proxy.User().SetValue(user);
  proxy.Pass().SetValue(pass);
  Start();
  const std::string good = Http::BasicCredentials(user, pass);
  ASSERT_GT(good.size(), 76u);
  const std::string u = OriginBase(origin) + "/a";
  const std::string refusal = "HTTP/1.0 407 Proxy Authentication Required\r\n";
  struct Case {
    std::string Headers;
    bool Pass;
    bool None;
  };
  const Case cases[] = {
      {"Proxy-Authorization: Basic " + good + "\r\n", true, false},
      {"proxy-authorization: basic " + good + "\r\n", true, false},
      {"Proxy-Authorization: Basic junk " + good + "\r\n", true, false},
      {"", false, true},
      {"Proxy-Authorization: Basic " + Http::BasicCredentials(user, "P" + pass.substr(1)) + "\r\n", false, false},
      {"Proxy-Authorization: Digest " + good + "\r\n", false, false},
      // Only the first header counts.
      {"Proxy-Authorization: Basic eA==\r\nProxy-Authorization: Basic " + good + "\r\n", false, false},
  };
  int drops = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Headers);
    for (const char* method : {"GET", "CONNECT"}) {
      std::string line = std::string(method) + " " +
                         (method[0] == 'G' ? u : "127.0.0.1:" + std::to_string(origin.Port())) + " HTTP/1.1\r\n";
      TRawClient client("127.0.0.1", Port());
      ASSERT_TRUE(client.Send(line + c.Headers + "Connection: close\r\n\r\n"));
      if (c.Pass) {
        std::string r = method[0] == 'G' ? ReadResponse(client.Fd()) : RecvCount(client.Fd(), 20);
        EXPECT_EQ(r.substr(0, 9), method[0] == 'G' ? "HTTP/1.1 " : "HTTP/1.0 ");
        continue;
      }
      ++drops;
      TExchange e = RecvAll(client.Fd());
      EXPECT_EQ(e.Bytes, refusal);
      EXPECT_TRUE(e.Closed);
    }
  }
  // The drop is counted right after the refusal's log line.
  EXPECT_TRUE(PumpUntil([&] { return proxy.DropTot().Value() == drops; }, std::chrono::seconds(5)));
  for (const auto& r : origin.Received()) EXPECT_EQ(r.find("Proxy-Authorization"), std::string::npos);
  ASSERT_TRUE(WaitOnNow(0));
  int none = 0, plain = 0;
  for (const auto& t : Texts()) {
    EXPECT_EQ(t.find(good), std::string::npos);
    if (t.rfind(S("Authentication failed: 127.0.0.1:"), 0) != 0) continue;
    if (t.size() >= 9 && t.compare(t.size() - 9, 9, " @ <none>") == 0)
      ++none;
    else
      ++plain;
  }
  EXPECT_EQ(none, 2);
  EXPECT_EQ(plain, drops - 2);
}

TEST_F(HttpRaw, ConnectTunnelRepliesAndEarlyData) {
  TRecordingOrigin origin;
  MakeHttp();
  Start();
  const std::string reply = "HTTP/1.0 200 Connection established\r\nProxy-Agent: Quillmor/0.0.5.0\r\n\r\n";
  // Bytes sent right behind the empty line go on without waiting.
  TRawClient c("127.0.0.1", Port());
  ASSERT_TRUE(c.Send("CONNECT 127.0.0.1:" + std::to_string(origin.Port()) +
                     " HTTP/1.1\r\nHost: x\r\n\r\nGET /bytes/5 HTTP/1.0\r\n\r\n"));
  TExchange e = RecvAll(c.Fd());
  EXPECT_EQ(e.Bytes, reply + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + PatternBytes(5));
  EXPECT_TRUE(e.Closed);
  EXPECT_EQ(origin.Last(), "GET /bytes/5 HTTP/1.0\r\n\r\n");
  // A refused origin: nothing is written, the connection closes.
  uint16_t closed = FreePort();
  e = Once("CONNECT 127.0.0.1:" + std::to_string(closed) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(e.Bytes, "");
  EXPECT_TRUE(e.Closed);
  ASSERT_TRUE(WaitLine(S("Exception: Connection refused")));
  ASSERT_TRUE(WaitOnNow(0));
  EXPECT_EQ(FProxy->TrafTot().Value(), 0);
}

TEST_F(HttpRaw, BadInputNeverCrashes) {
  TRecordingOrigin origin;
  MakeHttp();
  Start();
  const std::string u = OriginBase(origin) + "/x";
  // A request line of 100 KiB: the line limit ends the connection.
  TExchange e = Once("GET " + u + "?" + std::string(100 << 10, 'a') + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(e.Closed);
  ASSERT_TRUE(WaitLine(S("Exception: Max line length exceeded.")));
  // A header line of 100 KiB.
  e = Once("GET " + u + " HTTP/1.1\r\nX: " + std::string(100 << 10, 'b') + "\r\n\r\n");
  EXPECT_TRUE(e.Closed);
  // Endless header lines are refused once too many have come.
  std::string many = "GET " + u + " HTTP/1.1\r\n";
  for (int i = 0; i < 1500; ++i) many += "X" + std::to_string(i) + ": v\r\n";
  e = Once(many + "\r\n");
  EXPECT_EQ(e.Bytes, Http::BadRequestReply);
  // A missing method is just a line no handler serves.
  TRawClient c("127.0.0.1", Port());
  ASSERT_TRUE(c.Send(" " + u + " HTTP/1.1\r\n"));
  EXPECT_EQ(RecvCount(c.Fd(), u.size() + 16), "400  " + u + " HTTP/1.1\r\n");
  // A body shorter than its Content-Length, then the client goes: nothing is forwarded.
  {
    TRawClient d("127.0.0.1", Port());
    ASSERT_TRUE(d.Send("POST " + u + " HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort"));
    Settle(std::chrono::milliseconds(200));
  }
  // TLS bytes on a service without TLS are lines no handler serves.
  e = Once(std::string("\x16\x03\x01\x00\x05hello\r\n", 12), 1000);
  EXPECT_EQ(e.Bytes.substr(0, 4), "400 ");
  ASSERT_TRUE(WaitPrefix(S("Exception: ")) != "");
  ASSERT_TRUE(PumpUntil([&] { return FProxy->OnNow().Value() <= 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(origin.Received().empty());
  // Still serving.
  e = Once("GET " + u + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(e.Bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(HttpRaw, DropAndStopWhileWaitingOnTheOrigin) {
  TRecordingOrigin origin;
  origin.Hang = true;
  MakeHttp();
  Start();
  const std::string req = "GET " + OriginBase(origin) + "/slow HTTP/1.1\r\n\r\n";
  TRawClient a("127.0.0.1", Port());
  ASSERT_TRUE(a.Send(req));
  ASSERT_TRUE(PumpUntil([&] { return origin.Hanging.load() == 1; }, std::chrono::seconds(5)));
  FProxy->DoDrop();
  EXPECT_EQ(FProxy->DropTot().Value(), 1);
  EXPECT_TRUE(RecvAll(a.Fd()).Closed);
  ASSERT_TRUE(WaitOnNow(0));
  // The origin side was cut as well.
  EXPECT_TRUE(PumpUntil([&] { return origin.Hanging.load() == 0; }, std::chrono::seconds(5)));

  // A tunnel whose origin went silent is cut on both sides by a drop as well.
  TRawClient t("127.0.0.1", Port());
  ASSERT_TRUE(t.Send("CONNECT 127.0.0.1:" + std::to_string(origin.Port()) + " HTTP/1.1\r\n\r\nGET / HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(PumpUntil([&] { return origin.Hanging.load() == 1; }, std::chrono::seconds(5)));
  FProxy->DoDrop();
  EXPECT_EQ(FProxy->DropTot().Value(), 2);
  TExchange te = RecvAll(t.Fd());
  EXPECT_EQ(te.Bytes, "HTTP/1.0 200 Connection established\r\nProxy-Agent: Quillmor/0.0.5.0\r\n\r\n");
  EXPECT_TRUE(te.Closed);
  EXPECT_TRUE(PumpUntil([&] { return origin.Hanging.load() == 0; }, std::chrono::seconds(5)));
  ASSERT_TRUE(WaitOnNow(0));

  TRawClient b("127.0.0.1", Port());
  ASSERT_TRUE(b.Send(req));
  ASSERT_TRUE(PumpUntil([&] { return origin.Hanging.load() == 1; }, std::chrono::seconds(5)));
  auto before = std::chrono::steady_clock::now();
  FProxy->DoStop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  EXPECT_FALSE(FProxy->Listening());
  EXPECT_EQ(Texts().back(), S("Stopped"));
  EXPECT_EQ(FProxy->DropTot().Value(), 0);
  // The connection the stop ended logs nothing more; the dropped one did.
  Settle();
  EXPECT_EQ(Count(S("Disconnected: 127.0.0.1:" + std::to_string(a.LocalPort()))), 1);
  EXPECT_EQ(Count(S("Disconnected: 127.0.0.1:" + std::to_string(b.LocalPort()))), 0);
  EXPECT_EQ(Texts().back(), S("Stopped"));
}

TEST_F(HttpRaw, PipelinedRequestsKeepTheirBoundaries) {
  TRecordingOrigin origin([](const std::string& Req) {
    std::string path = Req.substr(Req.find(' ') + 1, Req.find(' ', Req.find(' ') + 1) - Req.find(' ') - 1);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
  });
  MakeHttp();
  Start();
  const std::string b = OriginBase(origin);
  // Three requests in one write: a chunked body, a sized body, then a plain GET.
  TRawClient c("127.0.0.1", Port());
  ASSERT_TRUE(c.Send("POST " + b + "/one HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
                     "POST " + b + "/two HTTP/1.1\r\nContent-Length: 4\r\n\r\nwxyz" + "GET " + b +
                     "/three HTTP/1.1\r\nConnection: close\r\n\r\n"));
  TExchange e = RecvAll(c.Fd());
  EXPECT_EQ(e.Bytes,
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nProxy-Connection: keep-alive\r\n\r\n/one"
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nProxy-Connection: keep-alive\r\n\r\n/two"
            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nProxy-Connection: close\r\n\r\n/three");
  EXPECT_TRUE(e.Closed);
  auto r = origin.Received();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "POST /one HTTP/1.0\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_EQ(r[1], "POST /two HTTP/1.0\r\nContent-Length: 4\r\nConnection: close\r\n\r\nwxyz");
  EXPECT_EQ(r[2], "GET /three HTTP/1.0\r\nConnection: close\r\n\r\n");
}

TEST_F(HttpRaw, OriginWithTooManyHeaderLines) {
  std::string flood = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 1200; ++i) flood += "X" + std::to_string(i) + ": v\r\n";
  TRecordingOrigin origin([&](const std::string&) { return flood + "Content-Length: 2\r\n\r\nok"; });
  MakeHttp();
  Start();
  TExchange e = Once("GET " + OriginBase(origin) + "/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(e.Bytes, Http::BadGatewayReply);
  EXPECT_TRUE(e.Closed);
}

TEST_F(HttpRaw, IPv6Service) {
  TRecordingOrigin origin([](const std::string&) { return Ok2; });
  MakeHttp("::1");
  Start();
  TRawClient c("::1", Port());
  ASSERT_TRUE(c.Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/six HTTP/1.0\r\n\r\n"));
  TExchange e = RecvAll(c.Fd());
  EXPECT_EQ(e.Bytes, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nProxy-Connection: close\r\n\r\nok");
  EXPECT_NE(WaitPrefix(S("Disconnected: ::1:")), "");
}
