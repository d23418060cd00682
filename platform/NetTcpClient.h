#pragma once
// Outbound TCP connection: resolves and connects in one IP version only, with an optional
// connect time-out and optional client-side TLS as part of the connect. Cancel() (any
// thread) ends a connect, handshake or any later wait at once (EClosedSocket).
#include <cstdint>
#include <string>

#include "platform/NetConnection.h"

class TTcpClient : public TConnection {
public:
  TTcpClient();

  std::string Host;  // IP literal (inet_pton only) or a name for the resolver
  uint16_t Port = 0;
  TIPVersion IPVersion = TIPVersion::IPv4;  // the only family resolved and tried
  int ConnectTimeOut = -1;  // ms; 0 or less = no limit of our own
  // ms for the whole TLS handshake, on top of what ConnectTimeOut leaves; 0 or less = none.
  int TlsHandshakeTimeOut = -1;

  // Client-side TLS after the TCP connect (the context must outlive the connection).
  // ServerName empty = Host. Handshake waits are bounded by ConnectTimeOut when set.
  void UseTls(const TTlsClientContext* Context, std::string ServerName = {});

  // Owner thread. Errors: EHostRequired ("A Host is required"), EPortRequired ("A Port is
  // required"), EResolveError, ESocketError (system text, e.g. "Connection refused"),
  // EConnectTimeOut ("Connect timed out."), ETlsError, EClosedSocket when cancelled.
  // A Host that is, or looks like, a numeric address is taken by inet_pton alone
  // ("Not an IPv4 address: 010.0.0.5", also for the other version's literal); names are
  // resolved in IPVersion only and every address is tried in turn until one connects.
  // A name look-up runs on a helper thread (NetResolver); a cancel ends the wait for it
  // at once, and so does ConnectTimeOut (EConnectTimeOut).
  void Connect();

private:
  const TTlsClientContext* FTlsContext = nullptr;
  std::string FTlsServerName;
};
