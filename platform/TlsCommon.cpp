/*
 * Turns OpenSSL's per-thread error queue into message text; reading removes the entries, so a
 * second call in a row finds nothing.
 */
#include "platform/TlsCommon.h"

#include <openssl/err.h>

std::string TakeOpenSslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

std::string OpenSslErrorText(const std::string& What) {
  std::string errors = TakeOpenSslErrors();
  return errors.empty() ? What : What + ": " + errors;
}
