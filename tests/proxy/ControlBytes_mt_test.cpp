// Control bytes in what a client names: a host text with a NUL or another byte below 0x20
// fails like a failed connect and reaches no origin; a request header value with one is
// refused with 400 and nothing is forwarded.
#include <gtest/gtest.h>

#include "proxy/HttpParse.h"
#include "tests/support/HttpTestUtil.h"

using namespace TestNet;
using namespace HttpTest;
using namespace std::string_literals;

namespace {

class ControlBytes : public THttpFixture {};

// Host texts with a control byte; a resolver reading up to the first NUL takes the first two for "localhost".
const std::string Hosts[] = {"localhost\0.invalid"s, "localhost\0"s, "localhost\x01"s, "local\thost"s,
                             "localhost\x1f"s};

}  // namespace

TEST_F(ControlBytes, SocksHostNamesWithControlBytes) {
  TLoopbackServer Origin(EchoHandler);
  MakeProxy();
  Start();
  for (const std::string& H : Hosts) {
    SCOPED_TRACE(::testing::PrintToString(H));
    TRawClient Cl("127.0.0.1", Port());
    ASSERT_TRUE(Cl.Send(Bytes({5, 1, 0, 5, 1, 0, 3, int(H.size())}) + H + Port2(Origin.Port())));
    bool Closed = false;
    // The reply of a failed connect: host unreachable.
    EXPECT_EQ(RecvUntilClose(Cl.Fd(), 5000, &Closed), Bytes({5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(Closed);
  }
  EXPECT_TRUE(WaitLine(S("Exception: Name or service not known"), int(std::size(Hosts))));
  EXPECT_EQ(Origin.Accepted(), 0);
}

TEST_F(ControlBytes, HttpHostNamesWithControlBytes) {
  TRecordingOrigin Origin;
  MakeHttp();
  Start();
  const std::string P = std::to_string(Origin.Port());
  int Failed = 0;
  for (const std::string& H : Hosts) {
    SCOPED_TRACE(::testing::PrintToString(H));
    for (const std::string& Request :
         {"CONNECT " + H + ":" + P + " HTTP/1.1\r\n\r\n", "GET http://" + H + ":" + P + "/ HTTP/1.1\r\n\r\n"}) {
      TRawClient Cl("127.0.0.1", Port());
      ASSERT_TRUE(Cl.Send(Request));
      // As a failed connect: nothing written, the connection closed.
      TExchange E = RecvAll(Cl.Fd());
      EXPECT_EQ(E.Bytes, "");
      EXPECT_TRUE(E.Closed);
      ++Failed;
    }
  }
  EXPECT_TRUE(WaitLine(S("Exception: Name or service not known"), Failed));
  EXPECT_EQ(Origin.Connections(), 0);
}

TEST_F(ControlBytes, HeaderValuesWithControlBytes) {
  TRecordingOrigin Origin;
  MakeHttp();
  Start();
  const std::string U = "http://127.0.0.1:" + std::to_string(Origin.Port()) + "/h";
  const std::string Values[] = {"a\rb"s, "a\r"s, "a\0b"s, "a\x01"s, "a\x0b"s, "a\x7f"s};
  for (const std::string& V : Values) {
    SCOPED_TRACE(::testing::PrintToString(V));
    for (const std::string& Request :
         {"GET " + U + " HTTP/1.1\r\nHost: h\r\nX-V: " + V + "\r\n\r\n",
          "CONNECT 127.0.0.1:" + std::to_string(Origin.Port()) + " HTTP/1.1\r\nX-V: " + V + "\r\n\r\n"}) {
      TRawClient Cl("127.0.0.1", Port());
      ASSERT_TRUE(Cl.Send(Request));
      TExchange E = RecvAll(Cl.Fd());
      EXPECT_EQ(E.Bytes, Http::BadRequestReply);
      EXPECT_TRUE(E.Closed);
    }
  }
  EXPECT_EQ(Origin.Connections(), 0);
  // A tab in a value is fine and goes through as sent.
  TRawClient Cl("127.0.0.1", Port());
  ASSERT_TRUE(Cl.Send("GET " + U + " HTTP/1.0\r\nX-V: a\tb\r\n\r\n"));
  EXPECT_EQ(ReadResponse(Cl.Fd()).substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(Origin.Last(), "GET /h HTTP/1.0\r\nX-V: a\tb\r\nConnection: close\r\n\r\n");
}
