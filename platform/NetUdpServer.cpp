#include "platform/NetUdpServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/MainThread.h"
#include "platform/NetError.h"
#include "platform/SocketFd.h"

namespace {

class TUdpSocketImpl : public TUdpSocket {
public:
  TSocketFd Socket;
  TSocketAddress Local;

  void SendTo(const std::string& IP, uint16_t Port, const void* Data, size_t Len,
              TIPVersion Version) override {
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
    std::string buf(std::max<size_t>(FBufferSize, 1), '\0');
    for (;;) {
      pollfd p[2] = {{L.Binding.Socket.Get(), POLLIN, 0}, {L.Stop.Get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents) break;
      if (!p[0].revents) continue;
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      // recvfrom cuts a longer datagram to the buffer; the rest is lost.
      ssize_t n = ::recvfrom(L.Binding.Socket.Get(), buf.data(), FBufferSize, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        // e.g. an ICMP error queued by an earlier send; the listener goes on.
        continue;
      }
      TSocketAddress src = TSocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&from), flen);
      TUdpDatagram d{src.IP(), src.Port(), std::string_view(buf.data(), static_cast<size_t>(n)),
                     L.Binding};
      try {
        if (OnUDPRead) MainThread::Synchronize([this, &d] { OnUDPRead(d); });
      } catch (...) {
        // A datagram that could not be handled is lost; the next one is read.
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
