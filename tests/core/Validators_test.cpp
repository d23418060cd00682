/*
 * Runs tables of inputs and expected results through the address, number, port, size and uptime
 * helpers, then checks the local address list against the interfaces of the machine it runs on. A
 * failing text row is printed through Show, so control bytes stay readable in the message. The
 * list tests also read the error boxes collected in FForm: success must leave none, failure
 * exactly one. The failure is provoked by lowering the descriptor limit of the whole process,
 * which must be put back before anything else runs.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "core/Validators.h"
#include "support/CoreTestUtil.h"

using namespace std::string_literals;

namespace {

struct TTextCase {
  std::string Text;
  bool Expected;
};

std::string Show(const std::string& s) {
  std::string out;
  // Read as unsigned char, 0xC2 stays 194. Where char is signed it would be negative, and %X would
  // print it as FFFFFFC2.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

TEST(Validators, IsIPv4) {
  const TTextCase cases[] = {
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"999.999.999.999", true},
      {"01.002.003.004", true},
      {"010.000.000.005", true},
      // A final line break would go into the settings file with the host and split its line.
      {"1.2.3.4\n", false},
      {"1.2.3.4\r\n", false},
      {"1.2.3.4\r", false},
      {"1.2.3.4\xC2\x85", false},  // NEXT LINE
      {"1.2.3.4\xE2\x80\xA8", false},  // LINE SEPARATOR
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {" 1.2.3.4", false},
      {"1.2.3.4 ", false},
      {"1.2.3.4\n\n", false},
      {"1.2.3.4\nx", false},
      {"1234.1.1.1", false},
      {"\xD9\xA1.2.3.4", false},  // ARABIC-INDIC DIGIT ONE
      {"\xEF\xBC\x91.2.3.4", false},  // FULLWIDTH DIGIT ONE
      {"1.2.3.4\xFF", false},  // not UTF-8
      {"1.2.3.4\0"s, false},
      {"a.b.c.d", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIPv4(c.Text), c.Expected) << Show(c.Text);
}

// The accepted rows are 2 to 39 hex digits or colons, not necessarily a real address, so "cafe"
// and "80" pass. The upper bound is a full address: 8 groups of 4 digits plus 7 colons make 39. A
// zone or a dotted IPv4 tail fails because % and the dot are not in the set.
TEST(Validators, IsIPv6) {
  const TTextCase cases[] = {
      {"::", true},
      {"::1", true},
      {"cafe", true},
      {"CAFE", true},
      {"80", true},
      {"12", true},
      {"FE80::1", true},
      {"2001:db8::5", true},
      {"::1\n", false},
      {"::1\r", false},
      {"::1\r\n", false},
      {std::string(39, 'f'), true},
      {std::string(40, 'f'), false},
      {"1234:5678:9abc:def0:1234:5678:9abc:def0", true},  // 39 characters
      {"1234:5678:9abc:def0:1234:5678:9abc:def01", false},
      {"fe80::1%eth0", false},
      {"::ffff:1.2.3.4", false},
      {":", false},
      {"1", false},
      {"g::1", false},
      {" ::1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIPv6(c.Text), c.Expected) << Show(c.Text);
}

// One of the two forms is enough. "1.2.3" fails both, with a group too few for IPv4 and dots that
// IPv6 does not take.
TEST(Validators, IsIPv46) {
  EXPECT_TRUE(IsIPv46("192.168.1.10"));
  EXPECT_TRUE(IsIPv46("::1"));
  EXPECT_TRUE(IsIPv46("80"));  // a bare number passes as IPv6
  EXPECT_FALSE(IsIPv46("localhost"));
  EXPECT_FALSE(IsIPv46("1.2.3"));
  EXPECT_FALSE(IsIPv46(""));
}

// The spelling counts, not the address it stands for: "::0" and "0:0:0:0:0:0:0:0" mean the same
// address as "::" and are still expected to be false.
TEST(Validators, IsZeroIPv46) {
  const TTextCase cases[] = {
      {"0.0.0.0", true}, {"::", true},        {"0:0:0:0:0:0:0:0", false},
      {"::0", false},    {"0.0.0.00", false}, {"0.0.0.0\n", false},
      {"", false},       {" ::", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsZeroIPv46(c.Text), c.Expected) << Show(c.Text);
}

// Accepted text is leading spaces, an optional sign, then decimal digits or hex after $, x or 0x.
// "-$10" is minus hex 10, so -16. The sign takes part in the range check: $80000000 is 2147483648
// and too large, but -$80000000 is exactly INT32_MIN. Tabs and trailing spaces are refused.
TEST(Validators, TryStrToInt) {
  struct TCase {
    std::string Text;
    bool Ok;
    int32_t Value;
  };
  const TCase cases[] = {
      {"80", true, 80},
      {"   80", true, 80},
      {"+80", true, 80},
      {"-80", true, -80},
      {"$50", true, 80},
      {"x50", true, 80},
      {"X50", true, 80},
      {"0x50", true, 80},
      {"0X50", true, 80},
      {"$ff", true, 255},
      {"$Ff", true, 255},
      {"-$10", true, -16},
      {"080", true, 80},
      {"-0", true, 0},
      {"0", true, 0},
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"$7FFFFFFF", true, INT32_MAX},
      {"-$80000000", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"$80000000", false, 0},
      {"99999999999999999999999", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"$", false, 0},
      {"0x", false, 0},
      {"80 ", false, 0},
      {"\t80", false, 0},
      {"8 0", false, 0},
      {"- 80", false, 0},
      {"1e3", false, 0},
      {"$g", false, 0},
      {"12a", false, 0},
      {"80\0"s, false, 0},
  };
  for (const auto& c : cases) {
    // No row expects 12345, so a call that returns true without storing a result is noticed. What
    // v holds after a failure is not checked.
    int32_t v = 12345;
    EXPECT_EQ(TryStrToInt(c.Text, v), c.Ok) << Show(c.Text);
    if (c.Ok) {
      EXPECT_EQ(v, c.Value) << Show(c.Text);
    }
    // The default -7 is no row's value either, so falling back cannot be mistaken for a parsed
    // number.
    EXPECT_EQ(StrToIntDef(c.Text, -7), c.Ok ? c.Value : -7) << Show(c.Text);
  }
}

// Ports follow the number syntax of TryStrToInt, so "$FFFF" is 65535 and passes while "$10000" is
// 65536 and fails. The flag matters only for zero, which includes "-0".
TEST(Validators, IsPortRange) {
  struct TCase {
    std::string Text;
    bool WithoutZero, WithZero;
  };
  const TCase cases[] = {
      {"80", true, true},       {"1", true, true},       {"65535", true, true},        {"0", false, true},
      {"-0", false, true},      {"65536", false, false}, {"-1", false, false},         {"", false, false},
      {"80 ", false, false},    {"  80", true, true},    {"+80", true, true},          {"$50", true, true},
      {"x50", true, true},      {"0x50", true, true},    {"080", true, true},          {"$FFFF", true, true},
      {"$10000", false, false}, {"abc", false, false},   {"4294967376", false, false},  // 2^32 + 80 must not wrap to 80
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPortRange(c.Text, false), c.WithoutZero) << Show(c.Text);
    EXPECT_EQ(IsPortRange(c.Text, true), c.WithZero) << Show(c.Text);
  }
}

// A unit is left only when the value is above 1024 of it: 1024 stays "1024 B" and 1025 becomes "1
// KB". The quotient is rounded to two decimals and trailing zeros are dropped, so 1126 / 1024 =
// 1.0996 gives "1.1 KB". Negative sizes stay in bytes.
TEST(Validators, ByteToSize) {
  struct TCase {
    int64_t Size;
    const char* Expected;
  };
  const TCase cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1024 B"},
      {1025, "1 KB"},
      {1030, "1.01 KB"},
      {1075, "1.05 KB"},
      {1126, "1.1 KB"},
      {1152, "1.13 KB"},  // exactly 1.125: ties round up
      {1408, "1.38 KB"},  // exactly 1.375
      {1536, "1.5 KB"},
      {2047, "2 KB"},  // 1.999 rounds into the integer
      {1048575, "1024 KB"},
      {1048576, "1024 KB"},
      {1048577, "1 MB"},
      {1572864, "1.5 MB"},
      {10000000, "9.54 MB"},
      {int64_t(1) << 30, "1024 MB"},
      {(int64_t(1) << 30) + 1, "1 GB"},
      {int64_t(1) << 40, "1024 GB"},
      {int64_t(1) << 50, "1024 TB"},
      {int64_t(1) << 60, "1024 PB"},
      {(int64_t(1) << 60) + 1, "1 EB"},
      {int64_t(3) << 59, "1.5 EB"},
      {INT64_MAX, "8 EB"},
      {-1, "-1 B"},
      {-5000, "-5000 B"},
      {INT64_MIN, "-9223372036854775808 B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ByteToSize(c.Size, false), c.Expected) << c.Size;
    EXPECT_EQ(ByteToSize(c.Size, true), std::string(c.Expected) + "/s") << c.Size;
  }
}

// The fields are days, hours and minutes, with seconds cut off: 25 hours and 1 minute give
// 01:01:01. Days may grow past two digits. The span from the earliest to the latest moment is
// about twice what the signed duration can hold, so a plain subtraction would overflow.
TEST(Validators, GetUptime) {
  using namespace std::chrono;
  const TDateTime now = system_clock::time_point(milliseconds(1709302029007));
  struct TCase {
    system_clock::duration Ago;
    const char* Expected;
  };
  const TCase cases[] = {
      {seconds(0), "00:00:00"},
      {seconds(59), "00:00:00"},
      {seconds(60), "00:00:01"},
      {hours(3) + minutes(7) + seconds(59), "00:03:07"},
      {hours(23) + minutes(59) + milliseconds(59999), "00:23:59"},
      {hours(24), "01:00:00"},
      {hours(25) + minutes(1), "01:01:01"},
      {hours(24 * 100), "100:00:00"},
      {-seconds(90), "00:00:01"},  // a start in the future counts the same
      {-hours(48), "02:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetUptime(now - c.Ago, now), c.Expected) << c.Expected;

  // The farthest moments apart still format without overflow.
  EXPECT_EQ(GetUptime(system_clock::time_point::min(), system_clock::time_point::max()), "213503:23:34");
  // Without a second argument the current time is used. 3661 seconds are 1 hour, 1 minute and 1
  // second, which leaves 59 seconds of delay before the minute would change.
  EXPECT_EQ(GetUptime(system_clock::now() - seconds(3661)), "00:01:01");
}

class LocalHostListTest : public Kit::TCoreFixture {};

TEST_F(LocalHostListTest, WildcardsAndLoopbackFirstNoDuplicates) {
  // The old entry shows that the list is replaced and not appended to; otherwise "stale" would
  // still be at index 0.
  std::vector<std::string> list{"stale"};
  ASSERT_TRUE(LocalHostList(list));
  // An ASSERT, because the next lines index the first two entries.
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0], "0.0.0.0");
  EXPECT_EQ(list[1], "127.0.0.1");
  // "::" is the border in the list: entries before it must be IPv4, those from it on IPv6. Without
  // IPv6 the search gives end() and the whole list must be IPv4.
  auto v6 = std::find(list.begin(), list.end(), "::");
  bool sawV6 = false;
  for (auto it = list.begin(); it != list.end(); ++it) {
    EXPECT_EQ(std::count(list.begin(), list.end(), *it), 1) << *it;
    if (it >= v6 && v6 != list.end()) {
      sawV6 = true;
      EXPECT_TRUE(IsIPv6(*it)) << *it;
    } else {
      EXPECT_TRUE(IsIPv4(*it)) << *it;
    }
  }
  if (sawV6) {
    EXPECT_EQ(*(v6 + 1), "::1");
  }
  EXPECT_TRUE(FForm.ErrorBoxes().empty());
}

// A zone is needed for fe80::/10 or for a scope id other than 0. The /10 fixes the top ten bits,
// so the second byte runs from 0x80 to 0xBF; 0x7F and 0xC0 are the neighbours just outside.
TEST(NeedsZoneTest, LinkLocalAndScopedAddressesNeedAZone) {
  struct TCase {
    std::vector<uint8_t> Prefix;  // the first bytes; the rest of the 16 are 1
    uint32_t ScopeId;
    bool Expected;
  };
  const TCase cases[] = {
      {{0xFE, 0x80}, 0, true},  // fe80::/10, the common link-local prefix
      {{0xFE, 0xBF}, 0, true},  // last of fe80::/10
      {{0xFE, 0x80}, 2, true},
      {{0xFE, 0xC0}, 0, false},  // fec0::, beyond the /10
      {{0xFE, 0x7F}, 0, false},
      {{0xFD, 0x00}, 0, false},  // unique local
      {{0x20, 0x01, 0x0D, 0xB8}, 0, false},
      {{0x20, 0x01, 0x0D, 0xB8}, 3, true},  // any scope id needs its zone
      {{0x00, 0x00}, 0, false},
  };
  for (const auto& c : cases) {
    uint8_t addr[16];
    // The filler goes in first, since the prefix is then copied over its beginning.
    std::fill(std::begin(addr), std::end(addr), uint8_t(1));
    std::copy(c.Prefix.begin(), c.Prefix.end(), addr);
    EXPECT_EQ(NeedsZone(addr, c.ScopeId), c.Expected)
        << int(c.Prefix[0]) << "," << int(c.Prefix[1]) << " scope " << c.ScopeId;
  }
}

// A link-local address in the list failed to listen ("Invalid argument") for want of a zone.
TEST_F(LocalHostListTest, OffersNoAddressThatNeedsAZone) {
  std::vector<std::string> list;
  ASSERT_TRUE(LocalHostList(list));
  for (const auto& a : list) {
    // Hex digits may come in either case, so the comparison is made on a lower-case copy. The four
    // prefixes fe8, fe9, fea and feb together cover fe80::/10.
    std::string lower = a;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    // rfind with position 0 can match only at the start, so a result other than 0 means that the
    // address does not begin with the prefix.
    EXPECT_NE(lower.rfind("fe8", 0), 0u) << a;
    EXPECT_NE(lower.rfind("fe9", 0), 0u) << a;
    EXPECT_NE(lower.rfind("fea", 0), 0u) << a;
    EXPECT_NE(lower.rfind("feb", 0), 0u) << a;
  }
}

TEST_F(LocalHostListTest, FailureIsReportedThroughShowError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes need descriptors of their own to check memory.
  GTEST_SKIP() << "needs a process without descriptor limits of its own";
#endif
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Copying the saved limits keeps the hard limit, so the soft one can be raised again without
  // privileges.
  rlimit none = saved;
  none.rlim_cur = 0;  // no new descriptor: the interface query cannot open its socket
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  std::vector<std::string> list;
  // The result is kept and the limit restored before it is judged: a failed ASSERT leaves the test
  // at once, and later tests would then run without descriptors.
  const bool ok = LocalHostList(list);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(ok);
  ASSERT_EQ(FForm.ErrorBoxes().size(), 1u);
  EXPECT_EQ(FForm.ErrorBoxes()[0].rfind("Unable to get local address list: ", 0), 0u) << FForm.ErrorBoxes()[0];
  // Longer than the fixed prefix means that a reason follows it.
  EXPECT_GT(FForm.ErrorBoxes()[0].size(), std::string("Unable to get local address list: ").size());
}
