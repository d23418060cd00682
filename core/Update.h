#pragma once
// The once-a-day update check: a GET of "https://" + UpdateHost + "/version.ver" whose
// body, when it differs from the own version, is logged as a new version.
#include <string>

extern const char* const OwnVersion;  // "0.0.5.0"
extern const char* const UpdateUserAgent;  // "QuillmorDemo/0.0.5.0"

// Main thread, every monitor tick while the services run and "Update check" is on:
// sends the request when 1440 minutes or more have passed since FUpdate (either way).
void CheckUpdate();

// The request itself: true with the decoded body when a 2xx answer arrived (after at
// most one redirect, to https only) and the body is at most 64 KiB; false on any error.
// Blocks; any thread. Never throws.
bool UpdateRequest(const std::string& AUrl, std::string& ABody);

// The URL CheckUpdate asks: "https://" + (the endpoint set for tests, else UpdateHost) +
// "/version.ver".
std::string UpdateUrl();

// For tests only; the program never calls these. A loopback endpoint ("127.0.0.1:port")
// and the certificate file that is then the only trust anchor; empty texts restore the
// build settings and the system's trust store.
void SetUpdateEndpointForTests(const std::string& AHost, const std::string& ATrustAnchorFile);
