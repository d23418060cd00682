// The SOCKS handshake reader against byte strings, each fed whole, byte by byte and in
// the chunks the reader asks for: all three must end alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "proxy/SocksRequestReader.h"

using namespace Socks;
using namespace std::string_literals;
using TState = TRequestReader::TState;

namespace {

enum class TFeed { Whole, ByteByByte, AsWanted };

struct TOutcome {
  TState State = TState::NeedMore;
  TRefusal Refusal = TRefusal::None;
  std::vector<std::string> Replies;
  size_t Used = 0;
  TRequest Request;
  bool Authenticated = false;  // a verdict was asked for
};

TOutcome Drive(const TReaderSettings& ASettings, const std::string& AInput, bool AVerdict, TFeed AFeed) {
  TRequestReader reader(ASettings);
  TOutcome out;
  const auto* data = reinterpret_cast<const uint8_t*>(AInput.data());
  for (;;) {
    for (const TBytes& r : reader.TakeReplies()) out.Replies.emplace_back(r.begin(), r.end());
    if (reader.State() == TState::Authenticate) {
      out.Authenticated = true;
      reader.Authenticated(AVerdict);
      continue;
    }
    if (reader.State() != TState::NeedMore || out.Used == AInput.size()) break;
    const size_t left = AInput.size() - out.Used;
    size_t n = left;
    if (AFeed == TFeed::ByteByByte) n = 1;
    if (AFeed == TFeed::AsWanted) {
      EXPECT_GE(reader.Wanted(), 1u);
      n = std::min(reader.Wanted(), left);
    }
    const size_t took = reader.Feed(data + out.Used, n);
    out.Used += took;
    // A chunk is taken whole unless the reader has stopped wanting bytes.
    if (took < n) {
      EXPECT_NE(reader.State(), TState::NeedMore);
    }
  }
  out.State = reader.State();
  out.Refusal = reader.Refusal();
  out.Request = reader.Request();
  if (out.State != TState::NeedMore) {
    EXPECT_EQ(reader.Wanted(), 0u);
  }
  return out;
}

std::string Zeros(size_t N) { return std::string(N, '\0'); }

const TReaderSettings kPlain{};
const TReaderSettings kLogin{.NeedsAuthentication = true};
const TReaderSettings kNo4{.AllowSocks4 = false};
const TReaderSettings kNo5{.AllowSocks5 = false};
const TReaderSettings kOverIPv6{.SocketVersion = TIPVersion::IPv6};

const std::string kLoopback6 = Zeros(15) + "\x01"s;
const std::string kV5Greeting = "\x05\x01\x00"s;
const std::string kMethodNone = "\x05\x00"s;

struct TCase {
  const char* Name;
  TReaderSettings Settings;
  std::string Input;
  bool Verdict = true;
  TState State = TState::Done;
  TRefusal Refusal = TRefusal::None;
  std::vector<std::string> Replies = {};
  size_t Used = 0;  // 0: all of Input
  uint8_t Command = 0;
  std::string Host = {};
  uint16_t Port = 0;
  TIPVersion IPVersion = TIPVersion::IPv4;
  std::string BindPeer = {};
  std::string User = {};
  std::string Pass = {};
  bool Authenticated = false;
};

const TCase kCases[] = {
    // SOCKS 4 and 4a
    {.Name = "v4 connect, data after the request is not taken",
     .Settings = kPlain,
     .Input = "\x04\x01\x00\x50\x7F\x00\x00\x01"s + "user\0"s + "GET /",
     .Used = 13,
     .Command = 1,
     .Host = "127.0.0.1",
     .Port = 80,
     .BindPeer = "\x7F\x00\x00\x01"s,
     .User = "user"},
    {.Name = "v4 to 0.0.0.0 is no 4a: no host name follows",
     .Settings = kPlain,
     .Input = "\x04\x02\x1F\x90\x00\x00\x00\x00\x00"s + "x",
     .Used = 9,
     .Command = 2,
     .Host = "0.0.0.0",
     .Port = 8080},
    {.Name = "v4a takes the host name and the socket's IP version",
     .Settings = kOverIPv6,
     .Input = "\x04\x01\x00\x50\x00\x00\x00\x01\x00"s + "localhost\0"s,
     .Command = 1,
     .Host = "localhost",
     .Port = 80,
     .IPVersion = TIPVersion::IPv6},
    {.Name = "v4a host name bytes above 0x7F",
     .Settings = kPlain,
     .Input = "\x04\x01\x00\x50\x00\x00\x00\x07"s + "id\0a\x80\xFF"s + "b\0"s,
     .Command = 1,
     .Host = "a\xEF\xBF\xBD\xEF\xBF\xBD"
             "b",
     .Port = 80,
     .User = "id"},
    {.Name = "v4 command 3",
     .Settings = kPlain,
     .Input = "\x04\x03\x00\x50\x7F\x00\x00\x01\x00"s,
     .State = TState::Refused,
     .Refusal = TRefusal::WrongCommand,
     .Replies = {"\x00\x5B"s + Zeros(6)},
     .Command = 3,
     .Host = "127.0.0.1",
     .Port = 80,
     .BindPeer = "\x7F\x00\x00\x01"s},
    {.Name = "v4 login refused",
     .Settings = kLogin,
     .Input = "\x04\x01\x00\x50\x7F\x00\x00\x01"s + "user\0"s,
     .Verdict = false,
     .State = TState::Refused,
     .Refusal = TRefusal::InvalidLogin,
     .Replies = {"\x00\x5D"s + Zeros(6)},
     .Command = 1,
     .Host = "127.0.0.1",
     .Port = 80,
     .BindPeer = "\x7F\x00\x00\x01"s,
     .User = "user",
     .Authenticated = true},
    {.Name = "v4 login decided before the command",
     .Settings = kLogin,
     .Input = "\x04\x09\x00\x50\x7F\x00\x00\x01\x00"s,
     .Verdict = false,
     .State = TState::Refused,
     .Refusal = TRefusal::InvalidLogin,
     .Replies = {"\x00\x5D"s + Zeros(6)},
     .Command = 9,
     .Host = "127.0.0.1",
     .Port = 80,
     .BindPeer = "\x7F\x00\x00\x01"s,
     .Authenticated = true},
    {.Name = "v4 login accepted",
     .Settings = kLogin,
     .Input = "\x04\x01\x00\x50\x7F\x00\x00\x01"s + "user\0"s,
     .Command = 1,
     .Host = "127.0.0.1",
     .Port = 80,
     .BindPeer = "\x7F\x00\x00\x01"s,
     .User = "user",
     .Authenticated = true},
    // Versions
    {.Name = "v4 not allowed",
     .Settings = kNo4,
     .Input = "\x04\x01\x00\x50\x7F\x00\x00\x01\x00"s,
     .State = TState::Refused,
     .Refusal = TRefusal::WrongVersion,
     .Replies = {"\x00\x5B"s + Zeros(6)},
     .Used = 1},
    {.Name = "v5 not allowed",
     .Settings = kNo5,
     .Input = kV5Greeting,
     .State = TState::Refused,
     .Refusal = TRefusal::WrongVersion,
     .Replies = {"\x05\xFF"s},
     .Used = 1},
    {.Name = "other first byte: no reply",
     .Settings = kPlain,
     .Input = "\x06\x01\x00"s,
     .State = TState::Refused,
     .Refusal = TRefusal::WrongVersion,
     .Used = 1},
    {.Name = "TLS record start: no reply",
     .Settings = kPlain,
     .Input = "\x16\x03\x01"s,
     .State = TState::Refused,
     .Refusal = TRefusal::WrongVersion,
     .Used = 1},
    // SOCKS 5
    {.Name = "v5 IPv4 connect, data after the request is not taken",
     .Settings = kPlain,
     .Input = kV5Greeting + "\x05\x01\x00\x01\x7F\x00\x00\x01\x00\x50"s + "GET",
     .Replies = {kMethodNone},
     .Used = 13,
     .Command = 1,
     .Host = "127.0.0.1",
     .Port = 80,
     .BindPeer = "\x7F\x00\x00\x01"s},
    {.Name = "v5 without login offering only 0x02 gets 0x00",
     .Settings = kPlain,
     .Input = "\x05\x01\x02"s + "\x05\x01\x00\x01\x00\x00\x00\x00\x00\x50"s,
     .Replies = {kMethodNone},
     .Command = 1,
     .Host = "0.0.0.0",
     .Port = 80},
    {.Name = "v5 without methods",
     .Settings = kPlain,
     .Input = "\x05\x00"s + "\x05\x01\x00\x01\x7F\x00\x00\x01\x00\x50"s,
     .Replies = {kMethodNone},
     .Command = 1,
     .Host = "127.0.0.1",
     .Port = 80,
     .BindPeer = "\x7F\x00\x00\x01"s},
    {.Name = "v5 login accepted, host name",
     .Settings = kLogin,
     .Input = "\x05\x02\x00\x02"s + "\x01\x04user\x04pass"s + "\x05\x01\x00\x03\x09localhost\x01\xBB"s,
     .Replies = {"\x05\x02"s, "\x01\x00"s},
     .Command = 1,
     .Host = "localhost",
     .Port = 443,
     .User = "user",
     .Pass = "pass",
     .Authenticated = true},
    {.Name = "v5 login refused: the request is not read",
     .Settings = kLogin,
     .Input = "\x05\x01\x02"s + "\x01\x04user\x03pas"s + "\x05\x01\x00\x01\x7F\x00\x00\x01\x00\x50"s,
     .Verdict = false,
     .State = TState::Refused,
     .Refusal = TRefusal::InvalidLogin,
     .Replies = {"\x05\x02"s, "\x01\x01"s},
     .Used = 3 + 10,
     .User = "user",
     .Pass = "pas",
     .Authenticated = true},
    {.Name = "v5 login with any sub-version and empty texts",
     .Settings = kLogin,
     .Input = "\x05\x01\x02"s + "\x05\x00\x00"s + "\x05\x02\x00\x01\x7F\x00\x00\x01\x00\x50"s,
     .Replies = {"\x05\x02"s, "\x01\x00"s},
     .Command = 2,
     .Host = "127.0.0.1",
     .Port = 80,
     .BindPeer = "\x7F\x00\x00\x01"s,
     .Authenticated = true},
    {.Name = "v5 login needed and 0x02 not offered",
     .Settings = kLogin,
     .Input = "\x05\x02\x00\x01"s + "\x01\x04user"s,
     .State = TState::Refused,
     .Refusal = TRefusal::NoMethod,
     .Replies = {"\x05\xFF"s},
     .Used = 4},
    {.Name = "v5 login needed and no methods",
     .Settings = kLogin,
     .Input = "\x05\x00"s,
     .State = TState::Refused,
     .Refusal = TRefusal::NoMethod,
     .Replies = {"\x05\xFF"s}},
    {.Name = "v5 ATYP 2: refused before any address byte",
     .Settings = kOverIPv6,
     .Input = kV5Greeting + "\x05\x01\x00\x02"s + "\x7F\x00\x00\x01\x00\x50"s,
     .State = TState::Refused,
     .Refusal = TRefusal::WrongAddressType,
     .Replies = {kMethodNone, "\x05\x08\x00\x01"s + Zeros(6)},
     .Used = 7,
     .Command = 1},
    {.Name = "v5 command 3 with ATYP 4: the refusal in IPv6",
     .Settings = kPlain,
     .Input = kV5Greeting + "\x05\x03\x00\x04"s + kLoopback6 + "\x00\x35"s,
     .State = TState::Refused,
     .Refusal = TRefusal::WrongCommand,
     .Replies = {kMethodNone, "\x05\x07\x00\x04"s + Zeros(18)},
     .Command = 3,
     .Host = "0000:0000:0000:0000:0000:0000:0000:0001",
     .Port = 53,
     .IPVersion = TIPVersion::IPv6,
     .BindPeer = kLoopback6},
    {.Name = "v5 command 3 with a host name: the socket's IP version",
     .Settings = kOverIPv6,
     .Input = kV5Greeting + "\x05\x03\x00\x03\x01h\x00\x35"s,
     .State = TState::Refused,
     .Refusal = TRefusal::WrongCommand,
     .Replies = {kMethodNone, "\x05\x07\x00\x04"s + Zeros(18)},
     .Command = 3,
     .Host = "h",
     .Port = 53,
     .IPVersion = TIPVersion::IPv6},
    {.Name = "v5 IPv6 bind",
     .Settings = kPlain,
     .Input = kV5Greeting + "\x05\x02\x00\x04"s + kLoopback6 + "\x1F\x90"s,
     .Replies = {kMethodNone},
     .Command = 2,
     .Host = "0000:0000:0000:0000:0000:0000:0000:0001",
     .Port = 8080,
     .IPVersion = TIPVersion::IPv6,
     .BindPeer = kLoopback6},
    {.Name = "v5 empty host name",
     .Settings = kPlain,
     .Input = kV5Greeting + "\x05\x01\x00\x03\x00\x00\x50"s,
     .Replies = {kMethodNone},
     .Command = 1,
     .Host = "",
     .Port = 80},
    {.Name = "v5 host name of 255 bytes above 0x7F",
     .Settings = kPlain,
     .Input = kV5Greeting + "\x05\x01\x00\x03\xFF"s + std::string(255, '\x80') + "\x00\x50"s,
     .Replies = {kMethodNone},
     .Command = 1,
     .Host =
         [] {
           std::string s;
           for (int i = 0; i < 255; ++i) s += "\xEF\xBF\xBD";
           return s;
         }(),
     .Port = 80},
    // Cut short: the reader waits for the rest.
    {.Name = "v5 greeting only",
     .Settings = kPlain,
     .Input = kV5Greeting + "\x05\x01"s,
     .State = TState::NeedMore,
     .Replies = {kMethodNone}},
    {.Name = "v4 user id without its zero byte",
     .Settings = kPlain,
     .Input = "\x04\x01\x00\x50\x7F\x00\x00\x01"s + "use",
     .State = TState::NeedMore,
     .Command = 1,
     .Host = "127.0.0.1",
     .Port = 80,
     .BindPeer = "\x7F\x00\x00\x01"s},
    {.Name = "nothing yet", .Settings = kPlain, .Input = "", .State = TState::NeedMore},
};

void ExpectOutcome(const TCase& c, const TOutcome& o) {
  EXPECT_EQ(o.State, c.State);
  EXPECT_EQ(o.Refusal, c.Refusal);
  EXPECT_EQ(o.Replies, c.Replies);
  EXPECT_EQ(o.Used, c.Used ? c.Used : c.Input.size());
  EXPECT_EQ(o.Authenticated, c.Authenticated);
  EXPECT_EQ(o.Request.Version, c.Input.empty() ? 0 : static_cast<uint8_t>(c.Input[0]));
  EXPECT_EQ(o.Request.Command, c.Command);
  EXPECT_EQ(o.Request.Host, c.Host);
  EXPECT_EQ(o.Request.Port, c.Port);
  EXPECT_EQ(o.Request.IPVersion, c.IPVersion);
  EXPECT_EQ(std::string(o.Request.BindPeer.begin(), o.Request.BindPeer.end()), c.BindPeer);
  EXPECT_EQ(o.Request.UserBytes, c.User);
  EXPECT_EQ(o.Request.PassBytes, c.Pass);
}

}  // namespace

TEST(SocksRequestReader, ByteStringTable) {
  for (const TCase& c : kCases) {
    for (TFeed feed : {TFeed::Whole, TFeed::ByteByByte, TFeed::AsWanted}) {
      SCOPED_TRACE(std::string(c.Name) + " / feed " + std::to_string(static_cast<int>(feed)));
      ExpectOutcome(c, Drive(c.Settings, c.Input, c.Verdict, feed));
    }
  }
}

TEST(SocksRequestReader, WantsTheFieldsRest) {
  TRequestReader reader(kPlain);
  EXPECT_EQ(reader.Wanted(), 1u);
  const std::string head = kV5Greeting + "\x05\x01\x00\x03"s;
  const auto* p = reinterpret_cast<const uint8_t*>(head.data());
  EXPECT_EQ(reader.Feed(p, 2), 2u);
  EXPECT_EQ(reader.Wanted(), 1u);  // the one method
  EXPECT_EQ(reader.Feed(p + 2, head.size() - 2), head.size() - 2);
  EXPECT_EQ(reader.Wanted(), 1u);  // the name's length byte
  const uint8_t length = 9;
  reader.Feed(&length, 1);
  EXPECT_EQ(reader.Wanted(), 11u);  // the name and the port
  EXPECT_EQ(reader.Feed(reinterpret_cast<const uint8_t*>("local"), 5), 5u);
  EXPECT_EQ(reader.Wanted(), 6u);
  EXPECT_EQ(reader.State(), TState::NeedMore);
  // Feeding nothing changes nothing; a verdict nobody asked for is ignored.
  EXPECT_EQ(reader.Feed(p, 0), 0u);
  reader.Authenticated(false);
  EXPECT_EQ(reader.State(), TState::NeedMore);
  EXPECT_EQ(reader.TakeReplies().size(), 1u);
  EXPECT_TRUE(reader.TakeReplies().empty());
}

TEST(SocksRequestReader, ZeroTerminatedTextLimit) {
  const std::string v4 = "\x04\x01\x00\x50\x7F\x00\x00\x01"s;
  const std::string v4a = "\x04\x01\x00\x50\x00\x00\x00\x01"s + "id\0"s;
  const std::string longest(cMaxZeroTerminated, 'a');
  const std::string over(cMaxZeroTerminated + 1, 'a');
  // Refused at the first byte over the limit.
  const size_t v4Over = v4.size() + cMaxZeroTerminated + 1;
  const size_t v4aOver = v4a.size() + cMaxZeroTerminated + 1;
  struct {
    const char* name;
    std::string input;
    TState state;
    size_t used;
  } cases[] = {
      {"user id at the limit", v4 + longest + "\0"s, TState::Done, v4.size() + longest.size() + 1},
      {"user id over the limit without its zero", v4 + over, TState::Refused, v4Over},
      {"user id over the limit with its zero", v4 + over + "\0"s, TState::Refused, v4Over},
      {"host name at the limit", v4a + longest + "\0"s, TState::Done, v4a.size() + longest.size() + 1},
      {"host name over the limit", v4a + over + "more", TState::Refused, v4aOver},
  };
  for (const auto& c : cases) {
    for (TFeed feed : {TFeed::Whole, TFeed::ByteByByte, TFeed::AsWanted}) {
      SCOPED_TRACE(std::string(c.name) + " / feed " + std::to_string(static_cast<int>(feed)));
      const TOutcome o = Drive(kPlain, c.input, true, feed);
      EXPECT_EQ(o.State, c.state);
      EXPECT_TRUE(o.Replies.empty());
      EXPECT_EQ(o.Refusal, c.state == TState::Refused ? TRefusal::TextTooLong : TRefusal::None);
      EXPECT_EQ(o.Used, c.used);
    }
  }
}
