#pragma once
// The two-way relay between two connections, one unit for every service; the rules that
// differ between the services are data (TRelayPolicy), not copies of the loop.
//
// Plain sockets on both sides and no data tap or hook: the bytes go socket to pipe to
// socket inside the kernel (splice), through a pipe borrowed from a shared pool for one
// cycle only, so an idle relay holds no descriptor beyond its two sockets and no buffer.
// Otherwise (TLS on a side, a data tap, a hook) they pass through one relay buffer.
//
// Both connections belong to the calling thread. A cross-thread Abort of either (which
// also cancels what is linked to it) shuts its socket down; every wait here polls the
// sockets, so the relay ends at once. A write that waits for room on one side also
// watches the other (TConnection::SetRelayPeer), so a reset there ends it at once too.
#include <cstddef>
#include <functional>
#include <string>

#include "platform/NetConnection.h"

struct TRelayPolicy {
  // Most bytes one cycle moves in each direction; 0: what one read of the side brings
  // (at most its receive buffer size; inside the kernel at least 256 KiB), and
  // everything already buffered.
  size_t CycleLimit = 0;
  // Milliseconds a waiting cycle waits for either side; -1: no limit.
  int WaitMs = -1;
  // Writes toward A are reported through A's OnWork (counted writes).
  bool CountWritesToA = false;
  // A side that has closed with nothing left to move raises the connection-closed error
  // (A checked first), instead of the relay simply returning.
  bool RaiseAtClose = false;
  // When the loop ends while a side still holds buffered bytes and the other is open,
  // they are forwarded; OnLeftover first gets the count of A's bytes so forwarded.
  bool ForwardLeftover = false;
  std::function<void(size_t Count)> OnLeftover;
  // Bytes about to be written A to B (B to A); the hook may replace them.
  std::function<void(std::string& Data)> OnAToB;
  std::function<void(std::string& Data)> OnBToA;
};

class TRelay {
public:
  TRelay(TConnection& A, TConnection& B, TRelayPolicy Policy);
  ~TRelay();
  TRelay(const TRelay&) = delete;
  TRelay& operator=(const TRelay&) = delete;

  // One cycle: with AWait it first waits (up to the policy's bound) for either side;
  // then moves what A has delivered to B, then what B has delivered to A; then the end
  // checks. False when a side has closed (only without RaiseAtClose).
  bool Step(bool AWait);
  // A first cycle without waiting, then cycles while both sides are open, then the
  // leftover. Errors pass through.
  void Run();
  // True when the bytes move inside the kernel.
  bool Spliced() const { return FSpliced; }

private:
  bool Open(TConnection& C);
  bool MoveBuffered(TConnection& From, TConnection& To, bool Counted, const std::function<void(std::string&)>& Hook);
  size_t SpliceMove(TConnection& From, TConnection& To, bool Counted, bool& AEnd);
  size_t CopyMove(TConnection& From, TConnection& To, size_t Limit, bool Counted, bool& AEnd);
  bool SpliceStep(bool AWait);
  bool BufferedStep(bool AWait);
  void Leftover();

  TConnection& FA;
  TConnection& FB;
  TRelayPolicy FPolicy;
  bool FSpliced;
  std::string FData;  // the relay buffer: only where bytes pass through user space
};

namespace Net {
// Idle pipes the splice relays keep for reuse (for tests and the benchmark).
size_t IdleRelayPipes();
// Milliseconds a relay's end waits for a peer that takes none of the bytes still on their
// way to it, and a relay write waits for room after the other side has closed.
constexpr int RelayLingerMs = 5000;
// Closes both sides of a relay that a side's close ended, so that what was written to
// either still reaches its peer (TConnection::CloseAfterPeer).
void CloseRelayed(TConnection& A, TConnection& B);
}  // namespace Net
