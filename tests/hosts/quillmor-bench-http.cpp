// Benchmark host for the HTTP proxy: runs an HTTP proxy service and/or a plain loopback
// origin until SIGINT/SIGTERM.
//   --proxy-port P   an HTTP proxy service on 127.0.0.1:P (no credentials, no TLS)
//   --origin-port O  an origin on 127.0.0.1:O: "GET /bytes/N" answers N bytes with
//                    Content-Length, anything else "ok". Like most origins it answers a
//                    request that asks to close (or an HTTP/1.0 one that does not ask to
//                    keep alive) with "Connection: close" and closes; it keeps the others.
//   --keep-origin-port K  the same answers on 127.0.0.1:K, with "Connection: keep-alive"
//                    to every request; the connection stays until the peer closes it
// Either origin option may be given several times: one origin then listens on all of
// those ports. A client that closes first keeps its port in TIME_WAIT, so the ports of
// one loopback address pair allow only so many new connections a second; spread over
// several origin ports that limit moves out of the way of the proxy being measured.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/MainForm.h"
#include "core/MemoryMainForm.h"
#include "platform/MainThread.h"
#include "platform/ProcessSetup.h"
#include "proxy/ProxyServer.h"

namespace {

volatile std::sig_atomic_t GStop = 0;
constexpr int OriginThreads = 4;
void OnSignal(int) { GStop = 1; }

bool AsciiContains(std::string AText, const char* AWord) {
  for (auto& c : AText) c = char(std::tolower(static_cast<unsigned char>(c)));
  return AText.find(AWord) != std::string::npos;
}

// The origin's answer to one request head: its head (and "ok"), the pattern bytes still
// to send after it, and whether the connection closes after it.
struct TAnswer {
  std::string Text;
  uint64_t BodyLeft = 0;
  bool Close = false;
};

TAnswer AnswerTo(std::string_view AHead, bool AAlwaysKeep) {
  size_t lineEnd = AHead.find("\r\n");
  std::string line(AHead.substr(0, lineEnd));
  std::string connection;
  for (size_t p = lineEnd; p != std::string_view::npos && p + 2 < AHead.size();) {
    size_t next = AHead.find("\r\n", p + 2);
    std::string h(AHead.substr(p + 2, next - p - 2));
    if (h.size() > 11 && AsciiContains(h.substr(0, 11), "connection:")) connection = h.substr(11);
    p = next;
  }
  size_t p1 = line.find(' ');
  size_t p2 = p1 == std::string::npos ? std::string::npos : line.find(' ', p1 + 1);
  std::string path = p1 == std::string::npos ? "" : line.substr(p1 + 1, p2 - p1 - 1);
  bool http10 = p2 != std::string::npos && line.compare(p2 + 1, std::string::npos, "HTTP/1.0") == 0;
  TAnswer a;
  a.Close =
      !AAlwaysKeep && (AsciiContains(connection, "close") || (http10 && !AsciiContains(connection, "keep-alive")));
  bool bytes = path.rfind("/bytes/", 0) == 0;
  uint64_t size = bytes ? std::strtoull(path.c_str() + 7, nullptr, 10) : 2;
  a.Text = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n";
  if (a.Close)
    a.Text += "Connection: close\r\n";
  else if (AAlwaysKeep)
    a.Text += "Connection: keep-alive\r\n";
  a.Text += "\r\n";
  if (bytes)
    a.BodyLeft = size;
  else
    a.Text += "ok";
  return a;
}

// An event-driven origin: each thread runs one epoll loop over its own listener on the
// shared port (SO_REUSEPORT), so that the origin takes as little of the machine as it can
// from the proxies being measured.
class TOrigin {
public:
  TOrigin(const std::vector<int>& APorts, bool AAlwaysKeep, int AThreads) : FAlwaysKeep(AAlwaysKeep) {
    FStop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    for (int i = 0; i < AThreads; ++i) {
      std::vector<int> listeners;
      for (int port : APorts) {
        int l = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(l, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1024) != 0) {
          std::perror("origin listen");
          std::exit(1);
        }
        listeners.push_back(l);
      }
      FThreads.emplace_back([this, listeners] { Loop(listeners); });
    }
  }
  ~TOrigin() {
    uint64_t one = 1;
    if (::write(FStop, &one, sizeof one) < 0) std::perror("origin stop");
    for (auto& t : FThreads) t.join();
    ::close(FStop);
  }

private:
  struct TConn {
    std::string In;
    std::string Out;
    size_t OutPos = 0;
    uint64_t BodyLeft = 0;
    bool Close = false;
    bool Writing = false;
  };

  void Loop(const std::vector<int>& AListeners) {
    static const std::string zeros(1 << 20, 'x');
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    for (int l : AListeners) {
      ev.data.fd = l;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
    }
    ev.data.fd = FStop;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, FStop, &ev);
    std::unordered_map<int, TConn> conns;
    auto drop = [&](int AFd) {
      ::close(AFd);
      conns.erase(AFd);
    };
    // Sends what is due; false when the connection is gone.
    auto flush = [&](int AFd, TConn& C) {
      for (;;) {
        if (C.OutPos == C.Out.size() && C.BodyLeft > 0) {
          C.Out.assign(zeros, 0, size_t(std::min<uint64_t>(C.BodyLeft, zeros.size())));
          C.OutPos = 0;
          C.BodyLeft -= C.Out.size();
        }
        if (C.OutPos == C.Out.size()) break;
        ssize_t n = ::send(AFd, C.Out.data() + C.OutPos, C.Out.size() - C.OutPos, MSG_NOSIGNAL);
        if (n > 0) {
          C.OutPos += size_t(n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (!C.Writing) {
            epoll_event w{};
            w.events = EPOLLIN | EPOLLOUT;
            w.data.fd = AFd;
            ::epoll_ctl(ep, EPOLL_CTL_MOD, AFd, &w);
            C.Writing = true;
          }
          return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      C.Out.clear();
      C.OutPos = 0;
      if (C.Close) return false;
      if (C.Writing) {
        epoll_event r{};
        r.events = EPOLLIN;
        r.data.fd = AFd;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, AFd, &r);
        C.Writing = false;
      }
      return true;
    };
    // Answers the requests read so far, one at a time; false when the connection is gone.
    auto serve = [&](int AFd, TConn& C) {
      while (!C.Writing) {
        size_t end = C.In.find("\r\n\r\n");
        if (end == std::string::npos) return true;
        TAnswer a = AnswerTo(std::string_view(C.In).substr(0, end + 2), FAlwaysKeep);
        C.In.erase(0, end + 4);
        C.Out = std::move(a.Text);
        C.OutPos = 0;
        C.BodyLeft = a.BodyLeft;
        C.Close = a.Close;
        if (!flush(AFd, C)) return false;
      }
      return true;
    };
    epoll_event events[256];
    for (;;) {
      int n = ::epoll_wait(ep, events, 256, -1);
      if (n < 0 && errno == EINTR) continue;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == FStop) {
          for (auto& [cfd, c] : conns) ::close(cfd);
          for (int l : AListeners) ::close(l);
          ::close(ep);
          return;
        }
        if (std::find(AListeners.begin(), AListeners.end(), fd) != AListeners.end()) {
          for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            epoll_event r{};
            r.events = EPOLLIN;
            r.data.fd = c;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &r);
            conns[c];
          }
          continue;
        }
        auto it = conns.find(fd);
        if (it == conns.end()) continue;
        TConn& c = it->second;
        if ((events[i].events & EPOLLOUT) && !flush(fd, c)) {
          drop(fd);
          continue;
        }
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          char buf[16384];
          ssize_t got = ::recv(fd, buf, sizeof buf, 0);
          if (got <= 0) {
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            drop(fd);
            continue;
          }
          c.In.append(buf, size_t(got));
          if (c.In.size() > (1u << 20)) {
            drop(fd);
            continue;
          }
        }
        if (!serve(fd, c)) drop(fd);
      }
    }
  }

  bool FAlwaysKeep;
  int FStop = -1;
  std::vector<std::thread> FThreads;
};

}  // namespace

int main(int argc, char** argv) {
  int proxyPort = 0;
  std::vector<int> originPorts, keepOriginPorts;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--proxy-port")) proxyPort = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--origin-port")) originPorts.push_back(std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--keep-origin-port")) keepOriginPorts.push_back(std::atoi(argv[i + 1]));
  }
  if (!proxyPort && originPorts.empty() && keepOriginPorts.empty()) {
    std::fprintf(stderr, "usage: %s [--proxy-port P] [--origin-port O] [--keep-origin-port K]\n", argv[0]);
    return 2;
  }
  ProcessSetup::ForServing();
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  MainThread::SetMainThread();
  TMemoryMainForm form;
  form.SetOption(TOption::HTTPS, false);
  form.SetOption(TOption::Error, false);
  SetMainForm(&form);

  std::unique_ptr<TOrigin> origin, keepOrigin;
  if (!originPorts.empty()) origin = std::make_unique<TOrigin>(originPorts, false, OriginThreads);
  if (!keepOriginPorts.empty()) keepOrigin = std::make_unique<TOrigin>(keepOriginPorts, true, OriginThreads);
  std::unique_ptr<TProxyServer> proxy;
  if (proxyPort) {
    proxy = std::make_unique<TProxyServer>();
    proxy->Name().SetValue("bench");
    proxy->Host().SetValue("127.0.0.1");
    proxy->Port().SetValue(proxyPort);
    proxy->Queue().SetValue(1024);
    proxy->Wait().SetValue(5);
    proxy->Buffer().SetValue(64);
    proxy->IsEnable().SetValue(true);
    proxy->IsHTTP().SetValue(true);
    proxy->DoStart();
    if (!proxy->Listening()) {
      std::fprintf(stderr, "%s\n", form.LogLines().empty() ? "start failed" : form.LogLines().back().c_str());
      return 1;
    }
  }
  while (!GStop) MainThread::WaitPumpingFor([] { return GStop != 0; }, std::chrono::seconds(1));
  if (proxy) proxy->DoStop();
  origin.reset();
  keepOrigin.reset();
  SetMainForm(nullptr);
  return 0;
}
