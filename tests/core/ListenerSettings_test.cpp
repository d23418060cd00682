/*
 * Checks how host and port settings become a binding, which ports may be listened on, and how a
 * setting is multiplied without overflow. ServiceBinding turns a port outside 16 bits into 0
 * without an error, and RequireListenPort refuses 0 along with everything else outside 1 to 65535.
 */
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

#include "core/ListenerSettings.h"

namespace {

TEST(ServiceSettingsTest, BindingFamilyAndPort) {
  struct TCase {
    const char* Host;
    int32_t Port;
    TIPVersion Version;
    // The port the binding should hold. Cut to 16 bits, 70000 would become 4464 and -1 would
    // become 65535; both must come out as 0.
    uint16_t BoundPort;
  } cases[] = {
      {"0.0.0.0", 1080, TIPVersion::IPv4, 1080},
      {"127.0.0.1", 65535, TIPVersion::IPv4, 65535},
      {"::", 1, TIPVersion::IPv6, 1},
      {"::1", 8080, TIPVersion::IPv6, 8080},
      {"80", 8080, TIPVersion::IPv6, 8080},  // passes IsIPv6: bound (and refused) as IPv6
      {"127.0.0.1", 0, TIPVersion::IPv4, 0},
      {"127.0.0.1", 65536, TIPVersion::IPv4, 0},  // never truncated to 16 bits
      {"127.0.0.1", 70000, TIPVersion::IPv4, 0},
      {"127.0.0.1", -1, TIPVersion::IPv4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Host) + " " + std::to_string(c.Port));
    TBinding b = ServiceBinding(c.Host, c.Port);
    EXPECT_EQ(b.IP, c.Host);
    EXPECT_EQ(b.IPVersion, c.Version);
    EXPECT_EQ(b.Port, c.BoundPort);
  }
}

TEST(ServiceSettingsTest, ListenPortOutsideRangeIsAListenFailure) {
  for (int32_t p : {0, -1, 65536, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(p);
    try {
      RequireListenPort(p);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Invalid argument");
    }
  }
  EXPECT_NO_THROW(RequireListenPort(1));
  EXPECT_NO_THROW(RequireListenPort(65535));
}

TEST(ServiceSettingsTest, ScaledSettingStaysInRange) {
  EXPECT_EQ(ScaledSetting(64, 1024), 65536);
  EXPECT_EQ(ScaledSetting(5, 1000), 5000);
  EXPECT_EQ(ScaledSetting(0, 1000), 0);
  EXPECT_EQ(ScaledSetting(-1, 1000), 0);
  EXPECT_EQ(ScaledSetting(INT32_MIN, 1024), 0);
  EXPECT_EQ(ScaledSetting(INT32_MAX, 1024), INT32_MAX);
  // The product 3,000,000,000 is above INT32_MAX (2,147,483,647), so the result stops there, while
  // a negative setting gives 0.
  EXPECT_EQ(ScaledSetting(3000000, 1000), INT32_MAX);
}

}  // namespace
