/*
 * Builds the SSL_CTX for outbound connections in one pass: version limits, then trust settings,
 * then the optional client certificate and key. A step that fails throws ETlsError, so a
 * constructed object is fully configured.
 */
#include "platform/TlsClientContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/NetError.h"
#include "platform/TlsCommon.h"

void TTlsClientContext::TFree::operator()(ssl_ctx_st* P) const { SSL_CTX_free(P); }

TTlsClientContext::TTlsClientContext(TTlsVersionRange Versions, TVerify Verify, const std::string& CertFile,
                                     const std::string& KeyFile, const std::string& ExtraCAFile)
    : FVerify(Verify) {
  // Old entries in this thread's error queue would otherwise show up in the messages below.
  ERR_clear_error();
  FCtx.reset(SSL_CTX_new(TLS_client_method()));
  if (!FCtx) throw ETlsError(OpenSslErrorText("TLS context could not be made"));
  // FCtx already owns the context, so a throw from here on still frees it.
  SSL_CTX* c = FCtx.get();
  if (SSL_CTX_set_min_proto_version(c, Versions.Min) != 1 || SSL_CTX_set_max_proto_version(c, Versions.Max) != 1)
    throw ETlsError(OpenSslErrorText("TLS version range not accepted"));
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (Verify == TVerify::SystemTrustAndHost) {
    if (SSL_CTX_set_default_verify_paths(c) != 1)
      throw ETlsError(OpenSslErrorText("System trust store could not be loaded"));
    if (!ExtraCAFile.empty() && SSL_CTX_load_verify_locations(c, ExtraCAFile.c_str(), nullptr) != 1)
      throw ETlsError(OpenSslErrorText("Could not load trust anchors " + ExtraCAFile));
    // This makes the handshake fail on a bad certificate chain; the expected host name differs per
    // connection and is set by TTlsSession.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  } else {
    // The handshake goes on whatever the chain check finds.
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  }
  if (!CertFile.empty() && SSL_CTX_use_certificate_chain_file(c, CertFile.c_str()) != 1)
    throw ETlsError(OpenSslErrorText("Could not load certificate " + CertFile));
  if (!KeyFile.empty() && SSL_CTX_use_PrivateKey_file(c, KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    throw ETlsError(OpenSslErrorText("Could not load private key " + KeyFile));
}

TTlsClientContext::~TTlsClientContext() = default;
