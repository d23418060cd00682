#include "platform/NetRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/NetError.h"

namespace {

constexpr size_t MinPipeSize = 65536;
constexpr size_t MaxPipeSize = 1 << 20;  // the default pipe-max-size for unprivileged users
constexpr size_t MaxIdlePipes = 16;  // about the relays that are busy at one moment
// Without a per-cycle limit a kernel cycle moves up to this much (or one receive size,
// when larger): no user buffer bounds it, and smaller cycles cost throughput.
constexpr size_t KernelCycle = 256 * 1024;

struct TPipe {
  int R = -1;
  int W = -1;
  size_t Size = 0;
};

void ClosePipe(TPipe& P) {
  if (P.R >= 0) ::close(P.R);
  if (P.W >= 0) ::close(P.W);
  P = TPipe{};
}

// Pipes are empty again after every cycle, so a few serve every relay of the process:
// an idle relay holds none.
class TPipePool {
public:
  ~TPipePool() {
    for (TPipe& p : FIdle) ClosePipe(p);
  }

  // Idle pipes are kept only up to the number of relays that may use them, so a process
  // without relays holds none.
  void Enter() {
    std::lock_guard<std::mutex> g(FLock);
    ++FRelays;
  }
  void Leave() {
    std::lock_guard<std::mutex> g(FLock);
    --FRelays;
    while (FIdle.size() > FRelays) {
      ClosePipe(FIdle.back());
      FIdle.pop_back();
    }
  }

  // An invalid pipe when none can be made (the descriptor limit reached).
  TPipe Take(size_t Size) {
    {
      std::lock_guard<std::mutex> g(FLock);
      for (size_t i = FIdle.size(); i-- > 0;) {
        if (FIdle[i].Size != Size) continue;
        TPipe p = FIdle[i];
        FIdle.erase(FIdle.begin() + static_cast<std::ptrdiff_t>(i));
        return p;
      }
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return TPipe{};
    // Refused beyond the user's pipe limits: the default size still works, only slower.
    ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(Size));
    return TPipe{fds[0], fds[1], Size};
  }

  void Give(TPipe P) {
    std::lock_guard<std::mutex> g(FLock);
    if (FIdle.size() < std::min(MaxIdlePipes, FRelays)) {
      FIdle.push_back(P);
      return;
    }
    ClosePipe(P);
  }

  size_t Idle() {
    std::lock_guard<std::mutex> g(FLock);
    return FIdle.size();
  }

private:
  std::mutex FLock;
  std::vector<TPipe> FIdle;
  size_t FRelays = 0;
};

TPipePool& Pool() {
  static TPipePool pool;
  return pool;
}

size_t PipeSizeFor(size_t Limit) {
  size_t s = MinPipeSize;
  while (s < Limit && s < MaxPipeSize) s <<= 1;
  return s;
}

// One pipe for one cycle; back to the pool only when it is empty (a failed write can
// leave bytes in it, and such a pipe is closed).
class TPipeLease {
public:
  explicit TPipeLease(size_t Size) : FSize(Size) {}
  ~TPipeLease() {
    if (FPipe.R < 0) return;
    if (FFill == 0)
      Pool().Give(FPipe);
    else
      ClosePipe(FPipe);
  }
  TPipeLease(const TPipeLease&) = delete;
  TPipeLease& operator=(const TPipeLease&) = delete;

  // False when no pipe can be had.
  bool Get() {
    if (FPipe.R < 0) FPipe = Pool().Take(FSize);
    return FPipe.R >= 0;
  }
  const TPipe& Pipe() const { return FPipe; }
  size_t& Fill() { return FFill; }

private:
  size_t FSize;
  TPipe FPipe;
  size_t FFill = 0;
};

// Writes what the pipe holds to To, waiting while its socket is full. An Abort shuts the
// sockets down (the linked one too), which ends the wait with an error.
void DrainPipe(TPipeLease& Lease, TConnection& To, bool Counted) {
  size_t& fill = Lease.Fill();
  const int out = To.Handle();
  while (fill > 0) {
    const ssize_t k = ::splice(Lease.Pipe().R, nullptr, out, nullptr, fill, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (k > 0) {
      fill -= static_cast<size_t>(k);
      if (Counted) To.CountWritten(static_cast<size_t>(k));
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN) {
      To.WaitToWrite(POLLOUT);
      continue;
    }
    throw ESocketError(k == 0 ? EPIPE : errno);
  }
}

// Frees the memory of an empty input buffer: a spliced relay reads nothing into it.
void DropInputBuffer(TConnection& C) {
  if (!C.InputBufferIsEmpty()) return;
  std::string none;
  C.TakeAllInput(none);
}

}  // namespace

size_t Net::IdleRelayPipes() { return Pool().Idle(); }

void Net::CloseRelayed(TConnection& A, TConnection& B) {
  // The side whose peer has closed ends at once; the other gets the linger.
  TConnection& first = A.ClosedByPeer() ? A : B;
  TConnection& second = &first == &A ? B : A;
  first.CloseAfterPeer(RelayLingerMs);
  second.CloseAfterPeer(RelayLingerMs);
}

TRelay::TRelay(TConnection& A, TConnection& B, TRelayPolicy Policy) : FA(A), FB(B), FPolicy(std::move(Policy)) {
  FA.SetRelayPeer(&FB, Net::RelayLingerMs);
  FB.SetRelayPeer(&FA, Net::RelayLingerMs);
  FSpliced = !A.IsTls() && !B.IsTls() && !A.OnReceive && !B.OnReceive && !FPolicy.OnAToB && !FPolicy.OnBToA;
  if (FSpliced) {
    Pool().Enter();
    DropInputBuffer(FA);
    DropInputBuffer(FB);
  } else if (FPolicy.CycleLimit > 0) {
    FData.reserve(FPolicy.CycleLimit);  // once per relay: no allocation per cycle
  }
}

TRelay::~TRelay() {
  if (FSpliced) Pool().Leave();
  FA.SetRelayPeer(nullptr, -1);
  FB.SetRelayPeer(nullptr, -1);
  // Whatever ended the relay, what the socket has sent by now is counted.
  if (FPolicy.CountWritesToA) {
    try {
      FA.ReportSent();
    } catch (...) {
    }
  }
}

bool TRelay::Open(TConnection& C) {
  // The kernel path finds a close by itself; its open test reads nothing.
  if (FSpliced) return !C.Aborted() && C.Handle() >= 0 && (!C.ClosedByPeer() || !C.InputBufferIsEmpty());
  return C.Connected();
}

bool TRelay::MoveBuffered(TConnection& From, TConnection& To, bool Counted,
                          const std::function<void(std::string&)>& Hook) {
  const size_t avail = From.InputBufferSize();
  if (avail == 0) return false;
  if (FPolicy.CycleLimit == 0 || avail <= FPolicy.CycleLimit) {
    From.TakeAllInput(FData);  // swaps the buffers: nothing copied
  } else {
    FData.resize(FPolicy.CycleLimit);
    From.TakeInput(FData.data(), FData.size());
  }
  if (Hook) Hook(FData);
  if (Counted)
    To.WriteCounted(FData.data(), FData.size());
  else
    To.Write(FData.data(), FData.size());
  return true;
}

bool TRelay::BufferedStep(bool AWait) {
  const size_t limit = FPolicy.CycleLimit;
  TConnection::TReady ready{};
  // One wait for either side, so a one-way stream never waits on the idle side.
  if (AWait) ready = TConnection::WaitEither(FA, FB, FPolicy.WaitMs);
  if (ready.A && (limit == 0 || FA.InputBufferSize() < limit)) FA.ReadNoWait();
  MoveBuffered(FA, FB, false, FPolicy.OnAToB);
  if (ready.B && (limit == 0 || FB.InputBufferSize() < limit)) FB.ReadNoWait();
  MoveBuffered(FB, FA, FPolicy.CountWritesToA, FPolicy.OnBToA);
  if (FPolicy.RaiseAtClose) {
    FA.CheckForDisconnect();
    FB.CheckForDisconnect();
  }
  return true;
}

size_t TRelay::CopyMove(TConnection& From, TConnection& To, size_t Limit, bool Counted, bool& AEnd) {
  const int in = From.Handle();
  // Not cleared first: at a close, when every relay of a burst comes here at once (out of
  // descriptors for pipes), clearing the whole buffer cost each its full size of memory.
  const size_t size = std::min<size_t>(Limit, MinPipeSize);
  std::unique_ptr<char[]> buf(new char[size]);
  size_t moved = 0;
  while (moved < Limit) {
    const ssize_t k = ::recv(in, buf.get(), std::min(size, Limit - moved), MSG_DONTWAIT);
    if (k == 0) {
      AEnd = true;
      break;
    }
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      throw ESocketError(errno);
    }
    if (From.OnReceiveCount) From.OnReceiveCount(static_cast<size_t>(k));
    if (Counted)
      To.WriteCounted(buf.get(), static_cast<size_t>(k));
    else
      To.Write(buf.get(), static_cast<size_t>(k));
    moved += static_cast<size_t>(k);
  }
  return moved;
}

size_t TRelay::SpliceMove(TConnection& From, TConnection& To, bool Counted, bool& AEnd) {
  const size_t limit = FPolicy.CycleLimit ? FPolicy.CycleLimit : std::max(From.RecvBufferSize(), KernelCycle);
  const int in = From.Handle();
  if (in < 0 || To.Handle() < 0) {
    AEnd = true;
    return 0;
  }
  TPipeLease lease(PipeSizeFor(limit));
  if (!lease.Get()) {
    // No descriptor for a pipe: this cycle copies through user space instead of failing.
    return CopyMove(From, To, limit, Counted, AEnd);
  }
  size_t moved = 0;
  while (moved < limit) {
    const ssize_t k = ::splice(in, nullptr, lease.Pipe().W, nullptr, limit - moved, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (k == 0) {
      AEnd = true;
      break;
    }
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      throw ESocketError(errno);
    }
    // Counted as it is taken from the socket, so neither a stall nor an error loses it.
    if (From.OnReceiveCount) From.OnReceiveCount(static_cast<size_t>(k));
    lease.Fill() = static_cast<size_t>(k);
    DrainPipe(lease, To, Counted);
    moved += static_cast<size_t>(k);
  }
  return moved;
}

bool TRelay::SpliceStep(bool AWait) {
  const bool bufA = !FA.InputBufferIsEmpty();
  const bool bufB = !FB.InputBufferIsEmpty();
  // A cycle without waiting moves only what is buffered, as the buffered path does.
  bool readyA = false, readyB = false;
  bool endA = false, endB = false;
  try {
    if (AWait && (bufA || bufB)) {
      readyA = readyB = true;  // the side without buffered bytes is tried without waiting
    } else if (AWait) {
      const int fa = FA.Handle();
      const int fb = FB.Handle();
      pollfd p[2] = {{fa, POLLIN, 0}, {fb, POLLIN, 0}};
      if (::poll(p, 2, FPolicy.WaitMs) < 0) {
        if (errno != EINTR) throw ESocketError(errno);
        p[0].revents = p[1].revents = 0;
      }
      // A closed side (-1) is never reported by poll: its move finds the end.
      readyA = p[0].revents != 0 || fa < 0;
      readyB = p[1].revents != 0 || fb < 0;
    }
    // What a handshake already took in goes first, then the kernel moves the rest.
    if (bufA) {
      MoveBuffered(FA, FB, false, nullptr);
      DropInputBuffer(FA);
    } else if (readyA) {
      SpliceMove(FA, FB, false, endA);
    }
    if (bufB) {
      MoveBuffered(FB, FA, FPolicy.CountWritesToA, nullptr);
      DropInputBuffer(FB);
    } else if (readyB) {
      SpliceMove(FB, FA, FPolicy.CountWritesToA, endB);
    }
    if (!bufA && !bufB) FData = std::string();
  } catch (const ESocketError&) {
    // An Abort shut the sockets down under a move: report it as the buffered path does.
    if (FA.Aborted() || FB.Aborted()) throw EClosedSocket();
    throw;
  }
  if (!endA && !endB) {
    // A close that a read before the relay already saw.
    if (FPolicy.RaiseAtClose) {
      FA.CheckForDisconnect();
      FB.CheckForDisconnect();
    }
    return true;
  }
  if (!FPolicy.RaiseAtClose) return false;
  if (FA.Aborted() || FB.Aborted()) throw EClosedSocket();
  throw EConnClosedGracefully();
}

bool TRelay::Step(bool AWait) {
  if (FPolicy.CountWritesToA) FA.ReportSent();
  return FSpliced ? SpliceStep(AWait) : BufferedStep(AWait);
}

void TRelay::Leftover() {
  if (Open(FB) && !FA.InputBufferIsEmpty()) {
    if (FPolicy.OnLeftover) FPolicy.OnLeftover(FA.InputBufferSize());
    while (MoveBuffered(FA, FB, false, FPolicy.OnAToB)) {
    }
  }
  if (Open(FA) && !FB.InputBufferIsEmpty())
    while (MoveBuffered(FB, FA, FPolicy.CountWritesToA, FPolicy.OnBToA)) {
    }
}

void TRelay::Run() {
  if (Step(false)) {
    while (Open(FA) && Open(FB))
      if (!Step(true)) break;
  }
  if (FPolicy.CountWritesToA) FA.ReportSent();
  if (FPolicy.ForwardLeftover) Leftover();
}
