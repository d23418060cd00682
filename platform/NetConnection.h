#pragma once
// One TCP connection: socket, optional TLS session, input buffer, and a wake-up through
// which another thread can end it.
//
// Threading contract: one thread owns a connection at a time (the listener thread while
// OnContextCreated runs, then the connection's own thread; for clients the thread that
// made it). Only the owner reads, writes, switches to TLS and closes. Any thread may call
// Abort()/Cancel(): it shuts the socket down, which is the wake-up: a shut-down socket
// stays readable, so the owner's current or next wait ends at once with EClosedSocket
// ("Disconnected."); the owner's thread closes the descriptor. A wait on another socket
// of the owner (a listening one) registers it for the time of the wait, and an Abort
// shuts that one down too. No descriptor beyond the socket is held for this.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Deadline.h"
#include "platform/NetCancellable.h"
#include "platform/SocketAddress.h"
#include "platform/SocketFd.h"

class TTlsServerContext;
class TTlsClientContext;
class TTlsSession;

class TConnection : public TCancellable {
public:
  static constexpr size_t DefaultRecvBufferSize = 32768;
  static constexpr size_t DefaultMaxLineLength = 16384;

  // An unconnected connection (clients and listeners connect it later).
  TConnection();
  // Takes an accepted, connected socket (made non-blocking here).
  explicit TConnection(TSocketFd Socket);
  ~TConnection() override;
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  // --- Addresses (valid once connected; empty / 0 before) ---
  const TSocketAddress& PeerAddress() const { return FPeer; }
  const TSocketAddress& LocalAddress() const { return FLocal; }
  std::string PeerIP() const { return FPeer.IP(); }
  uint16_t PeerPort() const { return FPeer.Port(); }
  std::string LocalIP() const { return FLocal.IP(); }
  uint16_t LocalPort() const { return FLocal.Port(); }
  // IP version of the socket itself (AF_INET6 socket = IPv6, also with an IPv4 peer).
  TIPVersion SocketIPVersion() const;
  // The descriptor, for setsockopt by the owner; -1 when closed. Never close it.
  int Handle() const;

  // --- Reading (owner thread). Waits have no time limit unless SetReadTimeOut was set
  // (then EReadTimeOut). At the peer's close with no byte left, and after our own
  // Close: EConnClosedGracefully. After an Abort: EClosedSocket. Socket errors:
  // ESocketError.
  uint8_t ReadByte();
  std::string ReadBytes(size_t Count);  // exactly Count bytes
  void ReadBytes(void* Into, size_t Count);  // exactly Count bytes
  // Bytes up to Terminator, which is consumed and not returned. With Terminator '\n' a
  // CR before it is dropped too. More than MaxLength bytes without the terminator:
  // EMaxLineLengthExceeded ("Max line length exceeded.").
  std::string ReadLn(char Terminator = '\n', size_t MaxLength = DefaultMaxLineLength);
  // Everything until the peer closes (no exception at the close itself).
  std::string ReadUntilClose();

  // --- Input buffer (owner thread) ---
  // Takes in, without waiting, what the socket has delivered (one read of at most the
  // receive buffer size); returns the number of bytes added. Marks the connection
  // closed by its peer on EOF, never throws for EOF. Only when ThrowOnError: throws
  // ESocketError/ETlsError on a reset or failure, EConnClosedGracefully after our own
  // Close, EClosedSocket after an Abort.
  size_t ReadNoWait(bool ThrowOnError = true);
  // Waits up to TimeOutMs (-1 = no limit, 0 = none) for more bytes and takes in one
  // read of them; returns the number added (0 on time-out, EOF or abort).
  size_t WaitForData(int TimeOutMs);
  size_t InputBufferSize() const { return FInput.size() - FInputPos; }
  bool InputBufferIsEmpty() const { return InputBufferSize() == 0; }
  // Removes and returns up to Count of the oldest buffered bytes (no waiting).
  std::string TakeInput(size_t Count);
  size_t TakeInput(void* Into, size_t Count);
  // Moves every buffered byte into Into (replacing its content); returns the count.
  // Without copying in the usual case (nothing taken from the buffer's front yet).
  size_t TakeAllInput(std::string& Into);
  // Most bytes one read takes from the socket (default 32768); clamped to 1..64 MiB.
  void SetRecvBufferSize(int64_t Bytes);
  size_t RecvBufferSize() const { return FRecvBufferSize; }
  // SO_SNDBUF and SO_RCVBUF of the socket, clamped to 4096..64 MiB; also sets the
  // receive buffer size above. Owner thread, connected socket.
  void SetSocketBufferSizes(int64_t Bytes);
  // -1 (default) = reads wait without limit.
  void SetReadTimeOut(int Ms) { FReadTimeOutMs = Ms; }

  // Open test: takes in without waiting what has arrived, then true while the socket
  // is open or received bytes are not yet taken; false after the peer's close with an
  // empty buffer, after a reset, after Close, and at once after an Abort.
  bool Connected();
  // Raises EConnClosedGracefully when the peer has closed (or we did, with Close) and the
  // buffer is empty, EClosedSocket after an Abort; otherwise nothing.
  void CheckForDisconnect();
  bool ClosedByPeer() const { return FPeerClosed; }

  // --- Writing (owner thread): blocks until every byte is handed to the socket ---
  void Write(const void* Data, size_t Len);
  void Write(std::string_view Data) { Write(Data.data(), Data.size()); }
  // Text followed by CR LF.
  void WriteLn(std::string_view Line);
  // Like Write, and each piece that one send hands to the socket is reported to OnWork
  // once the socket has sent all of it (the relay's counted writes): bytes still in our
  // own send queue are not counted yet.
  void WriteCounted(const void* Data, size_t Len);
  void WriteCounted(std::string_view Data) { WriteCounted(Data.data(), Data.size()); }
  // Len bytes just handed to the socket by other means (splice), counted as WriteCounted's.
  void CountWritten(size_t Len);
  // Reports to OnWork every counted piece that has left the socket by now.
  void ReportSent();

  // --- Hooks, set and cleared by the owner thread; run in the owner thread ---
  // Bytes just taken in from the socket (after TLS decryption), before anyone reads them.
  // A relay with this tap set moves its bytes through user space.
  std::function<void(const char* Data, size_t Len)> OnReceive;
  // The count of bytes taken in from the socket, also of those a relay moves inside the
  // kernel without reading them (TRelay reports these).
  std::function<void(size_t Len)> OnReceiveCount;
  // Bytes just written by WriteCounted.
  std::function<void(int64_t Count)> OnWork;

  // --- TLS (owner thread) ---
  // Peeks (MSG_PEEK, nothing consumed) at the first 2 bytes, waiting up to TimeOutMs in
  // all until both have come; true only when they are 0x16 0x03 (a TLS handshake record).
  // A first byte other than 0x16 decides at once. Fewer bytes in time, other bytes, EOF or
  // an error: false.
  bool PeekTlsHandshake(int TimeOutMs = 500);
  // Server side: runs the whole handshake now; each wait for the client is at most
  // ReadTimeOutMs and the whole handshake at most TotalTimeOutMs (-1 = no limit). Then
  // every read/write goes through TLS. Failure: ETlsError (or EClosedSocket).
  void StartTlsServer(const TTlsServerContext& Context, int ReadTimeOutMs = 500, int TotalTimeOutMs = -1);
  // Client side on a connected socket: handshake now, each wait at most ReadTimeOutMs and
  // the whole handshake at most TotalTimeOutMs (-1 = no limit). ServerName: SNI (skipped
  // for an IP literal) and, when the context verifies, the name the certificate must
  // match. Failure: ETlsError.
  void StartTlsClient(const TTlsClientContext& Context, const std::string& ServerName, int ReadTimeOutMs = -1,
                      int TotalTimeOutMs = -1);
  bool IsTls() const { return FTls != nullptr; }
  // Negotiated version ("TLSv1.3"), empty when plain.
  std::string TlsVersion() const;

  // --- Ending ---
  // Owner thread: best-effort TLS close_notify, shutdown, close; idempotent. Reads then
  // raise EConnClosedGracefully, writes EClosedSocket, Connected() is false.
  void Close();
  // Owner thread: ends the connection without losing what was written to it. TLS
  // close_notify, then the sending direction is shut, then what the peer still sends is
  // read and thrown away until it closes, so that our close cannot turn into a reset that
  // destroys the bytes still queued toward it. Ends early on a reset, an Abort, or when
  // the peer has taken none of our bytes for LingerMs; then Close.
  void CloseAfterPeer(int LingerMs);
  // Any thread: shutdown + wake; also cancels every linked outbound object. Idempotent.
  void Abort();
  void Cancel() override { Abort(); }
  bool Aborted() const;

  // Owner thread, for an outbound connection made on behalf of Client (a connection of the
  // same owner thread, which outlives the setting; nullptr ends it). While set, every wait
  // of this connection also watches Client's socket, and reads look at it every 100 ms:
  // once Client's peer has closed or reset, the wait or read fails as a read of Client
  // would (EConnClosedGracefully, or ESocketError with the reset's error). With
  // OnlyWhenGone, Client's plain close counts only while it has left nothing unread
  // (bytes it sent before its close are still to be relayed): its reset always counts.
  void SetWatched(TConnection* Client, bool OnlyWhenGone = false);

  // Owner thread, for a relay: the connection on its other side (same owner thread;
  // nullptr ends it). While set, a write that waits for room also watches Peer: a reset or
  // error there ends the wait at once (ESocketError, EClosedSocket after an Abort); after
  // Peer's plain close a wait that sees no room for LingerMs ends with
  // EConnClosedGracefully, so that a receiver that never reads cannot hold the relay.
  void SetRelayPeer(TConnection* Peer, int LingerMs);
  // Owner thread: waits until the socket takes bytes again (Events POLLOUT, or POLLIN for
  // a TLS write that must read), watching the relay peer as above.
  void WaitToWrite(short Events);

  // Links an outbound object (client, BIND listener) so that Abort of this connection
  // cancels it too. When this connection is already aborted it is cancelled at once.
  // The link must be removed before the object dies: use TOutboundLink.
  void LinkOutbound(TCancellable& Other);
  void UnlinkOutbound(TCancellable& Other);

  // --- Waiting on two connections at once (owner thread of both) ---
  struct TReady {
    bool A = false;  // A has buffered bytes, is readable, closed or aborted
    bool B = false;
  };
  // Returns at once when either side has buffered input (incl. TLS-pending bytes) or is
  // closed/aborted; otherwise polls both sockets (an Abort wakes them) up to TimeOutMs
  // (-1 = no limit). Nothing is read: follow with ReadNoWait on the ready side(s).
  static TReady WaitEither(TConnection& A, TConnection& B, int TimeOutMs);

protected:
  // For clients and listeners: installs the connected socket and fills the addresses.
  void Attach(TSocketFd Socket);
  // Re-reads local and peer address (after a non-blocking connect or an accept).
  void RefreshAddresses();
  // Waits for Events (POLLIN/POLLOUT) on Fd, which is the socket or another socket of the
  // owner that an Abort meanwhile shuts down as well. Returns false on time-out; throws
  // EClosedSocket when aborted.
  bool WaitFd(int Fd, short Events, int TimeOutMs);

private:
  [[noreturn]] void ThrowClosed() const;
  size_t ReadOnce(bool ThrowOnError);
  void FillUntil(size_t Count);
  char* GrowTail(size_t Len);
  void CommitTail(size_t Reserved, size_t Got);
  void WriteRaw(const char* Data, size_t Len, bool Counted = false);
  [[noreturn]] void ThrowRelayPeerError() const;
  bool HasPendingInput() const;
  // Runs S's handshake on this socket and keeps S as the connection's TLS; an abort during
  // the handshake ends as EClosedSocket.
  void RunTlsHandshake(std::unique_ptr<TTlsSession> S, int ReadTimeOutMs, int TotalTimeOutMs);
  void CheckWatched();
  // Whether what a wait saw on the watched client (poll's revents) ends the wait.
  bool WatchedEnds(short Revents);
  [[noreturn]] void ThrowWatchedGone() const;

  mutable std::mutex FLock;  // leaf lock over FSocket's value, FAborted and FLinked
  TSocketFd FSocket;
  int FWaitFd = -1;  // a socket other than FSocket that the owner waits on right now
  bool FAborted = false;
  bool FClosed = false;
  bool FPeerClosed = false;
  bool FReset = false;  // the peer reset the connection (or a read failed)
  int FResetErrno = 0;
  std::vector<TCancellable*> FLinked;

  TSocketAddress FPeer;
  TSocketAddress FLocal;
  std::unique_ptr<TTlsSession> FTls;
  std::string FInput;
  size_t FInputPos = 0;
  size_t FRecvBufferSize = DefaultRecvBufferSize;
  int FReadTimeOutMs = -1;
  TConnection* FWatched = nullptr;
  bool FWatchOnlyGone = false;
  TDeadline FWatchCheck;
  TConnection* FRelayPeer = nullptr;
  int FRelayLingerMs = -1;
  bool FRelayPeerEnded = false;  // the relay peer's own peer has closed its sending side
  bool FPeerStalled = false;  // a write already waited its linger in vain: no second one
  // Counted bytes handed to the socket, and where each counted piece ends in that count;
  // a piece is reported once the socket's unsent bytes no longer reach back into it.
  int64_t FCounted = 0;
  int64_t FReported = 0;
  std::deque<int64_t> FCountedEnds;
};

// Keeps an outbound object linked to a connection for its own lifetime.
class TOutboundLink {
public:
  TOutboundLink(TConnection& Owner, TCancellable& Outbound) : FOwner(Owner), FOutbound(Outbound) {
    FOwner.LinkOutbound(FOutbound);
  }
  ~TOutboundLink() { FOwner.UnlinkOutbound(FOutbound); }
  TOutboundLink(const TOutboundLink&) = delete;
  TOutboundLink& operator=(const TOutboundLink&) = delete;

private:
  TConnection& FOwner;
  TCancellable& FOutbound;
};
