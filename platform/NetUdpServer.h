#pragma once
// UDP server: one socket and one listener thread per binding. Each datagram is read into
// a buffer of BufferSize bytes (longer datagrams are cut to it, the rest is lost). The
// datagrams already waiting (up to 64 per receive call) go to the main thread by one
// blocking hand-over (MainThread::Synchronize), where OnUDPRead runs for each in arrival
// order; the listener waits for it before it reads the next datagrams. An exception from
// OnUDPRead loses only that datagram; the next one is handled.
// No SO_REUSEADDR on UDP sockets (two services must not share a port); IPv6 bindings
// are dual-stack.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/NetBinding.h"
#include "platform/SocketAddress.h"

// The socket of one UDP binding, as the read event sees it.
class TUdpSocket {
public:
  virtual ~TUdpSocket() = default;
  // Sends one datagram from this socket (so its source port is the binding's port) to
  // IP:Port, IP a numeric address of Version (mapped for a dual-stack socket).
  // ENetException for an address that does not parse, ESocketError when the send fails.
  virtual void SendTo(const std::string& IP, uint16_t Port, const void* Data, size_t Len,
                      TIPVersion Version = TIPVersion::IPv4) = 0;
  virtual const TSocketAddress& LocalAddress() const = 0;
};

struct TUdpDatagram {
  std::string PeerIP;  // source address text (IPv4 on a dual-stack socket as dotted IPv4)
  uint16_t PeerPort = 0;
  std::string_view Data;  // valid only during the event
  TUdpSocket& Binding;
};

class TUdpServer {
public:
  TUdpServer();
  ~TUdpServer();  // deactivates
  TUdpServer(const TUdpServer&) = delete;
  TUdpServer& operator=(const TUdpServer&) = delete;

  std::vector<TBinding> Bindings;
  // Receive buffer in bytes; taken as 64-bit and clamped to 0..65536 at activation.
  int64_t BufferSize = 8192;

  // Runs on the main thread, one datagram at a time, in arrival order per binding.
  std::function<void(const TUdpDatagram&)> OnUDPRead;

  // Main thread. Activation binds every binding (ESocketError with the system's text on
  // failure; nothing stays open) and starts the listener threads. Deactivation stops and
  // waits for the listener threads, running hand-overs meanwhile, then closes the sockets.
  void SetActive(bool Value);
  bool Active() const { return FActive; }
  uint16_t BoundPort(size_t Index = 0) const;

private:
  struct TListener;
  void ListenerLoop(TListener& L);
  void Deactivate();

  bool FActive = false;
  size_t FBufferSize = 0;
  std::vector<std::unique_ptr<TListener>> FListeners;
};
