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

volatile std::sig_atomic_t GStop = 0;
void OnSignal(int) { GStop = 1; }

void ServeOrigin(TServerContext& AContext) {
  static const std::string Zeros(1 << 20, 'x');
  TConnection& C = AContext.Connection();
  std::string Line = C.ReadLn();
  while (!C.ReadLn().empty()) {
  }
  size_t P1 = Line.find(' ');
  std::string Path = P1 == std::string::npos ? "" : Line.substr(P1 + 1, Line.find(' ', P1 + 1) - P1 - 1);
  unsigned long long Size = 2;
  if (Path.rfind("/bytes/", 0) == 0) Size = std::strtoull(Path.c_str() + 7, nullptr, 10);
  std::string Head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Size) + "\r\nConnection: close\r\n\r\n";
  if (Path.rfind("/bytes/", 0) != 0) {
    C.Write(Head + "ok");
  } else {
    C.Write(Head);
    while (Size > 0) {
      size_t N = Size < Zeros.size() ? size_t(Size) : Zeros.size();
      C.Write(Zeros.data(), N);
      Size -= N;
    }
  }
  C.Close();
}

}  // namespace

int main(int argc, char** argv) {
  int ProxyPort = 0, OriginPort = 0;
  for (int I = 1; I + 1 < argc; I += 2) {
    if (!std::strcmp(argv[I], "--proxy-port")) ProxyPort = std::atoi(argv[I + 1]);
    if (!std::strcmp(argv[I], "--origin-port")) OriginPort = std::atoi(argv[I + 1]);
  }
  if (!ProxyPort && !OriginPort) {
    std::fprintf(stderr, "usage: %s [--proxy-port P] [--origin-port O]\n", argv[0]);
    return 2;
  }
  ProcessSetup::ForServing();
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  MainThread::SetMainThread();
  TMemoryMainForm Form;
  Form.SetOption(TOption::HTTPS, false);
  Form.SetOption(TOption::Error, false);
  SetMainForm(&Form);

  std::unique_ptr<TTcpServer> Origin;
  if (OriginPort) {
    Origin = std::make_unique<TTcpServerOf<TTcpServer>>();
    Origin->Bindings.push_back(TBinding{"127.0.0.1", uint16_t(OriginPort), TIPVersion::IPv4});
    Origin->ListenQueue = 1024;
    Origin->OnExecute = ServeOrigin;
    Origin->SetActive(true);
  }
  std::unique_ptr<TProxyServer> Proxy;
  if (ProxyPort) {
    Proxy = std::make_unique<TProxyServer>();
    Proxy->Name().SetValue("bench");
    Proxy->Host().SetValue("127.0.0.1");
    Proxy->Port().SetValue(ProxyPort);
    Proxy->Queue().SetValue(1024);
    Proxy->Wait().SetValue(5);
    Proxy->Buffer().SetValue(64);
    Proxy->IsEnable().SetValue(true);
    Proxy->IsHTTP().SetValue(true);
    Proxy->DoStart();
    if (!Proxy->Listening()) {
      std::fprintf(stderr, "%s\n", Form.LogLines().empty() ? "start failed" : Form.LogLines().back().c_str());
      return 1;
    }
  }
  while (!GStop) MainThread::WaitPumpingFor([] { return GStop != 0; }, std::chrono::seconds(1));
  if (Proxy) Proxy->DoStop();
  if (Origin) Origin->SetActive(false);
  SetMainForm(nullptr);
  return 0;
}
