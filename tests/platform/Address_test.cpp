/*
 * Checks the conversion between host texts and socket addresses in both directions. A table of
 * texts goes to HostToSockAddr with a wanted family and only the verdict is compared; the second
 * test sends two loopback literals through a sockaddr and back with SockAddrToHost, where family,
 * length, text and port must all match.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/Address.h"

TEST(Address, OnlyLiteralsOfTheAskedFamily) {
  struct TCase {
    const char* Host;
    int Family;
    bool Ok;
  };
  const TCase cases[] = {
      {"127.0.0.1", AF_INET, true},   {"0.0.0.0", AF_INET, true},
      {"::1", AF_INET6, true},        {"::", AF_INET6, true},
      {"2001:db8::5", AF_INET6, true}, {"::ffff:1.2.3.4", AF_INET6, true},
      {"010.000.000.005", AF_INET, false},  // never read as octal 8.0.0.5
      {"80", AF_INET, false},               // never 0.0.0.80
      {"80", AF_INET6, false},
      {"cafe", AF_INET6, false},
      {"999.1.1.1", AF_INET, false},
      {"1.2.3.4\n", AF_INET, false},
      {"localhost", AF_INET, false},
      {"::1", AF_INET, false},
      {"127.0.0.1", AF_INET6, false},
      {"127.0.0.1", AF_UNIX, false},
  };
  for (const auto& c : cases) {
    sockaddr_storage a;
    socklen_t len = 0;
    EXPECT_EQ(HostToSockAddr(c.Host, c.Family, 1080, a, len), c.Ok) << c.Host;
  }
  sockaddr_storage a;
  socklen_t len = 0;
  EXPECT_FALSE(HostToSockAddr(std::string("127.0.0.1\0x", 11), AF_INET, 1, a, len));
}

TEST(Address, RoundTrip) {
  for (auto [host, family] : {std::pair{"127.0.0.1", AF_INET}, std::pair{"::1", AF_INET6}}) {
    sockaddr_storage a;
    socklen_t len = 0;
    ASSERT_TRUE(HostToSockAddr(host, family, 54321, a, len));
    EXPECT_EQ(a.ss_family, family);
    EXPECT_EQ(len, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    std::string text;
    uint16_t port = 0;
    ASSERT_TRUE(SockAddrToHost(reinterpret_cast<sockaddr*>(&a), len, text, port));
    EXPECT_EQ(text, host);
    EXPECT_EQ(port, 54321);
  }
  std::string text;
  uint16_t port;
  sockaddr_storage a{};
  // Neither AF_INET nor AF_INET6, so it must be refused although the length covers the whole
  // storage.
  a.ss_family = AF_UNIX;
  EXPECT_FALSE(SockAddrToHost(reinterpret_cast<sockaddr*>(&a), sizeof a, text, port));
  EXPECT_FALSE(SockAddrToHost(nullptr, 0, text, port));
}
