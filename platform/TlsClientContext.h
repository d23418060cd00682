#pragma once
// Client-side TLS settings (SSL_CTX) for outbound connections: version range, whether the
// server's certificate is verified (system trust store + host name) or not at all, and
// an optional client certificate offered when the server asks for one.
#include <memory>
#include <string>

#include "platform/TlsVersionRange.h"

struct ssl_ctx_st;

class TTlsClientContext {
public:
  enum class TVerify { None, SystemTrustAndHost };

  // CertFile/KeyFile empty = no client certificate. ExtraCAFile: with SystemTrustAndHost,
  // a PEM file of further trust anchors loaded after the system store (empty = none).
  // ETlsError when a file does not load.
  explicit TTlsClientContext(TTlsVersionRange Versions, TVerify Verify = TVerify::None,
                             const std::string& CertFile = {}, const std::string& KeyFile = {},
                             const std::string& ExtraCAFile = {});
  ~TTlsClientContext();
  TTlsClientContext(const TTlsClientContext&) = delete;
  TTlsClientContext& operator=(const TTlsClientContext&) = delete;

  ssl_ctx_st* Native() const { return FCtx.get(); }
  TVerify Verify() const { return FVerify; }

private:
  struct TFree {
    void operator()(ssl_ctx_st* P) const;
  };
  std::unique_ptr<ssl_ctx_st, TFree> FCtx;
  TVerify FVerify;
};
