// The TCP server: event order and threads, peer texts, listen errors, the connection
// limit, drops, deactivation while threads wait for the main thread, and no descriptor or
// thread left behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/MainThread.h"
#include "platform/MemoryTrim.h"
#include "platform/NetError.h"
#include "platform/NetTcpServer.h"
#include "support/NetTestUtil.h"

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using Kit::MsSince;

namespace {

// Runs a line-echo server on loopback ports and checks it from three sides: replies on raw client
// sockets, events seen by its handlers, and process-wide counts of threads and descriptors.
// Handlers run on the server's threads, so what they record goes through a locked log, a mutex or
// an atomic, and a test polls for the expected state before it compares. Ports are mostly left to
// the kernel and read back once the server is active. The later tests lower process limits or
// destroy a live server, and then check that it still serves or has stopped completely.
struct TEventLog {
  std::mutex Lock;
  std::vector<std::pair<std::string, std::thread::id>> Items;
  // The thread id is taken in the caller, so an entry tells which thread ran the handler as well
  // as when it ran relative to the others.
  void Add(std::string S) {
    std::lock_guard<std::mutex> g(Lock);
    Items.emplace_back(std::move(S), std::this_thread::get_id());
  }
  size_t Size() {
    std::lock_guard<std::mutex> g(Lock);
    return Items.size();
  }
  // Copies the names under the lock, so a test can compare the list while a late event may still
  // be added.
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> g(Lock);
    std::vector<std::string> v;
    for (auto& i : Items) v.push_back(i.first);
    return v;
  }
};

class NetTcpServerTest : public ::testing::Test {
protected:
  // Runs on the test's own thread, which is the one the handlers' Synchronize calls later wait
  // for.
  void SetUp() override { MainThread::SetMainThread(); }
  // Port 0 lets the kernel pick a free port, so callers must ask BoundPort() for the real one
  // after this returns.
  static void Listen(TTcpServer& S, const std::string& IP, TIPVersion V, uint16_t Port = 0) {
    S.Bindings = {{IP, Port, V}};
    S.SetActive(true);
  }
};

// Echoes lines; the refusal line of the HTTP proxy for the limit.
class TEchoServerBase : public TTcpServer {
public:
  using TTcpServer::TTcpServer;
  std::atomic<int> Exceeded{0};

protected:
  // Returning true asks for another round, so one connection serves line after line until ReadLn
  // throws. ReadLn drops the line end and WriteLn adds CR LF: "x\n" comes back as "echo:x\r\n".
  bool DoExecute(TServerContext& C) override {
    std::string line = C.Connection().ReadLn();
    C.Connection().WriteLn("echo:" + line);
    return true;
  }
  // Gets the bare connection because a peer over the limit never has a context. The client reads
  // this one line and then the end of the stream.
  void DoMaxConnectionsExceeded(TConnection& C) override {
    ++Exceeded;
    C.WriteLn("300 Too many connections. Try again later.");
  }
};
using TEchoServer = TTcpServerOf<TEchoServerBase>;

TEST_F(NetTcpServerTest, EventsComeInOrderOnTheirThreads) {
  TEchoServer s;
  TEventLog log;
  std::string exception;
  s.OnContextCreated = [&](TServerContext& c) { log.Add("created " + c.PeerIP()); };
  s.OnConnect = [&](TServerContext&) { log.Add("connect"); };
  s.OnDisconnect = [&](TServerContext&) { log.Add("disconnect"); };
  s.OnException = [&](TServerContext&, const std::exception& e) {
    exception = e.what();
    log.Add("exception");
  };
  Listen(s, "127.0.0.1", TIPVersion::IPv4);
  {
    Kit::TRawClient c("127.0.0.1", s.BoundPort());
    c.Send("hello\r\n");
    EXPECT_EQ(c.RecvLine(), "echo:hello\r\n");
  }
  ASSERT_TRUE(Kit::PumpUntil([&] { return log.Size() == 4; }));
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"created 127.0.0.1", "connect", "disconnect", "exception"}));
  EXPECT_EQ(exception, "Connection Closed Gracefully.");
  auto main = std::this_thread::get_id();
  std::lock_guard<std::mutex> g(log.Lock);
  EXPECT_NE(log.Items[0].second, main);
  EXPECT_NE(log.Items[0].second, log.Items[1].second);  // listener thread vs connection thread
  EXPECT_EQ(log.Items[1].second, log.Items[2].second);
  EXPECT_EQ(log.Items[2].second, log.Items[3].second);
}

TEST_F(NetTcpServerTest, ContextCreatedFailureDiscardsTheConnection) {
  TEchoServer s;
  std::atomic<int> connects{0}, created{0};
  s.OnContextCreated = [&](TServerContext&) {
    if (created++ == 0) throw ENetException("handshake failed");
  };
  s.OnConnect = [&](TServerContext&) { ++connects; };
  Listen(s, "127.0.0.1", TIPVersion::IPv4);
  Kit::TRawClient first("127.0.0.1", s.BoundPort());
  EXPECT_TRUE(first.Closed());
  Kit::TRawClient second("127.0.0.1", s.BoundPort());
  second.Send("x\n");
  EXPECT_EQ(second.RecvLine(), "echo:x\r\n");
  EXPECT_EQ(connects.load(), 1);
}

TEST_F(NetTcpServerTest, RefusedConnectionStillRunsItsThread) {
  TEchoServer s;
  TEventLog log;
  s.OnContextCreated = [&](TServerContext& c) {
    c.UserData = std::string("refused");  // the user's record reaches the connection thread
    c.Connection().Close();  // refusal from the listener thread
  };
  s.OnConnect = [&](TServerContext& c) {
    const auto* mark = std::any_cast<std::string>(&c.UserData);
    log.Add(mark ? "connect " + *mark : "connect");
  };
  s.OnDisconnect = [&](TServerContext&) { log.Add("disconnect"); };
  s.OnException = [&](TServerContext&, const std::exception& e) { log.Add(e.what()); };
  Listen(s, "127.0.0.1", TIPVersion::IPv4);
  Kit::TRawClient c("127.0.0.1", s.BoundPort());
  EXPECT_TRUE(c.Closed());
  ASSERT_TRUE(Kit::PumpUntil([&] { return log.Size() == 3; }));
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"connect refused", "disconnect", "Connection Closed Gracefully."}));
}

TEST_F(NetTcpServerTest, PeerTextOfIPv4AndIPv6Peers) {
  struct TCase {
    std::string Listen;
    TIPVersion V;
    std::string From;
  } cases[] = {{"::", TIPVersion::IPv6, "127.0.0.1"},
               {"::", TIPVersion::IPv6, "::1"},
               {"::1", TIPVersion::IPv6, "::1"},
               {"0.0.0.0", TIPVersion::IPv4, "127.0.0.1"},
               {"127.0.0.1", TIPVersion::IPv4, "127.0.0.1"}};
  for (auto& k : cases) {
    TEchoServer s;
    std::mutex m;
    std::string peer;
    uint16_t peerPort = 0;
    s.OnContextCreated = [&](TServerContext& c) {
      std::lock_guard<std::mutex> g(m);
      peer = c.PeerIP();
      peerPort = c.PeerPort();
    };
    Listen(s, k.Listen, k.V);
    Kit::TRawClient c(k.From, s.BoundPort());
    c.Send("a\n");
    EXPECT_EQ(c.RecvLine(), "echo:a\r\n");
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(peer, k.From) << k.Listen;
    EXPECT_EQ(peerPort, c.LocalPort());
  }
}

TEST_F(NetTcpServerTest, ListenFailureCarriesTheSystemText) {
  TEchoServer a, b;
  Listen(a, "127.0.0.1", TIPVersion::IPv4);
  // Server a stays active and holds the port, so the bind of b must fail.
  b.Bindings = {{"127.0.0.1", a.BoundPort(), TIPVersion::IPv4}};
  try {
    b.SetActive(true);
    FAIL() << "second bind worked";
  } catch (const ESocketError& e) {
    EXPECT_STREQ(e.what(), "Address already in use");
  }
  // A failed activation has to leave the server inactive, not half started.
  EXPECT_FALSE(b.Active());
  TEchoServer c;
  // Port 0 rules out a clash of ports, so the address alone makes this bind fail.
  c.Bindings = {{"192.0.2.1", 0, TIPVersion::IPv4}};  // not an address of this machine
  try {
    c.SetActive(true);
    FAIL();
  } catch (const ESocketError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign requested address");
  }
  EXPECT_FALSE(c.Active());
}

TEST_F(NetTcpServerTest, RestartRightAfterStopBindsTheSamePort) {
  TEchoServer s;
  Listen(s, "127.0.0.1", TIPVersion::IPv4);
  uint16_t port = s.BoundPort();
  s.OnConnect = [](TServerContext& c) { c.Connection().Close(); };  // we close first: TIME_WAIT here
  for (int i = 0; i < 3; ++i) {
    Kit::TRawClient c("127.0.0.1", port);
    EXPECT_TRUE(c.Closed());
  }
  s.SetActive(false);
  s.Bindings = {{"127.0.0.1", port, TIPVersion::IPv4}};
  EXPECT_NO_THROW(s.SetActive(true));
  EXPECT_EQ(s.BoundPort(), port);
}

TEST_F(NetTcpServerTest, ConnectionLimitRefusesBeforeAnyContext) {
  TEchoServer s;
  std::atomic<int> created{0};
  s.OnContextCreated = [&](TServerContext&) { ++created; };
  s.MaxConnections = 2;
  Listen(s, "127.0.0.1", TIPVersion::IPv4);
  auto a = std::make_unique<Kit::TRawClient>("127.0.0.1", s.BoundPort());
  Kit::TRawClient b("127.0.0.1", s.BoundPort());
  a->Send("1\n");
  b.Send("2\n");
  EXPECT_EQ(a->RecvLine(), "echo:1\r\n");
  EXPECT_EQ(b.RecvLine(), "echo:2\r\n");
  {
    Kit::TRawClient third("127.0.0.1", s.BoundPort());
    EXPECT_EQ(third.RecvAll(), "300 Too many connections. Try again later.\r\n");
  }
  EXPECT_EQ(created.load(), 2);
  EXPECT_EQ(s.Exceeded.load(), 1);
  a.reset();
  ASSERT_TRUE(Kit::PumpUntil([&] { return s.ContextCount() == 1; }));
  Kit::TRawClient fourth("127.0.0.1", s.BoundPort());
  fourth.Send("4\n");
  EXPECT_EQ(fourth.RecvLine(), "echo:4\r\n");
  EXPECT_EQ(created.load(), 3);
}

TEST_F(NetTcpServerTest, DropAbortsEveryConnection) {
  TEchoServer s;
  TEventLog log;
  s.OnDisconnect = [&](TServerContext&) { log.Add("disconnect"); };
  s.OnException = [&](TServerContext&, const std::exception& e) { log.Add(e.what()); };
  Listen(s, "127.0.0.1", TIPVersion::IPv4);
  std::vector<std::unique_ptr<Kit::TRawClient>> cs;
  for (int i = 0; i < 3; ++i) {
    cs.push_back(std::make_unique<Kit::TRawClient>("127.0.0.1", s.BoundPort()));
    cs.back()->Send("x\n");
    EXPECT_EQ(cs.back()->RecvLine(), "echo:x\r\n");
  }
  int dropped = 0;
  s.ForEachContext([&](TServerContext& c) {
    c.Connection().Abort();
    ++dropped;
  });
  EXPECT_EQ(dropped, 3);
  for (auto& c : cs) EXPECT_TRUE(c->Closed());
  ASSERT_TRUE(Kit::PumpUntil([&] { return log.Size() == 6 && s.ThreadCount() == 0; }));
  auto names = log.Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Disconnected."), 3);
  EXPECT_EQ(std::count(names.begin(), names.end(), "disconnect"), 3);
  EXPECT_TRUE(s.Active());
}

TEST_F(NetTcpServerTest, DeactivationCompletesWhileThreadsWaitForTheMainThread) {
  TEchoServer s;
  std::atomic<int> handed{0}, inConnect{0};
  // Every event hands over to the main thread, as logging does.
  s.OnContextCreated = [&](TServerContext&) { MainThread::Synchronize([&] { ++handed; }); };
  s.OnConnect = [&](TServerContext&) {
    ++inConnect;
    MainThread::Synchronize([&] { ++handed; });
  };
  s.OnDisconnect = [&](TServerContext&) { MainThread::Synchronize([&] { ++handed; }); };
  s.OnException = [&](TServerContext&, const std::exception&) { MainThread::Synchronize([&] { ++handed; }); };
  Listen(s, "127.0.0.1", TIPVersion::IPv4);
  std::vector<std::unique_ptr<Kit::TRawClient>> cs;
  for (int i = 0; i < 4; ++i) cs.push_back(std::make_unique<Kit::TRawClient>("127.0.0.1", s.BoundPort()));
  // Let some pass their hand-overs, then stop pumping: the listener and connection threads
  // now sit in Synchronize.
  Kit::PumpUntil([&] { return inConnect.load() >= 1; }, std::chrono::milliseconds(3000));
  std::this_thread::sleep_for(200ms);
  auto t0 = TClock::now();
  s.SetActive(false);
  EXPECT_LT(MsSince(t0), 5000);
  EXPECT_FALSE(s.Active());
  EXPECT_EQ(s.ThreadCount(), 0u);
  EXPECT_EQ(s.ContextCount(), 0u);
  EXPECT_GE(handed.load(), 4);
  for (auto& c : cs) EXPECT_TRUE(c->Closed());
}

TEST_F(NetTcpServerTest, DeactivationEndsConnectionsBlockedInReads) {
  TEchoServer s;
  Listen(s, "::", TIPVersion::IPv6);
  std::vector<std::unique_ptr<Kit::TRawClient>> cs;
  for (int i = 0; i < 5; ++i) cs.push_back(std::make_unique<Kit::TRawClient>("127.0.0.1", s.BoundPort()));
  ASSERT_TRUE(Kit::PumpUntil([&] { return s.ThreadCount() == 5; }));
  auto t0 = TClock::now();
  s.SetActive(false);
  EXPECT_LT(MsSince(t0), 2000);
  for (auto& c : cs) EXPECT_TRUE(c->Closed());
}

TEST_F(NetTcpServerTest, NoDescriptorOrThreadLeftAfterAThousandConnections) {
  // Sanitizer runtimes start a helper thread with the first thread: start one first.
  std::thread([] {}).join();
  // A joined thread may linger in /proc a moment: the baseline is the lowest count seen.
  int threads0 = Kit::CountThreads();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(10ms);
    threads0 = std::min(threads0, Kit::CountThreads());
  }
  int fds0 = Kit::CountOpenFds();
  {
    TEchoServer s;
    std::atomic<int> disconnects{0};
    s.OnDisconnect = [&](TServerContext&) { ++disconnects; };
    Listen(s, "127.0.0.1", TIPVersion::IPv4);
    uint16_t port = s.BoundPort();
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t)
      clients.emplace_back([&, t] {
        for (int i = 0; i < 250; ++i) {
          Kit::TRawClient c("127.0.0.1", port);
          std::string line = std::to_string(t) + "-" + std::to_string(i);
          c.Send(line + "\n");
          if (c.RecvLine() == "echo:" + line + "\r\n") ++ok;
        }
      });
    for (auto& c : clients) c.join();
    EXPECT_EQ(ok.load(), 1000);
    ASSERT_TRUE(Kit::PumpUntil([&] { return disconnects.load() == 1000 && s.ThreadCount() == 0; },
                               std::chrono::milliseconds(20000)));
    // While still listening, ended threads are joined by the listener: one thread more.
    EXPECT_TRUE(Kit::PumpUntil([&] { return Kit::CountThreads() == threads0 + 1; }, std::chrono::milliseconds(5000)))
        << Kit::CountThreads() << " vs " << threads0;
    s.SetActive(false);
    EXPECT_EQ(Kit::CountOpenFds(), fds0);
    EXPECT_TRUE(Kit::PumpUntil([&] { return Kit::CountThreads() == threads0; }, std::chrono::milliseconds(2000)))
        << Kit::CountThreads() << " vs " << threads0;
  }
  EXPECT_EQ(Kit::CountOpenFds(), fds0);
}

TEST_F(NetTcpServerTest, FinishedThreadServesTheNextConnection) {
  TEchoServer s;
  TEventLog log;
  s.OnConnect = [&](TServerContext&) { log.Add("connect"); };
  Listen(s, "127.0.0.1", TIPVersion::IPv4);
  for (int i = 0; i < 3; ++i) {
    {
      Kit::TRawClient c("127.0.0.1", s.BoundPort());
      c.Send("x\n");
      EXPECT_EQ(c.RecvLine(), "echo:x\r\n");
    }
    ASSERT_TRUE(Kit::PumpUntil([&] { return s.ThreadCount() == 0 && s.IdleThreadCount() == 1; }));
  }
  ASSERT_EQ(log.Size(), 3u);
  EXPECT_EQ(log.Items[0].second, log.Items[1].second);
  EXPECT_EQ(log.Items[1].second, log.Items[2].second);
  EXPECT_EQ(s.ThreadsStarted(), 1u);
}

TEST_F(NetTcpServerTest, IdleThreadsAreBoundedAndEndWithDeactivation) {
  std::thread([] {}).join();  // the sanitizers' helper thread, as above
  int threads0 = Kit::CountThreads();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(10ms);
    threads0 = std::min(threads0, Kit::CountThreads());
  }
  TEchoServer s;
  Listen(s, "127.0.0.1", TIPVersion::IPv4);
  const size_t n = TTcpServer::IdleThreadLimit + 4;
  {
    std::vector<std::unique_ptr<Kit::TRawClient>> cs;
    for (size_t i = 0; i < n; ++i) cs.push_back(std::make_unique<Kit::TRawClient>("127.0.0.1", s.BoundPort()));
    for (auto& c : cs) {
      c->Send("b\n");
      EXPECT_EQ(c->RecvLine(), "echo:b\r\n");
    }
    EXPECT_EQ(s.ThreadCount(), n);
  }
  ASSERT_TRUE(Kit::PumpUntil([&] { return s.ThreadCount() == 0; }));
  // A thread parks just after it has left its connection.
  EXPECT_TRUE(Kit::PumpUntil([&] { return s.IdleThreadCount() == TTcpServer::IdleThreadLimit; },
                             std::chrono::milliseconds(1500)));
  EXPECT_EQ(s.IdleThreadCount(), TTcpServer::IdleThreadLimit);
  EXPECT_EQ(s.ThreadsStarted(), n);
  // The listener and the idle threads at most; the others have ended and are joined.
  EXPECT_TRUE(Kit::PumpUntil([&] {
    return Kit::CountThreads() <= threads0 + 1 + static_cast<int>(TTcpServer::IdleThreadLimit);
  })) << Kit::CountThreads()
      << " vs " << threads0;
  auto t0 = TClock::now();
  s.SetActive(false);
  EXPECT_LT(MsSince(t0), 1500) << "deactivation waited for the idle threads' time-out";
  EXPECT_EQ(s.IdleThreadCount(), 0u);
  EXPECT_TRUE(Kit::PumpUntil([&] { return Kit::CountThreads() == threads0; }, std::chrono::milliseconds(2000)))
      << Kit::CountThreads() << " vs " << threads0;
  // Active again: new threads serve, none waits from before.
  Listen(s, "127.0.0.1", TIPVersion::IPv4);
  Kit::TRawClient c("127.0.0.1", s.BoundPort());
  c.Send("c\n");
  EXPECT_EQ(c.RecvLine(), "echo:c\r\n");
  EXPECT_EQ(s.ThreadsStarted(), n + 1);
}

TEST_F(NetTcpServerTest, ConnectionThreadsRunOnTheirOwnStackSize) {
  if (TTcpServer::ConnectionStackSize == 0) GTEST_SKIP() << "the sanitizer builds keep the system's size";
  TEchoServer s;
  std::atomic<size_t> stack{0}, guard{0};
  s.OnConnect = [&](TServerContext&) {
    pthread_attr_t a;
    if (::pthread_getattr_np(::pthread_self(), &a) != 0) return;
    size_t sz = 0, g = 0;
    ::pthread_attr_getstacksize(&a, &sz);
    ::pthread_attr_getguardsize(&a, &g);
    ::pthread_attr_destroy(&a);
    stack = sz;
    guard = g;
  };
  Listen(s, "127.0.0.1", TIPVersion::IPv4);
  Kit::TRawClient c("127.0.0.1", s.BoundPort());
  c.Send("s\n");
  EXPECT_EQ(c.RecvLine(), "echo:s\r\n");
  EXPECT_EQ(stack.load(), TTcpServer::ConnectionStackSize);
  EXPECT_GE(guard.load(), static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
}

// User plus system time of the whole process, all threads together: 1 s and 500000 us give 1.5. A
// sleeping thread adds nothing and a spinning one adds its full running time.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(NetTcpServerTest, OutOfDescriptorsBacksOffAndKeepsListening) {
  TEchoServer s;
  Listen(s, "127.0.0.1", TIPVersion::IPv4);
  // Let the listener settle into its poll, then connect: the kernel completes the
  // connections, and the accepts run into the descriptor limit set below.
  std::this_thread::sleep_for(50ms);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  std::vector<std::unique_ptr<Kit::TRawClient>> cs;
  int lowest;
  {
    // The client sockets are made before the limit drops.
    for (int i = 0; i < 3; ++i) cs.push_back(std::make_unique<Kit::TRawClient>("127.0.0.1", s.BoundPort()));
    ASSERT_TRUE(Kit::PumpUntil([&] { return s.ThreadCount() == 3; }));
  }
  // The pending client's socket exists before the limit drops; its connect needs none.
  TSocketFd pending(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(lowest);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(s.BoundPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);  // no new descriptor fits
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_EQ(::connect(pending.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(600ms);
  double used = CpuSeconds() - cpu0;
  size_t duringLimit = s.ThreadCount();
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_LT(used, 0.3) << "the listener spun on a failing accept";
  EXPECT_EQ(duringLimit, 3u);
  // The listener is still there: the waiting connection and new ones get served.
  timeval tv{5, 0};
  ::setsockopt(pending.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::send(pending.Get(), "p\n", 2, MSG_NOSIGNAL), 2);
  char buf[16] = {0};
  size_t got = 0;
  while (got < 8) {
    ssize_t r = ::recv(pending.Get(), buf + got, sizeof buf - 1 - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  EXPECT_STREQ(buf, "echo:p\r\n");
  Kit::TRawClient later("127.0.0.1", s.BoundPort());
  later.Send("l\n");
  EXPECT_EQ(later.RecvLine(), "echo:l\r\n");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLMOR_NO_AS_LIMIT 1
#else
// Address space for the process as it stands plus a little: a new thread's 8 MiB stack
// cannot be mapped any more.
size_t VmSizeBytes() {
  std::string status = Kit::ReadFile("/proc/self/status");
  size_t at = status.find("VmSize:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 7)) * 1024;
}
#endif

TEST_F(NetTcpServerTest, FailedThreadStartLeaksNothing) {
#ifdef QUILLMOR_NO_AS_LIMIT
  GTEST_SKIP() << "sanitizer runtimes need their own address space reservations";
#else
  TEchoServer s;
  std::atomic<int> created{0}, connects{0};
  s.OnContextCreated = [&](TServerContext&) { ++created; };
  s.OnConnect = [&](TServerContext&) { ++connects; };
  Listen(s, "127.0.0.1", TIPVersion::IPv4);
  {
    Kit::TRawClient warm("127.0.0.1", s.BoundPort());  // the client side's own set-up
    warm.Send("w\n");
    EXPECT_EQ(warm.RecvLine(), "echo:w\r\n");
  }
  // The warm connection's thread waits for a next connection a while, then ends.
  ASSERT_TRUE(Kit::PumpUntil([&] { return s.ThreadCount() == 0 && s.IdleThreadCount() == 0; },
                             std::chrono::milliseconds(10000)));
  // The listener joins ended threads within a second; only then is their stack cached.
  std::this_thread::sleep_for(1200ms);
  int fds0 = Kit::CountOpenFds();
  TSocketFd pending(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(s.BoundPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Threads parked here take up the C library's cache of old stacks, so the next thread
  // really needs a new mapping.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::thread> parked;
  for (int i = 0; i < 8; ++i) parked.emplace_back([released] { released.wait(); });
  // The same for stacks of the connection threads' size.
  std::vector<pthread_t> parkedSmall;
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ::pthread_attr_setstacksize(&attr, TTcpServer::ConnectionStackSize);
  for (int i = 0; i < 8; ++i) {
    pthread_t t;
    auto wait = [](void* F) -> void* {
      static_cast<std::shared_future<void>*>(F)->wait();
      return nullptr;
    };
    if (::pthread_create(&t, &attr, wait, &released) == 0) parkedSmall.push_back(t);
  }
  ::pthread_attr_destroy(&attr);
  rlimit old{};
  ::getrlimit(RLIMIT_AS, &old);
  rlimit low = old;
  low.rlim_cur = VmSizeBytes() + TTcpServer::ConnectionStackSize / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &low), 0);
  int rc = ::connect(pending.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  // The listener accepts, makes the context and fails to start its thread.
  bool refused = Kit::PumpUntil([&] { return created.load() == 2; }, std::chrono::milliseconds(3000));
  std::this_thread::sleep_for(100ms);
  ::setrlimit(RLIMIT_AS, &old);
  release.set_value();
  for (auto& t : parked) t.join();
  for (pthread_t t : parkedSmall) ::pthread_join(t, nullptr);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(refused);
  char c;
  timeval tv{3, 0};
  ::setsockopt(pending.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(pending.Get(), &c, 1, 0), 0) << "the connection without a thread is closed";
  pending.Reset();
  EXPECT_EQ(connects.load(), 1);
  EXPECT_EQ(s.ContextCount(), 0u);
  EXPECT_EQ(Kit::CountOpenFds(), fds0);
  Kit::TRawClient after("127.0.0.1", s.BoundPort());
  after.Send("a\n");
  EXPECT_EQ(after.RecvLine(), "echo:a\r\n");
#endif
}

TEST_F(NetTcpServerTest, ServesSeveralBindings) {
  TEchoServer s;
  s.Bindings = {{"127.0.0.1", 0, TIPVersion::IPv4}, {"::1", 0, TIPVersion::IPv6}};
  s.SetActive(true);
  Kit::TRawClient a("127.0.0.1", s.BoundPort(0));
  Kit::TRawClient b("::1", s.BoundPort(1));
  a.Send("a\n");
  b.Send("b\n");
  EXPECT_EQ(a.RecvLine(), "echo:a\r\n");
  EXPECT_EQ(b.RecvLine(), "echo:b\r\n");
}

// No server can be made except as TTcpServerOf, which stops it before its derived parts go.
static_assert(!std::is_default_constructible_v<TTcpServer>);
// The inherited constructor takes a key, so a class derived from the server cannot be
// default-constructed either. The wrapper supplies the key.
static_assert(!std::is_default_constructible_v<TEchoServerBase>);
static_assert(std::is_default_constructible_v<TEchoServer>);

// What a server's overrides saw; it outlives the server.
struct TWatch {
  std::atomic<bool> Destroyed{false};  // the derived server's destructor has begun
  std::atomic<int> Executes{0};
  std::atomic<int> Disconnects{0};
  std::atomic<int> AfterDestroy{0};  // overrides that ran once it had
};

class TWatchedServer : public TTcpServer {
public:
  // The wrapper passes the key ahead of the caller's arguments, so make_unique below names only
  // the watch.
  TWatchedServer(TKey AKey, TWatch& AWatch) : TTcpServer(AKey), FWatch(AWatch) {}
  // Sets the flag as the first step of this class's destruction; the wrapper's destructor has
  // already finished by then.
  ~TWatchedServer() override { FWatch.Destroyed.store(true); }

protected:
  bool DoExecute(TServerContext& C) override {
    Note();
    ++FWatch.Executes;
    // Long enough for the destruction to begin while the connection waits here.
    C.Connection().WaitForData(-1);
    // Checked again after the wait, since the destruction begins while the thread is held there.
    Note();
    return TTcpServer::DoExecute(C);
  }
  void DoDisconnect(TServerContext& C) override {
    Note();
    ++FWatch.Disconnects;
    TTcpServer::DoDisconnect(C);
  }

private:
  void Note() {
    if (FWatch.Destroyed.load()) ++FWatch.AfterDestroy;
  }
  TWatch& FWatch;
};

TEST_F(NetTcpServerTest, DestroyingAServerWithLiveConnectionsRunsNoOverrideOnADestroyedObject) {
  constexpr int Connections = 4;
  TWatch watch;
  auto s = std::make_unique<TTcpServerOf<TWatchedServer>>(watch);
  Listen(*s, "127.0.0.1", TIPVersion::IPv4);
  std::vector<std::unique_ptr<Kit::TRawClient>> clients;
  for (int i = 0; i < Connections; ++i)
    clients.push_back(std::make_unique<Kit::TRawClient>("127.0.0.1", s->BoundPort()));
  ASSERT_TRUE(Kit::PumpUntil([&] { return watch.Executes.load() == Connections; }));
  s.reset();  // while every connection thread waits inside an override
  EXPECT_TRUE(watch.Destroyed.load());
  EXPECT_EQ(watch.Disconnects.load(), Connections);
  EXPECT_EQ(watch.AfterDestroy.load(), 0);
}

}  // namespace

// Memory goes back to the system once a burst of connections has ended, and not while a
// light load goes on: one connection after another never trims; the fall of a burst to
// the low count trims within about a second, and again for the threads still ending.
TEST_F(NetTcpServerTest, TrimAfterABurstEndsNotUnderLightLoad) {
  TEchoServer s;
  Listen(s, "127.0.0.1", TIPVersion::IPv4);
  const size_t trims0 = MemoryTrim::TrimCount();
  int threads0 = 0;
  for (int i = 0; i < 20; ++i) {
    Kit::TRawClient c("127.0.0.1", s.BoundPort());
    c.Send("x\n");
    EXPECT_EQ(c.RecvLine(), "echo:x\r\n");
    c.Close();
    ASSERT_TRUE(Kit::PumpUntil([&] { return s.ThreadCount() == 0; }));
  }
  Kit::PumpUntil([] { return false; }, std::chrono::milliseconds(1500));
  EXPECT_EQ(MemoryTrim::TrimCount(), trims0);
  ASSERT_TRUE(Kit::PumpUntil([&] { return s.IdleThreadCount() == 0; }, std::chrono::milliseconds(5000)));
  threads0 = Kit::CountThreads();  // no connection thread left, no trimming helper

  // A burst: more than the low count open at once, then all gone.
  const size_t burst = MemoryTrim::LowConnections * 3;
  std::vector<std::unique_ptr<Kit::TRawClient>> cs;
  for (size_t i = 0; i < burst; ++i) {
    cs.push_back(std::make_unique<Kit::TRawClient>("127.0.0.1", s.BoundPort()));
    cs.back()->Send("x\n");
    EXPECT_EQ(cs.back()->RecvLine(), "echo:x\r\n");
  }
  EXPECT_EQ(MemoryTrim::OpenConnections(), burst);
  Kit::PumpUntil([] { return false; }, std::chrono::milliseconds(1200));
  EXPECT_EQ(MemoryTrim::TrimCount(), trims0);  // no trim while the load is high
  // Down to the low count and not below: the trim waits for no one more.
  while (cs.size() > MemoryTrim::LowConnections) cs.pop_back();
  ASSERT_TRUE(Kit::PumpUntil([&] { return MemoryTrim::OpenConnections() == MemoryTrim::LowConnections; }));
  const auto t0 = TClock::now();
  ASSERT_TRUE(Kit::PumpUntil([&] { return MemoryTrim::TrimCount() > trims0; }, std::chrono::milliseconds(3000)));
  EXPECT_LT(MsSince(t0), 2000);
  // One more pass a second later for the threads still ending, then quiet.
  ASSERT_TRUE(Kit::PumpUntil([&] { return MemoryTrim::TrimCount() >= trims0 + 2; }, std::chrono::milliseconds(5000)));
  EXPECT_GE(MsSince(t0), 900);
  Kit::PumpUntil([] { return false; }, std::chrono::milliseconds(1500));
  EXPECT_EQ(MemoryTrim::TrimCount(), trims0 + 2);
  // The last few closing is no burst; the helper that trimmed is gone with the idle threads.
  cs.clear();
  ASSERT_TRUE(Kit::PumpUntil([&] { return MemoryTrim::OpenConnections() == 0; }));
  EXPECT_TRUE(Kit::PumpUntil([&] { return s.IdleThreadCount() == 0 && Kit::CountThreads() <= threads0; },
                             std::chrono::milliseconds(5000)))
      << Kit::CountThreads() << " vs " << threads0;
  EXPECT_EQ(MemoryTrim::TrimCount(), trims0 + 2);
}
