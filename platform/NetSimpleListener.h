#pragma once
// Single-connection listener (SOCKS BIND): listens on the wildcard address of one IP
// version on a port the system picks, backlog 1, accepts exactly one connection and then
// is that connection. Cancel() (any thread) ends the wait for the peer at once.
#include <cstdint>

#include "platform/NetConnection.h"

class TSimpleListener : public TConnection {
public:
  TSimpleListener();
  ~TSimpleListener() override;

  TIPVersion IPVersion = TIPVersion::IPv4;

  // Owner thread: socket, bind (wildcard, port 0), listen(1). ESocketError on failure.
  void BeginListen();
  // Address and port of the listening socket (after BeginListen): wildcard IP and the
  // chosen port.
  const TSocketAddress& ListenAddress() const { return FListenAddress; }
  // Waits up to TimeOutMs (-1 = no limit) for one peer. EAcceptTimeOut ("Accept timed
  // out.") when nobody came; EClosedSocket when cancelled. The listening socket is closed
  // afterwards in every case; on success PeerAddress() names the peer.
  void Listen(int TimeOutMs);

private:
  TSocketFd FListenSocket;
  TSocketAddress FListenAddress;
};
