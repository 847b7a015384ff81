"""The virtual display as a user meets it: real key presses through the X server (XTest), which reach the
program as a keyboard's do, and the pixels on the screen as they are shown."""
import ctypes
import re
import subprocess


class _Funcs(ctypes.Structure):
    _fields_ = [("create_image", ctypes.c_void_p), ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)),
                ("get_pixel", ctypes.c_void_p), ("put_pixel", ctypes.c_void_p), ("sub_image", ctypes.c_void_p),
                ("add_pixel", ctypes.c_void_p)]


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_char)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p), ("f", _Funcs)]


_x = ctypes.CDLL("libX11.so.6")
_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XDefaultRootWindow.restype = ctypes.c_ulong
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XGetImage.restype = ctypes.POINTER(_XImage)
_x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                         ctypes.c_ulong, ctypes.c_int]
_x.XStringToKeysym.restype = ctypes.c_ulong
_x.XStringToKeysym.argtypes = [ctypes.c_char_p]
_x.XKeysymToKeycode.restype = ctypes.c_ubyte
_x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x.XFlush.argtypes = [ctypes.c_void_p]
_x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x.XInternAtom.restype = ctypes.c_ulong
_x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_xtst = ctypes.CDLL("libXtst.so.6")
_xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def _display():
    display = _x.XOpenDisplay(None)
    if not display:
        raise RuntimeError("no X display")
    return display


def press_key(name):
    """Presses and lets go of the key of the X keysym `name` ("a", "Shift_L"), as a keyboard does: the
    window that has the X input focus receives it."""
    display = _display()
    try:
        code = _x.XKeysymToKeycode(display, _x.XStringToKeysym(name.encode()))
        _xtst.XTestFakeKeyEvent(display, code, 1, 0)
        _xtst.XTestFakeKeyEvent(display, code, 0, 0)
        _x.XSync(display, 0)
    finally:
        _x.XCloseDisplay(display)


def move_pointer(x, y):
    """Moves the pointer to (x, y) on the screen, as a mouse does."""
    display = _display()
    try:
        _xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
        _x.XSync(display, 0)
    finally:
        _x.XCloseDisplay(display)


def window_origin(title="Corvane"):
    """The screen position of the top left corner of the window titled `title`."""
    info = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True, timeout=10).stdout
    x = re.search(r"Absolute upper-left X:\s*(-?\d+)", info)
    y = re.search(r"Absolute upper-left Y:\s*(-?\d+)", info)
    if not x or not y:
        raise RuntimeError(f"no window titled {title!r} on the display")
    return int(x.group(1)), int(y.group(1))


def pixels(x, y, width, height):
    """The bytes of what the screen shows in the rectangle, as the X server holds them."""
    display = _display()
    try:
        image = _x.XGetImage(display, _x.XDefaultRootWindow(display), x, y, width, height, 0xFFFFFFFF, 2)
        if not image:
            raise RuntimeError("the screen could not be read")
        try:
            return ctypes.string_at(image.contents.data, image.contents.bytes_per_line * image.contents.height)
        finally:
            image.contents.f.destroy_image(ctypes.cast(image, ctypes.c_void_p))
    finally:
        _x.XCloseDisplay(display)


def close_window(title="Corvane"):
    """Asks the windows titled `title` on the display to close, as a desktop's close button does: the window
    manager's WM_DELETE_WINDOW message. Answers how many windows were asked."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=10).stdout
    ids = [int(m.group(1), 16) for m in re.finditer(r'^\s*(0x[0-9a-f]+) "' + re.escape(title) + r'":', tree, re.M)]
    if not ids:
        return 0
    display = _display()
    try:
        for window in ids:
            event = _XEvent()
            event.xclient.type = 33  # ClientMessage
            event.xclient.window = window
            event.xclient.message_type = _x.XInternAtom(display, b"WM_PROTOCOLS", 0)
            event.xclient.format = 32
            event.xclient.data[0] = _x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            _x.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        _x.XFlush(display)
    finally:
        _x.XCloseDisplay(display)
    return len(ids)
