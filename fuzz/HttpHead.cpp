// A request head as the HTTP proxy reads it: request line, header lines to the empty
// line, then what the proxy decides and writes from them. The same bytes are also read
// as a response head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/HttpParse.h"

namespace {

void Check(bool AOk) {
  if (!AOk) std::abort();
}

// Lines as the connection's ReadLn gives them: cut at LF, one CR before it dropped.
std::vector<std::string> Lines(std::string_view AText) {
  std::vector<std::string> R;
  while (!AText.empty()) {
    size_t Lf = AText.find('\n');
    std::string_view Line = AText.substr(0, Lf);
    if (!Line.empty() && Line.back() == '\r' && Lf != std::string_view::npos) Line.remove_suffix(1);
    R.emplace_back(Line);
    if (Lf == std::string_view::npos) break;
    AText.remove_prefix(Lf + 1);
  }
  return R;
}

void CheckFraming(const Http::TFraming& F, int64_t AMin) {
  if (F.Kind == Http::TBody::Length) Check(F.Length >= AMin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::vector<std::string> L = Lines({reinterpret_cast<const char*>(AData), ASize});
  if (L.empty()) return 0;
  static const std::vector<std::string> Words = {"GET", "POST", "HEAD", "CONNECT"};

  THeaderList H;
  bool Ok = true;
  for (size_t I = 1; I < L.size() && !L[I].empty(); ++I) {
    if (!Http::IsValidHeaderLine(L[I])) {
      Ok = false;
      continue;
    }
    Check(!THeaderList::NameOf(L[I]).empty());
    H.Add(L[I]);
  }

  if (auto M = Http::MatchCommand(L[0], Words)) {
    Check(M->Index < Words.size());
    for (const std::string& P : M->Params) Check(!P.empty() && P.find(' ') == std::string::npos);
    if (!M->Params.empty()) {
      if (Words[M->Index] == "CONNECT") {
        Http::TOrigin O = Http::ParseConnectTarget(M->Params[0]);
        Check(O.Host.find(':') == std::string::npos);
      } else if (auto U = Http::ParseAbsoluteUri(M->Params[0])) {
        Check(!U->Document.empty());
        Check(U->Document.find('#') == std::string::npos);
      }
    }
    std::optional<std::string> Version;
    if (M->Params.size() > 1) Version = M->Params[1];
    (void)Http::DisconnectAfter(H, Version);
  }

  if (Ok) {
    Http::BasicPasses(H.Value("Proxy-Authorization"), Http::BasicCredentials("user", "pass"));
    Http::TFraming F = Http::RequestFraming(H);
    CheckFraming(F, 1);
    THeaderList Out = H;
    Http::PrepareRequestHeaders(Out, F.Kind == Http::TBody::Chunked, 42);
    Check(!Out.Has("Proxy-Authorization"));
    Check(Out.Value("Connection") == "close");
    if (F.Kind == Http::TBody::Chunked) Check(!Out.Has("Transfer-Encoding") && Out.Value("Content-Length") == "42");
    Check(Out.Text().size() >= Out.Count() * 2);

    // The same head as an origin's response.
    int Status = Http::StatusCode(L[0]);
    Check(Status == -1 || (Status >= 0 && Status <= 999));
    CheckFraming(Http::ResponseFraming(H, Status, false), 0);
    Check(Http::ResponseFraming(H, Status, true).Kind != Http::TBody::Length);
  }

  // As an origin's response head: relayed only when every line can be taken, and then
  // with the proxy's one decision in Connection and Proxy-Connection.
  if (!Http::IsValidStatusLine(L[0])) return 0;
  THeaderList Back;
  Back.Add(L[0]);
  for (size_t I = 1; I < L.size() && !L[I].empty(); ++I) {
    if (!Http::IsValidHeaderLine(L[I])) return 0;
    Back.Add(L[I]);
  }
  const bool Disconnect = ASize % 2 == 0;
  const std::string Decision = Disconnect ? "close" : "keep-alive";
  const bool HadConnection = Back.Has("Connection");
  const size_t Before = Back.Count();
  const size_t Connections = Back.Values("Connection").size();
  const bool HadProxyConnection = Back.Has("Proxy-Connection");
  Http::PrepareResponseHeaders(Back, Disconnect);
  Check(Back.Lines()[0] == L[0] || SameText(THeaderList::NameOf(L[0]), "Connection") ||
        SameText(THeaderList::NameOf(L[0]), "Proxy-Connection"));
  Check(Back.Values("Proxy-Connection").size() >= 1 && Back.Value("Proxy-Connection") == Decision);
  Check(Back.Has("Connection") == HadConnection);
  if (HadConnection) Check(Back.Values("Connection").size() == 1 && Back.Value("Connection") == Decision);
  Check(Back.Count() == Before - (Connections ? Connections - 1 : 0) + (HadProxyConnection ? 0 : 1));
  for (size_t I = 1; I < Back.Count(); ++I) Check(Http::IsValidHeaderLine(Back.Lines()[I]));
  return 0;
}
