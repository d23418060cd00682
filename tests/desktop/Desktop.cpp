/*
 * Starts an Xvfb and an openbox for the test program, then drives and inspects GTK windows on that
 * display through xdotool and Xlib. SetUp finds a display, exports DISPLAY, waits until the window
 * manager has announced itself and only then runs the GTK setup. The two child processes and the
 * failure text are state shared by the whole program. The window helpers use GTK's own X
 * connection, so they need a SetUp that succeeded.
 */
#include "tests/desktop/Desktop.h"

#include "tests/support/ChildProcess.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace Kit {

namespace {

// A static inside the function is built on first use, so the text does not depend on the order in
// which globals are initialised.
std::string& FailureText() {
  static std::string text;
  return text;
}

// Both live outside the environment's methods because SetUp starts them and TearDown stops them.
TChild XServer;
TChild WindowManager;

// AArgs[0] with its output to ALog (or nowhere); it ends with the test program.
TChild Spawn(const std::vector<std::string>& AArgs, const std::string& ALog = "") {
  TChildOptions o;
  o.In = TChildOptions::TIn::Null;
  o.Out = ALog.empty() ? TChildOptions::TOut::Null : TChildOptions::TOut::File;
  o.LogFile = ALog;
  o.EndsWithParent = true;
  return TChild(AArgs, o);
}

// No X server of this machine, nor of another sharing its network (X's abstract
// sockets are per network, its lock files per /tmp), has display N.
bool DisplayFree(int N) {
  if (access(("/tmp/.X" + std::to_string(N) + "-lock").c_str(), F_OK) == 0) return false;
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(N);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The first byte of sun_path stays 0, which marks an abstract socket on Linux, and the name
  // starts at the second. The length given to connect must end with the name, as further zero
  // bytes would count as part of it.
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  const int r = connect(fd, reinterpret_cast<sockaddr*>(&a),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
  // Saved before close, which may change errno.
  const int error = errno;
  close(fd);
  // Only these two errors show that nobody listens. Another one, such as that from a socket that
  // could not be created, counts as taken.
  return r != 0 && (error == ECONNREFUSED || error == ENOENT);
}

// The display number of an Xvfb of our own that accepts connections, or -1.
int StartXServer() {
  // The process id is mixed in so that test programs started in the same second try different
  // numbers.
  std::srand(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Gives 400 to 899. A number in use costs one of the 20 attempts.
    const int n = 400 + std::rand() % 500;
    if (!DisplayFree(n)) continue;
    XServer = Spawn({"Xvfb", ":" + std::to_string(n), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    const std::string display = ":" + std::to_string(n);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Another program can take the display after the check. Xvfb then exits, Running() turns false
    // and the next number is tried without waiting out the 10 seconds.
    while (std::chrono::steady_clock::now() < until && XServer.Running()) {
      if (Display* d = XOpenDisplay(display.c_str())) {
        XCloseDisplay(d);
        return n;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XServer.Stop();
  }
  return -1;
}

// The first AMax items of a property of 32-bit items and of AType on AWindow; none when it
// is not set or of another type.
std::vector<unsigned long> ReadProperty(Display* ADisplay, Window AWindow, const char* AName, Atom AType, long AMax) {
  // XGetWindowProperty also returns Success for a property that is not set or has another type;
  // the count is then 0 and the result empty.
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  // Xlib hands 32-bit items over as longs.
  if (XGetWindowProperty(ADisplay, AWindow, XInternAtom(ADisplay, AName, False), 0, AMax, False, AType, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr)
    out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
  if (data != nullptr) XFree(data);
  return out;
}

// A window manager has announced itself on the display.
bool ManagerRunning(const std::string& ADisplay) {
  // Opens a connection of its own, because SetUp asks before GTK has one.
  Display* d = XOpenDisplay(ADisplay.c_str());
  if (d == nullptr) return false;
  const bool found = ReadProperty(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1).size() == 1;
  XCloseDisplay(d);
  return found;
}

Display* XDisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

}  // namespace

const std::string& TOpenboxEnvironment::Failure() { return FailureText(); }

// On failure the GTK setup is skipped and the reason is left for Failure() to return.
void TOpenboxEnvironment::SetUp() {
  const int number = StartXServer();
  if (number < 0) {
    FailureText() = "Xvfb did not start";
    return;
  }
  const std::string display = ":" + std::to_string(number);
  // Set before openbox is started, which gets no display argument and takes it from the
  // environment, as GTK does later.
  setenv("DISPLAY", display.c_str(), 1);
  // The window manager's own defaults, whatever the user running the tests has set up.
  char logName[] = "/tmp/quillmor-openbox-XXXXXX";
  // Only the unique name is needed here, so the descriptor is closed; openbox's output goes to the
  // file by name.
  const int logFd = mkstemp(logName);
  if (logFd >= 0) close(logFd);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Xvfb may name a display before a client can open it; the manager is started (again)
  // until it is up.
  while (!ManagerRunning(display) && std::chrono::steady_clock::now() < until) {
    // A manager that has exited is started again, one still starting up is left alone, until the
    // 20 seconds are over.
    if (!WindowManager.Running()) {
      if (Display* d = XOpenDisplay(display.c_str())) {
        XCloseDisplay(d);
        WindowManager = Spawn({"openbox", "--sm-disable", "--config-file", "/etc/xdg/openbox/rc.xml"}, logName);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool running = ManagerRunning(display);
  if (!running) {
    // The log is read before the unlink below, so that openbox's own message gets into the failure
    // text.
    std::ifstream in(logName);
    std::stringstream text;
    text << in.rdbuf();
    FailureText() = "openbox did not start on " + display + ": " + text.str();
  }
  unlink(logName);
  if (running) TGtkEnvironment::SetUp();
}

// Clients go before the server: Xlib by default ends a program whose X connection breaks.
void TOpenboxEnvironment::TearDown() {
  TGtkEnvironment::TearDown();
  WindowManager.Stop();
  XServer.Stop();
}

bool XDoTool(const std::vector<std::string>& AArgs) {
  std::vector<std::string> args{"xdotool"};
  args.insert(args.end(), AArgs.begin(), AArgs.end());
  TChildOptions o;
  o.Out = TChildOptions::TOut::Inherit;
  TChild xdotool(args, o);
  // The exit code is asked for only once the process has ended; running longer than 30 seconds
  // counts as failure.
  return xdotool.WaitExit(std::chrono::seconds(30)) && xdotool.ExitCode() == 0;
}

void MovePointer(int X, int Y) { EXPECT_TRUE(XDoTool({"mousemove", "--sync", std::to_string(X), std::to_string(Y)})); }

void Click() { EXPECT_TRUE(XDoTool({"click", "1"})); }

// Translates the point to the toplevel, then adds that window's origin on the screen. For a widget
// at 10,20 in a window at 100,50 the point 5,5 becomes 115,75. The window must be realized.
Gdk::Point ScreenPoint(Gtk::Widget& W, int X, int Y) {
  Gtk::Widget* top = W.get_toplevel();
  int tx = 0, ty = 0;
  W.translate_coordinates(*top, X, Y, tx, ty);
  int ox = 0, oy = 0;
  top->get_window()->get_origin(ox, oy);
  return Gdk::Point(ox + tx, oy + ty);
}

unsigned long XId(Gtk::Window& W) { return gdk_x11_window_get_xid(W.get_window()->gobj()); }

std::vector<std::string> AtomProperty(Gtk::Window& W, const char* AName) {
  Display* d = XDisplay();
  std::vector<std::string> out;
  for (Atom atom : ReadProperty(d, XId(W), AName, XA_ATOM, 64)) {
    char* name = XGetAtomName(d, atom);
    // An atom without a name becomes an empty string, so the entries keep their positions.
    out.emplace_back(name != nullptr ? name : "");
    if (name != nullptr) XFree(name);
  }
  return out;
}

std::vector<unsigned long> RootWindowProperty(const char* AName) {
  Display* d = XDisplay();
  return ReadProperty(d, DefaultRootWindow(d), AName, XA_WINDOW, 1024);
}

int WmState(Gtk::Window& W) {
  Display* d = XDisplay();
  // The property's type is an atom of the same name, WM_STATE. Its first item is the state.
  const std::vector<unsigned long> state = ReadProperty(d, XId(W), "WM_STATE", XInternAtom(d, "WM_STATE", False), 2);
  return state.empty() ? -1 : static_cast<int>(static_cast<long>(state[0]));
}

bool Viewable(Gtk::Window& W) {
  XWindowAttributes a{};
  // Zero means that the attributes could not be read, so map_state must not be used.
  if (XGetWindowAttributes(XDisplay(), XId(W), &a) == 0) return false;
  return a.map_state == IsViewable;
}

void SendToRoot(Gtk::Window& W, const char* AType, long A0, long A1, long A2) {
  Display* d = XDisplay();
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = XId(W);
  e.xclient.message_type = XInternAtom(d, AType, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = A0;
  e.xclient.data.l[1] = A1;
  e.xclient.data.l[2] = A2;
  e.xclient.data.l[3] = 2;  // from a pager or taskbar, not from the application
  // Window managers select for these substructure events on the root window, so this mask is what
  // brings the message to openbox.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  // Xlib buffers requests; without the flush the message could wait until some later call.
  XFlush(d);
}

bool Screenshot(Gtk::Window& W, const std::string& ADir, const std::string& AName) {
  Pump(std::chrono::milliseconds(300));  // drawn, frame included
  auto win = W.get_window();
  if (!win) return false;
  Gdk::Rectangle frame;
  win->get_frame_extents(frame);
  // Copied from the root window, since W's own window does not contain the frame. Anything lying
  // over W is in the picture too.
  GdkPixbuf* pix = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), frame.get_x(), frame.get_y(),
                                              frame.get_width(), frame.get_height());
  if (pix == nullptr) return false;
  const bool saved = gdk_pixbuf_save(pix, (ADir + "/" + AName + ".png").c_str(), "png", nullptr, nullptr);
  g_object_unref(pix);
  return saved;
}

}  // namespace Kit
