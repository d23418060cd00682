#include "ui/GtkHandOver.h"

#include <glib.h>

#include <atomic>

#include "platform/MainThread.h"

namespace {

// One idle source serves every hand-over queued until it runs: a busy service then does
// not add (and the loop remove) a source per log line.
std::atomic<bool> HandOverSourceAdded{false};

gboolean RunHandOvers(gpointer) {
  // Cleared first: a closure queued from here on adds a new source.
  HandOverSourceAdded.store(false);
  MainThread::RunPending();
  return G_SOURCE_REMOVE;
}

}  // namespace

void InstallGtkHandOver() {
  MainThread::SetMainThread();
  // g_idle_add is safe from any thread and wakes the default main context. At idle
  // priority, below input, timers and redraws: workers that hand over without pause
  // (UDP mappers under a flood) would otherwise keep the window from ever repainting.
  MainThread::SetWakeHook([] {
    if (!HandOverSourceAdded.exchange(true)) g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &RunHandOvers, nullptr, nullptr);
  });
}

void RemoveGtkHandOver() { MainThread::SetWakeHook(nullptr); }
