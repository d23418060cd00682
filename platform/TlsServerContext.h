#pragma once
// Server-side TLS settings (SSL_CTX): certificate, key and version range. Made on the
// main thread before activation; then shared read-only by every connection that
// switches to TLS (TConnection::StartTlsServer). No client certificate is asked for.
#include <memory>
#include <string>

#include "platform/TlsVersionRange.h"

struct ssl_ctx_st;

class TTlsServerContext {
public:
  // Loads both PEM files; ETlsError with OpenSSL's text when either does not load or
  // the key does not match the certificate.
  TTlsServerContext(const std::string& CertFile, const std::string& KeyFile, TTlsVersionRange Versions);
  ~TTlsServerContext();
  TTlsServerContext(const TTlsServerContext&) = delete;
  TTlsServerContext& operator=(const TTlsServerContext&) = delete;

  ssl_ctx_st* Native() const { return FCtx.get(); }

private:
  struct TFree {
    void operator()(ssl_ctx_st* P) const;
  };
  std::unique_ptr<ssl_ctx_st, TFree> FCtx;
};
