#include "platform/TlsVersionRange.h"

#include <openssl/ssl.h>

static const int Versions[4] = {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};

std::optional<TTlsVersionRange> TTlsVersionRange::FromTlsVersion(int TLSVersion) {
  if (TLSVersion < 0) return std::nullopt;
  // An empty version set means the widest range: SSL 3.0 up to TLS 1.3.
  if (TLSVersion > 3) return TTlsVersionRange{SSL3_VERSION, TLS1_3_VERSION};
  return TTlsVersionRange{Versions[TLSVersion], TLS1_3_VERSION};
}

std::optional<TTlsVersionRange> TTlsVersionRange::FromSecureLevel(int Secure) {
  if (Secure <= 0) return std::nullopt;
  return FromTlsVersion(Secure - 1);
}
