#include "shell/desktop/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <cstring>

namespace vedur::desktop_test {

namespace {

::Display* dpy(void* d) { return static_cast<::Display*>(d); }

// A format-32 property as 32-bit values (Xlib hands them over as longs).
std::vector<uint32_t> cardinals(::Display* d, ::Window w, const char* name) {
  std::vector<uint32_t> out;
  Atom property = XInternAtom(d, name, False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1 << 22, False, XA_CARDINAL, &type, &format, &items,
                         &after, &data) != Success) {
    return out;
  }
  if (format == 32 && data) {
    auto* longs = reinterpret_cast<unsigned long*>(data);
    for (unsigned long i = 0; i < items; ++i) out.push_back(static_cast<uint32_t>(longs[i]));
  }
  if (data) XFree(data);
  return out;
}

std::string window_name(::Display* d, ::Window w) {
  std::string out;
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False, utf8, &type,
                         &format, &items, &after, &data) == Success &&
      data && format == 8) {
    out.assign(reinterpret_cast<char*>(data), items);
  }
  if (data) XFree(data);
  if (!out.empty()) return out;
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

}  // namespace

// A window that went away between two requests is an answer, not a reason to end the process.
int ignore_x_error(::Display*, XErrorEvent*) { return 0; }

std::unique_ptr<XDisplay> XDisplay::open() {
  XSetErrorHandler(&ignore_x_error);
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  return std::unique_ptr<XDisplay>(new XDisplay(d));
}

XDisplay::~XDisplay() { XCloseDisplay(dpy(display_)); }

unsigned long XDisplay::find_window(pid_t pid, const std::string& title) {
  ::Display* d = dpy(display_);
  XSync(d, False);
  ::Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return 0;
  unsigned long found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    auto pids = cardinals(d, children[i], "_NET_WM_PID");
    if (pids.size() == 1 && pids[0] == static_cast<uint32_t>(pid) && window_name(d, children[i]) == title) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

std::optional<XWindowGeometry> XDisplay::geometry(unsigned long window) {
  ::Display* d = dpy(display_);
  XSync(d, False);
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(d, window, &attrs)) return std::nullopt;
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return XWindowGeometry{x, y, attrs.width, attrs.height, attrs.map_state == IsViewable};
}

bool XDisplay::request_close(unsigned long window) {
  ::Display* d = dpy(display_);
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, window, False, NoEventMask, &e) != 0;
  XSync(d, False);
  return sent;
}

std::vector<XShapeRect> XDisplay::bounding_shape(unsigned long window) {
  ::Display* d = dpy(display_);
  XSync(d, False);
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, window, ShapeBounding, &count, &ordering);
  std::vector<XShapeRect> out;
  for (int i = 0; i < count; ++i) out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  if (rects) XFree(rects);
  return out;
}

std::vector<uint32_t> XDisplay::net_wm_icon(unsigned long window) {
  XSync(dpy(display_), False);
  return cardinals(dpy(display_), window, "_NET_WM_ICON");
}

bool shape_covers(const std::vector<XShapeRect>& rects, int x, int y) {
  for (const auto& r : rects) {
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
  }
  return false;
}

}  // namespace vedur::desktop_test
