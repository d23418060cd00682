#pragma once
// The GTK loop's side of the main-thread hand-over (platform/MainThread): closures that
// worker threads queue run from the loop, between its events.

// Marks this thread as the main thread and makes queued hand-overs run from the GTK
// loop (MainThread::RunPending). RemoveGtkHandOver undoes the hook.
void InstallGtkHandOver();
void RemoveGtkHandOver();
