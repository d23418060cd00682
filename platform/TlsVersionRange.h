#pragma once
// Allowed TLS protocol versions, from a service's security level.
#include <optional>

struct TTlsVersionRange {
  int Min = 0;  // OpenSSL protocol version constant; 0 = the library's lowest
  int Max = 0;  // 0 = the library's highest

  // Proxy/mapper security level FSecure: 0 or less = no TLS (nothing returned);
  // 1..4 = lowest TLS 1.0 / 1.1 / 1.2 / 1.3, highest TLS 1.3; 5 or more = no
  // restriction beyond what the library itself refuses (SSL 3.0 .. TLS 1.3). OpenSSL's
  // default security level stays, so where it refuses TLS 1.0/1.1 they stay refused.
  static std::optional<TTlsVersionRange> FromSecureLevel(int Secure);
  // Mapped-port TLSVersion: below 0 = no TLS; 0..3 = lowest TLS 1.0..1.3; 4+ = none.
  static std::optional<TTlsVersionRange> FromTlsVersion(int TLSVersion);
};
