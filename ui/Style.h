#pragma once
// The compact look the window's fixed layout is drawn for.

namespace Gtk {
class Window;
}

// Once, after GTK is initialised: a style with small paddings and font for the windows
// that UseCompactStyle marks (the main window and its edit dialogs, not message boxes).
void ApplyCompactStyle();
void UseCompactStyle(Gtk::Window& AWindow);
