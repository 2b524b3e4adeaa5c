#include "os/shell/gtk/x11_shape.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

namespace vedur::os::shell::gtk {

void set_x11_window_shape(GtkWidget* toplevel, const std::vector<ShapeRect>& rects) {
  GdkWindow* window = gtk_widget_get_window(toplevel);
  if (!window || !GDK_IS_X11_WINDOW(window)) return;
  Display* display = GDK_WINDOW_XDISPLAY(window);
  ::Window xid = GDK_WINDOW_XID(window);
  // The toolkit's own shape call does not reach the server for toplevels here; the shape is
  // set on the X window directly, in device pixels.
  int scale = gdk_window_get_scale_factor(window);
  if (rects.empty()) {
    XShapeCombineMask(display, xid, ShapeBounding, 0, 0, 0 /* None */, ShapeSet);
  } else {
    std::vector<XRectangle> xr;
    xr.reserve(rects.size());
    for (const auto& r : rects) {
      xr.push_back(XRectangle{static_cast<short>(r.x * scale), static_cast<short>(r.y * scale),
                              static_cast<unsigned short>(r.width * scale),
                              static_cast<unsigned short>(r.height * scale)});
    }
    XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, xr.data(), static_cast<int>(xr.size()),
                            ShapeSet, Unsorted);
  }
  XFlush(display);
}

std::vector<ShapeRect> rounded_rects(int w, int h, int r) {
  std::vector<ShapeRect> out;
  r = std::min({r, w / 2, h / 2});
  for (int y = 0; y < r; ++y) {
    double dy = r - y - 0.5;
    int inset = static_cast<int>(std::lround(r - std::sqrt(double(r) * r - dy * dy)));
    out.push_back({inset, y, w - 2 * inset, 1});
    out.push_back({inset, h - 1 - y, w - 2 * inset, 1});
  }
  if (h - 2 * r > 0) out.push_back({0, r, w, h - 2 * r});
  return out;
}

}  // namespace vedur::os::shell::gtk
