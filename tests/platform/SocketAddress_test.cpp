/*
 * Checks how TSocketAddress turns host text and raw socket addresses into an address, and what it
 * reports back. FromText yields a value only for a numeric literal of the requested version, with
 * empty text as the wildcard. The accepted values are then read through IP, Port, Family and
 * Version, and converted with ForFamily. No sockets are opened, so the tests need no network.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "platform/SocketAddress.h"

TEST(SocketAddress, OnlyLiteralsOfTheAskedVersion) {
  struct TCase {
    std::string Host;
    TIPVersion Version;
    bool Ok;
  };
  const TCase cases[] = {
      {"127.0.0.1", TIPVersion::IPv4, true},
      {"0.0.0.0", TIPVersion::IPv4, true},
      {"", TIPVersion::IPv4, true},  // the wildcard
      {"::1", TIPVersion::IPv6, true},
      {"::", TIPVersion::IPv6, true},
      {"2001:db8::5", TIPVersion::IPv6, true},
      {"::ffff:1.2.3.4", TIPVersion::IPv6, true},
      {"010.000.000.005", TIPVersion::IPv4, false},  // never read as octal 8.0.0.5
      {"80", TIPVersion::IPv4, false},  // never 0.0.0.80
      {"0x7f.1", TIPVersion::IPv4, false},
      {"127.1", TIPVersion::IPv4, false},
      {"80", TIPVersion::IPv6, false},
      {"cafe", TIPVersion::IPv6, false},
      {"999.1.1.1", TIPVersion::IPv4, false},
      {"1.2.3.4\n", TIPVersion::IPv4, false},
      {" 1.2.3.4", TIPVersion::IPv4, false},
      {"localhost", TIPVersion::IPv4, false},
      {"::1", TIPVersion::IPv4, false},
      {"127.0.0.1", TIPVersion::IPv6, false},
      {"[::1]", TIPVersion::IPv6, false},
      {std::string("127.0.0.1\0x", 11), TIPVersion::IPv4, false},
  };
  for (const auto& c : cases) EXPECT_EQ(TSocketAddress::FromText(c.Host, 1080, c.Version).has_value(), c.Ok) << c.Host;
}

TEST(SocketAddress, TextFormsAndPorts) {
  struct TCase {
    std::string In;
    TIPVersion Version;
    std::string Out;
  } cases[] = {{"127.0.0.1", TIPVersion::IPv4, "127.0.0.1"},
               {"", TIPVersion::IPv4, "0.0.0.0"},
               {"", TIPVersion::IPv6, "::"},
               {"0:0:0:0:0:0:0:1", TIPVersion::IPv6, "::1"},
               {"2001:DB8::5", TIPVersion::IPv6, "2001:db8::5"},
               // An IPv4 peer of a dual-stack socket reads as plain IPv4.
               {"::ffff:192.0.2.7", TIPVersion::IPv6, "192.0.2.7"}};
  for (auto& k : cases) {
    auto a = TSocketAddress::FromText(k.In, 54321, k.Version);
    ASSERT_TRUE(a) << k.In;
    EXPECT_EQ(a->IP(), k.Out);
    EXPECT_EQ(a->Port(), 54321);
    // Family follows the version asked for, even for the mapped address whose text reads as IPv4.
    EXPECT_EQ(a->Family(), k.Version == TIPVersion::IPv4 ? AF_INET : AF_INET6);
  }
  auto mapped = TSocketAddress::FromText("::ffff:192.0.2.7", 1, TIPVersion::IPv6);
  // Version looks at the address inside, so a mapped one is IPv4 here although its Family is
  // AF_INET6.
  EXPECT_EQ(mapped->Version(), TIPVersion::IPv4);
  // Sending to an IPv4 address from a dual-stack socket uses the mapped form.
  auto v4 = TSocketAddress::FromText("192.0.2.7", 9, TIPVersion::IPv4);
  TSocketAddress m = v4->ForFamily(AF_INET6);
  EXPECT_EQ(m.Family(), AF_INET6);
  EXPECT_EQ(m.IP(), "192.0.2.7");
  EXPECT_EQ(m.Port(), 9);
  EXPECT_EQ(v4->ForFamily(AF_INET).Family(), AF_INET);
  sockaddr_in raw{};
  // A raw sockaddr holds its port in network byte order; Port() must give it back in host order,
  // 80.
  raw.sin_family = AF_INET;
  raw.sin_port = htons(80);
  inet_pton(AF_INET, "10.1.2.3", &raw.sin_addr);
  auto k = TSocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&raw), sizeof raw);
  EXPECT_EQ(k.IP(), "10.1.2.3");
  EXPECT_EQ(k.Port(), 80);
  // An address without content has empty text, and a null pointer with length 0 gives port 0
  // instead of being read.
  EXPECT_EQ(TSocketAddress().IP(), "");
  EXPECT_EQ(TSocketAddress::FromSockaddr(nullptr, 0).Port(), 0);
}
