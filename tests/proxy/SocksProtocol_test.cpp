// Wire-format parsers and reply builders of the SOCKS server, checked against byte tables.
#include <gtest/gtest.h>

#include "proxy/SocksProtocol.h"

using namespace Socks;

TEST(SocksProtocol, RelaySizeHeldWithinBounds) {
  struct {
    int64_t in;
    int32_t out;
  } cases[] = {
      {-1, 4096},         {0, 4096},
      {1024, 4096},       {4095, 4096},
      {4096, 4096},       {65536, 65536},
      {4194304, 4194304}, {4194305, 4194304},
      {8388608, 4194304}, {int64_t{2147483647} * 1024, 4194304},  // a huge KiB setting must not wrap
  };
  for (auto& c : cases) EXPECT_EQ(RelaySize(c.in), c.out) << c.in;
}

TEST(SocksProtocol, WireTextDecoding) {
  const uint8_t ascii[] = {'u', 's', 'e', 'r', 0x01, 0x7F};
  EXPECT_EQ(DecodeWireText(ascii, sizeof ascii), std::string("user\x01\x7F"));
  const uint8_t high[] = {'a', 0x80, 0xC3, 0xA9, 'b', 0xFF};
  EXPECT_EQ(DecodeWireText(high, sizeof high),
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(DecodeWireText(nullptr, 0), "");
}

TEST(SocksProtocol, AddressTexts) {
  const uint8_t v4[] = {10, 0, 0, 1};
  EXPECT_EQ(IPv4Text(v4), "10.0.0.1");
  const uint8_t v4b[] = {255, 0, 9, 100};
  EXPECT_EQ(IPv4Text(v4b), "255.0.9.100");
  uint8_t lo[16] = {};
  lo[15] = 1;
  EXPECT_EQ(IPv6Text(lo), "0000:0000:0000:0000:0000:0000:0000:0001");
  const uint8_t doc[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab};
  EXPECT_EQ(IPv6Text(doc), "2001:0DB8:0000:0000:0000:0000:0000:00AB");
}

TEST(SocksProtocol, IPToBytesTable) {
  struct {
    const char* ip;
    TIPVersion v;
    TBytes out;
  } cases[] = {
      {"192.168.1.5", TIPVersion::IPv4, {192, 168, 1, 5}},
      {"0.0.0.0", TIPVersion::IPv4, {0, 0, 0, 0}},
      {"", TIPVersion::IPv4, {0, 0, 0, 0}},
      {"example.com", TIPVersion::IPv4, {0, 0, 0, 0}},
      {"::1", TIPVersion::IPv4, {0, 0, 0, 0}},
      {"010.1.1.1", TIPVersion::IPv4, {0, 0, 0, 0}},
      {"::1", TIPVersion::IPv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"0000:0000:0000:0000:0000:0000:0000:0001", TIPVersion::IPv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"2001:db8::ab", TIPVersion::IPv6, {0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab}},
      {"127.0.0.1", TIPVersion::IPv6, TBytes(16, 0)},
      {"", TIPVersion::IPv6, TBytes(16, 0)},
  };
  for (auto& c : cases) EXPECT_EQ(IPToBytes(c.ip, c.v), c.out) << c.ip;
}

TEST(SocksProtocol, Socks4Head) {
  const uint8_t plain[] = {1, 0x00, 0x50, 192, 0, 2, 10};
  auto h = ParseSocks4Head(plain);
  EXPECT_EQ(h.Command, 1);
  EXPECT_EQ(h.Port, 80);
  EXPECT_EQ(h.Host, "192.0.2.10");
  EXPECT_FALSE(h.Is4a);

  struct {
    uint8_t a[4];
    bool is4a;
  } forms[] = {
      {{0, 0, 0, 1}, true}, {{0, 0, 0, 255}, true}, {{0, 0, 0, 0}, false}, {{0, 0, 1, 1}, false}, {{1, 0, 0, 1}, false},
  };
  for (auto& f : forms) {
    const uint8_t b[] = {2, 0xD4, 0x31, f.a[0], f.a[1], f.a[2], f.a[3]};
    auto g = ParseSocks4Head(b);
    EXPECT_EQ(g.Is4a, f.is4a);
    EXPECT_EQ(g.Command, 2);
    EXPECT_EQ(g.Port, 54321);
  }
}

TEST(SocksProtocol, MethodChoice) {
  EXPECT_EQ(ChooseV5Method(false, {}), 0x00);
  EXPECT_EQ(ChooseV5Method(false, {0x02}), 0x00);  // not examined without credentials
  EXPECT_EQ(ChooseV5Method(true, {0x00, 0x02}), 0x02);
  EXPECT_EQ(ChooseV5Method(true, {0x00}), 0xFF);
  EXPECT_EQ(ChooseV5Method(true, {}), 0xFF);
  EXPECT_EQ(ChooseV5Method(true, {0x01, 0x03, 0x02}), 0x02);
}

TEST(SocksProtocol, V5AddressTable) {
  EXPECT_EQ(V5AddressLength(1, 0), 6u);
  EXPECT_EQ(V5AddressLength(3, 0), 3u);
  EXPECT_EQ(V5AddressLength(3, 255), 258u);
  EXPECT_EQ(V5AddressLength(4, 0), 18u);
  for (uint8_t atyp : {0, 2, 5, 255}) EXPECT_FALSE(V5AddressLength(atyp, 0).has_value());

  const uint8_t a1[] = {127, 0, 0, 1, 0x1F, 0x90};
  auto t1 = ParseV5Address(1, a1, sizeof a1);
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->Host, "127.0.0.1");
  EXPECT_EQ(t1->Port, 8080);
  EXPECT_EQ(t1->Version, TIPVersion::IPv4);

  const uint8_t a3[] = {9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 80};
  auto t3 = ParseV5Address(3, a3, sizeof a3);
  ASSERT_TRUE(t3);
  EXPECT_EQ(t3->Host, "localhost");
  EXPECT_EQ(t3->Port, 80);
  EXPECT_FALSE(t3->Version.has_value());

  const uint8_t empty[] = {0, 0, 80};
  auto te = ParseV5Address(3, empty, sizeof empty);
  ASSERT_TRUE(te);
  EXPECT_EQ(te->Host, "");

  uint8_t a4[18] = {};
  a4[15] = 1;
  a4[16] = 0x01;
  a4[17] = 0xBB;
  auto t4 = ParseV5Address(4, a4, sizeof a4);
  ASSERT_TRUE(t4);
  EXPECT_EQ(t4->Host, "0000:0000:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(t4->Port, 443);
  EXPECT_EQ(t4->Version, TIPVersion::IPv6);

  EXPECT_FALSE(ParseV5Address(2, a1, sizeof a1));
  EXPECT_FALSE(ParseV5Address(1, a1, 5));  // wrong length
  EXPECT_FALSE(ParseV5Address(3, a3, sizeof a3 - 1));
}

TEST(SocksProtocol, ReplyBytes) {
  EXPECT_EQ(BuildV4Response(91, "", 0), (TBytes{0, 91, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(BuildV4Response(93, "", 0), (TBytes{0, 93, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(BuildV4Response(90, "127.0.0.1", 54321), (TBytes{0, 90, 0xD4, 0x31, 127, 0, 0, 1}));
  // An IPv6 bound address goes out as 0.0.0.0.
  EXPECT_EQ(BuildV4Response(90, "::1", 1080), (TBytes{0, 90, 0x04, 0x38, 0, 0, 0, 0}));
  EXPECT_EQ(BuildV5MethodResponse(0xFF), (TBytes{5, 0xFF}));
  EXPECT_EQ(BuildV5AuthResponse(1), (TBytes{1, 1}));
  EXPECT_EQ(BuildV5Response(0, TIPVersion::IPv4, "192.168.1.5", 54321),
            (TBytes{5, 0, 0, 1, 192, 168, 1, 5, 0xD4, 0x31}));
  EXPECT_EQ(BuildV5Response(8, TIPVersion::IPv4, "", 0), (TBytes{5, 8, 0, 1, 0, 0, 0, 0, 0, 0}));
  TBytes v6fail{5, 7, 0, 4};
  v6fail.resize(22, 0);
  EXPECT_EQ(BuildV5Response(7, TIPVersion::IPv6, "", 0), v6fail);
  TBytes v6ok{5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90};
  EXPECT_EQ(BuildV5Response(0, TIPVersion::IPv6, "::1", 8080), v6ok);
}

TEST(SocksProtocol, SecretCompare) {
  EXPECT_TRUE(SameSecret("", ""));
  EXPECT_TRUE(SameSecret("s3cret", "s3cret"));
  EXPECT_FALSE(SameSecret("S3cret", "s3cret"));
  EXPECT_FALSE(SameSecret("s3cre", "s3cret"));
  EXPECT_FALSE(SameSecret("s3cret!", "s3cret"));
  EXPECT_TRUE(SameSecret("p\xC3\xA4ss", "p\xC3\xA4ss"));  // UTF-8 bytes as sent
}
