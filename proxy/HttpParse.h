#pragma once
// Wire-format pieces of the HTTP proxy: request line dispatch, versions, the keep-alive
// decision, header checks, message framing, target URIs and Basic credentials. Nothing
// here touches a socket; every function takes text and returns a value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/HttpHeaders.h"

namespace Http {

// ---- request line ----

struct TCommandLine {
  size_t Index = 0;  // which of the registered command words matched
  std::vector<std::string> Params;  // the rest of the line split at blanks
};

// Finds the first command word that ALine equals, or with which followed by one blank it
// begins, compared without regard to case. Empty when no word takes the line.
std::optional<TCommandLine> MatchCommand(std::string_view ALine, const std::vector<std::string>& ACommands);
// Splits at blanks; runs of blanks give no empty parameters.
std::vector<std::string> SplitParams(std::string_view AText);

// True for HTTP/1.1 and later ("HTTP/1.1", "HTTP/2"); false for 1.0, 0.9, garbage.
bool IsHTTP11OrLater(std::string_view AVersion);

// ---- keep-alive ----

// Whether the client connection closes after the command, from the request's
// "Proxy-Connection" and "Connection" values and the request line's version. Empty when
// the rules need the version and the line has none.
std::optional<bool> DisconnectAfter(const THeaderList& AHeaders, const std::optional<std::string>& AVersion);

// ---- header lines ----

// A header line can be taken: it has a colon and its name is not empty and holds no
// blank, tab or control character (a blank before the colon or a folded continuation
// line would let two parsers disagree on the message), and its value holds no control
// character but the tab (a CR in the line is one that no LF followed).
bool IsValidHeaderLine(std::string_view ALine);

// An origin's status line can be passed on as it came: not empty, and no control
// character but the tab (a bare CR or a NUL would let the client read another head than
// the one the proxy framed). Its form is not checked further.
bool IsValidStatusLine(std::string_view ALine);

// A Content-Length text as a size: decimal digits only after trimming, else -1.
int64_t ParseLength(std::string_view AText);

// ---- framing ----

enum class TBody { None, Length, Chunked, UntilClose, Bad };

struct TFraming {
  TBody Kind = TBody::None;
  int64_t Length = 0;  // for TBody::Length
};

// How a request's body is delimited. Bad when Transfer-Encoding and Content-Length are
// both present, the Content-Length values differ or are not numbers, or the
// Transfer-Encoding is anything but one "chunked".
TFraming RequestFraming(const THeaderList& AHeaders);

// How a response's body is delimited. No body for HEAD, 1xx, 204 and 304; Bad when the
// Content-Length values differ or are not numbers; until the origin closes when it has
// a Transfer-Encoding or no Content-Length.
TFraming ResponseFraming(const THeaderList& AHeaders, int AStatus, bool AIsHead);

// The status code of a status line ("HTTP/1.1 204 No Content" -> 204), -1 when there is
// no three-digit code after the version.
int StatusCode(std::string_view AStatusLine);

// ---- targets ----

struct TOrigin {
  std::string Host;
  int64_t Port = 0;  // may lie outside 1..65535: connecting then fails
  bool Tls = false;  // scheme "https"
};

struct TUriTarget {
  TOrigin Origin;
  std::string Document;  // path (at least "/") and "?" + query when there is one
};

// Splits an absolute URI "scheme://[user@]host[:port][/path][?query][#frag]". Empty when
// the scheme is neither "http" nor "https" (or there is none): "Unknown Protocol".
// A port text that is not a number gives 80; no port gives the scheme's default.
std::optional<TUriTarget> ParseAbsoluteUri(std::string_view ATarget);

// A CONNECT target "host:port": the host before the first colon, the port after it;
// 443 when the port is empty or not a number.
TOrigin ParseConnectTarget(std::string_view ATarget);

// A port text as a number (optional sign, digits, trimmed), or empty when it is not one.
// Values beyond 64 bits saturate, so they stay outside the valid range.
std::optional<int64_t> ParsePortNumber(std::string_view AText);

bool IsValidPort(int64_t APort);

// ---- credentials ----

// The Base64 text (standard alphabet, "=" padding, no line breaks) of AUser + ":" + APass.
std::string BasicCredentials(const std::string& AUser, const std::string& APass);

// The "Proxy-Authorization" value passes: it begins with "Basic " (any case) and ends
// with a blank followed by AExpected exactly. The comparison of the credentials runs in
// time that does not depend on where they differ.
bool BasicPasses(std::string_view AValue, std::string_view AExpected);

// ---- header rewriting ----

// Request headers as the origin gets them: "Connection" set to "close" (in place or
// appended), every "Proxy-Authorization" removed; for a de-chunked body the
// "Transfer-Encoding" line becomes "Content-Length" with the decoded size, in place.
void PrepareRequestHeaders(THeaderList& AHeaders, bool ADechunked, int64_t ABodySize);

// Response headers as the client gets them: "Proxy-Connection" set to "close" or
// "keep-alive", in place or appended. The origin's "Connection" told of the proxy's own
// outbound connection: when there is one, the first such line takes the same value, in
// place, and any further ones go; without one none is added.
void PrepareResponseHeaders(THeaderList& AHeaders, bool ADisconnect);

// "HTTP/1.0 502 Bad Gateway" and the other replies the proxy writes itself.
extern const char* const BadRequestReply;  // status line + CR LF + CR LF
extern const char* const BadGatewayReply;  // status line + CR LF + CR LF

}  // namespace Http
