#pragma once
// Waiting in a test without starving the main thread: the services' threads hand their
// log lines over to it, and in the window's test programs the GTK loop has to run too.
#include <poll.h>

#include <chrono>
#include <functional>

namespace Kit {

// Returns once ADone() is true, or after ATimeout with ADone()'s last answer. On the main
// thread it runs the hand-overs meanwhile, and the GUI loop's pending work once a test
// program has installed it (SetGuiPump); elsewhere it only waits.
bool PumpUntil(const std::function<bool()>& ADone, std::chrono::milliseconds ATimeout = std::chrono::seconds(5));
// Pumps for AFor, so that whatever would come late shows.
void Pump(std::chrono::milliseconds AFor);
// poll(2) that runs the hand-overs every few milliseconds meanwhile on the main thread.
int PumpPoll(pollfd* AFds, nfds_t ACount, int ATimeoutMs);
// Runs AFn on a new thread while this one pumps; rethrows AFn's exception. False when AFn
// did not end within ATimeout; it is still waited for then (its own time-outs bound it).
bool RunPumping(const std::function<void()>& AFn, std::chrono::milliseconds ATimeout);

// Runs what the GUI loop has to do now; installed by the window's test programs, so that
// the others need no GTK.
void SetGuiPump(std::function<void()> APump);

}  // namespace Kit
