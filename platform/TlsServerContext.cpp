#include "platform/TlsServerContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/NetError.h"
#include "platform/TlsCommon.h"

void TTlsServerContext::TFree::operator()(ssl_ctx_st* P) const { SSL_CTX_free(P); }

TTlsServerContext::TTlsServerContext(const std::string& CertFile, const std::string& KeyFile,
                                     TTlsVersionRange Versions) {
  ERR_clear_error();
  FCtx.reset(SSL_CTX_new(TLS_server_method()));
  if (!FCtx) throw ETlsError(OpenSslErrorText("TLS context could not be made"));
  SSL_CTX* c = FCtx.get();
  // Our own security level is not touched: the library's default stays in force.
  if (SSL_CTX_set_min_proto_version(c, Versions.Min) != 1 || SSL_CTX_set_max_proto_version(c, Versions.Max) != 1)
    throw ETlsError(OpenSslErrorText("TLS version range not accepted"));
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  // A peer that drops the TCP connection without close_notify ends like a plain close.
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_use_certificate_chain_file(c, CertFile.c_str()) != 1)
    throw ETlsError(OpenSslErrorText("Could not load certificate " + CertFile));
  if (SSL_CTX_use_PrivateKey_file(c, KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    throw ETlsError(OpenSslErrorText("Could not load private key " + KeyFile));
  if (SSL_CTX_check_private_key(c) != 1)
    throw ETlsError(OpenSslErrorText("Private key does not match the certificate"));
}

TTlsServerContext::~TTlsServerContext() = default;
