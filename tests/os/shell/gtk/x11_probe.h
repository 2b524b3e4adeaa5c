#pragma once
// What the X server holds for a window, read straight from it (kept apart from the tests: the
// X11 headers' macros clash with C++ code).

#include <cstdint>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace vedur::gtk_test {

// Whether the window's bounding shape holds the point (x, y), window coordinates.
bool shape_holds(GtkWidget* toplevel, int x, int y);

// The window's _NET_WM_ICON property: width, height, then ARGB pixels, for each size.
std::vector<uint32_t> net_wm_icon(GtkWidget* toplevel);

}  // namespace vedur::gtk_test
