// Runs one port mapper until SIGTERM/SIGINT, for the benchmark script and manual runs.
// Usage: quillmor-bench-mapper --own-port N --map-port N [--own-host H] [--map-host H]
//        [--tcp] [--udp] [--buffer KiB] [--secure L] [--log]
// Without --tcp/--udp both are on. The main thread pumps hand-overs as the window would.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/MemoryMainForm.h"
#include "core/UlvoBase.h"
#include "mapper/PortMapper.h"
#include "platform/MainForm.h"
#include "platform/MainThread.h"
#include "platform/ProcessSetup.h"

namespace {

std::atomic<bool> GStop{false};

void OnSignal(int) {
  GStop = true;
  MainThread::Wake();
}

}  // namespace

int main(int argc, char** argv) {
  ProcessSetup::ForServing();
  std::string ownHost = "127.0.0.1", mapHost = "127.0.0.1";
  int ownPort = 0, mapPort = 0, buffer = 64, secure = 0;
  bool tcp = false, udp = false, echo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value after %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--own-port") ownPort = std::atoi(next().c_str());
    else if (a == "--map-port") mapPort = std::atoi(next().c_str());
    else if (a == "--own-host") ownHost = next();
    else if (a == "--map-host") mapHost = next();
    else if (a == "--buffer") buffer = std::atoi(next().c_str());
    else if (a == "--secure") secure = std::atoi(next().c_str());
    else if (a == "--tcp") tcp = true;
    else if (a == "--udp") udp = true;
    else if (a == "--log") echo = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!tcp && !udp) tcp = udp = true;

  MainThread::SetMainThread();
  InitUlvo();
  TMemoryMainForm form;
  form.SetEchoLog(echo);
  SetMainForm(&form);
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);

  int rc = 0;
  {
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
    if (lines.empty() || lines.back().find("] Started") == std::string::npos) {
      std::fprintf(stderr, "%s\n", lines.empty() ? "no start line" : lines.back().c_str());
      rc = 1;
    } else {
      std::printf("ready\n");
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
