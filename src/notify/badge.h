#pragma once
// The unread badge: a red disc with white digits, drawn onto the tray picture's lower-right
// corner and set as a 16 x 16 overlay on the main window's taskbar button.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command/call.h"
#include "core/result.h"
#include "notify/badge_resources.h"
#include "os/shell/app.h"
#include "os/shell/tray.h"
#include "os/win/types.h"

namespace vedur::notify {

// One piece of a glyph outline in font units, y up: kind 0 a line (points 0, 1), 1 a quadratic
// curve (0, 1, 2), 2 a cubic curve (0..3); the first point is the start, the last used the end.
struct OutlineSegment {
  uint32_t kind = 0;
  float points[4][2] = {};
};

// Collects one glyph's outline as the font parser walks it.
class GlyphOutlineCollector final : public OutlineSink {
 public:
  void move_to(float x, float y) override;
  void line_to(float x, float y) override;
  void quad_to(float x1, float y1, float x, float y) override;
  void curve_to(float x1, float y1, float x2, float y2, float x, float y) override;
  void close() override;

  std::vector<OutlineSegment> segments;
  float current[2] = {0, 0};
  bool started = false;
  float start[2] = {0, 0};
};

// Area coverage of lines and flattened curves on a grid of cells: each cell receives the signed
// area that edges contribute to it; a running sum along the rows gives each cell's coverage.
class CoverageGrid {
 public:
  CoverageGrid(uint32_t width, uint32_t height);
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // Points in grid cells, y down.
  void line(float x0, float y0, float x1, float y1);
  void quad(float x0, float y0, float x1, float y1, float x2, float y2);
  void cubic(float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3);
  // Coverage 0..255 per cell, row by row: the absolute running sum, limited to 1, times 255.
  std::vector<uint8_t> coverage() const;

 private:
  uint32_t width_, height_;
  std::vector<double> acc_;
};

// The badge's text: "1" .. "9" below 10, "9+" from 10 on.
std::string badge_text(uint32_t count);

// An n x n RGBA badge (straight alpha, rows top down): the disc, and the text when `font` is
// given. n = 0 gives no pixels.
std::vector<uint8_t> render_badge_icon(uint32_t count, uint32_t n, const BadgeFont* font);

// What the badge needs of the desktop shell.
struct BadgeHost {
  // The tray icon "zivez-azur"; null when there is none.
  std::function<std::shared_ptr<os::shell::Tray>()> tray;
  // The native handle of one of the program's windows; the error is the shell's text.
  std::function<Result<os::win::Hwnd>(os::shell::Window& window)> native_handle;
};

// Shows `count` on the tray picture and the main window's taskbar button (0 removes both).
// The error is the text the page gets.
Status set_unread_badge(const os::shell::AppHandle& app, uint32_t count, const BadgeHost& host);

// Forgets the cached taskbar object (tests only; the program keeps it).
void reset_taskbar_list_for_tests();

}  // namespace vedur::notify
