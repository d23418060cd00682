#include "platform/NetUdpServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "platform/MainThread.h"
#include "platform/NetError.h"
#include "platform/SocketFd.h"

namespace {

class TUdpSocketImpl : public TUdpSocket {
public:
  TSocketFd Socket;
  TSocketAddress Local;

  void SendTo(const std::string& IP, uint16_t Port, const void* Data, size_t Len, TIPVersion Version) override {
    auto to = TSocketAddress::FromText(IP, Port, Version);
    if (!to || IP.empty()) throw ENetException("Invalid address: " + IP);
    TSocketAddress dest = to->ForFamily(Local.Family());
    if (dest.Family() != Local.Family()) throw ESocketError(EAFNOSUPPORT);
    for (;;) {
      ssize_t r = ::sendto(Socket.Get(), Data, Len, MSG_NOSIGNAL, dest.Raw(), dest.Length());
      if (r >= 0) return;
      if (errno == EINTR) continue;
      throw ESocketError(errno);
    }
  }
  const TSocketAddress& LocalAddress() const override { return Local; }
};

// Datagrams taken from the socket by one receive call and handed over together.
constexpr unsigned BatchSize = 64;
// Asked for the socket's receive queue: a burst of small datagrams waits there while
// the main thread handles the batch before it.
constexpr int ReceiveQueueBytes = 16 * 1024 * 1024;

// The receive areas of one listener, made once: one slot of the buffer size per datagram
// of a batch. Not zeroed; a slot's bytes are used only as far as a datagram filled them.
struct TBatch {
  explicit TBatch(size_t SlotSize) : Slot(std::max<size_t>(SlotSize, 1)), Data(new char[Slot * BatchSize]) {
    for (unsigned i = 0; i < BatchSize; ++i) {
      Io[i].iov_base = Data.get() + i * Slot;
      Io[i].iov_len = SlotSize;
    }
  }
  // Receives what is waiting, at most a batch; 0 when nothing (or an error) came.
  unsigned Receive(int Fd) {
    for (unsigned i = 0; i < BatchSize; ++i) {
      Msgs[i] = mmsghdr{};
      Msgs[i].msg_hdr.msg_name = &From[i];
      Msgs[i].msg_hdr.msg_namelen = sizeof From[i];
      Msgs[i].msg_hdr.msg_iov = &Io[i];
      Msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // A longer datagram is cut to its slot; the rest is lost.
    int n = ::recvmmsg(Fd, Msgs, BatchSize, MSG_DONTWAIT, nullptr);
    return n > 0 ? static_cast<unsigned>(n) : 0;
  }
  size_t Slot;
  std::unique_ptr<char[]> Data;
  iovec Io[BatchSize];
  mmsghdr Msgs[BatchSize];
  sockaddr_storage From[BatchSize];
};

}  // namespace

struct TUdpServer::TListener {
  TUdpSocketImpl Binding;
  TSocketFd Stop;
  std::thread Thread;
  std::atomic<bool> Done{false};
};

TUdpServer::TUdpServer() { Net::Init(); }

TUdpServer::~TUdpServer() { Deactivate(); }

uint16_t TUdpServer::BoundPort(size_t Index) const {
  return Index < FListeners.size() ? FListeners[Index]->Binding.Local.Port() : 0;
}

void TUdpServer::SetActive(bool Value) {
  if (Value == FActive) return;
  if (!Value) {
    Deactivate();
    return;
  }
  if (Bindings.empty()) throw ENetException("No binding to listen on");
  // 65536 covers the largest datagram; the setting is clamped before anything is sized.
  FBufferSize = static_cast<size_t>(std::clamp<int64_t>(BufferSize, 0, 65536));
  std::vector<std::unique_ptr<TListener>> made;
  for (const TBinding& b : Bindings) {
    auto addr = TSocketAddress::FromText(b.IP, b.Port, b.IPVersion);
    if (!addr) throw ESocketError(EINVAL, "Invalid address: " + b.IP);
    auto l = std::make_unique<TListener>();
    l->Binding.Socket.Reset(::socket(addr->Family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int fd = l->Binding.Socket.Get();
    if (fd < 0) throw ESocketError(errno);
    Net::BindDualStack(fd, *addr);
    int queue = ReceiveQueueBytes;
    // Beyond the system's cap where allowed; a smaller queue only loses bursts sooner.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue) < 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
    if (auto local = Net::LocalAddress(fd)) l->Binding.Local = *local;
    l->Stop.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!l->Stop.Valid()) throw ESocketError(errno);
    made.push_back(std::move(l));
  }
  FListeners = std::move(made);
  try {
    for (auto& l : FListeners) {
      TListener* p = l.get();
      p->Thread = std::thread([this, p] { ListenerLoop(*p); });
    }
  } catch (const std::exception& e) {
    FActive = true;
    Deactivate();
    throw ENetException(e.what());
  }
  FActive = true;
}

void TUdpServer::ListenerLoop(TListener& L) {
  try {
    auto batch = std::make_unique<TBatch>(FBufferSize);
    for (;;) {
      pollfd p[2] = {{L.Binding.Socket.Get(), POLLIN, 0}, {L.Stop.Get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents) break;
      if (!p[0].revents) continue;
      // EAGAIN, or e.g. an ICMP error queued by an earlier send: the listener goes on.
      unsigned n = batch->Receive(L.Binding.Socket.Get());
      if (n == 0 || !OnUDPRead) continue;
      TBatch& b = *batch;
      // One hand-over for the batch; the datagrams are handled one by one, in order.
      auto handle = [this, &b, n, &L] {
        for (unsigned i = 0; i < n; ++i) {
          const msghdr& h = b.Msgs[i].msg_hdr;
          TSocketAddress src = TSocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&b.From[i]), h.msg_namelen);
          TUdpDatagram d{src.IP(), src.Port(), std::string_view(b.Data.get() + i * b.Slot, b.Msgs[i].msg_len),
                         L.Binding};
          try {
            OnUDPRead(d);
          } catch (...) {
            // A datagram that could not be handled is lost; the next one is handled.
          }
        }
      };
      try {
        MainThread::Synchronize(handle);
      } catch (...) {
      }
    }
  } catch (...) {
  }
  L.Done.store(true);
  MainThread::Wake();
}

void TUdpServer::Deactivate() {
  if (!FActive) return;
  for (auto& l : FListeners) {
    uint64_t one = 1;
    ssize_t r = ::write(l->Stop.Get(), &one, sizeof one);
    (void)r;
  }
  auto done = [this] {
    for (auto& l : FListeners)
      if (l->Thread.joinable() && !l->Done.load()) return false;
    return true;
  };
  if (MainThread::IsMainThread()) {
    MainThread::WaitPumping(done, std::chrono::milliseconds(500));
  } else {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& l : FListeners)
    if (l->Thread.joinable()) l->Thread.join();
  FListeners.clear();
  FActive = false;
}
