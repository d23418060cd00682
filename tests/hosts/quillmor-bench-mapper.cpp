// Runs one port mapper until SIGTERM/SIGINT, for the benchmark script and manual runs.
// Usage: quillmor-bench-mapper --own-port N --map-port N [--own-host H] [--map-host H]
//        [--tcp] [--udp] [--buffer KiB] [--secure L] [--log]
// Without --tcp/--udp both are on. The main thread pumps hand-overs as the window would.
// Datagram tools of the benchmark (loopback):
//        quillmor-bench-mapper udp-send PORT COUNT RATE SIZE   RATE 0 = as fast as it can
//        quillmor-bench-mapper udp-count PORT IDLEMS   prints "count <n> seconds <first..last>"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/MainForm.h"
#include "core/MemoryMainForm.h"
#include "core/UlvoBase.h"
#include "mapper/PortMapper.h"
#include "platform/MainThread.h"
#include "platform/ProcessSetup.h"

namespace {

// Offers two datagram tools and a port mapper, chosen by the first argument and the argument
// count. The tools use plain sockets and return before the mapper's environment is set up. In
// mapper mode main reads the options, registers an in-memory form, starts the mapper and takes
// success from the last log line. It then pumps until the signal handler sets this flag and prints
// the mapper's totals.
std::atomic<bool> GStop{false};

// Sets the flag before waking the main thread, so the wait in main finds it set and need not run
// out its interval.
void OnSignal(int) {
  GStop = true;
  MainThread::Wake();
}

sockaddr_in Loopback(int Port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(Port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Paces against the start time and not the previous send, so a late datagram is followed by
// quicker ones and the average rate holds. At RATE 1000, datagram 500 is due 0.5 s after the
// start.
int UdpSend(int Port, long Count, long Rate, int Size) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = Loopback(Port);
  std::string payload(static_cast<size_t>(Size), 'u');
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  long sent = 0;
  for (long i = 0; i < Count; ++i) {
    if (Rate > 0) {
      // Multiplying before dividing keeps the precision: at rate 3, datagram 1 is due after
      // 333333333 ns.
      const auto due = start + std::chrono::nanoseconds(i * 1000000000LL / Rate);
      // Spins instead of sleeping, because the gaps at high rates are shorter than a sleep can
      // keep.
      while (Clock::now() < due) {
      }
    }
    // Counts what the local system accepted, which says nothing about arrival; udp-count measures
    // that.
    if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) ++sent;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("sent %ld seconds %.3f\n", sent, secs);
  ::close(fd);
  return 0;
}

// Counts datagrams until none has come for IdleMs, then prints the count and the time from first
// to last.
int UdpCount(int Port, int IdleMs) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int queue = 64 << 20;
  // The forced variant may exceed the system's limit but needs a privilege. Without it the
  // ordinary option is used, which the system caps.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue) < 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
  sockaddr_in at = Loopback(Port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return 1;
  // Printed after the bind and flushed, so a script reading a pipe knows that datagrams sent from
  // now on are queued.
  std::printf("ready\n");
  std::fflush(stdout);
  using Clock = std::chrono::steady_clock;
  Clock::time_point first, last;
  long n = 0;
  static char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Waits without limit for the first datagram and then at most IdleMs for further ones. A
    // timeout or an error ends the count.
    if (::poll(&p, 1, n == 0 ? -1 : IdleMs) <= 0) break;
    // Empties the queue after one poll to save system calls. A datagram of length 0 returns 0 and
    // is counted too.
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
      last = Clock::now();
      if (n++ == 0) first = last;
    }
  }
  // The idle time at the end is not included, and a single datagram gives 0.000 seconds.
  std::printf("count %ld seconds %.3f\n", n, std::chrono::duration<double>(last - first).count());
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The argument count must match exactly; otherwise the word reaches the option loop below and is
  // rejected as unknown.
  if (argc == 6 && std::strcmp(argv[1], "udp-send") == 0)
    return UdpSend(std::atoi(argv[2]), std::atol(argv[3]), std::atol(argv[4]), std::atoi(argv[5]));
  if (argc == 4 && std::strcmp(argv[1], "udp-count") == 0) return UdpCount(std::atoi(argv[2]), std::atoi(argv[3]));
  ProcessSetup::ForServing();
  std::string ownHost = "127.0.0.1", mapHost = "127.0.0.1";
  int ownPort = 0, mapPort = 0, buffer = 64, secure = 0;
  bool tcp = false, udp = false, echo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Returns the value after the current option and moves i past it, so the loop does not read
    // the value as an option. A missing value ends the process with code 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value after %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--own-port")
      ownPort = std::atoi(next().c_str());
    else if (a == "--map-port")
      mapPort = std::atoi(next().c_str());
    else if (a == "--own-host")
      ownHost = next();
    else if (a == "--map-host")
      mapHost = next();
    else if (a == "--buffer")
      buffer = std::atoi(next().c_str());
    else if (a == "--secure")
      secure = std::atoi(next().c_str());
    else if (a == "--tcp")
      tcp = true;
    else if (a == "--udp")
      udp = true;
    else if (a == "--log")
      echo = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!tcp && !udp) tcp = udp = true;

  // The main thread, the library and the form are set up before the mapper exists, as its start
  // line is read back from that form.
  MainThread::SetMainThread();
  InitUlvo();
  TMemoryMainForm form;
  form.SetEchoLog(echo);
  SetMainForm(&form);
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);

  int rc = 0;
  {
    // The inner block destroys the mapper before the form is unregistered below.
    TPortMapper mapper;
    mapper.Name().SetValue("bench");
    mapper.OwnHost().SetValue(ownHost);
    mapper.OwnPort().SetValue(ownPort);
    mapper.MapHost().SetValue(mapHost);
    mapper.MapPort().SetValue(mapPort);
    mapper.Queue().SetValue(128);
    mapper.Limit().SetValue(0);
    mapper.Wait().SetValue(5);
    mapper.Buffer().SetValue(buffer);
    mapper.Secure().SetValue(secure);
    mapper.IsEnable().SetValue(true);
    mapper.IsTCP().SetValue(tcp);
    mapper.IsUDP().SetValue(udp);
    mapper.DoStart();
    const auto& lines = form.LogLines();
    // The last log line must contain "] Started". Any other line is printed as the reason and
    // gives exit code 1.
    if (lines.empty() || lines.back().find("] Started") == std::string::npos) {
      std::fprintf(stderr, "%s\n", lines.empty() ? "no start line" : lines.back().c_str());
      rc = 1;
    } else {
      std::printf("ready\n");
      // Flushed at once, since output to a pipe would otherwise stay in the buffer for as long as
      // the mapper runs.
      std::fflush(stdout);
      MainThread::WaitPumping([] { return GStop.load(); }, std::chrono::milliseconds(200));
      // OnTot: connections plus datagrams forwarded; TrafTot: bytes from clients.
      std::printf("total %lld bytes %lld\n", static_cast<long long>(mapper.OnTot().Value()),
                  static_cast<long long>(mapper.TrafTot().Value()));
    }
  }
  SetMainForm(nullptr);
  return rc;
}
