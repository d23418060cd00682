"""The few X11 calls the window tests need, through ctypes and the system's libX11 (which
GTK brings): the top-level windows of a process, and the close request a window manager
sends when the close box is pressed (WM_DELETE_WINDOW)."""
import ctypes
import ctypes.util

_x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
Window = ctypes.c_ulong
Atom = ctypes.c_ulong


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


class _Attributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XDefaultRootWindow.restype = Window
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XInternAtom.restype = Atom
_x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                          ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
_x.XGetWindowProperty.argtypes = [ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int,
                                  Atom, ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int),
                                  ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                  ctypes.POINTER(ctypes.c_void_p)]
_x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(_Attributes)]
_x.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_Event)]
_x.XFlush.argtypes = [ctypes.c_void_p]
_x.XFree.argtypes = [ctypes.c_void_p]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]
# Windows of other tests on the same display come and go while the tree is walked: a request
# on one that just went must fail that call (it reports it), not end this process as Xlib's
# default handler does.
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_ignore_errors = _ERROR_HANDLER(lambda display, event: 0)
_x.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
_x.XSetErrorHandler.restype = ctypes.c_void_p
_x.XSetErrorHandler(_ignore_errors)
_ANY_PROPERTY_TYPE = 0
_IS_VIEWABLE = 2
_CLIENT_MESSAGE = 33


class Display:
    def __init__(self):
        self.d = _x.XOpenDisplay(None)
        if not self.d:
            raise RuntimeError("cannot open the display")
        self.root = _x.XDefaultRootWindow(self.d)

    def close(self):
        _x.XCloseDisplay(self.d)

    def _atom(self, name):
        return _x.XInternAtom(self.d, name.encode(), 0)

    def _property(self, win, name):
        actual, fmt = Atom(), ctypes.c_int()
        count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if _x.XGetWindowProperty(self.d, win, self._atom(name), 0, 1024, 0, _ANY_PROPERTY_TYPE, ctypes.byref(actual),
                                 ctypes.byref(fmt), ctypes.byref(count), ctypes.byref(after),
                                 ctypes.byref(data)) != 0 or not data.value:
            return None
        try:
            if fmt.value == 32:
                return list(ctypes.cast(data, ctypes.POINTER(ctypes.c_long))[:count.value])
            return ctypes.string_at(data, count.value * fmt.value // 8)
        finally:
            _x.XFree(data)

    def _children(self, win):
        root, parent = Window(), Window()
        kids, n = ctypes.POINTER(Window)(), ctypes.c_uint()
        if not _x.XQueryTree(self.d, win, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids),
                             ctypes.byref(n)):
            return []
        out = [kids[i] for i in range(n.value)]
        if kids:
            _x.XFree(kids)
        return out

    def windows_of(self, pid):
        """(window, title, shown) of every window that the process with pid names as its own."""
        found, todo = [], [self.root]
        while todo:
            win = todo.pop()
            todo.extend(self._children(win))
            if self._property(win, "_NET_WM_PID") != [pid]:
                continue
            title = self._property(win, "_NET_WM_NAME") or self._property(win, "WM_NAME") or b""
            attrs = _Attributes()
            shown = bool(_x.XGetWindowAttributes(self.d, win, ctypes.byref(attrs))) and \
                attrs.map_state == _IS_VIEWABLE
            found.append((win, title.decode("utf-8", "replace"), shown))
        return found

    def request_close(self, win):
        """What the close box does: a WM_DELETE_WINDOW message to the window."""
        ev = _Event()
        ev.xclient.type = _CLIENT_MESSAGE
        ev.xclient.window = win
        ev.xclient.message_type = self._atom("WM_PROTOCOLS")
        ev.xclient.format = 32
        ev.xclient.data[0] = self._atom("WM_DELETE_WINDOW")
        ev.xclient.data[1] = 0  # CurrentTime
        _x.XSendEvent(self.d, win, 0, 0, ctypes.byref(ev))
        _x.XFlush(self.d)
