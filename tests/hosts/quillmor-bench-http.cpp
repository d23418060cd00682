// Benchmark host for the HTTP proxy: runs an HTTP proxy service and/or a plain loopback
// origin until SIGINT/SIGTERM.
//   --proxy-port P   an HTTP proxy service on 127.0.0.1:P (no credentials, no TLS)
//   --origin-port O  an origin on 127.0.0.1:O: "GET /bytes/N" answers N bytes with
//                    Content-Length, anything else "ok". Like most origins it answers a
//                    request that asks to close (or an HTTP/1.0 one that does not ask to
//                    keep alive) with "Connection: close" and closes; it keeps the others.
//   --keep-origin-port K  the same answers on 127.0.0.1:K, with "Connection: keep-alive"
//                    to every request; the connection stays until the peer closes it
#include <cctype>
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

volatile std::sig_atomic_t GStop = 0;
void OnSignal(int) { GStop = 1; }

bool AsciiContains(std::string AText, const char* AWord) {
  for (auto& c : AText) c = char(std::tolower(static_cast<unsigned char>(c)));
  return AText.find(AWord) != std::string::npos;
}

void ServeOrigin(TServerContext& AContext, bool AAlwaysKeep) {
  static const std::string zeros(1 << 20, 'x');
  TConnection& c = AContext.Connection();
  std::string line = c.ReadLn();
  if (line.empty()) return;
  std::string connection;
  for (std::string h; !(h = c.ReadLn()).empty();)
    if (h.size() > 11 && AsciiContains(h.substr(0, 11), "connection:")) connection = h.substr(11);
  size_t p1 = line.find(' ');
  size_t p2 = p1 == std::string::npos ? std::string::npos : line.find(' ', p1 + 1);
  std::string path = p1 == std::string::npos ? "" : line.substr(p1 + 1, p2 - p1 - 1);
  bool http10 = p2 != std::string::npos && line.compare(p2 + 1, std::string::npos, "HTTP/1.0") == 0;
  bool close =
      !AAlwaysKeep && (AsciiContains(connection, "close") || (http10 && !AsciiContains(connection, "keep-alive")));
  unsigned long long size = 2;
  if (path.rfind("/bytes/", 0) == 0) size = std::strtoull(path.c_str() + 7, nullptr, 10);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n";
  if (close)
    head += "Connection: close\r\n";
  else if (AAlwaysKeep)
    head += "Connection: keep-alive\r\n";
  head += "\r\n";
  if (path.rfind("/bytes/", 0) != 0) {
    c.Write(head + "ok");
  } else {
    c.Write(head);
    while (size > 0) {
      size_t n = size < zeros.size() ? size_t(size) : zeros.size();
      c.Write(zeros.data(), n);
      size -= n;
    }
  }
  if (close) c.Close();
}

std::unique_ptr<TTcpServer> StartOrigin(int APort, bool AAlwaysKeep) {
  auto origin = std::make_unique<TTcpServerOf<TTcpServer>>();
  origin->Bindings.push_back(TBinding{"127.0.0.1", uint16_t(APort), TIPVersion::IPv4});
  origin->ListenQueue = 1024;
  origin->OnExecute = [AAlwaysKeep](TServerContext& AContext) { ServeOrigin(AContext, AAlwaysKeep); };
  origin->SetActive(true);
  return origin;
}

}  // namespace

int main(int argc, char** argv) {
  int proxyPort = 0, originPort = 0, keepOriginPort = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--proxy-port")) proxyPort = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--origin-port")) originPort = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--keep-origin-port")) keepOriginPort = std::atoi(argv[i + 1]);
  }
  if (!proxyPort && !originPort && !keepOriginPort) {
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

  std::unique_ptr<TTcpServer> origin, keepOrigin;
  if (originPort) origin = StartOrigin(originPort, false);
  if (keepOriginPort) keepOrigin = StartOrigin(keepOriginPort, true);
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
  if (origin) origin->SetActive(false);
  if (keepOrigin) keepOrigin->SetActive(false);
  SetMainForm(nullptr);
  return 0;
}
