// Tables for the HTTP proxy's wire-format pieces: no sockets here.
#include <gtest/gtest.h>

#include "proxy/HttpBody.h"
#include "proxy/HttpParse.h"

using namespace Http;

namespace {

THeaderList Headers(std::initializer_list<const char*> ALines) {
  THeaderList H;
  for (const char* L : ALines) H.Add(L);
  return H;
}

const std::vector<std::string> Commands = {"GET", "POST", "HEAD", "CONNECT"};

}  // namespace

TEST(HttpParse, MatchCommandTable) {
  struct Case {
    const char* Line;
    int Index;  // -1: no handler
    std::vector<std::string> Params;
  };
  const Case Cases[] = {
      {"GET http://a/ HTTP/1.1", 0, {"http://a/", "HTTP/1.1"}},
      {"get http://a/ HTTP/1.0", 0, {"http://a/", "HTTP/1.0"}},
      {"Post http://a/x HTTP/1.1", 1, {"http://a/x", "HTTP/1.1"}},
      {"HEAD   http://a/    HTTP/1.1  ", 2, {"http://a/", "HTTP/1.1"}},
      {"CONNECT host:443 HTTP/1.1", 3, {"host:443", "HTTP/1.1"}},
      {"GET", 0, {}},
      {"GET ", 0, {}},
      {"GETX http://a/ HTTP/1.1", -1, {}},
      {"PUT http://a/ HTTP/1.1", -1, {}},
      {"GET\thttp://a/", -1, {}},
      {" GET http://a/", -1, {}},
      {"OPTIONS * HTTP/1.1", -1, {}},
      {"\x16\x03\x01", -1, {}},
  };
  for (const auto& C : Cases) {
    auto M = MatchCommand(C.Line, Commands);
    SCOPED_TRACE(C.Line);
    if (C.Index < 0) {
      EXPECT_FALSE(M.has_value());
      continue;
    }
    ASSERT_TRUE(M.has_value());
    EXPECT_EQ(M->Index, size_t(C.Index));
    EXPECT_EQ(M->Params, C.Params);
  }
}

TEST(HttpParse, VersionTable) {
  const std::pair<const char*, bool> Cases[] = {
      {"HTTP/1.1", true},
      {"HTTP/2", true},
      {"HTTP/1.10", true},
      {"http/2.0", true},
      {"HTTP/1.0", false},
      {"HTTP/0.9", false},
      {"HTTP/1.x", false},
      {"HTTP/", false},
      {"HTTP", false},
      {"1.1", false},
      {"", false},
      {"HTTP/ 1 . 1 ", true},
      {"HTTP/99999999999.0", false},
  };
  for (const auto& [Text, Want] : Cases) EXPECT_EQ(IsHTTP11OrLater(Text), Want) << Text;
}

TEST(HttpParse, KeepAliveTable) {
  struct Case {
    std::vector<const char*> Lines;
    std::optional<std::string> Version;
    std::optional<bool> Disconnect;
  };
  const Case Cases[] = {
      // Proxy-Connection decides alone when present.
      {{"Proxy-Connection: close"}, "HTTP/1.1", true},
      {{"Proxy-Connection: CLose"}, std::nullopt, true},
      {{"Proxy-Connection: keep-alive", "Connection: close"}, "HTTP/1.0", false},
      {{"Proxy-Connection: anything"}, "HTTP/1.0", false},
      {{"Proxy-Connection: proxy-connection, close"}, "HTTP/1.1", false},
      {{"Proxy-Connection: keep-alive"}, std::nullopt, false},
      // An empty value counts as absent.
      {{"Proxy-Connection:", "Connection: close"}, "HTTP/1.1", true},
      // HTTP/1.1: closed only by "close".
      {{}, "HTTP/1.1", false},
      {{"Connection: close"}, "HTTP/1.1", true},
      {{"connection: CLOSE"}, "HTTP/2", true},
      {{"Connection: keep-alive"}, "HTTP/1.1", false},
      {{"Connection: connection"}, "HTTP/1.1", false},
      // Below 1.1 or garbage: kept only by "keep-alive".
      {{}, "HTTP/1.0", true},
      {{"Connection: Keep-Alive"}, "HTTP/1.0", false},
      {{"Connection: close"}, "HTTP/1.0", true},
      {{"Connection: keep-alive"}, "garbage", false},
      {{}, "garbage", true},
      // The rules need the version: without one the command fails.
      {{}, std::nullopt, std::nullopt},
      {{"Connection: close"}, std::nullopt, std::nullopt},
  };
  for (const auto& C : Cases) {
    THeaderList H;
    for (const char* L : C.Lines) H.Add(L);
    EXPECT_EQ(DisconnectAfter(H, C.Version), C.Disconnect) << H.Text() << " version " << C.Version.value_or("<none>");
  }
}

TEST(HttpParse, HeaderLineTable) {
  const std::pair<const char*, bool> Cases[] = {
      {"Host: a", true},    {"X:", true},        {"A:b:c", true},        {"Host : a", false},
      {"Host\t: a", false}, {" Host: a", false}, {"\tcontinued", false}, {"no colon here", false},
      {": value", false},   {"", false},         {"Na\x01me: x", false}, {"Content Length: 5", false},
  };
  for (const auto& [Line, Want] : Cases) EXPECT_EQ(IsValidHeaderLine(Line), Want) << Line;
}

TEST(HttpParse, HeaderValueControlBytesTable) {
  using namespace std::string_literals;
  const std::pair<std::string, bool> Cases[] = {
      {"X: a\tb"s, true},  // the tab is the one control byte a value may hold
      {"X: caf\xc3\xa9 \x80\xff"s, true},  // bytes above 127 are opaque text
      {"X: a\rb"s, false},  // a CR that no LF followed
      {"X: a\r"s, false},  // "X: a\r\r\n" as read: one CR is left
      {"X:\r"s, false},
      {"X: a\0.invalid"s, false},
      {"X: \0"s, false},
      {"X: a\x01"
       "b"s,
       false},
      {"X: a\x1f"s, false},
      {"X: a\x0b"s, false},  // vertical tab
      {"X: a\x0c"s, false},  // form feed
      {"X: a\nb"s, false},  // a lone LF inside the line
      {"X: a\x7f"s, false},  // DEL
      {"Host: a\x1b[31m"s, false},
  };
  for (const auto& [Line, Want] : Cases) EXPECT_EQ(IsValidHeaderLine(Line), Want) << ::testing::PrintToString(Line);
}

TEST(HttpParse, HeaderListLookupAndRewrite) {
  THeaderList H = Headers({"Host: a", "connection:  keep-alive  ", "X: 1", "Connection: second"});
  EXPECT_EQ(H.Value("CONNECTION"), "keep-alive");
  EXPECT_EQ(H.Values("Connection"), (std::vector<std::string>{"keep-alive", "second"}));
  EXPECT_EQ(H.Value("Missing"), "");
  H.SetValue("Connection", "close");
  EXPECT_EQ(H.Text(), "Host: a\r\nConnection: close\r\nX: 1\r\nConnection: second\r\n");
  H.SetValue("New", "v");
  EXPECT_EQ(H.Lines().back(), "New: v");
  EXPECT_EQ(H.Remove("connection"), 2);
  EXPECT_EQ(H.Text(), "Host: a\r\nX: 1\r\nNew: v\r\n");
}

TEST(HttpParse, RequestHeadersForTheOrigin) {
  struct Case {
    std::vector<const char*> In;
    bool Dechunked;
    int64_t Size;
    const char* Out;
  };
  const Case Cases[] = {
      // Connection replaced in place.
      {{"Host: a", "Connection: keep-alive", "Accept: */*"},
       false,
       0,
       "Host: a\r\nConnection: close\r\nAccept: */*\r\n"},
      // Appended when absent.
      {{"Host: a", "Accept: */*"}, false, 0, "Host: a\r\nAccept: */*\r\nConnection: close\r\n"},
      // Every Proxy-Authorization goes, whatever its case.
      {{"Proxy-Authorization: Basic AAA", "Host: a", "proxy-authorization: Basic BBB", "PROXY-AUTHORIZATION:x"},
       false,
       0,
       "Host: a\r\nConnection: close\r\n"},
      // Tricky Connection values are plain values here.
      {{"Connection: connection", "Proxy-Connection: proxy-connection, close"},
       false,
       0,
       "Connection: close\r\nProxy-Connection: proxy-connection, close\r\n"},
      // A de-chunked body: Content-Length in place of Transfer-Encoding.
      {{"Host: a", "Transfer-Encoding: chunked", "X: y"},
       true,
       11,
       "Host: a\r\nContent-Length: 11\r\nX: y\r\nConnection: close\r\n"},
  };
  for (const auto& C : Cases) {
    THeaderList H;
    for (const char* L : C.In) H.Add(L);
    PrepareRequestHeaders(H, C.Dechunked, C.Size);
    EXPECT_EQ(H.Text(), C.Out);
  }
}

TEST(HttpParse, ResponseHeadersForTheClient) {
  THeaderList A = Headers({"Content-Length: 3", "proxy-connection: x", "Server: s"});
  PrepareResponseHeaders(A, false);
  EXPECT_EQ(A.Text(), "Content-Length: 3\r\nProxy-Connection: keep-alive\r\nServer: s\r\n");
  THeaderList B = Headers({"Content-Length: 3"});
  PrepareResponseHeaders(B, true);
  EXPECT_EQ(B.Text(), "Content-Length: 3\r\nProxy-Connection: close\r\n");
}

TEST(HttpParse, LengthTable) {
  const std::pair<const char*, int64_t> Cases[] = {
      {"0", 0},
      {"5", 5},
      {" 12 ", 12},
      {"-1", -1},
      {"+5", -1},
      {"5a", -1},
      {"", -1},
      {"0x10", -1},
      {"5, 5", -1},
      {"1 2", -1},
      {"999999999999999999", 999999999999999999},
      {"9999999999999999999", -1},
  };
  for (const auto& [Text, Want] : Cases) EXPECT_EQ(ParseLength(Text), Want) << Text;
}

TEST(HttpParse, RequestFramingTable) {
  struct Case {
    std::vector<const char*> Lines;
    TBody Kind;
    int64_t Length;
  };
  const Case Cases[] = {
      {{}, TBody::None, 0},
      {{"Content-Length: 0"}, TBody::None, 0},
      {{"Content-Length: 5"}, TBody::Length, 5},
      {{"Content-Length: 5", "content-length: 5"}, TBody::Length, 5},
      {{"Content-Length: 5", "Content-Length: 6"}, TBody::Bad, 0},
      {{"Content-Length: abc"}, TBody::Bad, 0},
      {{"Content-Length: -3"}, TBody::Bad, 0},
      {{"Content-Length:"}, TBody::Bad, 0},
      {{"Transfer-Encoding: chunked"}, TBody::Chunked, 0},
      {{"transfer-encoding:  Chunked "}, TBody::Chunked, 0},
      {{"Transfer-Encoding: chunked", "Content-Length: 5"}, TBody::Bad, 0},
      {{"Content-Length: 0", "Transfer-Encoding: chunked"}, TBody::Bad, 0},
      {{"Transfer-Encoding: gzip, chunked"}, TBody::Bad, 0},
      {{"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}, TBody::Bad, 0},
      {{"Transfer-Encoding: identity"}, TBody::Bad, 0},
  };
  for (const auto& C : Cases) {
    THeaderList H;
    for (const char* L : C.Lines) H.Add(L);
    TFraming F = RequestFraming(H);
    EXPECT_EQ(F.Kind, C.Kind) << H.Text();
    if (C.Kind == TBody::Length) {
      EXPECT_EQ(F.Length, C.Length);
    }
  }
}

TEST(HttpParse, ResponseFramingTable) {
  struct Case {
    std::vector<const char*> Lines;
    int Status;
    bool Head;
    TBody Kind;
    int64_t Length;
  };
  const Case Cases[] = {
      {{"Content-Length: 10"}, 200, false, TBody::Length, 10},
      {{"Content-Length: 0"}, 200, false, TBody::Length, 0},
      {{}, 200, false, TBody::UntilClose, 0},
      {{"Transfer-Encoding: chunked"}, 200, false, TBody::UntilClose, 0},
      {{"Content-Length: 10"}, 200, true, TBody::None, 0},
      {{}, 200, true, TBody::None, 0},
      {{}, 204, false, TBody::None, 0},
      {{"Content-Length: 10"}, 304, false, TBody::None, 0},
      {{}, 100, false, TBody::None, 0},
      {{}, 199, false, TBody::None, 0},
      {{}, 205, false, TBody::UntilClose, 0},
      {{"Content-Length: x"}, 200, false, TBody::Bad, 0},
      {{"Content-Length: -1"}, 200, true, TBody::Bad, 0},
      {{"Content-Length: 1", "Content-Length: 2"}, 200, false, TBody::Bad, 0},
      {{}, -1, false, TBody::UntilClose, 0},
  };
  for (const auto& C : Cases) {
    THeaderList H;
    for (const char* L : C.Lines) H.Add(L);
    TFraming F = ResponseFraming(H, C.Status, C.Head);
    EXPECT_EQ(F.Kind, C.Kind) << H.Text() << C.Status << C.Head;
    if (C.Kind == TBody::Length) {
      EXPECT_EQ(F.Length, C.Length);
    }
  }
}

TEST(HttpParse, StatusCodeTable) {
  const std::pair<const char*, int> Cases[] = {
      {"HTTP/1.1 200 OK", 200},
      {"HTTP/1.0 204", 204},
      {"HTTP/1.1 100 Continue", 100},
      {"HTTP/1.1 2000 X", -1},
      {"HTTP/1.1 20 X", -1},
      {"HTTP/1.1", -1},
      {"HTTP/1.1 abc", -1},
      {"", -1},
      {"HTTP/1.1  304 Not Modified", 304},
  };
  for (const auto& [Line, Want] : Cases) EXPECT_EQ(StatusCode(Line), Want) << Line;
}

TEST(HttpParse, AbsoluteUriTable) {
  struct Case {
    const char* Target;
    bool Known;
    const char* Host;
    int64_t Port;
    bool Tls;
    const char* Document;
  };
  const Case Cases[] = {
      {"http://example.org/a/b?x=1&y=2", true, "example.org", 80, false, "/a/b?x=1&y=2"},
      {"http://example.org", true, "example.org", 80, false, "/"},
      {"http://example.org?q", true, "example.org", 80, false, "/?q"},
      {"HTTP://127.0.0.1:8081/p", true, "127.0.0.1", 8081, false, "/p"},
      {"https://example.org/s", true, "example.org", 443, true, "/s"},
      {"https://example.org:8443", true, "example.org", 8443, true, "/"},
      {"http://example.org:abc/", true, "example.org", 80, false, "/"},
      {"https://example.org:abc/", true, "example.org", 80, true, "/"},
      {"http://example.org:/x", true, "example.org", 80, false, "/x"},
      {"http://user:pw@example.org:81/x", true, "example.org", 81, false, "/x"},
      {"http://[::1]:8080/v6", true, "::1", 8080, false, "/v6"},
      {"http://h/p#frag", true, "h", 80, false, "/p"},
      {"http://h/p?#frag", true, "h", 80, false, "/p"},
      // Ports outside 1..65535 are kept as they are, so that connecting fails.
      {"http://h:0/", true, "h", 0, false, "/"},
      {"http://h:65536/", true, "h", 65536, false, "/"},
      {"http://h:-1/", true, "h", -1, false, "/"},
      {"http://h:99999999999999999999999/", true, "h", INT64_MAX, false, "/"},
      {"http://h:65535/", true, "h", 65535, false, "/"},
      // Unknown Protocol.
      {"/", false, "", 0, false, ""},
      {"ftp://h/", false, "", 0, false, ""},
      {"h:80", false, "", 0, false, ""},
      {"", false, "", 0, false, ""},
      {"httpx://h/", false, "", 0, false, ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Target);
    auto U = ParseAbsoluteUri(C.Target);
    ASSERT_EQ(U.has_value(), C.Known);
    if (!U) continue;
    EXPECT_EQ(U->Origin.Host, C.Host);
    EXPECT_EQ(U->Origin.Port, C.Port);
    EXPECT_EQ(U->Origin.Tls, C.Tls);
    EXPECT_EQ(U->Document, C.Document);
    EXPECT_EQ(IsValidPort(U->Origin.Port), C.Port >= 1 && C.Port <= 65535);
  }
}

TEST(HttpParse, ConnectTargetTable) {
  struct Case {
    const char* Target;
    const char* Host;
    int64_t Port;
  };
  const Case Cases[] = {
      {"example.org:8443", "example.org", 8443},
      {"example.org", "example.org", 443},
      {"example.org:", "example.org", 443},
      {"example.org:abc", "example.org", 443},
      {"h: 22 ", "h", 22},
      {"h:70000", "h", 70000},
      {"h:0", "h", 0},
      {"127.0.0.1:1", "127.0.0.1", 1},
  };
  for (const auto& C : Cases) {
    TOrigin O = ParseConnectTarget(C.Target);
    EXPECT_EQ(O.Host, C.Host) << C.Target;
    EXPECT_EQ(O.Port, C.Port) << C.Target;
    EXPECT_FALSE(O.Tls);
  }
}

TEST(HttpParse, BasicCredentialsTable) {
  EXPECT_EQ(BasicCredentials("user", "pass"), "dXNlcjpwYXNz");
  EXPECT_EQ(BasicCredentials("a", "b"), "YTpi");
  // 60 bytes of user:password: the Base64 text is longer than 76 characters and unbroken.
  std::string Long = BasicCredentials(std::string(29, 'u'), std::string(30, 'p'));
  EXPECT_EQ(Long.size(), 80u);
  EXPECT_EQ(Long.find('\n'), std::string::npos);

  const std::string E = BasicCredentials("user", "pass");
  const std::pair<std::string, bool> Cases[] = {
      {"Basic " + E, true},
      {"basic " + E, true},
      {"BASIC " + E, true},
      {"Basic    " + E, true},
      {"Basic ignored " + E, true},
      {"Basic " + E + "x", false},
      {"Basic x" + E, false},
      {"Basic dXNlcjpwYXNZ", false},
      {"Bearer " + E, false},
      {"Basic", false},
      {"Basic ", false},
      {"", false},
      {E, false},
      {"Basic" + E, false},
      {"Basic " + BasicCredentials("user", "Pass"), false},
  };
  for (const auto& [Value, Want] : Cases) EXPECT_EQ(BasicPasses(Value, E), Want) << Value;
  EXPECT_TRUE(BasicPasses("Basic " + Long, Long));
}

TEST(HttpBody, ChunkedDecodeTable) {
  struct Case {
    std::string In;
    bool Ok;
    std::string Body;
    size_t Consumed;  // bytes taken; the rest belongs to the next message
  };
  const Case Cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", true, "hello", 15},
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nNEXT", true, "hello world", 26},
      {"A;ext=1\r\n0123456789\r\n0\r\n\r\n", true, "0123456789", 26},
      {"a \r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", true, "0123456789", 33},
      {"5\nhello\n0\n\n", true, "hello", 11},
      {"0\r\n\r\n", true, "", 5},
      {"5\r\nhelloX\r\n0\r\n\r\n", false, "", 0},
      {"x\r\n", false, "", 0},
      {"\r\n", false, "", 0},
      {"-5\r\nhello\r\n", false, "", 0},
      {"1000000000000000\r\n", false, "", 0},
      {std::string(5000, '1'), false, "", 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.In.substr(0, 40));
    // Byte by byte and all at once must agree.
    for (size_t Step : {size_t(1), C.In.size()}) {
      TChunkedDecoder D;
      TBodyStore Out;
      size_t Taken = 0;
      bool Failed = false;
      try {
        while (Taken < C.In.size() && !D.Done())
          Taken += D.Feed(C.In.data() + Taken, std::min(Step, C.In.size() - Taken), Out);
      } catch (const EHttpBadMessage&) {
        Failed = true;
      }
      EXPECT_EQ(!Failed && D.Done(), C.Ok);
      if (C.Ok) {
        EXPECT_EQ(Out.Text(), C.Body);
        EXPECT_EQ(Taken, C.Consumed);
      }
    }
  }
  // A body that stops early is simply not done yet.
  TChunkedDecoder D;
  TBodyStore Out;
  EXPECT_EQ(D.Feed("5\r\nhel", 6, Out), 6u);
  EXPECT_FALSE(D.Done());
}

TEST(HttpBody, LargeBodyMovesToUnnamedFile) {
  TBodyStore S(16);
  std::string Want;
  for (int I = 0; I < 10; ++I) {
    std::string Piece(7, char('a' + I));
    S.Append(Piece.data(), Piece.size());
    Want += Piece;
    EXPECT_EQ(S.InFile(), Want.size() > 16);
  }
  EXPECT_EQ(S.Size(), int64_t(Want.size()));
  EXPECT_EQ(S.Text(), Want);
  std::string Again;
  S.ForEachPiece([&](const char* D, size_t N) { Again.append(D, N); });
  EXPECT_EQ(Again, Want);

  TBodyStore Small;
  Small.Append("abc", 3);
  EXPECT_FALSE(Small.InFile());
  EXPECT_EQ(Small.Text(), "abc");
}

TEST(HttpParse, ArbitraryBytesNeverBreakTheParsers) {
  // Deterministic noise drawn from the characters the parsers care about.
  // The terminating zero byte is part of the alphabet too.
  const char Raw[] = "GETPOSHADCN :/?#[]@;-+0123456789abcdefxXhtps\r\n\t\x16\x03\xff";
  const std::string Alphabet(Raw, sizeof Raw);
  uint64_t Seed = 0x9e3779b97f4a7c15ull;
  auto Next = [&] {
    Seed ^= Seed << 13;
    Seed ^= Seed >> 7;
    Seed ^= Seed << 17;
    return Seed;
  };
  for (int I = 0; I < 20000; ++I) {
    std::string S(Next() % 64, ' ');
    for (auto& C : S) C = Alphabet[Next() % Alphabet.size()];
    if (auto M = MatchCommand(S, Commands)) {
      EXPECT_LT(M->Index, Commands.size());
      for (const auto& P : M->Params) EXPECT_FALSE(P.empty());
    }
    if (auto U = ParseAbsoluteUri(S)) {
      EXPECT_EQ(U->Document.front(), '/') << S;
    }
    TOrigin O = ParseConnectTarget(S);
    EXPECT_LE(O.Host.size(), S.size());
    THeaderList H;
    H.Add(S);
    if (IsValidHeaderLine(S)) {
      EXPECT_EQ(H.Values(std::string(THeaderList::NameOf(S))).size(), 1u);
    }
    (void)RequestFraming(H);
    (void)ResponseFraming(H, StatusCode(S), false);
    (void)IsHTTP11OrLater(S);
    (void)BasicPasses(S, "dXNlcjpwYXNz");
    TChunkedDecoder D;
    TBodyStore Out;
    try {
      size_t Taken = D.Feed(S.data(), S.size(), Out);
      EXPECT_LE(Taken, S.size());
      EXPECT_LE(size_t(Out.Size()), S.size());
    } catch (const EHttpBadMessage&) {
    }
  }
}
