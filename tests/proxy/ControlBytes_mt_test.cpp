// Control bytes in what a client names: a host text with a NUL or another byte below 0x20
// fails like a failed connect and reaches no origin; a request header value with one is
// refused with 400 and nothing is forwarded.
#include <gtest/gtest.h>

#include "proxy/HttpParse.h"
#include "tests/support/HttpTestUtil.h"

using namespace Kit;
using namespace std::string_literals;

namespace {

class ControlBytes : public THttpFixture {};

// Host texts with a control byte; a resolver reading up to the first NUL takes the first two for "localhost".
const std::string Hosts[] = {"localhost\0.invalid"s, "localhost\0"s, "localhost\x01"s, "local\thost"s,
                             "localhost\x1f"s};

}  // namespace

TEST_F(ControlBytes, SocksHostNamesWithControlBytes) {
  TLoopbackServer origin(EchoHandler);
  MakeProxy();
  Start();
  for (const std::string& h : Hosts) {
    SCOPED_TRACE(::testing::PrintToString(h));
    TRawClient cl("127.0.0.1", Port());
    ASSERT_TRUE(cl.Send(Bytes({5, 1, 0, 5, 1, 0, 3, int(h.size())}) + h + Port2(origin.Port())));
    bool closed = false;
    // The reply of a failed connect: host unreachable.
    EXPECT_EQ(RecvUntilClose(cl.Fd(), 5000, &closed), Bytes({5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(WaitLine(S("Exception: Name or service not known"), int(std::size(Hosts))));
  EXPECT_EQ(origin.Accepted(), 0);
}

TEST_F(ControlBytes, HttpHostNamesWithControlBytes) {
  TRecordingOrigin origin;
  MakeHttp();
  Start();
  const std::string p = std::to_string(origin.Port());
  int failed = 0;
  for (const std::string& h : Hosts) {
    SCOPED_TRACE(::testing::PrintToString(h));
    for (const std::string& request :
         {"CONNECT " + h + ":" + p + " HTTP/1.1\r\n\r\n", "GET http://" + h + ":" + p + "/ HTTP/1.1\r\n\r\n"}) {
      TRawClient cl("127.0.0.1", Port());
      ASSERT_TRUE(cl.Send(request));
      // As a failed connect: nothing written, the connection closed.
      TExchange e = RecvAll(cl.Fd());
      EXPECT_EQ(e.Bytes, "");
      EXPECT_TRUE(e.Closed);
      ++failed;
    }
  }
  EXPECT_TRUE(WaitLine(S("Exception: Name or service not known"), failed));
  EXPECT_EQ(origin.Connections(), 0);
}

TEST_F(ControlBytes, HeaderValuesWithControlBytes) {
  TRecordingOrigin origin;
  MakeHttp();
  Start();
  const std::string u = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/h";
  const std::string values[] = {"a\rb"s, "a\r"s, "a\0b"s, "a\x01"s, "a\x0b"s, "a\x7f"s};
  for (const std::string& v : values) {
    SCOPED_TRACE(::testing::PrintToString(v));
    for (const std::string& request :
         {"GET " + u + " HTTP/1.1\r\nHost: h\r\nX-V: " + v + "\r\n\r\n",
          "CONNECT 127.0.0.1:" + std::to_string(origin.Port()) + " HTTP/1.1\r\nX-V: " + v + "\r\n\r\n"}) {
      TRawClient cl("127.0.0.1", Port());
      ASSERT_TRUE(cl.Send(request));
      TExchange e = RecvAll(cl.Fd());
      EXPECT_EQ(e.Bytes, Http::BadRequestReply);
      EXPECT_TRUE(e.Closed);
    }
  }
  EXPECT_EQ(origin.Connections(), 0);
  // A tab in a value is fine and goes through as sent.
  TRawClient cl("127.0.0.1", Port());
  ASSERT_TRUE(cl.Send("GET " + u + " HTTP/1.0\r\nX-V: a\tb\r\n\r\n"));
  EXPECT_EQ(ReadResponse(cl.Fd()).substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(origin.Last(), "GET /h HTTP/1.0\r\nX-V: a\tb\r\nConnection: close\r\n\r\n");
}
