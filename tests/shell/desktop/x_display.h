#pragma once
// The test's own connection to the X server the program draws on: finds the program's top-level
// window, reads its geometry, shape and icon as the server holds them, and asks it to close as a
// window manager does. Kept apart from the tests: the X11 headers' macros clash with C++ code.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vedur::desktop_test {

struct XWindowGeometry {
  int x = 0, y = 0;  // on the root window
  int width = 0, height = 0;
  bool viewable = false;
};

struct XShapeRect {
  int x, y, width, height;
};

class XDisplay {
 public:
  // Connects to $DISPLAY; null when there is none.
  static std::unique_ptr<XDisplay> open();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // The top-level window of process `pid` titled exactly `title` (mapped or not); 0 when none.
  unsigned long find_window(pid_t pid, const std::string& title);
  std::optional<XWindowGeometry> geometry(unsigned long window);
  // Sends WM_DELETE_WINDOW, as a window manager does when its close button is pressed.
  bool request_close(unsigned long window);
  // The window's bounding shape in window coordinates.
  std::vector<XShapeRect> bounding_shape(unsigned long window);
  // The _NET_WM_ICON property: width, height, then ARGB pixels, for each size.
  std::vector<uint32_t> net_wm_icon(unsigned long window);

 private:
  explicit XDisplay(void* display) : display_(display) {}
  void* display_;
};

// Whether `rects` cover the point (x, y).
bool shape_covers(const std::vector<XShapeRect>& rects, int x, int y);

}  // namespace vedur::desktop_test
