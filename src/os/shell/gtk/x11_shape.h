#pragma once
// The bounding shape of a toplevel window on the X server (the window's corners). Kept apart:
// the X11 headers' macros clash with C++ code.

#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace vedur::os::shell::gtk {

struct ShapeRect {
  int x, y, width, height;
};

// Sets the window's shape to the union of `rects`, or back to its whole rectangle when
// `rects` is empty. The window must be realized.
void set_x11_window_shape(GtkWidget* toplevel, const std::vector<ShapeRect>& rects);

// The rectangles of a w x h window with its four corners rounded off at radius r.
std::vector<ShapeRect> rounded_rects(int w, int h, int r);

}  // namespace vedur::os::shell::gtk
