#pragma once
// The compact look the window's fixed layout is drawn for, and the hand-over hook
// that runs worker threads' closures in the GTK loop.

namespace Gtk {
class Window;
}

// Once, after GTK is initialised: a style with small paddings and font for the windows
// that UseCompactStyle marks (the main window and its edit dialogs, not message boxes).
void ApplyCompactStyle();
void UseCompactStyle(Gtk::Window& AWindow);

// Marks this thread as the main thread and makes queued hand-overs run from the GTK
// loop (MainThread::RunPending). RemoveMainThreadHook undoes the hook.
void InstallMainThreadHook();
void RemoveMainThreadHook();
