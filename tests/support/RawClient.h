#pragma once
// The tests' own loopback TCP clients: blocking helpers on a raw descriptor with bounded
// waits, and a client socket that owns its descriptor. On the main thread every wait runs
// the hand-overs meanwhile: the services' threads log through them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/SocketFd.h"

namespace Kit {

// Sends all of AData (at most 60 s); false when the peer or the time-out stopped it.
bool SendAll(int AFd, const std::string& AData);
// Up to ACount bytes; fewer when the peer closes or the time-out passes.
std::string RecvExact(int AFd, size_t ACount, int ATimeoutMs);
// Everything until the peer closes or the time-out passes.
std::string RecvUntilClose(int AFd, int ATimeoutMs, bool* AClosed = nullptr);
// True when the peer has closed (EOF or reset) within the time-out; data is discarded.
bool WaitClosed(int AFd, int ATimeoutMs);

// A blocking TCP client socket with send and receive time-outs of ATimeoutMs, from the
// IPv4 source address AFrom when given (e.g. "127.0.0.2"); -1 on failure.
int ConnectTcp(const std::string& AHost, int APort, int ATimeoutMs = 5000, const std::string& AFrom = "");
// Reads a socket made by ConnectTcp until the peer closes, AMax bytes arrived, or no byte
// came within its time-out; AClosed tells which.
std::string RecvUpTo(int AFd, size_t AMax, bool* AClosed = nullptr);

// A connected TCP client socket, closed by the destructor; never throws. AHost is an IPv4
// or IPv6 literal; ASource, when given, the IPv4 address to connect from. Waits give up
// after ATimeoutMs unless told otherwise.
class TRawClient {
public:
  TRawClient(const std::string& AHost, uint16_t APort, const std::string& ASource = {}, int ATimeoutMs = 5000);
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;
  // Whether it connected; Error() says why not.
  bool Ok() const { return FFd.Valid(); }
  const std::string& Error() const { return FError; }
  int Fd() const { return FFd.Get(); }

  bool Send(const std::string& AData) { return SendAll(Fd(), AData); }
  // Up to ACount bytes; fewer when the peer closes or the time-out passes.
  std::string Recv(size_t ACount) { return RecvExact(Fd(), ACount, FTimeoutMs); }
  std::string Recv(size_t ACount, int ATimeoutMs) { return RecvExact(Fd(), ACount, ATimeoutMs); }
  // One line up to and including "\n" (less at close or time-out).
  std::string RecvLine();
  // Everything until the peer closes.
  std::string RecvAll() { return RecvUntilClose(Fd(), FTimeoutMs); }
  // True when the peer closed (EOF or reset) within the time-out.
  bool Closed() { return WaitClosed(Fd(), FTimeoutMs); }
  bool Closed(int ATimeoutMs) { return WaitClosed(Fd(), ATimeoutMs); }
  void ShutdownWrite();
  void Close() { FFd.Reset(); }
  std::string LocalIP() const;
  uint16_t LocalPort() const;

private:
  TSocketFd FFd;
  std::string FError;
  int FTimeoutMs;
};

}  // namespace Kit
