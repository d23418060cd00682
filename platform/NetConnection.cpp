#include "platform/NetConnection.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/Deadline.h"
#include "platform/NetError.h"
#include "platform/TlsClientContext.h"
#include "platform/TlsServerContext.h"
#include "platform/TlsSession.h"

namespace {

constexpr size_t MaxBufferBytes = 64u * 1024 * 1024;

// How often a connection that streams without waiting looks at its watched client.
constexpr int WatchCheckMs = 100;
// How often a write that waits for room reports what its socket has sent meanwhile, and
// how often a lingering close looks whether the peer still takes our bytes.
constexpr int SentCheckMs = 50;
constexpr int LingerCheckMs = 100;

// Bytes in the socket's send queue: not yet sent (Unsent), or not yet acknowledged either.
int QueuedBytes(int Fd, bool Unsent) {
  int n = 0;
  if (Fd < 0 || ::ioctl(Fd, Unsent ? SIOCOUTQNSD : SIOCOUTQ, &n) != 0) return 0;
  return std::max(n, 0);
}

size_t Clamp64(int64_t V, size_t Lo, size_t Hi) {
  if (V < static_cast<int64_t>(Lo)) return Lo;
  if (static_cast<uint64_t>(V) > Hi) return Hi;
  return static_cast<size_t>(V);
}

}  // namespace

TConnection::TConnection() { Net::Init(); }

TConnection::TConnection(TSocketFd Socket) : TConnection() {
  Net::SetNonBlocking(Socket.Get());
  Attach(std::move(Socket));
}

TConnection::~TConnection() {
  // Links must be gone by now (TOutboundLink); the owner thread destroys us, so closing
  // here is the owner's close.
  FTls.reset();
  std::lock_guard<std::mutex> g(FLock);
  FSocket.Reset();
}

void TConnection::Attach(TSocketFd Socket) {
  {
    std::lock_guard<std::mutex> g(FLock);
    FSocket = std::move(Socket);
    FClosed = false;
    if (FAborted && FSocket.Valid()) ::shutdown(FSocket.Get(), SHUT_RDWR);
  }
  FPeerClosed = false;
  FReset = false;
  FPeerStalled = false;
  FCounted = FReported = 0;
  FCountedEnds.clear();
  FInput.clear();
  FInputPos = 0;
  RefreshAddresses();
}

void TConnection::RefreshAddresses() {
  int fd = FSocket.Get();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    FLocal = TSocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    FPeer = TSocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

TIPVersion TConnection::SocketIPVersion() const {
  return FLocal.Family() == AF_INET6 ? TIPVersion::IPv6 : TIPVersion::IPv4;
}

int TConnection::Handle() const {
  std::lock_guard<std::mutex> g(FLock);  // may be asked from another thread
  return FSocket.Get();
}

bool TConnection::Aborted() const {
  std::lock_guard<std::mutex> g(FLock);
  return FAborted;
}

void TConnection::ThrowClosed() const {
  // Closed by a foreign thread: "Disconnected."; by our own Close, a read finds the
  // connection ended as after a peer's close.
  if (Aborted()) throw EClosedSocket();
  throw EConnClosedGracefully();
}

bool TConnection::WaitFd(int Fd, short Events, int TimeOutMs) {
  TDeadline until = TDeadline::After(TimeOutMs);
  bool foreign;
  {
    // Registered under the lock that Abort takes: an Abort either finds Fd and shuts it
    // down, or came first and is seen here.
    std::lock_guard<std::mutex> g(FLock);
    if (FAborted) throw EClosedSocket();
    foreign = Fd != FSocket.Get();
    if (foreign) FWaitFd = Fd;
  }
  struct TUnregister {
    TConnection& C;
    bool Foreign;
    ~TUnregister() {
      if (!Foreign) return;
      std::lock_guard<std::mutex> g(C.FLock);
      C.FWaitFd = -1;
    }
  } unregister{*this, foreign};
  for (;;) {
    int watched = FWatched ? FWatched->Handle() : -1;
    pollfd p[2] = {{Fd, Events, 0}, {watched, POLLRDHUP, 0}};
    int r = ::poll(p, watched >= 0 ? 2 : 1, until.MsLeft());
    if (r < 0) {
      if (errno == EINTR) continue;
      throw ESocketError(errno);
    }
    // The abort flag is set before the shutdown, so a socket woken by our own shutdown
    // reads as aborted here and not as the peer's doing.
    if (Aborted()) throw EClosedSocket();
    if (watched >= 0 && p[1].revents && WatchedEnds(p[1].revents)) ThrowWatchedGone();
    if (r > 0 && p[0].revents) return true;
    if (until.Passed()) return false;
  }
}

void TConnection::SetWatched(TConnection* Client, bool OnlyWhenGone) {
  FWatched = Client;
  FWatchOnlyGone = OnlyWhenGone;
  FWatchCheck = TDeadline::After(WatchCheckMs);
}

bool TConnection::WatchedEnds(short Revents) {
  if (!FWatchOnlyGone || (Revents & (POLLERR | POLLHUP)) || FWatched->Aborted()) return true;
  int fd = FWatched->Handle();
  int unread = 0;
  if (FWatched->InputBufferIsEmpty() && (fd < 0 || ::ioctl(fd, FIONREAD, &unread) != 0 || unread == 0)) return true;
  // Closed with bytes still to relay: no more watching (its end would wake every wait).
  FWatched = nullptr;
  return false;
}

void TConnection::ThrowWatchedGone() const {
  if (FWatched->Aborted()) throw EClosedSocket();
  int fd = FWatched->Handle();
  int err = 0;
  socklen_t len = sizeof err;
  if (fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) throw ESocketError(err);
  throw EConnClosedGracefully();
}

void TConnection::CheckWatched() {
  if (!FWatched || !FWatchCheck.Passed()) return;
  FWatchCheck = TDeadline::After(WatchCheckMs);
  int fd = FWatched->Handle();
  if (fd < 0) ThrowWatchedGone();
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) > 0 && p.revents && WatchedEnds(p.revents)) ThrowWatchedGone();
}

char* TConnection::GrowTail(size_t Len) {
  if (FInputPos > 65536 && FInputPos * 2 > FInput.size()) {
    FInput.erase(0, FInputPos);
    FInputPos = 0;
  }
  size_t old = FInput.size();
  FInput.resize(old + Len);
  return FInput.data() + old;
}

void TConnection::CommitTail(size_t Reserved, size_t Got) {
  size_t start = FInput.size() - Reserved;
  FInput.resize(start + Got);
  if (Got > 0 && OnReceive) OnReceive(FInput.data() + start, Got);
  if (Got > 0 && OnReceiveCount) OnReceiveCount(Got);
}

size_t TConnection::ReadOnce(bool ThrowOnError) {
  if (FClosed || Aborted()) {
    if (ThrowOnError) ThrowClosed();
    return 0;
  }
  if (FPeerClosed) return 0;
  // An origin that never pauses would otherwise be read on for a client long gone.
  if (ThrowOnError) CheckWatched();
  int fd = FSocket.Get();
  // Bytes land straight in the input buffer: no copy between socket and reader. The
  // room made for them is sized to what can arrive, so a large receive size does not
  // cost a large clearing on every read: one TLS read yields at most one record, and a
  // plain read at most what the socket holds.
  size_t cap = FRecvBufferSize;
  if (FTls) {
    cap = std::min<size_t>(cap, 16384);
  } else if (cap > 4096) {
    // A short request must not clear (and keep) the whole receive size each read.
    int avail = 0;
    if (::ioctl(fd, FIONREAD, &avail) == 0)
      cap = std::min(cap, std::max<size_t>(static_cast<size_t>(std::max(avail, 0)), 4096));
  }
  char* tail = GrowTail(cap);
  if (FTls) {
    size_t n = 0;
    TTlsSession::TWant w = FTls->Read(tail, cap, n);
    CommitTail(cap, w == TTlsSession::TWant::Done ? n : 0);
    switch (w) {
      case TTlsSession::TWant::Done: return n;
      case TTlsSession::TWant::Read:
      case TTlsSession::TWant::Write: return 0;
      case TTlsSession::TWant::Closed: FPeerClosed = true; return 0;
      case TTlsSession::TWant::Error:
        FPeerClosed = true;
        FReset = true;
        if (ThrowOnError && Aborted()) throw EClosedSocket();
        if (ThrowOnError) throw ETlsError(FTls->ErrorText());
        return 0;
    }
    return 0;
  }
  for (;;) {
    ssize_t r = ::recv(fd, tail, cap, MSG_DONTWAIT);
    if (r > 0) {
      CommitTail(cap, static_cast<size_t>(r));
      return static_cast<size_t>(r);
    }
    int e = errno;
    if (r < 0 && e == EINTR) continue;
    CommitTail(cap, 0);
    if (r == 0) {
      FPeerClosed = true;
      return 0;
    }
    if (e == EAGAIN || e == EWOULDBLOCK) return 0;
    FPeerClosed = true;
    FReset = true;
    FResetErrno = e;
    if (ThrowOnError && Aborted()) throw EClosedSocket();
    if (ThrowOnError) throw ESocketError(e);
    return 0;
  }
}

bool TConnection::HasPendingInput() const { return !InputBufferIsEmpty() || (FTls && FTls->Pending() > 0); }

void TConnection::FillUntil(size_t Count) {
  while (InputBufferSize() < Count) {
    if (FClosed || Aborted()) ThrowClosed();
    if (FReset) throw ESocketError(FResetErrno ? FResetErrno : ECONNRESET);
    if (FPeerClosed) throw EConnClosedGracefully();
    if (ReadOnce(true) > 0) continue;
    if (FPeerClosed) continue;
    if (FTls && FTls->Pending() > 0) continue;
    if (!WaitFd(FSocket.Get(), POLLIN, FReadTimeOutMs)) throw EReadTimeOut();
  }
}

uint8_t TConnection::ReadByte() {
  FillUntil(1);
  return static_cast<uint8_t>(FInput[FInputPos++]);
}

std::string TConnection::ReadBytes(size_t Count) {
  FillUntil(Count);
  return TakeInput(Count);
}

void TConnection::ReadBytes(void* Into, size_t Count) {
  FillUntil(Count);
  TakeInput(Into, Count);
}

std::string TConnection::ReadLn(char Terminator, size_t MaxLength) {
  size_t scanned = 0;  // bytes after FInputPos already searched
  for (;;) {
    size_t avail = InputBufferSize();
    const char* base = FInput.data() + FInputPos;
    const void* hit = avail > scanned ? std::memchr(base + scanned, Terminator, avail - scanned) : nullptr;
    if (hit) {
      size_t len = static_cast<const char*>(hit) - base;
      size_t textLen = len;
      if (Terminator == '\n' && textLen > 0 && base[textLen - 1] == '\r') --textLen;
      if (textLen > MaxLength) throw EMaxLineLengthExceeded();
      std::string line(base, textLen);
      FInputPos += len + 1;
      if (FInputPos == FInput.size()) {
        FInput.clear();
        FInputPos = 0;
      }
      return line;
    }
    scanned = avail;
    // One more byte is allowed for the CR of a CR LF ending.
    if (avail > MaxLength + (Terminator == '\n' ? 1 : 0)) throw EMaxLineLengthExceeded();
    FillUntil(avail + 1);
  }
}

std::string TConnection::ReadUntilClose() {
  for (;;) {
    if (FClosed || Aborted()) ThrowClosed();
    if (FReset) throw ESocketError(FResetErrno ? FResetErrno : ECONNRESET);
    if (FPeerClosed) break;
    if (ReadOnce(true) > 0 || FPeerClosed) continue;
    if (FTls && FTls->Pending() > 0) continue;
    if (!WaitFd(FSocket.Get(), POLLIN, FReadTimeOutMs)) throw EReadTimeOut();
  }
  return TakeInput(InputBufferSize());
}

size_t TConnection::ReadNoWait(bool ThrowOnError) {
  if (ThrowOnError && FReset) throw ESocketError(FResetErrno ? FResetErrno : ECONNRESET);
  return ReadOnce(ThrowOnError);
}

size_t TConnection::WaitForData(int TimeOutMs) {
  if (FClosed || Aborted()) ThrowClosed();
  if (FPeerClosed) return 0;
  size_t n = ReadOnce(true);
  if (n > 0 || FPeerClosed) return n;
  if (FTls && FTls->Pending() > 0) return ReadOnce(true);
  if (TimeOutMs == 0) return 0;
  if (!WaitFd(FSocket.Get(), POLLIN, TimeOutMs)) return 0;
  return ReadOnce(true);
}

std::string TConnection::TakeInput(size_t Count) {
  size_t n = std::min(Count, InputBufferSize());
  std::string out = FInput.substr(FInputPos, n);
  FInputPos += n;
  if (FInputPos == FInput.size()) {
    FInput.clear();
    FInputPos = 0;
  }
  return out;
}

size_t TConnection::TakeAllInput(std::string& Into) {
  if (FInputPos == 0) {
    Into.swap(FInput);  // FInput keeps Into's old capacity for the next reads
    FInput.clear();
  } else {
    Into.assign(FInput, FInputPos, std::string::npos);
    FInput.clear();
    FInputPos = 0;
  }
  return Into.size();
}

size_t TConnection::TakeInput(void* Into, size_t Count) {
  size_t n = std::min(Count, InputBufferSize());
  std::memcpy(Into, FInput.data() + FInputPos, n);
  FInputPos += n;
  if (FInputPos == FInput.size()) {
    FInput.clear();
    FInputPos = 0;
  }
  return n;
}

void TConnection::SetRecvBufferSize(int64_t Bytes) { FRecvBufferSize = Clamp64(Bytes, 1, MaxBufferBytes); }

void TConnection::SetSocketBufferSizes(int64_t Bytes) {
  size_t v = Clamp64(Bytes, 4096, MaxBufferBytes);
  FRecvBufferSize = v;
  int iv = static_cast<int>(v);
  int fd = FSocket.Get();
  if (fd < 0) return;
  // The kernel caps these at its own limits; a refusal is not worth ending a connection.
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &iv, sizeof iv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &iv, sizeof iv);
}

bool TConnection::Connected() {
  if (FClosed || Aborted() || !FSocket.Valid()) return false;
  // Bounded intake: an open test never grows the buffer past one receive size.
  if (!FPeerClosed && InputBufferSize() < FRecvBufferSize) ReadOnce(false);
  if (FReset) return false;
  return !FPeerClosed || !InputBufferIsEmpty();
}

void TConnection::CheckForDisconnect() {
  if (FClosed || Aborted()) ThrowClosed();
  if (!InputBufferIsEmpty()) return;
  if (FReset) throw ESocketError(FResetErrno ? FResetErrno : ECONNRESET);
  if (FPeerClosed) throw EConnClosedGracefully();
}

void TConnection::WriteRaw(const char* Data, size_t Len, bool Counted) {
  size_t done = 0;
  while (done < Len) {
    if (FClosed || Aborted()) throw EClosedSocket();
    int fd = FSocket.Get();
    if (FTls) {
      size_t n = 0;
      switch (FTls->Write(Data + done, Len - done, n)) {
        case TTlsSession::TWant::Done:
          done += n;
          if (Counted) CountWritten(n);
          break;
        case TTlsSession::TWant::Read: WaitToWrite(POLLIN); break;
        case TTlsSession::TWant::Write: WaitToWrite(POLLOUT); break;
        case TTlsSession::TWant::Closed:
          if (Aborted()) throw EClosedSocket();
          throw ESocketError(EPIPE);
        case TTlsSession::TWant::Error:
          if (Aborted()) throw EClosedSocket();
          throw ETlsError(FTls->ErrorText());
      }
      continue;
    }
    ssize_t r = ::send(fd, Data + done, Len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      done += static_cast<size_t>(r);
      if (Counted) CountWritten(static_cast<size_t>(r));
      continue;
    }
    int e = errno;
    if (r < 0 && e == EINTR) continue;
    if (r < 0 && (e == EAGAIN || e == EWOULDBLOCK)) {
      WaitToWrite(POLLOUT);
      continue;
    }
    if (Aborted()) throw EClosedSocket();
    throw ESocketError(r < 0 ? e : EPIPE);
  }
}

void TConnection::CountWritten(size_t Len) {
  if (Len == 0 || !OnWork) return;
  FCounted += static_cast<int64_t>(Len);
  FCountedEnds.push_back(FCounted);
  ReportSent();
}

void TConnection::ReportSent() {
  if (FCountedEnds.empty()) return;
  if (!OnWork) {
    FCountedEnds.clear();
    FReported = FCounted;
    return;
  }
  // Unsent bytes are the newest of the queue, so everything before them has gone.
  const int64_t sent = FCounted - std::min<int64_t>(QueuedBytes(FSocket.Get(), true), FCounted);
  while (!FCountedEnds.empty() && FCountedEnds.front() <= sent) {
    const int64_t end = FCountedEnds.front();
    FCountedEnds.pop_front();
    OnWork(end - FReported);
    FReported = end;
  }
}

void TConnection::SetRelayPeer(TConnection* Peer, int LingerMs) {
  FRelayPeer = Peer;
  FRelayLingerMs = LingerMs;
  FRelayPeerEnded = false;
}

void TConnection::ThrowRelayPeerError() const {
  if (FRelayPeer->Aborted()) throw EClosedSocket();
  int err = 0;
  socklen_t len = sizeof err;
  const int fd = FRelayPeer->Handle();
  if (fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) throw ESocketError(err);
  throw ESocketError(ECONNRESET);
}

void TConnection::WaitToWrite(short Events) {
  if (!FRelayPeer && FCountedEnds.empty()) {
    WaitFd(FSocket.Get(), Events, -1);
    return;
  }
  TDeadline until = TDeadline::After(FRelayPeerEnded ? FRelayLingerMs : -1);
  for (;;) {
    if (Aborted()) throw EClosedSocket();
    const int other = FRelayPeer ? FRelayPeer->Handle() : -1;
    // Once the peer's side has closed, its POLLRDHUP stays set: only a reset still counts.
    const short watch = FRelayPeerEnded ? 0 : POLLRDHUP;
    pollfd p[2] = {{FSocket.Get(), Events, 0}, {other, watch, 0}};
    const int ms = FCountedEnds.empty() ? until.MsLeft() : until.MsLeftCapped(SentCheckMs);
    const int r = ::poll(p, other >= 0 ? 2 : 1, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw ESocketError(errno);
    }
    // Our own shutdown (an Abort) wakes us as a hang-up: it must read as the abort.
    if (Aborted() || (FRelayPeer && FRelayPeer->Aborted())) throw EClosedSocket();
    ReportSent();
    if (other >= 0 && (p[1].revents & (POLLERR | POLLHUP | POLLNVAL))) ThrowRelayPeerError();
    if (other >= 0 && (p[1].revents & POLLRDHUP) && !FRelayPeerEnded) {
      // A plain close over there: what is still on its way here gets a bounded time.
      FRelayPeerEnded = true;
      until = TDeadline::After(FRelayLingerMs);
      continue;
    }
    if (p[0].revents) return;
    if (until.Passed()) {
      FPeerStalled = true;
      throw EConnClosedGracefully();
    }
  }
}

void TConnection::Write(const void* Data, size_t Len) { WriteRaw(static_cast<const char*>(Data), Len); }

void TConnection::WriteLn(std::string_view Line) {
  std::string s;
  s.reserve(Line.size() + 2);
  s.append(Line);
  s.append("\r\n");
  WriteRaw(s.data(), s.size());
}

void TConnection::WriteCounted(const void* Data, size_t Len) { WriteRaw(static_cast<const char*>(Data), Len, true); }

bool TConnection::PeekTlsHandshake(int TimeOutMs) {
  if (FTls || FClosed || !FSocket.Valid()) return false;
  int fd = FSocket.Get();
  TDeadline until = TDeadline::After(TimeOutMs);
  // While only the record's first byte is in, the socket reads as ready only once a
  // second byte (or the end) has come; the default of one is set back afterwards.
  struct TLowMark {
    int Fd;
    bool Raised = false;
    ~TLowMark() {
      int one = 1;
      if (Raised) ::setsockopt(Fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    }
  } mark{fd};
  for (;;) {
    if (!WaitFd(fd, POLLIN, until.MsLeft())) return false;
    unsigned char b[2];
    ssize_t r;
    do {
      r = ::recv(fd, b, 2, MSG_PEEK | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 2) return b[0] == 0x16 && b[1] == 0x03;
    if (r != 1 || b[0] != 0x16) return false;  // the end, an error, or no TLS record
    if (!mark.Raised) {
      int two = 2;
      mark.Raised = ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &two, sizeof two) == 0;
      if (mark.Raised) continue;
    }
    // Still one byte although the socket read as ready (its end, or the low mark did not
    // hold): look again a little later, never past the limit.
    // An Abort's shutdown ends this pause too (it reads as the socket's end).
    pollfd w{fd, POLLRDHUP, 0};
    const int k = ::poll(&w, 1, until.MsLeftCapped(10));
    if (Aborted()) throw EClosedSocket();
    if (k > 0 && w.revents) return false;  // the peer's end after one byte
    if (until.Passed()) return false;
  }
}

namespace {
void RunHandshake(TTlsSession& S, int Fd, int ReadTimeOutMs, const TDeadline& Whole,
                  const std::function<bool(int, short, int)>& Wait) {
  for (;;) {
    switch (S.Handshake()) {
      case TTlsSession::TWant::Done: return;
      case TTlsSession::TWant::Read:
        if (!Wait(Fd, POLLIN, Whole.MsLeftCapped(ReadTimeOutMs))) throw ETlsError("TLS handshake timed out");
        break;
      case TTlsSession::TWant::Write:
        if (!Wait(Fd, POLLOUT, Whole.MsLeftCapped(ReadTimeOutMs))) throw ETlsError("TLS handshake timed out");
        break;
      case TTlsSession::TWant::Closed:
      case TTlsSession::TWant::Error: throw ETlsError(S.ErrorText().empty() ? "TLS handshake failed" : S.ErrorText());
    }
    if (Whole.Passed()) throw ETlsError("TLS handshake timed out");
  }
}
}  // namespace

void TConnection::RunTlsHandshake(std::unique_ptr<TTlsSession> S, int ReadTimeOutMs, int TotalTimeOutMs) {
  try {
    RunHandshake(*S, FSocket.Get(), ReadTimeOutMs, TDeadline::After(TotalTimeOutMs),
                 [this](int fd, short ev, int ms) { return WaitFd(fd, ev, ms); });
  } catch (const ETlsError&) {
    if (Aborted()) throw EClosedSocket();
    throw;
  }
  FTls = std::move(S);
}

void TConnection::StartTlsServer(const TTlsServerContext& Context, int ReadTimeOutMs, int TotalTimeOutMs) {
  if (FClosed || Aborted() || !FSocket.Valid()) throw EClosedSocket();
  if (FTls) throw ETlsError("TLS is already on");
  if (!InputBufferIsEmpty()) throw ETlsError("Plain bytes were read before TLS started");
  auto s = std::make_unique<TTlsSession>(Context.Native(), FSocket.Get(), true, std::string(), false);
  RunTlsHandshake(std::move(s), ReadTimeOutMs, TotalTimeOutMs);
}

void TConnection::StartTlsClient(const TTlsClientContext& Context, const std::string& ServerName, int ReadTimeOutMs,
                                 int TotalTimeOutMs) {
  if (FClosed || Aborted() || !FSocket.Valid()) throw EClosedSocket();
  if (FTls) throw ETlsError("TLS is already on");
  bool verify = Context.Verify() == TTlsClientContext::TVerify::SystemTrustAndHost;
  auto s = std::make_unique<TTlsSession>(Context.Native(), FSocket.Get(), false, ServerName, verify);
  RunTlsHandshake(std::move(s), ReadTimeOutMs, TotalTimeOutMs);
}

std::string TConnection::TlsVersion() const { return FTls ? FTls->Version() : std::string(); }

void TConnection::CloseAfterPeer(int LingerMs) {
  if (FClosed) return;
  const int fd = FSocket.Get();
  if (fd < 0 || Aborted() || FReset || FPeerStalled) {
    Close();
    return;
  }
  TDeadline idle = TDeadline::After(LingerMs);
  int queued = QueuedBytes(fd, false);
  char sink[16384];
  // Reads away what the peer sends; false once it has closed or reset, or after an Abort.
  auto drain = [&] {
    for (;;) {
      const ssize_t k = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (k > 0) continue;
      if (k < 0 && errno == EINTR) continue;
      return k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !Aborted();
    }
  };
  // The peer still taking our bytes is progress; its own bytes are not.
  auto wait = [&](short Events) {
    const int now = QueuedBytes(fd, false);
    if (now < queued) idle = TDeadline::After(LingerMs);
    queued = now;
    if (idle.Passed()) return false;
    pollfd p{fd, static_cast<short>(Events | POLLIN | POLLRDHUP), 0};
    ::poll(&p, 1, idle.MsLeftCapped(LingerCheckMs));
    return !Aborted();
  };
  bool open = drain();
  if (open && FTls) {
    // close_notify goes after everything we wrote.
    for (;;) {
      const TTlsSession::TWant w = FTls->Shutdown();
      if (w != TTlsSession::TWant::Write) {
        open = w == TTlsSession::TWant::Done;
        break;
      }
      if (!wait(POLLOUT) || !drain()) {
        open = false;
        break;
      }
    }
  }
  if (open && !FCountedEnds.empty()) {
    // The count is whole before our close goes out: with this mark the socket reads as
    // writable only once it has sent everything.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &one, sizeof one);
    while (open && QueuedBytes(fd, true) > 0) open = wait(POLLOUT) && drain();
    ReportSent();
  }
  if (open) {
    ::shutdown(fd, SHUT_WR);
    // Its close means nothing more can come that would turn ours into a reset.
    while (drain() && wait(0)) {
    }
  }
  Close();
}

void TConnection::Close() {
  if (FClosed) return;
  ReportSent();
  if (FTls && !Aborted() && FSocket.Valid()) FTls->ShutdownNoWait();
  int fd = FSocket.Get();
  if (fd >= 0 && !FTls) {
    // Unread input would turn our close into a reset that can destroy what we just sent
    // (a refusal line, a reply); take a bounded amount of it first.
    char sink[4096];
    for (int i = 0; i < 16; ++i)
      if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  }
  FTls.reset();
  std::lock_guard<std::mutex> g(FLock);
  FClosed = true;
  if (FSocket.Valid()) ::shutdown(FSocket.Get(), SHUT_RDWR);
  FSocket.Reset();
}

void TConnection::Abort() {
  std::lock_guard<std::mutex> g(FLock);
  if (!FAborted) {
    FAborted = true;
    // A shut-down socket stays readable: every wait on it, now or later, ends at once.
    if (FSocket.Valid()) ::shutdown(FSocket.Get(), SHUT_RDWR);
    if (FWaitFd >= 0) ::shutdown(FWaitFd, SHUT_RDWR);
  }
  // Linked objects are cancelled under our lock so none can be unlinked and freed midway.
  for (TCancellable* c : FLinked) c->Cancel();
}

void TConnection::LinkOutbound(TCancellable& Other) {
  std::lock_guard<std::mutex> g(FLock);
  FLinked.push_back(&Other);
  if (FAborted) Other.Cancel();
}

void TConnection::UnlinkOutbound(TCancellable& Other) {
  std::lock_guard<std::mutex> g(FLock);
  FLinked.erase(std::remove(FLinked.begin(), FLinked.end(), &Other), FLinked.end());
}

TConnection::TReady TConnection::WaitEither(TConnection& A, TConnection& B, int TimeOutMs) {
  auto quick = [](TConnection& C) {
    return C.HasPendingInput() || C.FClosed || C.FPeerClosed || C.Aborted() || !C.FSocket.Valid();
  };
  TReady r{quick(A), quick(B)};
  if (r.A || r.B) return r;
  TDeadline until = TDeadline::After(TimeOutMs);
  for (;;) {
    // An Abort shuts the socket down, which wakes this poll.
    pollfd p[2] = {{A.FSocket.Get(), POLLIN, 0}, {B.FSocket.Get(), POLLIN, 0}};
    int n = ::poll(p, 2, until.MsLeft());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ESocketError(errno);
    }
    r.A = p[0].revents || A.Aborted();
    r.B = p[1].revents || B.Aborted();
    if (r.A || r.B) return r;
    if (until.Passed()) return r;
  }
}
