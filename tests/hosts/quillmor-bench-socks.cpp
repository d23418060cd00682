// Benchmark helper for bench/bench.sh, loopback only. Sub-commands:
//   proxy  --port P [--host H] [--buffer KiB] [--user U --pass W] [--nowindow 1]
//          runs one SOCKS TProxyServer until SIGINT/SIGTERM; prints "READY <port>".
//   target --port P      TCP peer: first byte 'D' = send without end, 'E' = echo.
//   stream --target P [--socks P] --bytes N [--streams K]
//          downloads N bytes in all over K streams; prints "MiBps <value>".
//   connrate --target P [--socks P] [--seconds S] [--parallel K]
//          new connection + one echo round trip, again and again; prints "connps <value>".
//   hold   --target P [--socks P] --count N [--seconds S]
//          opens N relays, checks each, prints "HELD <n>", waits S s, checks them again,
//          prints "OK <n>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/MainForm.h"
#include "core/MemoryMainForm.h"
#include "core/UlvoBase.h"
#include "platform/MainThread.h"
#include "platform/ProcessSetup.h"
#include "proxy/ProxyServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Holds both ends of a SOCKS benchmark, so that a script can start the proxy and the target as
// processes and run a client command against them. The clients go through Open, which connects
// directly or through the proxy, so the same measurement can be made with and without it. The
// first byte on a connection then tells the target what to do. Measured values go to standard
// output and failures into the exit code. The proxy and the target run until a signal sets this
// flag.
std::atomic<bool> GStop{false};

// Does not wake anyone; the proxy's wait of 500 ms and the target's poll of 200 ms bound how long
// the flag goes unnoticed.
void OnSignal(int) { GStop = true; }

// The window's log view, reduced to a line count so a long run does not grow it.
class TCountingForm : public TMemoryMainForm {
public:
  // Shows the first three lines, enough for a start message or its error, and just counts the
  // rest.
  void LogMemoLine(const std::string& ALine) override {
    if (++FLines <= 3) std::fprintf(stderr, "%s\n", ALine.c_str());
  }
  long long FLines = 0;
};

// Reads pairs from the third argument on and keeps the dashes in the key. A later duplicate wins,
// and a last key without a value is dropped.
std::map<std::string, std::string> Args(int argc, char** argv) {
  std::map<std::string, std::string> m;
  for (int i = 2; i + 1 < argc; i += 2) m[argv[i]] = argv[i + 1];
  return m;
}

// The default applies when the key is absent; a value that is no number gives 0 instead.
long long Num(const std::map<std::string, std::string>& m, const char* k, long long def) {
  auto it = m.find(k);
  return it == m.end() ? def : std::atoll(it->second.c_str());
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Turns off the delay for small segments, which would otherwise distort the one-byte round
  // trips.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A send may take only part of the data, so it repeats until all is out. False means that the
// connection failed, possibly after some bytes had left.
bool SendAll(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads exactly n bytes. An end of stream before that counts as failure, like an error.
bool RecvAll(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n) {
    ssize_t r = ::recv(fd, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Opens a connection to the target, through the SOCKS 5 proxy when socksPort != 0.
int Open(uint16_t socksPort, uint16_t targetPort) {
  // Port 0 stands for no proxy, which is also the default when --socks is not given.
  if (!socksPort) return ConnectLoopback(targetPort);
  int fd = ConnectLoopback(socksPort);
  if (fd < 0) return -1;
  // Greeting and request one after the other: not every server takes them together.
  const unsigned char hello[] = {5, 1, 0};
  const unsigned char req[] = {5,
                               1,
                               0,
                               1,
                               127,
                               0,
                               0,
                               1,
                               static_cast<unsigned char>(targetPort >> 8),
                               static_cast<unsigned char>(targetPort & 0xFF)};
  // A reply with an IPv4 address has 10 bytes: 4 of header, 4 of address and 2 of port. All are
  // read, so none of them is mistaken for target data later.
  unsigned char method[2], rep[10];
  // The chain runs left to right and stops at the first failure, so the request goes out only
  // after the proxy has chosen method 0, no authentication.
  if (!SendAll(fd, hello, sizeof hello) || !RecvAll(fd, method, sizeof method) || method[1] != 0 ||
      !SendAll(fd, req, sizeof req) || !RecvAll(fd, rep, sizeof rep) || rep[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int RunProxy(const std::map<std::string, std::string>& m) {
  MainThread::SetMainThread();
  TCountingForm form;
  // --nowindow 1: no window at all, so log lines skip the hand-over (to measure its cost).
  if (Num(m, "--nowindow", 0) == 0) SetMainForm(&form);
  // Held by pointer so that it can be destroyed at a chosen point, before the form is
  // unregistered.
  auto proxy = std::make_unique<TProxyServer>();
  proxy->Name().SetValue("Bench");
  proxy->Host().SetValue(m.count("--host") ? m.at("--host") : "127.0.0.1");
  proxy->Port().SetValue(static_cast<int32_t>(Num(m, "--port", 1080)));
  proxy->Queue().SetValue(static_cast<int32_t>(Num(m, "--queue", 1024)));
  proxy->Limit().SetValue(0);
  proxy->Wait().SetValue(5);
  proxy->Buffer().SetValue(static_cast<int32_t>(Num(m, "--buffer", 64)));
  proxy->Secure().SetValue(0);
  proxy->IsEnable().SetValue(true);
  proxy->IsFive().SetValue(true);
  proxy->IsFour().SetValue(true);
  proxy->IsHTTP().SetValue(false);
  if (m.count("--user")) proxy->User().SetValue(m.at("--user"));
  if (m.count("--pass")) proxy->Pass().SetValue(m.at("--pass"));
  proxy->DoStart();
  // A failed start shows up as a service that is not listening; the form has then printed the log
  // lines.
  if (!proxy->Listening()) return 1;
  std::printf("READY %d\n", proxy->Port().Value());
  std::fflush(stdout);
  while (!GStop) MainThread::WaitPumpingFor([] { return GStop.load(); }, std::chrono::milliseconds(500));
  proxy->DoStop();
  // Destroys the stopped proxy while the form is still registered.
  proxy.reset();
  SetMainForm(nullptr);
  return 0;
}

int RunTarget(const std::map<std::string, std::string>& m) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets the target be restarted on the same port while connections of an earlier run are still
  // winding down.
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(Num(m, "--port", 0)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A long queue, so that bursts of new connections from connrate and hold wait there instead of
  // being refused.
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4096) != 0) {
    std::perror("target bind");
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  // Static because the detached threads read it without owning it, and they may still run when
  // this function returns.
  static std::vector<char> block(1 << 20, 'x');
  while (!GStop) {
    // The timeout of 200 ms gives the loop a chance to see the stop flag when no client connects.
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The thread gets its own copy of the descriptor, as the variable ends with this pass of the
    // loop, and closes it when done.
    std::thread([fd] {
      char mode = 0;
      if (::recv(fd, &mode, 1, 0) == 1) {
        if (mode == 'D') {
          // Sends until the client closes its end and a send fails.
          while (SendAll(fd, block.data(), block.size())) {
          }
        } else {
          // Any first byte other than 'D' leads here. That byte is not echoed; the echo begins
          // with the one after it.
          char buf[16384];
          for (;;) {
            ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r <= 0 || !SendAll(fd, buf, static_cast<size_t>(r))) break;
          }
        }
      }
      ::close(fd);
    }).detach();
  }
  return 0;
}

int RunStream(const std::map<std::string, std::string>& m) {
  const uint16_t socks = static_cast<uint16_t>(Num(m, "--socks", 0));
  const uint16_t target = static_cast<uint16_t>(Num(m, "--target", 0));
  const long long total = Num(m, "--bytes", 1LL << 30);
  const int streams = static_cast<int>(Num(m, "--streams", 1));
  std::atomic<int> failed{0};
  std::vector<int> fds;
  // All streams are opened before the clock starts, so the result covers transfer and not
  // connection set-up.
  for (int i = 0; i < streams; ++i) {
    int fd = Open(socks, target);
    if (fd < 0) {
      std::fprintf(stderr, "open failed\n");
      return 1;
    }
    fds.push_back(fd);
  }
  auto t0 = Clock::now();
  std::vector<std::thread> th;
  for (int i = 0; i < streams; ++i) {
    // The index is captured by value because the loop changes it; the vectors are shared by
    // reference and stay unchanged until the join.
    th.emplace_back([&, i] {
      int fd = fds[i];
      if (!SendAll(fd, "D", 1)) {
        ++failed;
        return;
      }
      std::vector<char> buf(1 << 20);
      long long want = total / streams;
      while (want > 0) {
        // Never asks for more than is still wanted, since the target sends without end and the
        // count must stop at the stream's share.
        ssize_t r = ::recv(fd, buf.data(), static_cast<size_t>(std::min<long long>(want, buf.size())), 0);
        if (r <= 0) {
          ++failed;
          return;
        }
        want -= r;
      }
    });
  }
  // The descriptors are closed after the join, because the threads still read from them until
  // then.
  for (auto& t : th) t.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int fd : fds) ::close(fd);
  // One failed stream voids the result, since the rate below assumes that the whole amount
  // arrived.
  if (failed) {
    std::fprintf(stderr, "%d streams failed\n", failed.load());
    return 1;
  }
  // For example, 1 GiB in 2 s gives 1024 / 2 = 512.0.
  std::printf("MiBps %.1f\n", static_cast<double>(total) / (1024.0 * 1024.0) / s);
  return 0;
}

int RunConnRate(const std::map<std::string, std::string>& m) {
  const uint16_t socks = static_cast<uint16_t>(Num(m, "--socks", 0));
  const uint16_t target = static_cast<uint16_t>(Num(m, "--target", 0));
  const double seconds = static_cast<double>(Num(m, "--seconds", 3));
  const int parallel = static_cast<int>(Num(m, "--parallel", 8));
  std::atomic<long long> done{0}, failed{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto t0 = Clock::now();
  std::vector<std::thread> th;
  for (int i = 0; i < parallel; ++i) {
    th.emplace_back([&] {
      while (Clock::now() < end) {
        int fd = Open(socks, target);
        char c = 'E', p = '!', back = 0;
        // 'E' selects echo mode, then one '!' must come back. The test of the descriptor comes
        // first, so a failed open counts as a failure without touching the socket.
        if (fd >= 0 && SendAll(fd, &c, 1) && SendAll(fd, &p, 1) && RecvAll(fd, &back, 1) && back == '!')
          ++done;
        else
          ++failed;
        if (fd >= 0) ::close(fd);
      }
    });
  }
  for (auto& t : th) t.join();
  // Uses the time really taken, because a round trip begun just before the end still finishes and
  // is counted.
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("connps %.0f failed %lld\n", static_cast<double>(done.load()) / s, failed.load());
  // Tolerates failures up to one hundredth of the successes: with 1000 done, 10 failures pass and
  // 11 do not. Below 100 done the limit rounds down to 0.
  return failed.load() > done.load() / 100 ? 1 : 0;
}

int RunHold(const std::map<std::string, std::string>& m) {
  const uint16_t socks = static_cast<uint16_t>(Num(m, "--socks", 0));
  const uint16_t target = static_cast<uint16_t>(Num(m, "--target", 0));
  const int count = static_cast<int>(Num(m, "--count", 1000));
  const int seconds = static_cast<int>(Num(m, "--seconds", 3));
  std::vector<int> fds;
  // One byte out and the same byte back. It works only after 'E' has put the connection into echo
  // mode.
  auto ping = [](int fd) {
    char c = '#', back = 0;
    return SendAll(fd, &c, 1) && RecvAll(fd, &back, 1) && back == '#';
  };
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    int fd = Open(socks, target);
    // A connection that cannot be opened is skipped, not retried; it shows as a lower HELD count.
    if (fd < 0) continue;
    // A relay that has gone silent fails its check after 10 s instead of hanging the run.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char e = 'E';
    if (SendAll(fd, &e, 1) && ping(fd)) {
      fds.push_back(fd);
      ++ok;
    } else {
      ::close(fd);
    }
  }
  std::printf("HELD %d\n", ok);
  // Flushed before the sleep, so that a script can act while the connections are being held.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  int again = 0;
  for (int fd : fds) again += ping(fd) ? 1 : 0;
  std::printf("OK %d\n", again);
  for (int fd : fds) ::close(fd);
  // Compares with the number asked for, not the number opened: 999 good relays out of 1000 give
  // exit code 1.
  return again == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s proxy|target|stream|connrate|hold [--key value]...\n", argv[0]);
    return 2;
  }
  const std::string cmd = argv[1];
  // A write to a closed connection then returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (cmd == "proxy") ProcessSetup::ForServing();
  // These two commands run until told to stop. The measuring commands keep the default action, so
  // a signal ends them at once.
  if (cmd == "proxy" || cmd == "target") {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
  }
  const auto m = Args(argc, argv);
  try {
    if (cmd == "proxy") return RunProxy(m);
    if (cmd == "target") return RunTarget(m);
    if (cmd == "stream") return RunStream(m);
    if (cmd == "connrate") return RunConnRate(m);
    if (cmd == "hold") return RunHold(m);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
  return 2;
}
