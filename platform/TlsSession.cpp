#include "platform/TlsSession.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>

#include "platform/NetError.h"
#include "platform/TlsCommon.h"

namespace {

bool IsIPLiteral(const std::string& S) {
  unsigned char buf[16];
  return inet_pton(AF_INET, S.c_str(), buf) == 1 || inet_pton(AF_INET6, S.c_str(), buf) == 1;
}

}  // namespace

void TTlsSession::TFree::operator()(ssl_st* P) const { SSL_free(P); }

TTlsSession::TTlsSession(ssl_ctx_st* Ctx, int Fd, bool Server, const std::string& ServerName, bool VerifyHost) {
  ERR_clear_error();
  FSsl.reset(SSL_new(Ctx));
  if (!FSsl) throw ETlsError("TLS session could not be made: " + TakeOpenSslErrors());
  // SSL_set_fd does not take ownership: freeing the session leaves the descriptor open.
  if (SSL_set_fd(FSsl.get(), Fd) != 1) throw ETlsError("TLS session could not be made: " + TakeOpenSslErrors());
  // Write may take only part of the data, so the caller advances by Len; a retry may pass the same
  // bytes from another address.
  SSL_set_mode(FSsl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (Server) {
    SSL_set_accept_state(FSsl.get());
    return;
  }
  SSL_set_connect_state(FSsl.get());
  bool literal = IsIPLiteral(ServerName);
  // SNI carries host names only, so an IP literal is not sent.
  if (!ServerName.empty() && !literal) SSL_set_tlsext_host_name(FSsl.get(), ServerName.c_str());
  if (VerifyHost && !ServerName.empty()) {
    // A literal is matched against the certificate's IP entries, a name against its host names.
    int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FSsl.get()), ServerName.c_str())
                     : SSL_set1_host(FSsl.get(), ServerName.c_str());
    if (ok != 1) throw ETlsError("TLS host name could not be set: " + TakeOpenSslErrors());
  }
}

TTlsSession::~TTlsSession() = default;

TTlsSession::TWant TTlsSession::Classify(int Ret) {
  // Has to follow the failed call directly, on the same thread, as the result also depends on the
  // error queue.
  int err = SSL_get_error(FSsl.get(), Ret);
  switch (err) {
    case SSL_ERROR_WANT_READ: return TWant::Read;
    case SSL_ERROR_WANT_WRITE: return TWant::Write;
    case SSL_ERROR_ZERO_RETURN: return TWant::Closed;
    case SSL_ERROR_SYSCALL: {
      // Saved first because draining the queue could change errno.
      int e = errno;
      std::string q = TakeOpenSslErrors();
      if (!q.empty()) {
        FError = q;
        return TWant::Error;
      }
      if (e == 0) return TWant::Closed;  // EOF without close_notify
      FError = SystemErrorText(e);
      return TWant::Error;
    }
    default: {
      std::string q = TakeOpenSslErrors();
      // Without SSL_VERIFY_PEER the chain is still checked and a result kept, but it ended
      // nothing: only a verification that was asked for can be the cause.
      const bool verifying = (SSL_get_verify_mode(FSsl.get()) & SSL_VERIFY_PEER) != 0;
      // The verification reason leads, and any queue text follows in brackets.
      if (verifying && SSL_get_verify_result(FSsl.get()) != X509_V_OK && err == SSL_ERROR_SSL)
        q = std::string(X509_verify_cert_error_string(SSL_get_verify_result(FSsl.get()))) +
            (q.empty() ? "" : " (" + q + ")");
      FError = q.empty() ? "TLS error" : q;
      return TWant::Error;
    }
  }
}

TTlsSession::TWant TTlsSession::Handshake() {
  ERR_clear_error();
  errno = 0;
  int r = SSL_do_handshake(FSsl.get());
  if (r == 1) return TWant::Done;
  TWant w = Classify(r);
  // Classify sets no text for Closed, so ErrorText would be empty here.
  if (w == TWant::Closed) FError = "The peer closed the connection during the TLS handshake";
  return w;
}

// Read can return TWant::Write and Write can return TWant::Read, because TLS has messages of its
// own to exchange.
TTlsSession::TWant TTlsSession::Read(char* Into, size_t Cap, size_t& Len) {
  ERR_clear_error();
  errno = 0;
  Len = 0;
  int r = SSL_read_ex(FSsl.get(), Into, Cap, &Len);
  if (r == 1) return TWant::Done;
  Len = 0;
  return Classify(r);
}

TTlsSession::TWant TTlsSession::Write(const char* Data, size_t Cap, size_t& Len) {
  ERR_clear_error();
  errno = 0;
  Len = 0;
  int r = SSL_write_ex(FSsl.get(), Data, Cap, &Len);
  if (r == 1) return TWant::Done;
  Len = 0;
  return Classify(r);
}

// These bytes have already left the socket, so poll will not report them; check here before
// waiting.
size_t TTlsSession::Pending() const { return static_cast<size_t>(SSL_pending(FSsl.get())); }

TTlsSession::TWant TTlsSession::Shutdown() {
  ERR_clear_error();
  errno = 0;
  const int r = SSL_shutdown(FSsl.get());
  // 0: our close_notify is out and the peer's has not come, which we do not wait for.
  if (r >= 0) return TWant::Done;
  const TWant w = Classify(r);
  ERR_clear_error();
  return w == TWant::Read ? TWant::Done : w;
}

void TTlsSession::ShutdownNoWait() {
  ERR_clear_error();
  SSL_shutdown(FSsl.get());  // sends close_notify if it can; we never wait for the answer
  // A failed shutdown must not leave entries for the next TLS call on this thread.
  ERR_clear_error();
}

std::string TTlsSession::Version() const { return SSL_get_version(FSsl.get()); }
