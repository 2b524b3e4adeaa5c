#include "notify/badge.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "os/com/com.h"
#include "os/win/error.h"
#include "os/win/gdi.h"
#include "os/win/taskbar.h"

namespace vedur::notify {

namespace {

constexpr uint8_t kDiscRed = 237, kDiscGreen = 66, kDiscBlue = 69;

// White over an RGBA pixel with coverage a (0..255).
void badge_blend_white(uint8_t* px, uint32_t a) {
  for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>((px[c] * (255 - a) + 255 * a) / 255);
  px[3] = static_cast<uint8_t>(std::min<uint32_t>(px[3] * (255 - a) / 255 + a, 255));
}

// Curves become this many straight pieces: a curve whose second derivative is at most `bend`
// strays from its chords by at most bend / (8 n^2); keep that under 1/50 of a pixel.
uint32_t badge_flatten_steps(float bend) {
  const float n = std::ceil(std::sqrt(bend / (8 * 0.02f)));
  return static_cast<uint32_t>(std::clamp(n, 1.0f, 256.0f));
}

}  // namespace

// ----- outline collector ----------------------------------------------------------------------

void GlyphOutlineCollector::move_to(float x, float y) {
  current[0] = start[0] = x;
  current[1] = start[1] = y;
  started = true;
}

void GlyphOutlineCollector::line_to(float x, float y) {
  segments.push_back({0, {{current[0], current[1]}, {x, y}, {0, 0}, {0, 0}}});
  current[0] = x;
  current[1] = y;
}

void GlyphOutlineCollector::quad_to(float x1, float y1, float x, float y) {
  segments.push_back({1, {{current[0], current[1]}, {x1, y1}, {x, y}, {0, 0}}});
  current[0] = x;
  current[1] = y;
}

void GlyphOutlineCollector::curve_to(float x1, float y1, float x2, float y2, float x, float y) {
  segments.push_back({2, {{current[0], current[1]}, {x1, y1}, {x2, y2}, {x, y}}});
  current[0] = x;
  current[1] = y;
}

void GlyphOutlineCollector::close() {
  const bool was = started;
  started = false;
  if (was) segments.push_back({0, {{current[0], current[1]}, {start[0], start[1]}, {0, 0}, {0, 0}}});
}

// ----- coverage grid --------------------------------------------------------------------------

CoverageGrid::CoverageGrid(uint32_t width, uint32_t height)
    : width_(width), height_(height), acc_(size_t{width} * height + 3, 0.0) {}

void CoverageGrid::line(float fx0, float fy0, float fx1, float fy1) {
  // Double precision inside, so a long running sum stays exact enough for full cells to read 255.
  double x0 = fx0, y0 = fy0, x1 = fx1, y1 = fy1;
  if (width_ == 0 || height_ == 0 || y0 == y1 || !std::isfinite(x0) || !std::isfinite(x1) ||
      !std::isfinite(y0) || !std::isfinite(y1))
    return;
  double dir = 1.0;
  if (y0 > y1) {
    std::swap(x0, x1);
    std::swap(y0, y1);
    dir = -1.0;
  }
  const double dxdy = (x1 - x0) / (y1 - y0);
  const double top = std::max(y0, 0.0);
  const double bottom = std::min(y1, static_cast<double>(height_));
  if (top >= bottom) return;
  const auto w = static_cast<double>(width_);
  double x = x0 + (top - y0) * dxdy;
  const auto first_row = static_cast<uint32_t>(top);
  const auto end_row = std::min(height_, static_cast<uint32_t>(std::ceil(bottom)));
  for (uint32_t row = first_row; row < end_row; ++row) {
    const double dy = std::min(static_cast<double>(row + 1), bottom) - std::max(static_cast<double>(row), top);
    if (dy <= 0) continue;
    const double x_next = x + dxdy * dy;
    const double d = dy * dir;
    // The edge's extent in this row, held inside the grid (what lies left of it is covered
    // from the first cell; cells right of the grid do not exist).
    const double xa = std::clamp(std::min(x, x_next), 0.0, w);
    const double xb = std::clamp(std::max(x, x_next), 0.0, w);
    const double xa_floor = std::floor(xa);
    const auto xa_i = static_cast<size_t>(xa_floor);
    const auto xb_i = static_cast<size_t>(std::ceil(xb));
    double* cell = acc_.data() + size_t{row} * width_;
    if (xb_i <= xa_i + 1) {
      // Within one cell: it gets the part of the area left of the edge's mean position.
      const double xm = 0.5 * (xa + xb) - xa_floor;
      cell[xa_i] += d - d * xm;
      cell[xa_i + 1] += d * xm;
    } else {
      const double s = 1.0 / (xb - xa);
      const double xa_f = xa - xa_floor;
      const double a0 = 0.5 * s * (1 - xa_f) * (1 - xa_f);
      const double xb_f = xb - static_cast<double>(xb_i) + 1;
      const double am = 0.5 * s * xb_f * xb_f;
      cell[xa_i] += d * a0;
      if (xb_i == xa_i + 2) {
        cell[xa_i + 1] += d * (1 - a0 - am);
      } else {
        const double a1 = s * (1.5 - xa_f);
        cell[xa_i + 1] += d * (a1 - a0);
        for (size_t xi = xa_i + 2; xi + 1 < xb_i; ++xi) cell[xi] += d * s;
        const double a2 = a1 + static_cast<double>(xb_i - xa_i - 3) * s;
        cell[xb_i - 1] += d * (1 - a2 - am);
      }
      cell[xb_i] += d * am;
    }
    x = x_next;
  }
}

void CoverageGrid::quad(float x0, float y0, float x1, float y1, float x2, float y2) {
  const uint32_t n = badge_flatten_steps(2 * std::hypot(x0 - 2 * x1 + x2, y0 - 2 * y1 + y2));
  float px = x0, py = y0;
  for (uint32_t i = 1; i <= n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n), u = 1 - t;
    const float nx = u * u * x0 + 2 * u * t * x1 + t * t * x2;
    const float ny = u * u * y0 + 2 * u * t * y1 + t * t * y2;
    line(px, py, nx, ny);
    px = nx;
    py = ny;
  }
}

void CoverageGrid::cubic(float x0, float y0, float x1, float y1, float x2, float y2, float x3,
                         float y3) {
  const float dx = std::max(std::abs(x0 - 2 * x1 + x2), std::abs(x1 - 2 * x2 + x3));
  const float dy = std::max(std::abs(y0 - 2 * y1 + y2), std::abs(y1 - 2 * y2 + y3));
  const uint32_t n = badge_flatten_steps(6 * std::hypot(dx, dy));
  float px = x0, py = y0;
  for (uint32_t i = 1; i <= n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n), u = 1 - t;
    const float nx = u * u * u * x0 + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t * t * t * x3;
    const float ny = u * u * u * y0 + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t * y3;
    line(px, py, nx, ny);
    px = nx;
    py = ny;
  }
}

std::vector<uint8_t> CoverageGrid::coverage() const {
  std::vector<uint8_t> out(size_t{width_} * height_);
  double sum = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    sum += acc_[i];
    // The integer part of coverage x 255; the rounding noise of the running sum (a full cell
    // summing to 0.9999999) must not cost a whole step.
    out[i] = static_cast<uint8_t>(std::min(std::abs(sum), 1.0) * 255.0 + 1e-3);
  }
  return out;
}

// ----- rendering ------------------------------------------------------------------------------

std::string badge_text(uint32_t count) { return count < 10 ? std::to_string(count) : "9+"; }

namespace {

// Draws one glyph, its origin at `p` (badge pixels, y down), white onto the badge.
void badge_draw_glyph(std::vector<uint8_t>& rgba, uint32_t n, const BadgeFont& font,
                      uint32_t glyph, float scale, float px, float py) {
  GlyphOutlineCollector outline;
  GlyphBox box;
  if (!font.outline(glyph, outline, &box)) return;
  const float tx = std::trunc(px), ty = std::trunc(py);
  const float fx = px - tx, fy = py - ty;
  const auto min_x = static_cast<int64_t>(std::floor(box.x_min * scale + fx) + tx);
  const auto max_x = static_cast<int64_t>(std::ceil(box.x_max * scale + fx) + tx);
  const auto min_y = static_cast<int64_t>(std::floor(fy - box.y_max * scale) + ty);
  const auto max_y = static_cast<int64_t>(std::ceil(fy - box.y_min * scale) + ty);
  if (max_x <= min_x || max_y <= min_y) return;
  // A glyph far larger than the badge draws nothing useful; keep the grid bounded.
  if (max_x - min_x > 4 * int64_t{n} + 64 || max_y - min_y > 4 * int64_t{n} + 64) return;
  CoverageGrid grid(static_cast<uint32_t>(max_x - min_x), static_cast<uint32_t>(max_y - min_y));
  const float ox = px - static_cast<float>(min_x), oy = py - static_cast<float>(min_y);
  auto gx = [&](float x) { return x * scale + ox; };
  auto gy = [&](float y) { return oy - y * scale; };
  for (const auto& s : outline.segments) {
    const auto& p = s.points;
    if (s.kind == 0) {
      grid.line(gx(p[0][0]), gy(p[0][1]), gx(p[1][0]), gy(p[1][1]));
    } else if (s.kind == 1) {
      grid.quad(gx(p[0][0]), gy(p[0][1]), gx(p[1][0]), gy(p[1][1]), gx(p[2][0]), gy(p[2][1]));
    } else {
      grid.cubic(gx(p[0][0]), gy(p[0][1]), gx(p[1][0]), gy(p[1][1]), gx(p[2][0]), gy(p[2][1]),
                 gx(p[3][0]), gy(p[3][1]));
    }
  }
  const auto cov = grid.coverage();
  for (uint32_t row = 0; row < grid.height(); ++row) {
    const int64_t y = min_y + row;
    if (y < 0 || y >= int64_t{n}) continue;
    for (uint32_t col = 0; col < grid.width(); ++col) {
      const int64_t x = min_x + col;
      if (x < 0 || x >= int64_t{n}) continue;
      badge_blend_white(&rgba[(static_cast<size_t>(y) * n + static_cast<size_t>(x)) * 4],
                        cov[size_t{row} * grid.width() + col]);
    }
  }
}

}  // namespace

std::vector<uint8_t> render_badge_icon(uint32_t count, uint32_t n, const BadgeFont* font) {
  std::vector<uint8_t> rgba(size_t{n} * n * 4, 0);
  if (n == 0) return rgba;
  const float h = static_cast<float>(n) / 2;
  const float r = h - 0.5f;
  for (uint32_t y = 0; y < n; ++y) {
    for (uint32_t x = 0; x < n; ++x) {
      const float d = std::hypot(static_cast<float>(x) + 0.5f - h, static_cast<float>(y) + 0.5f - h);
      const float coverage = std::clamp(r - d, 0.0f, 1.0f);
      const auto alpha = static_cast<uint8_t>(std::clamp(coverage * 255.0f, 0.0f, 255.0f));
      if (alpha == 0) continue;
      uint8_t* px = &rgba[(size_t{y} * n + x) * 4];
      px[0] = kDiscRed;
      px[1] = kDiscGreen;
      px[2] = kDiscBlue;
      px[3] = alpha;
    }
  }
  if (!font) return rgba;
  const auto px_size = static_cast<float>(std::lround(0.72 * n));
  const float ascender = static_cast<float>(font->ascender());
  const float descender = static_cast<float>(font->descender());
  if (ascender - descender <= 0) return rgba;
  const float scale = px_size / (ascender - descender);
  // Lay the text out on a caret from 0.
  const std::string text = badge_text(count);
  std::vector<std::pair<uint32_t, float>> placed;
  float caret = 0;
  uint32_t previous = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t glyph = font->glyph_index(static_cast<unsigned char>(text[i]));
    if (i > 0) caret += static_cast<float>(font->kerning(previous, glyph)) * scale;
    placed.emplace_back(glyph, caret);
    caret += static_cast<float>(font->advance(glyph)) * scale;
    previous = glyph;
  }
  const float shift = (static_cast<float>(n) - caret) / 2;
  const float baseline = (static_cast<float>(n) + ascender * scale + descender * scale) / 2;
  for (const auto& [glyph, x] : placed) badge_draw_glyph(rgba, n, *font, glyph, scale, x + shift, baseline);
  return rgba;
}

// ----- the command ----------------------------------------------------------------------------

namespace {

std::mutex g_taskbar_mutex;
os::win::TaskbarList3* g_taskbar_list = nullptr;  // kept for the life of the process

std::string badge_com_error(os::com::HResult hr) { return os::com::error_info(hr).text(); }

// The 16 x 16 overlay icon of a count; the error is the page's text.
Result<os::win::Hicon> badge_overlay_icon(uint32_t count, const BadgeFont* font) {
  namespace win = os::win;
  const auto badge = render_badge_icon(count, 16, font);
  if (badge.size() != 1024) return Err("rgba buffer size mismatch");
  win::BitmapInfo info;
  info.header.biSize = sizeof(win::BitmapInfoHeader);
  info.header.biWidth = 16;
  info.header.biHeight = -16;
  info.header.biPlanes = 1;
  info.header.biBitCount = 32;
  info.header.biCompression = win::kBiRgb;
  void* bits = nullptr;
  const win::Hbitmap colour = win::CreateDIBSection(win::Hdc{}, &info, win::kDibRgbColors, &bits, 0, 0);
  if (win::value(colour) == 0) return Errf("CreateDIBSection: {}", win::last_win_error().text());
  if (!bits) {
    win::DeleteObject(win::to_gdiobj(colour));
    return Err("CreateDIBSection returned null bits");
  }
  auto* out = static_cast<uint8_t*>(bits);
  for (size_t i = 0; i < 256; ++i) {
    out[i * 4 + 0] = badge[i * 4 + 2];
    out[i * 4 + 1] = badge[i * 4 + 1];
    out[i * 4 + 2] = badge[i * 4 + 0];
    out[i * 4 + 3] = badge[i * 4 + 3];
  }
  const uint8_t mask_bits[64] = {};
  const win::Hbitmap mask = win::CreateBitmap(16, 16, 1, 1, mask_bits);
  if (win::value(mask) == 0) {
    win::DeleteObject(win::to_gdiobj(colour));
    return Err("CreateBitmap(mask) failed");
  }
  win::IconInfo icon_info;
  icon_info.is_icon = true;
  icon_info.mask = mask;
  icon_info.color = colour;
  const win::Hicon icon = win::CreateIconIndirect(&icon_info);
  const std::string icon_error = win::value(icon) == 0 ? win::last_win_error().text() : "";
  win::DeleteObject(win::to_gdiobj(mask));
  win::DeleteObject(win::to_gdiobj(colour));
  if (win::value(icon) == 0) return Errf("CreateIconIndirect: {}", icon_error);
  return icon;
}

}  // namespace

Status set_unread_badge(const os::shell::AppHandle& app, uint32_t count, const BadgeHost& host) {
  namespace win = os::win;
  // Tray: the base picture with the badge in its lower-right corner.
  std::shared_ptr<os::shell::Tray> tray = host.tray ? host.tray() : nullptr;
  if (!tray) return Err("tray icon not found");
  auto base = base_tray_icon();
  if (!base) return Err("base tray icon not cached");
  const auto font = badge_font();
  os::shell::TrayImage picture{base->rgba, base->width, base->height};
  if (count != 0) {
    const auto s = static_cast<uint32_t>(std::lround(0.55f * static_cast<float>(base->width)));
    const auto badge = render_badge_icon(count, s, font.get());
    const uint32_t x0 = base->width - std::min(s, base->width);
    const uint32_t y0 = base->height > s ? base->height - s : 0;
    const size_t rows_held = picture.rgba.size() / 4 / std::max<uint32_t>(base->width, 1);
    for (uint32_t row = 0; row < s; ++row) {
      const size_t y = size_t{y0} + row;
      if (y >= base->height || y >= rows_held) break;  // a base less tall than the badge
      for (uint32_t col = 0; col < s; ++col) {
        const size_t x = size_t{x0} + col;
        if (x >= base->width) break;
        const uint8_t* b = &badge[(size_t{row} * s + col) * 4];
        const uint32_t a = b[3];
        if (a == 0) continue;
        uint8_t* px = &picture.rgba[(y * base->width + x) * 4];
        for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>((px[c] * (255 - a) + b[c] * a) / 255);
        px[3] = static_cast<uint8_t>(std::min<uint32_t>(px[3] * (255 - a) / 255 + a, 255));
      }
    }
  }
  if (auto r = tray->set_icon(picture); !r) return Err(r.error());

  // Taskbar: the overlay on the main window's button.
  auto window = app.window("main");
  if (!window) return Err("main window not found");
  if (!host.native_handle) return Err("main window has no native handle");
  auto hwnd = host.native_handle(*window);
  if (!hwnd) return Err(hwnd.error());

  std::lock_guard lock(g_taskbar_mutex);
  if (!g_taskbar_list) {
    void* made = nullptr;
    const os::com::HResult hr = os::com::co_create_instance(
        win::kClsidTaskbarList, nullptr, os::com::kClsctxInprocServer, win::TaskbarList3::kIid, &made);
    if (os::com::bad(hr) || !made) {
      return Errf("CoCreateInstance(TaskbarList): {}",
                  os::com::bad(hr) ? badge_com_error(hr) : badge_com_error(os::com::kNoInterface));
    }
    g_taskbar_list = static_cast<win::TaskbarList3*>(made);
  }
  if (count == 0) {
    const os::com::HResult hr = g_taskbar_list->set_overlay_icon(*hwnd, win::Hicon{}, u"");
    if (os::com::bad(hr)) return Errf("SetOverlayIcon(clear): {}", badge_com_error(hr));
    return Ok();
  }
  auto icon = badge_overlay_icon(count, font.get());
  if (!icon) return Err(icon.error());
  const os::com::HResult hr = g_taskbar_list->set_overlay_icon(*hwnd, *icon, u"Unread");
  win::DestroyIcon(*icon);
  if (os::com::bad(hr)) return Errf("SetOverlayIcon: {}", badge_com_error(hr));
  return Ok();
}

void reset_taskbar_list_for_tests() {
  std::lock_guard lock(g_taskbar_mutex);
  if (g_taskbar_list) g_taskbar_list->release();
  g_taskbar_list = nullptr;
}

}  // namespace vedur::notify
