// Tables for the HTTP proxy's wire-format pieces: no sockets here.
#include <gtest/gtest.h>

#include "proxy/HttpBody.h"
#include "proxy/HttpParse.h"

using namespace Http;

namespace {

// Builds a list from whole "Name: value" lines, kept in the given order with duplicates and
// untouched spelling, so a test can compare the exact text after a rewrite.
THeaderList Headers(std::initializer_list<const char*> ALines) {
  THeaderList h;
  for (const char* l : ALines) h.Add(l);
  return h;
}

// The order matters: MatchCommand returns a position in this list, and the Index column of its
// table relies on GET being 0, POST 1, HEAD 2 and CONNECT 3.
const std::vector<std::string> Commands = {"GET", "POST", "HEAD", "CONNECT"};

}  // namespace

TEST(HttpParse, MatchCommandTable) {
  struct Case {
    const char* Line;
    int Index;  // -1: no handler
    std::vector<std::string> Params;
  };
  const Case cases[] = {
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
  for (const auto& c : cases) {
    auto m = MatchCommand(c.Line, Commands);
    SCOPED_TRACE(c.Line);
    if (c.Index < 0) {
      EXPECT_FALSE(m.has_value());
      continue;
    }
    // ASSERT rather than EXPECT, because the next lines dereference the optional.
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Index, size_t(c.Index));
    EXPECT_EQ(m->Params, c.Params);
  }
}

// Major and minor are compared as numbers, not as text or as a decimal fraction: 1.10 counts as
// later than 1.1, and a bare "HTTP/2" needs no minor part. Blanks around the digits are tolerated.
// Anything unreadable, including a major number too large for 32 bits, counts as older than 1.1.
TEST(HttpParse, VersionTable) {
  const std::pair<const char*, bool> cases[] = {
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
  for (const auto& [text, want] : cases) EXPECT_EQ(IsHTTP11OrLater(text), want) << text;
}

// Proxy-Connection is looked at first, then Connection, read according to the HTTP version. Values
// are compared whole and without regard to case, not split at commas, which is why
// "proxy-connection, close" does not count as "close".
TEST(HttpParse, KeepAliveTable) {
  struct Case {
    std::vector<const char*> Lines;
    // Empty when the request gave no version at all, which differs from an unreadable one:
    // "garbage" is handled like HTTP/1.0.
    std::optional<std::string> Version;
    // True to close, false to keep the connection, empty when no decision is possible. A
    // Proxy-Connection value settles the matter before the version is needed, so those rows have
    // an answer even without one.
    std::optional<bool> Disconnect;
  };
  const Case cases[] = {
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
  for (const auto& c : cases) {
    THeaderList h;
    for (const char* l : c.Lines) h.Add(l);
    EXPECT_EQ(DisconnectAfter(h, c.Version), c.Disconnect) << h.Text() << " version " << c.Version.value_or("<none>");
  }
}

// The name must be non-empty, free of blanks and control bytes, and touch its colon. The first
// colon ends the name, so "A:b:c" is a valid header with the value "b:c", and an empty value is
// allowed. A line starting with a blank is refused, so folded continuation lines are not accepted.
TEST(HttpParse, HeaderLineTable) {
  const std::pair<const char*, bool> cases[] = {
      {"Host: a", true},    {"X:", true},        {"A:b:c", true},        {"Host : a", false},
      {"Host\t: a", false}, {" Host: a", false}, {"\tcontinued", false}, {"no colon here", false},
      {": value", false},   {"", false},         {"Na\x01me: x", false}, {"Content Length: 5", false},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(IsValidHeaderLine(line), want) << line;
}

TEST(HttpParse, HeaderValueControlBytesTable) {
  using namespace std::string_literals;
  // These are std::string values, not C strings, because a zero byte would end a C string early:
  // "X: a\0.invalid" would shrink to the valid "X: a". The literal with \x01 is split in two since
  // the hex escape would otherwise take in the following "b" and become the single byte 0x1b.
  const std::pair<std::string, bool> cases[] = {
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
  // PrintToString escapes the control bytes, so a failing row can be told apart in the log.
  for (const auto& [line, want] : cases) EXPECT_EQ(IsValidHeaderLine(line), want) << ::testing::PrintToString(line);
}

TEST(HttpParse, HeaderListLookupAndRewrite) {
  THeaderList h = Headers({"Host: a", "connection:  keep-alive  ", "X: 1", "Connection: second"});
  EXPECT_EQ(h.Value("CONNECTION"), "keep-alive");
  EXPECT_EQ(h.Values("Connection"), (std::vector<std::string>{"keep-alive", "second"}));
  EXPECT_EQ(h.Value("Missing"), "");
  h.SetValue("Connection", "close");
  EXPECT_EQ(h.Text(), "Host: a\r\nConnection: close\r\nX: 1\r\nConnection: second\r\n");
  h.SetValue("New", "v");
  EXPECT_EQ(h.Lines().back(), "New: v");
  EXPECT_EQ(h.Remove("connection"), 2);
  EXPECT_EQ(h.Text(), "Host: a\r\nX: 1\r\nNew: v\r\n");
  // One line in the place of the first of a name, the others gone; nothing without one.
  THeaderList g = Headers({"a: 1", "B: 2", "c: 3", "b: 4", "b:5"});
  EXPECT_TRUE(g.ReplaceAll("B", "x"));
  EXPECT_EQ(g.Text(), "a: 1\r\nB: x\r\nc: 3\r\n");
  EXPECT_FALSE(g.ReplaceAll("d", "y"));
  EXPECT_EQ(g.Text(), "a: 1\r\nB: x\r\nc: 3\r\n");
}

// The whole text is compared, so the position of each line counts as well as its content. Replaced
// headers stay where they were and missing ones go to the end.
TEST(HttpParse, RequestHeadersForTheOrigin) {
  struct Case {
    std::vector<const char*> In;
    bool Dechunked;
    // The decoded body size, which matters only when Dechunked is true. In the last row 11 becomes
    // "Content-Length: 11" in the place of Transfer-Encoding; the other rows gain no
    // Content-Length.
    int64_t Size;
    const char* Out;
  };
  const Case cases[] = {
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
  for (const auto& c : cases) {
    THeaderList h;
    for (const char* l : c.In) h.Add(l);
    PrepareRequestHeaders(h, c.Dechunked, c.Size);
    EXPECT_EQ(h.Text(), c.Out);
  }
}

TEST(HttpParse, ResponseHeadersForTheClient) {
  struct Case {
    std::vector<const char*> In;
    bool Disconnect;
    const char* Out;
  };
  const Case cases[] = {
      // Proxy-Connection replaced in place, or appended.
      {{"HTTP/1.1 200 OK", "Content-Length: 3", "proxy-connection: x", "Server: s"},
       false,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nProxy-Connection: keep-alive\r\nServer: s\r\n"},
      {{"HTTP/1.1 200 OK", "Content-Length: 3"},
       true,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nProxy-Connection: close\r\n"},
      // The origin's Connection takes the proxy's decision in place, whatever it said.
      {{"HTTP/1.1 200 OK", "connection: close", "Content-Length: 3"},
       false,
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\nProxy-Connection: keep-alive\r\n"},
      {{"HTTP/1.1 200 OK", "Connection: keep-alive", "Proxy-Connection: keep-alive"},
       true,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nProxy-Connection: close\r\n"},
      {{"HTTP/1.1 200 OK", "Connection:"},
       false,
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nProxy-Connection: keep-alive\r\n"},
      // Only one Connection line stays.
      {{"HTTP/1.1 101 x", "Connection: Upgrade", "X: 1", "CONNECTION: close, te"},
       false,
       "HTTP/1.1 101 x\r\nConnection: keep-alive\r\nX: 1\r\nProxy-Connection: keep-alive\r\n"},
      // Names that merely contain it are other headers.
      {{"HTTP/1.1 200 OK", "X-Connection: close", "Connection-Id: 1"},
       false,
       "HTTP/1.1 200 OK\r\nX-Connection: close\r\nConnection-Id: 1\r\nProxy-Connection: keep-alive\r\n"},
  };
  for (const auto& c : cases) {
    THeaderList h;
    for (const char* l : c.In) h.Add(l);
    PrepareResponseHeaders(h, c.Disconnect);
    EXPECT_EQ(h.Text(), c.Out);
    EXPECT_EQ(h.Values("Proxy-Connection").size(), 1u);
    EXPECT_LE(h.Values("Connection").size(), 1u);
  }
}

TEST(HttpParse, StatusLineTable) {
  using namespace std::string_literals;
  const std::pair<std::string, bool> cases[] = {
      {"HTTP/1.1 200 OK"s, true},
      {"HTTP/1.0 404 Not\tFound"s, true},
      {"HTTP/1.1 200 Caf\xc3\xa9"s, true},
      {"HTTP/1.1 200"s, true},  // its form is not this check's business
      {""s, false},
      {"HTTP/1.1 200 OK\r"s, false},
      {"HTTP/1.1 200 OK\rSet-Cookie: a=b"s, false},
      {"HTTP/1.1 200 \0OK"s, false},
      {"HTTP/1.1 200 OK\x7f"s, false},
      {"HTTP/1.1 200 OK\nX: 1"s, false},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(IsValidStatusLine(line), want) << ::testing::PrintToString(line);
}

// Only decimal digits with optional surrounding blanks are accepted, and -1 means the text was
// refused, so "-1" itself is a refusal and not a length. Nineteen nines exceed the int64_t maximum
// of 9223372036854775807 and are refused rather than wrapped.
TEST(HttpParse, LengthTable) {
  const std::pair<const char*, int64_t> cases[] = {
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
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseLength(text), want) << text;
}

// Any doubt about where a request body ends gives Bad. Repeated lengths pass only if they agree, a
// length beside Transfer-Encoding is refused even when it is 0, and the one coding accepted is a
// single "chunked". With neither header there is no body, since a client waiting for its answer
// will not close to mark the end.
TEST(HttpParse, RequestFramingTable) {
  struct Case {
    std::vector<const char*> Lines;
    TBody Kind;
    int64_t Length;
  };
  const Case cases[] = {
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
  for (const auto& c : cases) {
    THeaderList h;
    for (const char* l : c.Lines) h.Add(l);
    TFraming f = RequestFraming(h);
    EXPECT_EQ(f.Kind, c.Kind) << h.Text();
    // Length has a meaning only for this kind, so the zeros in the other rows are fillers and are
    // not compared.
    if (c.Kind == TBody::Length) {
      EXPECT_EQ(f.Length, c.Length);
    }
  }
}

// HEAD, 1xx, 204 and 304 have no body whatever length they announce, but an unusable length is Bad
// even for HEAD. Without a length the body runs until the origin closes. A chunked response is
// framed that way too, and 205 gets no special treatment. Unlike a request, a length of 0 stays
// Length instead of becoming None.
TEST(HttpParse, ResponseFramingTable) {
  struct Case {
    std::vector<const char*> Lines;
    // May be -1, the result StatusCode gives for an unreadable status line; such a response is
    // still framed by its headers.
    int Status;
    bool Head;
    TBody Kind;
    int64_t Length;
  };
  const Case cases[] = {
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
  for (const auto& c : cases) {
    THeaderList h;
    for (const char* l : c.Lines) h.Add(l);
    TFraming f = ResponseFraming(h, c.Status, c.Head);
    EXPECT_EQ(f.Kind, c.Kind) << h.Text() << c.Status << c.Head;
    if (c.Kind == TBody::Length) {
      EXPECT_EQ(f.Length, c.Length);
    }
  }
}

// The code must be exactly three digits, so "20" and "2000" both give -1 instead of being padded
// or cut. Extra spaces before it and a missing reason phrase are accepted.
TEST(HttpParse, StatusCodeTable) {
  const std::pair<const char*, int> cases[] = {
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
  for (const auto& [line, want] : cases) EXPECT_EQ(StatusCode(line), want) << line;
}

TEST(HttpParse, AbsoluteUriTable) {
  struct Case {
    const char* Target;
    // False when the target is not an absolute http or https URI. The loop then skips the
    // remaining columns.
    bool Known;
    const char* Host;
    int64_t Port;
    bool Tls;
    const char* Document;
  };
  const Case cases[] = {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    auto u = ParseAbsoluteUri(c.Target);
    ASSERT_EQ(u.has_value(), c.Known);
    if (!u) continue;
    EXPECT_EQ(u->Origin.Host, c.Host);
    EXPECT_EQ(u->Origin.Port, c.Port);
    EXPECT_EQ(u->Origin.Tls, c.Tls);
    EXPECT_EQ(u->Document, c.Document);
    // Parsing and range checking are separate steps: ParseAbsoluteUri succeeds for port 65536, and
    // it is IsValidPort that must refuse it.
    EXPECT_EQ(IsValidPort(u->Origin.Port), c.Port >= 1 && c.Port <= 65535);
  }
}

// CONNECT names only host and port, with no scheme to choose a default, so a missing, empty or
// non-numeric port means 443. Numeric ports outside the valid range are returned as they are, and
// the loop expects Tls to stay false even for port 443.
TEST(HttpParse, ConnectTargetTable) {
  struct Case {
    const char* Target;
    const char* Host;
    int64_t Port;
  };
  const Case cases[] = {
      {"example.org:8443", "example.org", 8443},
      {"example.org", "example.org", 443},
      {"example.org:", "example.org", 443},
      {"example.org:abc", "example.org", 443},
      {"h: 22 ", "h", 22},
      {"h:70000", "h", 70000},
      {"h:0", "h", 0},
      {"127.0.0.1:1", "127.0.0.1", 1},
  };
  for (const auto& c : cases) {
    TOrigin o = ParseConnectTarget(c.Target);
    EXPECT_EQ(o.Host, c.Host) << c.Target;
    EXPECT_EQ(o.Port, c.Port) << c.Target;
    EXPECT_FALSE(o.Tls);
  }
}

TEST(HttpParse, BasicCredentialsTable) {
  EXPECT_EQ(BasicCredentials("user", "pass"), "dXNlcjpwYXNz");
  EXPECT_EQ(BasicCredentials("a", "b"), "YTpi");
  // 60 bytes of user:password: the Base64 text is longer than 76 characters and unbroken.
  std::string longText = BasicCredentials(std::string(29, 'u'), std::string(30, 'p'));
  // 29 + 1 + 30 = 60 bytes, and Base64 turns every 3 bytes into 4 characters: 60 / 3 * 4 = 80. An
  // encoder that wraps lines at 76 would insert a break and the comparison with a header value
  // would fail.
  EXPECT_EQ(longText.size(), 80u);
  EXPECT_EQ(longText.find('\n'), std::string::npos);

  // The expected side is the encoded text alone, without the scheme. BasicPasses wants "Basic" in
  // any case, then a space, and compares the last word of the value with this text. That
  // comparison is case-sensitive, because letter case carries data in Base64.
  const std::string e = BasicCredentials("user", "pass");
  const std::pair<std::string, bool> cases[] = {
      {"Basic " + e, true},
      {"basic " + e, true},
      {"BASIC " + e, true},
      {"Basic    " + e, true},
      {"Basic ignored " + e, true},
      {"Basic " + e + "x", false},
      {"Basic x" + e, false},
      {"Basic dXNlcjpwYXNZ", false},
      {"Bearer " + e, false},
      {"Basic", false},
      {"Basic ", false},
      {"", false},
      {e, false},
      {"Basic" + e, false},
      {"Basic " + BasicCredentials("user", "Pass"), false},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(BasicPasses(value, e), want) << value;
  EXPECT_TRUE(BasicPasses("Basic " + longText, longText));
}

// Chunk sizes are hexadecimal ("A" is 10 bytes), extensions and trailers are skipped, and a bare
// LF ends a line as well as CRLF. Consumed counts the framing too: in the first row 3 + 5 + 2 for
// the chunk and 3 + 2 for the end make 15.
TEST(HttpBody, ChunkedDecodeTable) {
  struct Case {
    std::string In;
    bool Ok;
    std::string Body;
    size_t Consumed;  // bytes taken; the rest belongs to the next message
  };
  const Case cases[] = {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In.substr(0, 40));
    // Byte by byte and all at once must agree.
    for (size_t step : {size_t(1), c.In.size()}) {
      // A decoder keeps its place between Feed calls, so each step size needs a fresh one along
      // with an empty store.
      TChunkedDecoder d;
      TBodyStore out;
      size_t taken = 0;
      bool failed = false;
      try {
        // Feed reports how many bytes it took, and the loop continues from there. Stopping at Done
        // leaves the bytes of a following message unread, such as "NEXT" in the second row.
        while (taken < c.In.size() && !d.Done())
          taken += d.Feed(c.In.data() + taken, std::min(step, c.In.size() - taken), out);
      } catch (const EHttpBadMessage&) {
        failed = true;
      }
      // A bad row passes either when Feed throws or when the input runs out before the final chunk
      // is complete.
      EXPECT_EQ(!failed && d.Done(), c.Ok);
      if (c.Ok) {
        EXPECT_EQ(out.Text(), c.Body);
        EXPECT_EQ(taken, c.Consumed);
      }
    }
  }
  // A body that stops early is simply not done yet.
  TChunkedDecoder d;
  TBodyStore out;
  // All 6 bytes are taken, 3 for the size line and 3 of the 5 announced. Running short is no
  // error, as the rest may come with the next read.
  EXPECT_EQ(d.Feed("5\r\nhel", 6, out), 6u);
  EXPECT_FALSE(d.Done());
}

TEST(HttpBody, LargeBodyMovesToUnnamedFile) {
  TBodyStore s(16);
  std::string want;
  for (int i = 0; i < 10; ++i) {
    std::string piece(7, char('a' + i));
    s.Append(piece.data(), piece.size());
    want += piece;
    // The store moves to a file once its content exceeds the limit of 16 and stays there: two
    // pieces make 14 bytes and remain in memory, the third makes 21 and triggers the move. What
    // was already stored must move along, which the comparisons below check.
    EXPECT_EQ(s.InFile(), want.size() > 16);
  }
  EXPECT_EQ(s.Size(), int64_t(want.size()));
  EXPECT_EQ(s.Text(), want);
  std::string again;
  // Reads the content a second time, after Text, so reading must not use it up, and the pieces
  // must come in order.
  s.ForEachPiece([&](const char* D, size_t N) { again.append(D, N); });
  EXPECT_EQ(again, want);

  TBodyStore small;
  small.Append("abc", 3);
  EXPECT_FALSE(small.InFile());
  EXPECT_EQ(small.Text(), "abc");
}

TEST(HttpParse, ArbitraryBytesNeverBreakTheParsers) {
  // Deterministic noise drawn from the characters the parsers care about.
  // The terminating zero byte is part of the alphabet too.
  const char raw[] = "GETPOSHADCN :/?#[]@;-+0123456789abcdefxXhtps\r\n\t\x16\x03\xff";
  // The explicit size keeps the zero byte; building from the pointer alone would stop before it.
  const std::string alphabet(raw, sizeof raw);
  // A fixed seed gives the same inputs on every run, so a failure can be repeated. It must not be
  // 0, because the shifts and XORs below would then yield 0 forever.
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 63, so the empty string is tried as well.
    std::string s(next() % 64, ' ');
    for (auto& c : s) c = alphabet[next() % alphabet.size()];
    if (auto m = MatchCommand(s, Commands)) {
      EXPECT_LT(m->Index, Commands.size());
      for (const auto& p : m->Params) EXPECT_FALSE(p.empty());
    }
    if (auto u = ParseAbsoluteUri(s)) {
      // front() needs a non-empty string, so this also relies on ParseAbsoluteUri never returning
      // an empty Document.
      EXPECT_EQ(u->Document.front(), '/') << s;
    }
    TOrigin o = ParseConnectTarget(s);
    EXPECT_LE(o.Host.size(), s.size());
    THeaderList h;
    // Add takes the line unchecked, so the framing functions below also meet lines that
    // IsValidHeaderLine would refuse.
    h.Add(s);
    if (IsValidHeaderLine(s)) {
      // A line judged valid must be found again under its own name, so the validity check and the
      // lookup have to agree on where the name ends.
      EXPECT_EQ(h.Values(std::string(THeaderList::NameOf(s))).size(), 1u);
    }
    (void)RequestFraming(h);
    (void)ResponseFraming(h, StatusCode(s), false);
    (void)IsHTTP11OrLater(s);
    (void)BasicPasses(s, "dXNlcjpwYXNz");
    TChunkedDecoder d;
    TBodyStore out;
    try {
      size_t taken = d.Feed(s.data(), s.size(), out);
      EXPECT_LE(taken, s.size());
      // Chunk framing only adds bytes, so the decoded body can never be longer than the input.
      // EHttpBadMessage is an accepted outcome for noise; any other exception fails the test.
      EXPECT_LE(size_t(out.Size()), s.size());
    } catch (const EHttpBadMessage&) {
    }
  }
}
