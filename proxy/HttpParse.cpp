#include "proxy/HttpParse.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits>

namespace Http {

const char* const BadRequestReply = "HTTP/1.0 400 Bad Request\r\n\r\n";
const char* const BadGatewayReply = "HTTP/1.0 502 Bad Gateway\r\n\r\n";

namespace {

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

// Optional sign and decimal digits, trimmed; empty when not a number. Saturates.
std::optional<int64_t> ParseInteger(std::string_view AText) {
  std::string_view s = TrimBlanks(AText);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Also catches a lone "+" or "-", whose sign has just been removed.
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const int64_t max = std::numeric_limits<int64_t>::max();
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    int d = c - '0';
    // Tests before multiplying, because signed overflow is undefined. With v at 922337203685477580
    // the digit 7 gives exactly max, but the digit 8 lowers the limit to 922337203685477579 and v
    // becomes max. It then stays there for every further digit.
    v = (v > (max - d) / 10) ? max : v * 10 + d;
  }
  // v never exceeds max, so the negation cannot overflow; the lowest result is -max.
  return negative ? -v : v;
}

// No control character but the tab.
bool NoControlBytes(std::string_view AText) {
  for (char ch : AText) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

// A part that is not a number or does not fit 32 bits becomes -1, which is too low to pass the
// comparisons in IsHTTP11OrLater.
int VersionNumber(std::string_view AText) {
  auto v = ParseInteger(AText);
  if (!v || *v > std::numeric_limits<int32_t>::max() || *v < std::numeric_limits<int32_t>::min()) return -1;
  return int(*v);
}

}  // namespace

// Only the space separates; a tab stays inside its parameter.
std::vector<std::string> SplitParams(std::string_view AText) {
  std::vector<std::string> r;
  size_t i = 0;
  while (i < AText.size()) {
    while (i < AText.size() && AText[i] == ' ') ++i;
    size_t start = i;
    while (i < AText.size() && AText[i] != ' ') ++i;
    // Trailing blanks leave start at the end of the text, so "a  b " gives just "a" and "b".
    if (i > start) r.emplace_back(AText.substr(start, i - start));
  }
  return r;
}

// The order of ACommands matters: the first word that fits wins, and its position is the returned
// Index.
std::optional<TCommandLine> MatchCommand(std::string_view ALine, const std::vector<std::string>& ACommands) {
  for (size_t i = 0; i < ACommands.size(); ++i) {
    const std::string& w = ACommands[i];
    if (SameText(ALine, w)) return TCommandLine{i, {}};
    // The blank must follow the word directly, so "GETX /" does not match "GET". For "GET /x
    // HTTP/1.1" the parameters start at offset 4 and are "/x" and "HTTP/1.1".
    if (ALine.size() > w.size() && ALine[w.size()] == ' ' && SameText(ALine.substr(0, w.size()), w))
      return TCommandLine{i, SplitParams(ALine.substr(w.size() + 1))};
  }
  return std::nullopt;
}

bool IsHTTP11OrLater(std::string_view AVersion) {
  size_t slash = AVersion.find('/');
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : AVersion.substr(slash + 1);
  size_t dot = rest.find('.');
  // Without a dot, npos as the length takes all of rest: "HTTP/2" gives major 2 and passes, while
  // "HTTP/1" gives major 1 with minor -1 and does not.
  int major = VersionNumber(rest.substr(0, dot));
  int minor = dot == std::string_view::npos ? -1 : VersionNumber(rest.substr(dot + 1));
  return major > 1 || (major == 1 && minor > 0);
}

std::optional<bool> DisconnectAfter(const THeaderList& AHeaders, const std::optional<std::string>& AVersion) {
  std::string proxyConnection = AHeaders.Value("Proxy-Connection");
  // A non-empty "Proxy-Connection" settles the matter whatever the version; any value but "close"
  // keeps the connection.
  if (!proxyConnection.empty()) return SameText(proxyConnection, "close");
  if (!AVersion) return std::nullopt;
  std::string connection = AHeaders.Value("Connection");
  // The default flips with the version: from 1.1 on the connection stays unless "close" is given,
  // before that it closes unless "keep-alive" is given.
  if (IsHTTP11OrLater(*AVersion)) return SameText(connection, "close");
  return !SameText(connection, "keep-alive");
}

bool IsValidHeaderLine(std::string_view ALine) {
  size_t colon = ALine.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(ALine[i]);
    if (c <= 32 || c == 127) return false;
  }
  // A CR left in the line had no LF after it; it, a NUL or another control byte in a
  // value would reach the next hop as a different message than the one checked here.
  return NoControlBytes(ALine.substr(colon + 1));
}

bool IsValidStatusLine(std::string_view ALine) { return !ALine.empty() && NoControlBytes(ALine); }

int64_t ParseLength(std::string_view AText) {
  std::string_view s = TrimBlanks(AText);
  // Eighteen digits always fit in int64_t, so the loop needs no overflow test. Leading zeros count
  // towards the limit.
  if (s.empty() || s.size() > 18) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

namespace {

// The one size all Content-Length lines agree on; -1 when any is not a number or they
// differ; -2 when there is none.
int64_t AgreedLength(const THeaderList& AHeaders) {
  std::vector<std::string> lengths = AHeaders.Values("Content-Length");
  if (lengths.empty()) return -2;
  int64_t first = ParseLength(lengths[0]);
  if (first < 0) return -1;
  // Compares sizes rather than texts, so "5" and "05" agree. A later value that is not a number
  // yields -1 and cannot equal first, which is at least 0 here.
  for (size_t i = 1; i < lengths.size(); ++i)
    if (ParseLength(lengths[i]) != first) return -1;
  return first;
}

}  // namespace

TFraming RequestFraming(const THeaderList& AHeaders) {
  std::vector<std::string> codings = AHeaders.Values("Transfer-Encoding");
  bool hasLength = AHeaders.Has("Content-Length");
  if (!codings.empty()) {
    // With both fields present, two readers could find different ends of the body, so neither is
    // preferred and the request is Bad.
    if (hasLength || codings.size() != 1 || !SameText(codings[0], "chunked")) return {TBody::Bad};
    return {TBody::Chunked};
  }
  int64_t length = AgreedLength(AHeaders);
  // A request without a length has no body, unlike a response, which may run until the connection
  // closes.
  if (length == -2 || length == 0) return {TBody::None};
  if (length < 0) return {TBody::Bad};
  return {TBody::Length, length};
}

TFraming ResponseFraming(const THeaderList& AHeaders, int AStatus, bool AIsHead) {
  int64_t length = AgreedLength(AHeaders);
  // Checked before the cases without a body, so contradictory lengths make even a HEAD or 204
  // response Bad.
  if (length == -1) return {TBody::Bad};
  if (AIsHead || (AStatus >= 100 && AStatus < 200) || AStatus == 204 || AStatus == 304) return {TBody::None};
  // Transfer-Encoding takes precedence over a valid length here; the codings themselves are not
  // examined.
  if (AHeaders.Has("Transfer-Encoding") || length == -2) return {TBody::UntilClose};
  return {TBody::Length, length};
}

int StatusCode(std::string_view AStatusLine) {
  size_t blank = AStatusLine.find(' ');
  if (blank == std::string_view::npos) return -1;
  std::string_view rest = AStatusLine.substr(blank + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.size() < 3 || !IsDigit(rest[0]) || !IsDigit(rest[1]) || !IsDigit(rest[2])) return -1;
  // The code must end after three digits: "HTTP/1.1 200" gives 200, but "HTTP/1.1 2000" and
  // "HTTP/1.1 200OK" give -1.
  if (rest.size() > 3 && rest[3] != ' ') return -1;
  return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
}

std::optional<int64_t> ParsePortNumber(std::string_view AText) { return ParseInteger(AText); }

bool IsValidPort(int64_t APort) { return APort >= 1 && APort <= 65535; }

std::optional<TUriTarget> ParseAbsoluteUri(std::string_view ATarget) {
  size_t sep = ATarget.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = ATarget.substr(0, sep);
  TUriTarget r;
  if (SameText(scheme, "https"))
    r.Origin.Tls = true;
  else if (!SameText(scheme, "http"))
    return std::nullopt;

  std::string_view rest = ATarget.substr(sep + 3);
  // The authority is cut off before the search for "@" and ":", so those characters in a path or
  // query cannot change the host.
  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::optional<std::string_view> portText;
  // An IPv6 address contains colons itself, so its brackets are handled first: "[::1]:8443" gives
  // host "::1" and port 8443.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      host = authority.substr(1);
    } else {
      host = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after.front() == ':') portText = after.substr(1);
    }
  } else {
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      portText = authority.substr(colon + 1);
    }
  }
  r.Origin.Host = std::string(host);
  if (portText && !TrimBlanks(*portText).empty())
    r.Origin.Port = ParsePortNumber(*portText).value_or(80);
  else
    r.Origin.Port = r.Origin.Tls ? 443 : 80;

  // The fragment goes before the search for "?", so a question mark inside it does not start a
  // query.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  r.Document = path.empty() ? "/" : std::string(path);
  if (!query.empty()) r.Document.append("?").append(query);
  return r;
}

TOrigin ParseConnectTarget(std::string_view ATarget) {
  TOrigin r;
  size_t colon = ATarget.find(':');
  r.Host = std::string(ATarget.substr(0, colon));
  r.Port = 443;
  if (colon != std::string_view::npos)
    if (auto p = ParsePortNumber(ATarget.substr(colon + 1))) r.Port = *p;
  return r;
}

std::string BasicCredentials(const std::string& AUser, const std::string& APass) {
  std::string plain = AUser + ":" + APass;
  // Base64 makes four characters of every three bytes begun, and EVP_EncodeBlock adds a
  // terminating NUL, hence the extra byte. "u:p" is 3 bytes and needs 4 + 1.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
  // The returned count excludes the NUL, so this also trims it off.
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

bool BasicPasses(std::string_view AValue, std::string_view AExpected) {
  if (AExpected.empty() || AValue.size() < 6 || !SameText(AValue.substr(0, 6), "Basic ")) return false;
  // The blank before the credentials may be the one of "Basic ".
  if (AValue.size() < AExpected.size() + 1 || AValue.size() - AExpected.size() - 1 < 5) return false;
  // The size test above keeps this unsigned subtraction from wrapping. For "Basic abcd" and an
  // expected text of 4 characters, blank is 10 - 4 - 1 = 5, the blank of "Basic " itself.
  size_t blank = AValue.size() - AExpected.size() - 1;
  bool blankOk = AValue[blank] == ' ';
  bool same = CRYPTO_memcmp(AValue.data() + blank + 1, AExpected.data(), AExpected.size()) == 0;
  // The single & evaluates both operands, with no early exit on the first.
  return blankOk & same;
}

void PrepareRequestHeaders(THeaderList& AHeaders, bool ADechunked, int64_t ABodySize) {
  AHeaders.SetValue("Connection", "close");
  AHeaders.Remove("Proxy-Authorization");
  // RequestFraming calls a body chunked only when there is one Transfer-Encoding and no
  // Content-Length, so for such a request this leaves exactly one length field.
  if (ADechunked) AHeaders.ReplaceFirst("Transfer-Encoding", "Content-Length: " + std::to_string(ABodySize));
}

void PrepareResponseHeaders(THeaderList& AHeaders, bool ADisconnect) {
  const char* decision = ADisconnect ? "close" : "keep-alive";
  // A client obeys Connection before Proxy-Connection: the two must not disagree.
  AHeaders.ReplaceAll("Connection", decision);
  AHeaders.SetValue("Proxy-Connection", decision);
}

}  // namespace Http
