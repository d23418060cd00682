#pragma once
// The compact look the window's fixed layout is drawn for, and the hand-over hook
// that runs worker threads' closures in the GTK loop.

// Once, after GTK is initialised: a screen-wide style with small paddings and font.
void ApplyCompactStyle();

// Marks this thread as the main thread and makes queued hand-overs run from the GTK
// loop (MainThread::RunPending). RemoveMainThreadHook undoes the hook.
void InstallMainThreadHook();
void RemoveMainThreadHook();
