#pragma once
// One TLS session (SSL*) over a non-blocking socket; used by TConnection only. Every
// call returns what OpenSSL wants next instead of blocking, so the connection can poll
// the socket together with its wake-up.
#include <cstddef>
#include <memory>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

class TTlsSession {
public:
  enum class TWant { Done, Read, Write, Closed, Error };

  // Client: ServerName for SNI / host check (empty or an IP literal = no SNI).
  TTlsSession(ssl_ctx_st* Ctx, int Fd, bool Server, const std::string& ServerName, bool VerifyHost);
  ~TTlsSession();
  TTlsSession(const TTlsSession&) = delete;
  TTlsSession& operator=(const TTlsSession&) = delete;

  TWant Handshake();
  // Done: Len set to the bytes moved (>0). Closed: close_notify or EOF.
  TWant Read(char* Into, size_t Cap, size_t& Len);
  TWant Write(const char* Data, size_t Cap, size_t& Len);
  size_t Pending() const;
  // Sends close_notify: Done once it is out (the peer's answer is not awaited), Write
  // while the socket has no room for it.
  TWant Shutdown();
  void ShutdownNoWait();
  std::string Version() const;
  // Text of the last failure (OpenSSL error queue or errno), for ETlsError.
  const std::string& ErrorText() const { return FError; }

private:
  TWant Classify(int Ret);
  struct TFree {
    void operator()(ssl_st* P) const;
  };
  std::unique_ptr<ssl_st, TFree> FSsl;
  std::string FError;
};
