#pragma once
// Hand-over of closures from worker threads to the main thread.
//
// Workers block in Synchronize until the main thread has run their closure. The main
// thread runs pending closures from its event loop (the GUI asks to be woken through
// the wake hook) and also while it waits for workers to end (WaitPumping), so that a
// worker that is logging can always finish.
#include <chrono>
#include <functional>

namespace MainThread {

// Marks the calling thread as the main thread. Called once at start-up.
void SetMainThread();
bool IsMainThread();

// Runs Fn on the main thread and returns when it has run; inline when already there.
// An exception thrown by Fn is re-thrown in the caller.
void Synchronize(const std::function<void()>& Fn);

// Called (from any thread) whenever a closure is queued; the GUI loop uses it to get
// woken up and call RunPending. May be empty.
void SetWakeHook(std::function<void()> Hook);

// Main thread: runs the closures queued before the call, first in first out; those
// queued meanwhile wait for the next call. Returns how many ran.
int RunPending();

// Main thread: returns once Done() is true, running queued closures meanwhile (and
// nothing else). Done is re-checked at least every Poll and whenever Wake() is called.
void WaitPumping(const std::function<bool()>& Done, std::chrono::milliseconds Poll = std::chrono::milliseconds(500));

// Main thread: like WaitPumping but gives up after TimeOut; returns Done().
bool WaitPumpingFor(const std::function<bool()>& Done, std::chrono::milliseconds TimeOut,
                    std::chrono::milliseconds Poll = std::chrono::milliseconds(500));

// Any thread: makes a waiting WaitPumping re-check its condition now.
void Wake();

}  // namespace MainThread
