#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <climits>

#include "platform/TlsVersionRange.h"

namespace {

struct TLevelCase {
  int Secure;
  bool Tls;
  int Min;
  int Max;
};

// The service's security level as the TLS layer sees it: the lowest version rises with the
// level, the highest is always TLS 1.3, and 5 or more (hand-edited files only) is the widest range.
TEST(TlsVersionRangeTest, FromSecureLevel) {
  const TLevelCase cases[] = {
      {INT_MIN, false, 0, 0},
      {-1, false, 0, 0},
      {0, false, 0, 0},
      {1, true, TLS1_VERSION, TLS1_3_VERSION},
      {2, true, TLS1_1_VERSION, TLS1_3_VERSION},
      {3, true, TLS1_2_VERSION, TLS1_3_VERSION},
      {4, true, TLS1_3_VERSION, TLS1_3_VERSION},
      {5, true, SSL3_VERSION, TLS1_3_VERSION},
      {9, true, SSL3_VERSION, TLS1_3_VERSION},
      {INT_MAX, true, SSL3_VERSION, TLS1_3_VERSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Secure);
    auto r = TTlsVersionRange::FromSecureLevel(c.Secure);
    ASSERT_EQ(r.has_value(), c.Tls);
    if (!r) continue;
    EXPECT_EQ(r->Min, c.Min);
    EXPECT_EQ(r->Max, c.Max);
  }
}

TEST(TlsVersionRangeTest, FromTlsVersion) {
  EXPECT_FALSE(TTlsVersionRange::FromTlsVersion(-1).has_value());
  EXPECT_EQ(TTlsVersionRange::FromTlsVersion(0)->Min, TLS1_VERSION);
  EXPECT_EQ(TTlsVersionRange::FromTlsVersion(3)->Min, TLS1_3_VERSION);
  EXPECT_EQ(TTlsVersionRange::FromTlsVersion(4)->Min, SSL3_VERSION);
  EXPECT_EQ(TTlsVersionRange::FromTlsVersion(4)->Max, TLS1_3_VERSION);
}

}  // namespace
