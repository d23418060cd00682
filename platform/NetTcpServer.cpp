#include "platform/NetTcpServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/MainThread.h"
#include "platform/MemoryTrim.h"
#include "platform/NetError.h"
#include "platform/SocketFd.h"

struct TTcpServer::TListener {
  TBinding Binding;
  TSocketFd Socket;
  TSocketFd Stop;  // eventfd: readable once the listener must end
  std::thread Thread;
  std::atomic<bool> Done{false};
  uint16_t Port = 0;
};

struct TTcpServer::TWorker {
  TTcpServer* Server = nullptr;
  pthread_t Thread{};
  bool Joinable = false;
  // Under the context-list lock: the connection to serve next, and the order to end.
  TServerContext* Next = nullptr;
  bool Quit = false;
  std::condition_variable Wake;
};

namespace {

// How long a thread done with its connection waits for the next one before it ends.
constexpr std::chrono::milliseconds IdleWait{2000};

void SignalFd(int Fd) {
  uint64_t one = 1;
  ssize_t r = ::write(Fd, &one, sizeof one);
  (void)r;  // a full eventfd counter is readable all the same
}

// Sleeps up to Ms unless Fd (the stop eventfd) becomes readable; true when it did.
bool WaitStop(int Fd, int Ms) {
  pollfd p{Fd, POLLIN, 0};
  return ::poll(&p, 1, Ms) > 0;
}

// Waits until Done, running main-thread hand-overs when on the main thread.
void WaitFor(const std::function<bool()>& Done, std::mutex& Lock, std::condition_variable& Cond) {
  if (MainThread::IsMainThread()) {
    MainThread::WaitPumping(Done, std::chrono::milliseconds(500));
    return;
  }
  // Off the main thread nobody pumps; Done takes its own locks, so it runs unlocked.
  while (!Done()) {
    std::unique_lock<std::mutex> w(Lock);
    Cond.wait_for(w, std::chrono::milliseconds(500));
  }
}

}  // namespace

TTcpServer::TTcpServer(TKey) { Net::Init(); }

// TTcpServerOf has stopped the server already.
TTcpServer::~TTcpServer() = default;

bool TTcpServer::Active() const { return FActive; }

uint16_t TTcpServer::BoundPort(size_t Index) const { return Index < FListeners.size() ? FListeners[Index]->Port : 0; }

void TTcpServer::SetActive(bool Value) {
  if (Value == FActive) return;
  if (Value) {
    BeforeActivate();
    Activate();
  } else
    Deactivate();
}

void TTcpServer::Activate() {
  if (Bindings.empty()) throw ENetException("No binding to listen on");
  std::vector<std::unique_ptr<TListener>> made;
  int backlog = std::clamp(ListenQueue, 0, 65535);
  for (const TBinding& b : Bindings) {
    auto addr = TSocketAddress::FromText(b.IP, b.Port, b.IPVersion);
    if (!addr) throw ESocketError(EINVAL, "Invalid address: " + b.IP);
    auto l = std::make_unique<TListener>();
    l->Binding = b;
    l->Socket.Reset(::socket(addr->Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!l->Socket.Valid()) throw ESocketError(errno);
    int fd = l->Socket.Get();
    int on = 1;
    // A restart right after a stop must bind although old connections sit in TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) throw ESocketError(errno);
    Net::BindDualStack(fd, *addr);
    if (::listen(fd, backlog) < 0) throw ESocketError(errno);
    if (auto local = Net::LocalAddress(fd)) l->Port = local->Port();
    l->Stop.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!l->Stop.Valid()) throw ESocketError(errno);
    made.push_back(std::move(l));
  }
  FListeners = std::move(made);
  {
    std::lock_guard<std::mutex> g(FContextLock);
    FStopping = false;
  }
  try {
    for (auto& l : FListeners) {
      TListener* p = l.get();
      p->Thread = std::thread([this, p] { ListenerLoop(*p); });
    }
  } catch (const std::exception& e) {
    for (auto& l : FListeners) {
      if (l->Thread.joinable()) {
        SignalFd(l->Stop.Get());
        l->Thread.join();
      }
    }
    FListeners.clear();
    throw ENetException(e.what());
  }
  FActive = true;
}

void TTcpServer::ListenerLoop(TListener& L) {
  try {
    for (;;) {
      pollfd p[2] = {{L.Socket.Get(), POLLIN, 0}, {L.Stop.Get(), POLLIN, 0}};
      int r = ::poll(p, 2, 1000);
      if (r < 0 && errno != EINTR) {
        if (WaitStop(L.Stop.Get(), 100)) break;
        continue;
      }
      if (p[1].revents) break;
      ReapFinished();
      if (r <= 0 || !p[0].revents) continue;
      int fd = ::accept4(L.Socket.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) continue;
        // Out of descriptors or memory: back off instead of spinning on a ready socket.
        if (WaitStop(L.Stop.Get(), 100)) break;
        continue;
      }
      Accepted(L, TSocketFd(fd));
    }
  } catch (...) {
    // Nothing may leave a thread; the listener just ends.
  }
  L.Done.store(true);
  MainThread::Wake();
}

void TTcpServer::Accepted(TListener&, TSocketFd Socket) {
  try {
    auto conn = std::make_unique<TConnection>(std::move(Socket));
    if (MaxConnections > 0) {
      size_t n;
      {
        std::lock_guard<std::mutex> g(FContextLock);
        n = FContexts.size();
      }
      if (n >= static_cast<size_t>(MaxConnections)) {
        try {
          DoMaxConnectionsExceeded(*conn);
        } catch (...) {
        }
        conn->Close();
        return;
      }
    }
    std::unique_ptr<TServerContext> owned = CreateContext(std::move(conn));
    TServerContext* ctx = owned.get();
    {
      std::lock_guard<std::mutex> g(FContextLock);
      FContexts.push_back(std::move(owned));
    }
    auto discard = [this, ctx] {
      std::unique_ptr<TServerContext> gone;
      {
        std::lock_guard<std::mutex> g(FContextLock);
        auto it = std::find_if(FContexts.begin(), FContexts.end(), [ctx](const auto& c) { return c.get() == ctx; });
        if (it != FContexts.end()) {
          gone = std::move(*it);
          FContexts.erase(it);
        }
      }
      // Destroyed outside the lock; this thread owns the connection until its thread runs.
    };
    try {
      ContextCreated(*ctx);
    } catch (...) {
      discard();
      return;
    }
    bool served = false;
    {
      // Held while the thread is made, so the thread cannot reach its end (which takes
      // this lock) before it is on the worker list.
      std::lock_guard<std::mutex> g(FContextLock);
      if (!FIdle.empty()) {
        TWorker* idle = FIdle.back();
        FIdle.pop_back();
        idle->Next = ctx;
        ++FLive;
        idle->Wake.notify_one();
        served = true;
        MemoryTrim::ConnectionOpened();
      } else {
        auto worker = std::make_unique<TWorker>();
        worker->Server = this;
        worker->Next = ctx;
        pthread_attr_t attr;
        if (::pthread_attr_init(&attr) == 0) {
          if (ConnectionStackSize > 0) {
            ::pthread_attr_setstacksize(&attr, ConnectionStackSize);
            ::pthread_attr_setguardsize(&attr, static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
          }
          worker->Joinable = ::pthread_create(&worker->Thread, &attr, &TTcpServer::WorkerEntry, worker.get()) == 0;
          ::pthread_attr_destroy(&attr);
        }
        if (worker->Joinable) {
          FWorkers.push_back(std::move(worker));
          ++FLive;
          ++FStarted;
          served = true;
          MemoryTrim::ConnectionOpened();
        }
      }
    }
    if (!served) discard();  // no thread: the connection is closed here, nothing leaks
  } catch (...) {
  }
}

void* TTcpServer::WorkerEntry(void* Arg) {
  auto* w = static_cast<TWorker*>(Arg);
  w->Server->WorkerLoop(w);
  return nullptr;
}

void TTcpServer::WorkerLoop(TWorker* W) {
  std::unique_lock<std::mutex> g(FContextLock);
  for (;;) {
    TServerContext* ctx = W->Next;
    W->Next = nullptr;
    g.unlock();
    RunConnection(ctx);
    g.lock();
    --FLive;
    // Only a deactivation waits for this; waking the main thread for every connection
    // would cost a busy service a main-loop pass each.
    bool waited = FStopping;
    g.unlock();
    FContextCond.notify_all();
    if (waited) MainThread::Wake();
    MemoryTrim::ConnectionClosed();
    g.lock();
    if (!Park(W, g)) break;
  }
  auto it = std::find_if(FWorkers.begin(), FWorkers.end(), [W](const auto& w) { return w.get() == W; });
  if (it != FWorkers.end()) {
    FFinished.push_back(std::move(*it));
    FWorkers.erase(it);
  }
  bool waited = FStopping;
  g.unlock();
  FContextCond.notify_all();
  if (waited) MainThread::Wake();
}

bool TTcpServer::Park(TWorker* W, std::unique_lock<std::mutex>& Held) {
  if (FStopping || FIdle.size() >= IdleThreadLimit) return false;
  FIdle.push_back(W);
  W->Wake.wait_for(Held, IdleWait, [W] { return W->Next != nullptr || W->Quit; });
  if (W->Next) return true;  // the accepting thread took it off the idle list
  auto it = std::find(FIdle.begin(), FIdle.end(), W);
  if (it != FIdle.end()) FIdle.erase(it);
  return false;
}

void TTcpServer::RunConnection(TServerContext* Context) {
  bool prepared = true;
  try {
    DoPrepare(*Context);
  } catch (...) {
    prepared = false;
  }
  std::exception_ptr err;
  if (prepared) {
    try {
      DoConnect(*Context);
      while (DoExecute(*Context)) {
      }
    } catch (...) {
      err = std::current_exception();
    }
    try {
      DoDisconnect(*Context);
    } catch (...) {
      if (!err) err = std::current_exception();
    }
  }
  if (err) {
    try {
      std::rethrow_exception(err);
    } catch (const std::exception& e) {
      try {
        DoException(*Context, e);
      } catch (...) {
      }
    } catch (...) {
      ENetException unknown("Unknown error");
      try {
        DoException(*Context, unknown);
      } catch (...) {
      }
    }
  }
  std::unique_ptr<TServerContext> own;
  {
    std::lock_guard<std::mutex> g(FContextLock);
    auto it = std::find_if(FContexts.begin(), FContexts.end(), [Context](const auto& c) { return c.get() == Context; });
    if (it != FContexts.end()) {
      own = std::move(*it);
      FContexts.erase(it);
    }
  }
  try {
    own.reset();  // the owning thread closes the socket
  } catch (...) {
  }
}

void TTcpServer::ReapFinished() {
  std::vector<std::unique_ptr<TWorker>> done;
  {
    std::lock_guard<std::mutex> g(FContextLock);
    done.swap(FFinished);
  }
  for (auto& w : done)
    if (w->Joinable) ::pthread_join(w->Thread, nullptr);
}

void TTcpServer::Deactivate() {
  if (!FActive) return;
  {
    std::lock_guard<std::mutex> g(FContextLock);
    FStopping = true;
    for (TWorker* w : FIdle) {
      w->Quit = true;
      w->Wake.notify_one();
    }
    FIdle.clear();
  }
  for (auto& l : FListeners) SignalFd(l->Stop.Get());
  // A listener may be inside OnContextCreated, logging through the main thread.
  AbortAll();
  WaitFor(
      [this] {
        for (auto& l : FListeners)
          if (!l->Done.load()) return false;
        return true;
      },
      FContextLock, FContextCond);
  for (auto& l : FListeners)
    if (l->Thread.joinable()) l->Thread.join();
  FListeners.clear();
  AbortAll();
  WaitFor(
      [this] {
        std::lock_guard<std::mutex> g(FContextLock);
        return FLive == 0;
      },
      FContextLock, FContextCond);
  // Every thread has left its connection and none parks any more: they all end now.
  WaitFor(
      [this] {
        std::lock_guard<std::mutex> g(FContextLock);
        return FWorkers.empty();
      },
      FContextLock, FContextCond);
  ReapFinished();
  FActive = false;
}

void TTcpServer::ForEachContext(const std::function<void(TServerContext&)>& Fn) {
  std::lock_guard<std::mutex> g(FContextLock);
  for (auto& c : FContexts) Fn(*c);
}

size_t TTcpServer::AbortAll() {
  std::lock_guard<std::mutex> g(FContextLock);
  for (auto& c : FContexts) c->Connection().Abort();
  return FContexts.size();
}

size_t TTcpServer::ContextCount() const {
  std::lock_guard<std::mutex> g(FContextLock);
  return FContexts.size();
}

size_t TTcpServer::ThreadCount() const {
  std::lock_guard<std::mutex> g(FContextLock);
  return FLive;
}

size_t TTcpServer::IdleThreadCount() const {
  std::lock_guard<std::mutex> g(FContextLock);
  return FIdle.size();
}

size_t TTcpServer::ThreadsStarted() const {
  std::lock_guard<std::mutex> g(FContextLock);
  return FStarted;
}

std::unique_ptr<TServerContext> TTcpServer::CreateContext(std::unique_ptr<TConnection> Connection) {
  return std::make_unique<TServerContext>(*this, std::move(Connection));
}

void TTcpServer::ContextCreated(TServerContext& Context) {
  if (OnContextCreated) OnContextCreated(Context);
}

void TTcpServer::BeforeActivate() {}

void TTcpServer::DoMaxConnectionsExceeded(TConnection&) {}

void TTcpServer::DoPrepare(TServerContext& Context) {
  if (OnPrepare) OnPrepare(Context);
}

void TTcpServer::DoConnect(TServerContext& Context) {
  if (OnConnect) OnConnect(Context);
}

bool TTcpServer::DoExecute(TServerContext& Context) {
  TConnection& c = Context.Connection();
  if (OnExecute) {
    OnExecute(Context);
  } else {
    // Nothing to run: wait for the end of the connection without spinning.
    c.WaitForData(-1);
    c.TakeInput(c.InputBufferSize());
  }
  return c.Connected();
}

void TTcpServer::DoDisconnect(TServerContext& Context) {
  if (OnDisconnect) OnDisconnect(Context);
}

void TTcpServer::DoException(TServerContext& Context, const std::exception& E) {
  if (OnException) OnException(Context, E);
}
