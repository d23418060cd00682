#pragma once
// TCP server: one listener thread per binding, one thread and one context per connection.
//
// Order of events for one connection:
//   listener thread:   [limit reached: DoMaxConnectionsExceeded(connection), close, no
//                       context, no event]  otherwise CreateContext, the context joins
//                       the context list, ContextCreated -> OnContextCreated. When that
//                       throws, the connection is closed and discarded: no thread, no
//                       other event. The next accept waits until it returns.
//   connection thread: DoPrepare -> OnPrepare (e.g. a TLS handshake; when it throws, the
//                       connection is discarded: no other event); then
//                       DoConnect -> OnConnect; then DoExecute again and again while it
//                       returns true; then always DoDisconnect -> OnDisconnect; then,
//                       when an exception ended the connection (DoConnect, DoExecute or
//                       DoDisconnect threw), DoException -> OnException with it. The
//                       context leaves the list and is destroyed; the thread then waits
//                       a short while (idle) to serve the next accepted connection,
//                       or ends: at most IdleThreadLimit threads wait so, none once
//                       deactivation has begun, so no connection pays a thread start.
// Locks: the context list has its own lock. No lock of the server is held while any
// event or virtual above runs, so handlers may log (and so wait for the main thread).
//
// Activation and deactivation run on the main thread (they may run on another thread; the
// wait then does not pump). Deactivation stops the listeners, aborts every connection
// (shutdown + wake, also cancelling linked outbound objects) and waits for every
// connection thread with no time limit, re-checking every 500 ms and running the main
// thread's pending hand-overs meanwhile (MainThread::WaitPumping), so connection threads
// that are logging can finish.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/NetBinding.h"
#include "platform/NetServerContext.h"

template <typename TServer>
class TTcpServerOf;

class TTcpServer {
public:
  using TContextEvent = std::function<void(TServerContext&)>;
  using TExceptionEvent = std::function<void(TServerContext&, const std::exception&)>;

  // Made by TTcpServerOf alone, so that every server is one: a server whose overrides
  // could run on a destroyed object cannot be made.
  class TKey {
    TKey() = default;
    template <typename>
    friend class TTcpServerOf;
  };

  explicit TTcpServer(TKey);
  virtual ~TTcpServer();
  TTcpServer(const TTcpServer&) = delete;
  TTcpServer& operator=(const TTcpServer&) = delete;

  // --- Settings: set while inactive, only read while active ---
  std::vector<TBinding> Bindings;
  int ListenQueue = 15;  // listen backlog; clamped to 0..65535
  int MaxConnections = 0;  // 0 (or less) = no limit
  int64_t TerminateWaitTime = 5000;  // ms; stored for the services, bounds nothing

  // --- Events (see order above); unassigned events do nothing ---
  TContextEvent OnContextCreated;  // listener thread
  TContextEvent OnPrepare;  // connection thread, before OnConnect
  TContextEvent OnConnect;  // connection thread
  TContextEvent OnExecute;  // connection thread, by the default DoExecute
  TContextEvent OnDisconnect;  // connection thread
  TExceptionEvent OnException;  // connection thread

  // --- Activation (main thread) ---
  // Binds (SO_REUSEADDR; IPv6 bindings dual-stack, IPV6_V6ONLY 0) and listens on every
  // binding, then starts the listener threads. On any failure everything opened so far is
  // closed, the server stays inactive and ESocketError (system text, e.g. "Address already
  // in use") or ENetException is thrown. Activation runs BeforeActivate first.
  void SetActive(bool Value);
  bool Active() const;
  // Port actually bound by binding Index while active (useful with Port 0); else 0.
  uint16_t BoundPort(size_t Index = 0) const;

  // --- The context list ---
  // Runs Fn for each context in list order while holding the list lock. Fn must not log,
  // hand over to the main thread or wait: abort connections, count, nothing more. A
  // connection thread that ends meanwhile waits for the lock before it leaves the list.
  void ForEachContext(const std::function<void(TServerContext&)>& Fn);
  // Aborts every connection (used by drop and by deactivation); returns how many.
  size_t AbortAll();
  size_t ContextCount() const;
  // Connection threads serving a connection (given one and not yet done with it).
  size_t ThreadCount() const;
  // Threads waiting, done with their connection, for the next one; 0 after deactivation.
  size_t IdleThreadCount() const;
  // Connection threads started since construction (a served connection that found an
  // idle thread started none).
  size_t ThreadsStarted() const;
  static constexpr size_t IdleThreadLimit = 64;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' frames are several times larger: their builds keep the system's size.
  static constexpr size_t ConnectionStackSize = 0;
#else
  // Bytes of stack of a connection thread (a guard page below); 0 = the system's default.
  // The deepest use seen over the whole test suite, TLS included, was 15 KiB.
  static constexpr size_t ConnectionStackSize = 256 * 1024;
#endif

  // Fires OnException; public so that a service can report an error that does not end
  // the connection (the mapped port's failed outbound connect is reported twice).
  virtual void DoException(TServerContext& Context, const std::exception& E);

protected:
  // Main thread, before each activation: a derived server prepares its run. An exception
  // passes out of SetActive and the server stays inactive.
  virtual void BeforeActivate();
  // Listener thread: the context class of the server.
  virtual std::unique_ptr<TServerContext> CreateContext(std::unique_ptr<TConnection> Connection);
  // Listener thread: fires OnContextCreated.
  virtual void ContextCreated(TServerContext& Context);
  // Listener thread, the connection limit reached: e.g. write a refusal line. The
  // connection is closed afterwards. Default: nothing. Exceptions are swallowed.
  virtual void DoMaxConnectionsExceeded(TConnection& Connection);
  // Connection thread, first: work that may wait on the client and must not hold the
  // listener (fires OnPrepare). An exception discards the connection silently.
  virtual void DoPrepare(TServerContext& Context);
  // Connection thread.
  virtual void DoConnect(TServerContext& Context);
  // Connection thread, the run operation; called again while it returns true. Default:
  // fires OnExecute (when assigned), then returns Connection().Connected().
  virtual bool DoExecute(TServerContext& Context);
  virtual void DoDisconnect(TServerContext& Context);

  // TTcpServerOf runs it before any derived part is destroyed.
  void Deactivate();

private:
  struct TListener;
  struct TWorker;
  void Activate();
  void ListenerLoop(TListener& L);
  void Accepted(TListener& L, TSocketFd Socket);
  static void* WorkerEntry(void* Arg);
  void WorkerLoop(TWorker* W);
  void RunConnection(TServerContext* Context);
  bool Park(TWorker* W, std::unique_lock<std::mutex>& Held);
  void ReapFinished();

  bool FActive = false;  // main thread only
  std::vector<std::unique_ptr<TListener>> FListeners;

  // over FContexts, FWorkers, FFinished, FIdle, FLive, FStarted, FStopping, the workers
  mutable std::mutex FContextLock;
  std::condition_variable FContextCond;
  std::list<std::unique_ptr<TServerContext>> FContexts;
  std::list<std::unique_ptr<TWorker>> FWorkers;
  std::vector<std::unique_ptr<TWorker>> FFinished;
  std::vector<TWorker*> FIdle;  // the most recently parked last: its stack is warm
  size_t FLive = 0;
  size_t FStarted = 0;
  bool FStopping = false;  // no thread parks from now on
};

// A server as it is made and destroyed: TServer (TTcpServer or a class derived from it)
// with a destructor that stops the server, waiting for every connection thread, before
// any part of TServer is destroyed. So no handler or override ever runs on a destroyed
// object, and no derived server has to remember to stop itself.
template <typename TServer>
class TTcpServerOf final : public TServer {
public:
  template <typename... TArgs>
  explicit TTcpServerOf(TArgs&&... AArgs) : TServer(TTcpServer::TKey(), std::forward<TArgs>(AArgs)...) {}
  ~TTcpServerOf() override { this->Deactivate(); }
};
