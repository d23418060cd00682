#pragma once
// The window under a real window manager: each test program gets an X server of its own
// (Xvfb on a display it picks) with openbox managing it, so that the real pointer can be
// moved and the window manager can act without touching the windows of the tests that
// run meanwhile on the shared display.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <string>
#include <vector>

#include "tests/support/GtkPump.h"
#include "tests/support/Pump.h"
#include "tests/ui/UiFixture.h"

namespace Kit {

class TOpenboxEnvironment : public TGtkEnvironment {
public:
  void SetUp() override;
  void TearDown() override;
  // Empty when the X server and the window manager are up.
  static const std::string& Failure();
};

// Runs xdotool with AArgs (one argument each); true when it succeeded.
bool XDoTool(const std::vector<std::string>& AArgs);
// The real pointer moved to X,Y of the screen.
void MovePointer(int X, int Y);
// Button 1 pressed and released where the pointer is.
void Click();
// The screen position of the point X,Y of W.
Gdk::Point ScreenPoint(Gtk::Widget& W, int X, int Y);

// The X window id of a shown GTK window.
unsigned long XId(Gtk::Window& W);
// The atom names of a property of ATOM type on W's X window (e.g. _NET_WM_ALLOWED_ACTIONS).
std::vector<std::string> AtomProperty(Gtk::Window& W, const char* AName);
// A root window property of WINDOW type (the active window, the stacking order).
std::vector<unsigned long> RootWindowProperty(const char* AName);
// WM_STATE of W's X window: 0 withdrawn, 1 normal, 3 iconic, -1 none set.
int WmState(Gtk::Window& W);
// Whether W's X window is mapped and all of its ancestors are (X's "viewable").
bool Viewable(Gtk::Window& W);
// A client message to the root window about W, as pagers and taskbars send them.
void SendToRoot(Gtk::Window& W, const char* AType, long A0, long A1 = 0, long A2 = 0);

// W with its window manager frame, from the screen, as PNG into ADir/AName.png.
bool Screenshot(Gtk::Window& W, const std::string& ADir, const std::string& AName);

}  // namespace Kit
