// quillmor-headless: the engine with an in-memory window, for end-to-end tests.
//
// Runs in its working directory as the program would: InitUlvo, LoadSettings,
// "Start on run", then the main-thread loop with the one-second monitor tick until
// SIGTERM or SIGINT, then SaveAndClose(true). Log lines go to standard output.
//
// A test fixture, not the product: for loopback update checks it takes the endpoint
// and its trust anchor from QUILLMOR_UPDATE_HOST and QUILLMOR_UPDATE_CA, and never asks
// the real update host.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "core/Log.h"
#include "core/Settings.h"
#include "core/UlvoBase.h"
#include "core/Update.h"
#include "platform/MainThread.h"
#include "platform/ProcessSetup.h"
#include "tests/support/HeadlessWindow.h"
#include "tests/support/ServiceWiring.h"

namespace {

std::atomic<bool> StopRequested{false};

// A headless window also reports its error boxes on standard output.
class THostWindow : public Kit::THeadlessWindow {
public:
  void ShowErrorBox(const std::string& AText) override {
    Kit::THeadlessWindow::ShowErrorBox(AText);
    std::printf("[error box] %s\n", AText.c_str());
    std::fflush(stdout);
  }
};

void Report(const char* AWhat, const std::exception& E) {
  std::fprintf(stderr, "quillmor-headless: %s: %s\n", AWhat, E.what());
}

}  // namespace

int main() {
  ProcessSetup::ForServing();
  // Signals are taken by one thread with sigwait; every other thread blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  MainThread::SetMainThread();
  Kit::InstallServices();
  THostWindow form;
  form.SetEchoLog(true);
  // As the window's log view: a long run keeps its newest lines, not all of them.
  form.SetLogLimit(10000);
  SetMainForm(&form);

  const char* updateHost = std::getenv("QUILLMOR_UPDATE_HOST");
  const char* updateCa = std::getenv("QUILLMOR_UPDATE_CA");
  // Without a test endpoint the check goes to the discard port of this machine, so a
  // test run never asks the real update host.
  SetUpdateEndpointForTests(updateHost != nullptr ? updateHost : "127.0.0.1:9", updateCa != nullptr ? updateCa : "");

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    StopRequested = true;
    MainThread::Wake();
  });

  int rc = 0;
  try {
    InitUlvo();
    form.SetStartingUp(true);
    LoadSettings();
    if (form.Option(TOption::Start)) form.StartStop();
    form.SetStartingUp(false);  // the window is shown
    std::fprintf(stderr, "quillmor-headless: running in %s\n", Core().FAppPath.c_str());

    using Clock = std::chrono::steady_clock;
    auto nextTick = Clock::now() + std::chrono::seconds(1);
    while (!StopRequested.load()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now());
      if (left.count() > 0) {
        MainThread::WaitPumpingFor([] { return StopRequested.load(); }, left, std::chrono::milliseconds(100));
        continue;
      }
      nextTick += std::chrono::seconds(1);
      try {
        form.MonitorTick();
      } catch (const std::exception& e) {
        // As the window's exception hook: logged, never fatal.
        try {
          LogLine(std::string("[Main] Exception: ") + e.what());
        } catch (...) {
        }
      }
    }
    SaveAndClose(true);
  } catch (const std::exception& e) {
    Report("failed", e);
    rc = 1;
    try {
      SaveAndClose(false);  // services stopped and freed while the window still exists
    } catch (const std::exception& e2) {
      Report("shutdown failed", e2);
    }
  }
  // The waiter may still be in sigwait when the loop ended by an error.
  if (!StopRequested.load()) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  SetMainForm(nullptr);
  std::fflush(stdout);
  return rc;
}
