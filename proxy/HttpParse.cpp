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
  std::string_view S = TrimBlanks(AText);
  bool Negative = false;
  if (!S.empty() && (S.front() == '+' || S.front() == '-')) {
    Negative = S.front() == '-';
    S.remove_prefix(1);
  }
  if (S.empty()) return std::nullopt;
  int64_t V = 0;
  const int64_t Max = std::numeric_limits<int64_t>::max();
  for (char C : S) {
    if (!IsDigit(C)) return std::nullopt;
    int D = C - '0';
    V = (V > (Max - D) / 10) ? Max : V * 10 + D;
  }
  return Negative ? -V : V;
}

int VersionNumber(std::string_view AText) {
  auto V = ParseInteger(AText);
  if (!V || *V > std::numeric_limits<int32_t>::max() || *V < std::numeric_limits<int32_t>::min()) return -1;
  return int(*V);
}

}  // namespace

std::vector<std::string> SplitParams(std::string_view AText) {
  std::vector<std::string> R;
  size_t I = 0;
  while (I < AText.size()) {
    while (I < AText.size() && AText[I] == ' ') ++I;
    size_t Start = I;
    while (I < AText.size() && AText[I] != ' ') ++I;
    if (I > Start) R.emplace_back(AText.substr(Start, I - Start));
  }
  return R;
}

std::optional<TCommandLine> MatchCommand(std::string_view ALine, const std::vector<std::string>& ACommands) {
  for (size_t I = 0; I < ACommands.size(); ++I) {
    const std::string& W = ACommands[I];
    if (SameText(ALine, W)) return TCommandLine{I, {}};
    if (ALine.size() > W.size() && ALine[W.size()] == ' ' && SameText(ALine.substr(0, W.size()), W))
      return TCommandLine{I, SplitParams(ALine.substr(W.size() + 1))};
  }
  return std::nullopt;
}

bool IsHTTP11OrLater(std::string_view AVersion) {
  size_t Slash = AVersion.find('/');
  std::string_view Rest = Slash == std::string_view::npos ? std::string_view() : AVersion.substr(Slash + 1);
  size_t Dot = Rest.find('.');
  int Major = VersionNumber(Rest.substr(0, Dot));
  int Minor = Dot == std::string_view::npos ? -1 : VersionNumber(Rest.substr(Dot + 1));
  return Major > 1 || (Major == 1 && Minor > 0);
}

std::optional<bool> DisconnectAfter(const THeaderList& AHeaders, const std::optional<std::string>& AVersion) {
  std::string ProxyConnection = AHeaders.Value("Proxy-Connection");
  if (!ProxyConnection.empty()) return SameText(ProxyConnection, "close");
  if (!AVersion) return std::nullopt;
  std::string Connection = AHeaders.Value("Connection");
  if (IsHTTP11OrLater(*AVersion)) return SameText(Connection, "close");
  return !SameText(Connection, "keep-alive");
}

bool IsValidHeaderLine(std::string_view ALine) {
  size_t Colon = ALine.find(':');
  if (Colon == std::string_view::npos || Colon == 0) return false;
  for (size_t I = 0; I < Colon; ++I) {
    unsigned char C = static_cast<unsigned char>(ALine[I]);
    if (C <= 32 || C == 127) return false;
  }
  // A CR left in the line had no LF after it; it, a NUL or another control byte in a
  // value would reach the origin as a different message than the one checked here.
  for (size_t I = Colon + 1; I < ALine.size(); ++I) {
    unsigned char C = static_cast<unsigned char>(ALine[I]);
    if ((C < 32 && C != '\t') || C == 127) return false;
  }
  return true;
}

int64_t ParseLength(std::string_view AText) {
  std::string_view S = TrimBlanks(AText);
  if (S.empty() || S.size() > 18) return -1;
  int64_t V = 0;
  for (char C : S) {
    if (!IsDigit(C)) return -1;
    V = V * 10 + (C - '0');
  }
  return V;
}

namespace {

// The one size all Content-Length lines agree on; -1 when any is not a number or they
// differ; -2 when there is none.
int64_t AgreedLength(const THeaderList& AHeaders) {
  std::vector<std::string> Lengths = AHeaders.Values("Content-Length");
  if (Lengths.empty()) return -2;
  int64_t First = ParseLength(Lengths[0]);
  if (First < 0) return -1;
  for (size_t I = 1; I < Lengths.size(); ++I)
    if (ParseLength(Lengths[I]) != First) return -1;
  return First;
}

}  // namespace

TFraming RequestFraming(const THeaderList& AHeaders) {
  std::vector<std::string> Codings = AHeaders.Values("Transfer-Encoding");
  bool HasLength = AHeaders.Has("Content-Length");
  if (!Codings.empty()) {
    if (HasLength || Codings.size() != 1 || !SameText(Codings[0], "chunked")) return {TBody::Bad};
    return {TBody::Chunked};
  }
  int64_t Length = AgreedLength(AHeaders);
  if (Length == -2 || Length == 0) return {TBody::None};
  if (Length < 0) return {TBody::Bad};
  return {TBody::Length, Length};
}

TFraming ResponseFraming(const THeaderList& AHeaders, int AStatus, bool AIsHead) {
  int64_t Length = AgreedLength(AHeaders);
  if (Length == -1) return {TBody::Bad};
  if (AIsHead || (AStatus >= 100 && AStatus < 200) || AStatus == 204 || AStatus == 304) return {TBody::None};
  if (AHeaders.Has("Transfer-Encoding") || Length == -2) return {TBody::UntilClose};
  return {TBody::Length, Length};
}

int StatusCode(std::string_view AStatusLine) {
  size_t Blank = AStatusLine.find(' ');
  if (Blank == std::string_view::npos) return -1;
  std::string_view Rest = AStatusLine.substr(Blank + 1);
  while (!Rest.empty() && Rest.front() == ' ') Rest.remove_prefix(1);
  if (Rest.size() < 3 || !IsDigit(Rest[0]) || !IsDigit(Rest[1]) || !IsDigit(Rest[2])) return -1;
  if (Rest.size() > 3 && Rest[3] != ' ') return -1;
  return (Rest[0] - '0') * 100 + (Rest[1] - '0') * 10 + (Rest[2] - '0');
}

std::optional<int64_t> ParsePortNumber(std::string_view AText) { return ParseInteger(AText); }

bool IsValidPort(int64_t APort) { return APort >= 1 && APort <= 65535; }

std::optional<TUriTarget> ParseAbsoluteUri(std::string_view ATarget) {
  size_t Sep = ATarget.find("://");
  if (Sep == std::string_view::npos) return std::nullopt;
  std::string_view Scheme = ATarget.substr(0, Sep);
  TUriTarget R;
  if (SameText(Scheme, "https"))
    R.Origin.Tls = true;
  else if (!SameText(Scheme, "http"))
    return std::nullopt;

  std::string_view Rest = ATarget.substr(Sep + 3);
  size_t AuthorityEnd = Rest.find_first_of("/?#");
  std::string_view Authority = Rest.substr(0, AuthorityEnd);
  Rest = AuthorityEnd == std::string_view::npos ? std::string_view() : Rest.substr(AuthorityEnd);
  size_t At = Authority.rfind('@');
  if (At != std::string_view::npos) Authority.remove_prefix(At + 1);

  std::string_view Host = Authority;
  std::optional<std::string_view> PortText;
  if (!Authority.empty() && Authority.front() == '[') {
    size_t Close = Authority.find(']');
    if (Close == std::string_view::npos) {
      Host = Authority.substr(1);
    } else {
      Host = Authority.substr(1, Close - 1);
      std::string_view After = Authority.substr(Close + 1);
      if (!After.empty() && After.front() == ':') PortText = After.substr(1);
    }
  } else {
    size_t Colon = Authority.find(':');
    if (Colon != std::string_view::npos) {
      Host = Authority.substr(0, Colon);
      PortText = Authority.substr(Colon + 1);
    }
  }
  R.Origin.Host = std::string(Host);
  if (PortText && !TrimBlanks(*PortText).empty())
    R.Origin.Port = ParsePortNumber(*PortText).value_or(80);
  else
    R.Origin.Port = R.Origin.Tls ? 443 : 80;

  size_t Hash = Rest.find('#');
  if (Hash != std::string_view::npos) Rest = Rest.substr(0, Hash);
  size_t Question = Rest.find('?');
  std::string_view Path = Rest.substr(0, Question);
  std::string_view Query = Question == std::string_view::npos ? std::string_view() : Rest.substr(Question + 1);
  R.Document = Path.empty() ? "/" : std::string(Path);
  if (!Query.empty()) R.Document.append("?").append(Query);
  return R;
}

TOrigin ParseConnectTarget(std::string_view ATarget) {
  TOrigin R;
  size_t Colon = ATarget.find(':');
  R.Host = std::string(ATarget.substr(0, Colon));
  R.Port = 443;
  if (Colon != std::string_view::npos)
    if (auto P = ParsePortNumber(ATarget.substr(Colon + 1))) R.Port = *P;
  return R;
}

std::string BasicCredentials(const std::string& AUser, const std::string& APass) {
  std::string Plain = AUser + ":" + APass;
  std::string Out(4 * ((Plain.size() + 2) / 3) + 1, '\0');
  int N = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(Out.data()),
                          reinterpret_cast<const unsigned char*>(Plain.data()), int(Plain.size()));
  Out.resize(N < 0 ? 0 : size_t(N));
  return Out;
}

bool BasicPasses(std::string_view AValue, std::string_view AExpected) {
  if (AExpected.empty() || AValue.size() < 6 || !SameText(AValue.substr(0, 6), "Basic ")) return false;
  // The blank before the credentials may be the one of "Basic ".
  if (AValue.size() < AExpected.size() + 1 || AValue.size() - AExpected.size() - 1 < 5) return false;
  size_t Blank = AValue.size() - AExpected.size() - 1;
  bool BlankOk = AValue[Blank] == ' ';
  bool Same = CRYPTO_memcmp(AValue.data() + Blank + 1, AExpected.data(), AExpected.size()) == 0;
  return BlankOk & Same;
}

void PrepareRequestHeaders(THeaderList& AHeaders, bool ADechunked, int64_t ABodySize) {
  AHeaders.SetValue("Connection", "close");
  AHeaders.Remove("Proxy-Authorization");
  if (ADechunked) AHeaders.ReplaceFirst("Transfer-Encoding", "Content-Length: " + std::to_string(ABodySize));
}

void PrepareResponseHeaders(THeaderList& AHeaders, bool ADisconnect) {
  AHeaders.SetValue("Proxy-Connection", ADisconnect ? "close" : "keep-alive");
}

}  // namespace Http
