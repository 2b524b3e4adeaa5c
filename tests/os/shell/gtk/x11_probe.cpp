#include "os/shell/gtk/x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace vedur::gtk_test {

bool shape_holds(GtkWidget* toplevel, int x, int y) {
  Display* display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(toplevel));
  ::Window xid = GDK_WINDOW_XID(gtk_widget_get_window(toplevel));
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display, xid, ShapeBounding, &count, &ordering);
  bool inside = false;
  for (int i = 0; i < count; ++i) {
    if (x >= rects[i].x && x < rects[i].x + rects[i].width && y >= rects[i].y &&
        y < rects[i].y + rects[i].height) {
      inside = true;
    }
  }
  if (rects) XFree(rects);
  return inside;
}

std::vector<uint32_t> net_wm_icon(GtkWidget* toplevel) {
  Display* display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(toplevel));
  Atom property = XInternAtom(display, "_NET_WM_ICON", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<uint32_t> out;
  if (XGetWindowProperty(display, GDK_WINDOW_XID(gtk_widget_get_window(toplevel)), property, 0,
                         1 << 20, False, XA_CARDINAL, &type, &format, &items, &after,
                         &data) != Success) {
    return out;
  }
  // Format-32 properties come as longs.
  auto* longs = reinterpret_cast<unsigned long*>(data);
  for (unsigned long i = 0; i < items; ++i) out.push_back(static_cast<uint32_t>(longs[i]));
  if (data) XFree(data);
  return out;
}

}  // namespace vedur::gtk_test
