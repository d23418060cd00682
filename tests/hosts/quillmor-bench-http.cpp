// Benchmark host for the HTTP proxy: runs an HTTP proxy service and/or a plain loopback
// origin until SIGINT/SIGTERM.
//   --proxy-port P   an HTTP proxy service on 127.0.0.1:P (no credentials, no TLS)
//   --origin-port O  an origin on 127.0.0.1:O: "GET /bytes/N" answers N bytes with
//                    Content-Length, anything else "ok"; one request per connection
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/MemoryMainForm.h"
#include "platform/MainForm.h"
#include "platform/MainThread.h"
#include "platform/NetTcpServer.h"
#include "platform/ProcessSetup.h"
#include "proxy/ProxyServer.h"

namespace {

// Starts up to two services in one process and keeps the main thread pumping until a signal
// handler sets a flag. The origin answers on the server's connection threads through ServeOrigin,
// while the proxy logs through the in-memory form. The form must therefore be registered before
// either service starts and removed after both have stopped.
volatile std::sig_atomic_t GStop = 0;
void OnSignal(int) { GStop = 1; }

void ServeOrigin(TServerContext& AContext) {
  // One block of 1 MiB, built on the first request and then shared read-only by all connections.
  static const std::string zeros(1 << 20, 'x');
  TConnection& c = AContext.Connection();
  std::string line = c.ReadLn();
  // Skips the request headers; the empty line that ends them also ends the loop.
  while (!c.ReadLn().empty()) {
  }
  size_t p1 = line.find(' ');
  // Takes the text between the first two spaces: in "GET /bytes/10 HTTP/1.1" they are at 3 and 13,
  // so 9 characters from 4 give "/bytes/10". Without a second space the rest of the line is used.
  std::string path = p1 == std::string::npos ? "" : line.substr(p1 + 1, line.find(' ', p1 + 1) - p1 - 1);
  // The length of "ok", the answer to any other path.
  unsigned long long size = 2;
  // Skips the 7 characters of "/bytes/". Text that is no number gives 0, hence a reply without a
  // body.
  if (path.rfind("/bytes/", 0) == 0) size = std::strtoull(path.c_str() + 7, nullptr, 10);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
  if (path.rfind("/bytes/", 0) != 0) {
    c.Write(head + "ok");
  } else {
    c.Write(head);
    while (size > 0) {
      // Full blocks first, then the rest: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
      size_t n = size < zeros.size() ? size_t(size) : zeros.size();
      c.Write(zeros.data(), n);
      size -= n;
    }
  }
  c.Close();
}

}  // namespace

int main(int argc, char** argv) {
  int proxyPort = 0, originPort = 0;
  // Options come in pairs, so a last flag without a value is ignored. A port of 0 leaves that
  // service off.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--proxy-port")) proxyPort = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--origin-port")) originPort = std::atoi(argv[i + 1]);
  }
  if (!proxyPort && !originPort) {
    std::fprintf(stderr, "usage: %s [--proxy-port P] [--origin-port O]\n", argv[0]);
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

  std::unique_ptr<TTcpServer> origin;
  if (originPort) {
    origin = std::make_unique<TTcpServerOf<TTcpServer>>();
    origin->Bindings.push_back(TBinding{"127.0.0.1", uint16_t(originPort), TIPVersion::IPv4});
    origin->ListenQueue = 1024;
    origin->OnExecute = ServeOrigin;
    origin->SetActive(true);
  }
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
    // DoStart gives no result here, so the listening state is checked and the last log line serves
    // as the reason.
    if (!proxy->Listening()) {
      std::fprintf(stderr, "%s\n", form.LogLines().empty() ? "start failed" : form.LogLines().back().c_str());
      return 1;
    }
  }
  while (!GStop) MainThread::WaitPumpingFor([] { return GStop != 0; }, std::chrono::seconds(1));
  // The proxy stops before the origin that it may still be relaying from.
  if (proxy) proxy->DoStop();
  if (origin) origin->SetActive(false);
  SetMainForm(nullptr);
  return 0;
}
