#include "core/Validators.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pcre2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/Log.h"
#include "core/TimeFormat.h"

namespace {

// One compiled pattern, shared by all threads (PCRE2 code is read-only after compile);
// each match gets its own match data.
class TRegex {
public:
  explicit TRegex(const char* Pattern) {
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    if (ctx == nullptr) throw std::bad_alloc();
    pcre2_set_newline(ctx, PCRE2_NEWLINE_ANY);
    int err = 0;
    PCRE2_SIZE off = 0;
    // "$" only at the very end: a host with a final line break would be kept, and then
    // break the line of the settings file that holds it.
    FCode = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(Pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_CASELESS | PCRE2_UTF | PCRE2_DOLLAR_ENDONLY, &err, &off, ctx);
    pcre2_compile_context_free(ctx);
    if (FCode == nullptr) throw std::logic_error(std::string("bad pattern ") + Pattern);
  }
  ~TRegex() { pcre2_code_free(FCode); }
  TRegex(const TRegex&) = delete;
  TRegex& operator=(const TRegex&) = delete;

  // False also for text that is not valid UTF-8.
  bool Matches(const std::string& S) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(FCode, nullptr), &pcre2_match_data_free);
    if (!md) throw std::bad_alloc();
    int rc = pcre2_match(FCode, reinterpret_cast<PCRE2_SPTR>(S.data()), S.size(), 0, 0, md.get(), nullptr);
    // Negative codes cover both "no match" and matching errors, so an error reads as a refusal.
    return rc >= 0;
  }

private:
  pcre2_code* FCode = nullptr;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AddUnique(std::vector<std::string>& List, const std::string& S) {
  if (std::find(List.begin(), List.end(), S) == List.end()) List.push_back(S);
}

// Whether sockets of this family can be made; "not supported" is an answer, not an error.
bool FamilySupported(int Family) {
  // The socket is a probe, closed at once. An error other than "not supported", such as running
  // out of descriptors, is thrown and ends LocalHostList with its message.
  int fd = socket(Family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  if (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT) return false;
  throw std::system_error(errno, std::generic_category());
}

struct TIfAddrsFree {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

}  // namespace

bool IsIPv4(const std::string& S) {
  static const TRegex re(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)");
  return re.Matches(S);
}

bool IsIPv6(const std::string& S) {
  static const TRegex re(R"(^[0-9a-f\:]{2,39}$)");
  return re.Matches(S);
}

bool IsIPv46(const std::string& S) { return IsIPv4(S) || IsIPv6(S); }

bool IsZeroIPv46(const std::string& S) { return S == "0.0.0.0" || S == "::"; }

// Reads sign, then prefix, then digits, so "-$10" gives -16 while "$-10" fails. Value is written
// only on success.
bool TryStrToInt(const std::string& S, int32_t& Value) {
  size_t i = 0;
  const size_t n = S.size();
  while (i < n && S[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (S[i] == '+' || S[i] == '-')) {
    negative = S[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < n && S[i] == '$') {
    base = 16;
    ++i;
  } else if (i < n && (S[i] == 'x' || S[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < n && S[i] == '0' && (S[i + 1] == 'x' || S[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Refuses empty text and text that ends after the blanks, the sign or the prefix, such as "0x".
  if (i >= n) return false;
  // The magnitude may reach 2^31 for the negative end of the range.
  const int64_t limit = negative ? int64_t(INT32_MAX) + 1 : int64_t(INT32_MAX);
  int64_t v = 0;
  for (; i < n; ++i) {
    int d = base == 16 ? HexDigit(S[i]) : (S[i] >= '0' && S[i] <= '9' ? S[i] - '0' : -1);
    if (d < 0) return false;
    v = v * base + d;
    // Testing after every digit keeps v within 32-bit magnitude before the next multiplication, so
    // the 64-bit sum cannot overflow however long the text is.
    if (v > limit) return false;
  }
  Value = static_cast<int32_t>(negative ? -v : v);
  return true;
}

int32_t StrToIntDef(const std::string& S, int32_t Default) {
  int32_t v;
  return TryStrToInt(S, v) ? v : Default;
}

bool IsPortRange(const std::string& S, bool AllowZero) {
  // The default of -1 lies below both lower bounds, so unreadable text fails the same comparison
  // as a bad number.
  int32_t v = StrToIntDef(S, -1);
  return v <= 65535 && v >= (AllowZero ? 0 : 1);
}

// The wildcard and loopback addresses come first in each family, IPv4 before IPv6. After a false
// return List may be partly filled.
bool LocalHostList(std::vector<std::string>& List) {
  List.clear();
  try {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) throw std::system_error(errno, std::generic_category());
    // Ownership is taken before anything else can throw, so the system's list is freed on every
    // way out.
    std::unique_ptr<ifaddrs, TIfAddrsFree> addrs(raw);
    char text[INET6_ADDRSTRLEN];
    if (FamilySupported(AF_INET)) {
      AddUnique(List, "0.0.0.0");
      AddUnique(List, "127.0.0.1");
      for (ifaddrs* a = addrs.get(); a != nullptr; a = a->ifa_next) {
        // An interface without an address has a null ifa_addr, which must be tested before the
        // family is read.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
        if (IsIPv4(text)) AddUnique(List, text);
      }
    }
    if (FamilySupported(AF_INET6)) {
      AddUnique(List, "::");
      AddUnique(List, "::1");
      for (ifaddrs* a = addrs.get(); a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6) continue;
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        // inet_ntop gives no zone suffix, and the text alone would not bind.
        if (NeedsZone(sin6->sin6_addr.s6_addr, sin6->sin6_scope_id)) continue;
        if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text) == nullptr) continue;
        if (IsIPv6(text)) AddUnique(List, text);
      }
    }
  } catch (const std::exception& e) {
    ShowError(std::string("Unable to get local address list: ") + e.what());
    return false;
  }
  return true;
}

bool NeedsZone(const uint8_t* Addr16, uint32_t ScopeId) {
  // The mask keeps the top two bits of the second byte, so fe80 through febf count as link-local
  // even with scope id 0.
  return ScopeId != 0 || (Addr16[0] == 0xFE && (Addr16[1] & 0xC0) == 0x80);
}

// Ties at the second decimal round up (away from zero): 1152 bytes, exactly 1.125 KB,
// give "1.13 KB". The quotient is computed exactly in 128 bits, so no size overflows.
std::string ByteToSize(int64_t Size, bool PerSecond) {
  // The unit changes only above a full step: 1024 stays "1024 B" and 1025 becomes "1 KB". Negative
  // sizes stay in bytes.
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  int i = 0;
  // 1024^7 exceeds every 64-bit value, so the index stops at 6 ("EB").
  while (i < 6 && Size > (int64_t(1) << (10 * (i + 1)))) ++i;
  std::string text;
  if (i == 0) {
    text = std::to_string(Size);
  } else {
    // Size > 1024^i > 0 here.
    const unsigned __int128 divisor = static_cast<unsigned __int128>(1) << (10 * i);
    const unsigned __int128 size = static_cast<uint64_t>(Size);
    uint64_t whole = static_cast<uint64_t>(size / divisor);
    const unsigned __int128 rest = size % divisor;
    // Adding half a divisor before dividing rounds to the nearest hundredth. For 1152 bytes the
    // rest is 128, and (25600 + 1024) / 2048 gives 13.
    uint64_t hundredths = static_cast<uint64_t>((rest * 200 + divisor) / (2 * divisor));
    // Rounding can fill the fraction: 2047 bytes yield 1 and 100 hundredths, which carry into "2
    // KB".
    if (hundredths == 100) {
      ++whole;
      hundredths = 0;
    }
    text = std::to_string(whole);
    if (hundredths != 0) {
      char dec[4];
      std::snprintf(dec, sizeof dec, "%02u", static_cast<unsigned>(hundredths));
      // Drops a trailing zero, so 50 hundredths print as ".5"; a leading zero stays, so 5 print as
      // ".05".
      if (dec[1] == '0') dec[1] = '\0';
      text += DefaultFormatSettings().DecimalSeparator;
      text += dec;
    }
  }
  text += ' ';
  text += units[i];
  if (PerSecond) text += "/s";
  return text;
}

std::string GetUptime(TDateTime Start) { return GetUptime(Start, std::chrono::system_clock::now()); }

std::string GetUptime(TDateTime Start, TDateTime Now) {
  using namespace std::chrono;
  // Each moment in milliseconds fits easily in 64 bits, and so does their difference.
  const int64_t a = duration_cast<milliseconds>(Now.time_since_epoch()).count();
  const int64_t b = duration_cast<milliseconds>(Start.time_since_epoch()).count();
  const int64_t diff = a - b;
  const uint64_t seconds = static_cast<uint64_t>(diff < 0 ? -diff : diff) / 1000;
  char buf[64];
  // Leftover seconds are cut off, not rounded: 90061 seconds give "01:01:01", one day, one hour
  // and one minute. Two digits are a minimum, so 100 days or more simply widen the first field.
  std::snprintf(buf, sizeof buf, "%.2llu:%.2llu:%.2llu", static_cast<unsigned long long>(seconds / 86400),
                static_cast<unsigned long long>(seconds % 86400 / 3600),
                static_cast<unsigned long long>(seconds % 3600 / 60));
  return buf;
}
