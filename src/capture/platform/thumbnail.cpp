#include "capture/platform/thumbnail.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "capture/platform/target_id.h"
#include "core/base64.h"
#include "core/png.h"
#include "os/win/error.h"
#include "os/win/gdi.h"
#include "os/win/monitor.h"
#include "os/win/window.h"

namespace vedur::capture::platform {

namespace win = os::win;

namespace {

constexpr uint32_t kBoxWidth = 320;
constexpr uint32_t kBoxHeight = 180;

// The three GDI objects of one snapshot: the screen's context, a memory context and a bitmap
// compatible with the screen.
struct GdiSurface {
  win::Hdc screen{};
  win::Hdc memory{};
  win::Hbitmap bitmap{};
};

// A snapshot's edge as GDI takes it: a length beyond the int range is passed as the largest
// int, which GDI refuses as too large (a negative length would read as another request).
int gdi_extent(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

SnapshotBudget& snapshot_budget() {
  static auto* budget = new SnapshotBudget(kSnapshotBudgetBytes);
  return *budget;
}

Result<GdiSurface> make_surface(int32_t width, int32_t height) {
  GdiSurface s;
  s.screen = win::GetDC(win::Hwnd{});
  if (s.screen == win::Hdc{}) return Err("GetDC failed");
  s.memory = win::CreateCompatibleDC(s.screen);
  if (s.memory == win::Hdc{}) {
    win::ReleaseDC(win::Hwnd{}, s.screen);
    return Err("CreateCompatibleDC failed");
  }
  s.bitmap = win::CreateCompatibleBitmap(s.screen, width, height);
  if (s.bitmap == win::Hbitmap{}) {
    win::DeleteDC(s.memory);
    win::ReleaseDC(win::Hwnd{}, s.screen);
    return Err("CreateCompatibleBitmap failed (GDI resource limit or OOM)");
  }
  return s;
}

void release_surface(const GdiSurface& s, win::Hgdiobj replaced) {
  win::SelectObject(s.memory, replaced);
  win::DeleteObject(win::to_gdiobj(s.bitmap));
  win::DeleteDC(s.memory);
  win::ReleaseDC(win::Hwnd{}, s.screen);
}

Result<SnapshotPixels> fit_and_scale(const std::vector<uint8_t>& bgra, uint32_t width, uint32_t height) {
  const auto [w, h] = fit_thumbnail_size(width, height);
  return SnapshotPixels{scale_bgra_to_rgba(bgra, width, height, w, h), w, h};
}

Result<SnapshotPixels> grab_window(win::Hwnd hwnd) {
  win::Rect r;
  if (!win::GetWindowRect(hwnd, &r)) return Err(win::last_win_error().text());
  const int64_t width = int64_t{r.right} - r.left;
  const int64_t height = int64_t{r.bottom} - r.top;
  if (width == 0 || height == 0) return Err("Zero-size window");
  SnapshotBudget::Hold hold = snapshot_budget().take(width, height);
  auto surface = make_surface(gdi_extent(width), gdi_extent(height));
  if (!surface) return tl::unexpected(surface.error());
  const win::Hgdiobj replaced = win::SelectObject(surface->memory, win::to_gdiobj(surface->bitmap));
  // A window that could not be copied would read back as a black picture: that is a failure,
  // not a thumbnail. Its last error is taken before the reading and clean-up can change it.
  const bool printed = win::PrintWindow(hwnd, surface->memory, win::kPwRenderFullContent);
  const core::WinError print_error = printed ? core::WinError{} : win::last_win_error();
  auto pixels = read_bitmap_bgra(surface->memory, surface->bitmap, gdi_extent(width), gdi_extent(height));
  release_surface(*surface, replaced);
  if (!printed) return Errf("PrintWindow failed: {}", print_error.text());
  if (!pixels) return tl::unexpected(pixels.error());
  return fit_and_scale(*pixels, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
}

Result<SnapshotPixels> grab_monitor(win::Hmonitor monitor) {
  win::MonitorInfoEx info;
  info.cbSize = sizeof(win::MonitorInfoEx);
  if (!win::GetMonitorInfoW(monitor, &info)) return Err("GetMonitorInfoW failed");
  const win::Rect& m = info.rcMonitor;
  const int64_t width = int64_t{m.right} - m.left;
  const int64_t height = int64_t{m.bottom} - m.top;
  if (width == 0 || height == 0) return Err("Zero-size monitor");
  SnapshotBudget::Hold hold = snapshot_budget().take(width, height);
  auto surface = make_surface(gdi_extent(width), gdi_extent(height));
  if (!surface) return tl::unexpected(surface.error());
  const win::Hgdiobj replaced = win::SelectObject(surface->memory, win::to_gdiobj(surface->bitmap));
  const bool blitted = win::BitBlt(surface->memory, 0, 0, gdi_extent(width), gdi_extent(height),
                                   surface->screen, m.left, m.top, win::kSrcCopy);
  // The last error of a failed copy, taken before the reading and the clean-up can change it.
  const core::WinError blit_error = blitted ? core::WinError{} : win::last_win_error();
  auto pixels = read_bitmap_bgra(surface->memory, surface->bitmap, gdi_extent(width), gdi_extent(height));
  release_surface(*surface, replaced);
  if (!blitted) return Errf("BitBlt failed: {}", blit_error.text());
  if (!pixels) return tl::unexpected(pixels.error());
  return fit_and_scale(*pixels, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
}

}  // namespace

SnapshotBudget::SnapshotBudget(uint64_t bytes) : budget_(bytes) {}

uint64_t SnapshotBudget::cost(int64_t width, int64_t height) {
  // The compatible bitmap and the buffer it is read into, each width x height x 4 bytes.
  const auto w = static_cast<uint64_t>(std::clamp<int64_t>(width < 0 ? -width : width, 0, INT32_MAX));
  const auto h = static_cast<uint64_t>(std::clamp<int64_t>(height < 0 ? -height : height, 0, INT32_MAX));
  return w * h * 8;
}

SnapshotBudget::Hold SnapshotBudget::take(int64_t width, int64_t height) {
  const uint64_t bytes = cost(width, height);
  std::unique_lock lock(mutex_);
  // A snapshot larger than the whole budget runs alone.
  changed_.wait(lock, [&] { return in_use_ == 0 || in_use_ + bytes <= budget_; });
  in_use_ += bytes;
  peak_ = std::max(peak_, in_use_);
  return Hold(this, bytes);
}

void SnapshotBudget::give_back(uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    in_use_ -= bytes;
  }
  changed_.notify_all();
}

uint64_t SnapshotBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

uint64_t SnapshotBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

SnapshotBudget::Hold::~Hold() {
  if (budget_) budget_->give_back(bytes_);
}

SnapshotBudget& thumbnail_snapshot_budget() { return snapshot_budget(); }

Result<std::string> thumbnail_task(std::string target_id) {
  auto pixels = grab_target_pixels(target_id);
  if (!pixels) return tl::unexpected(pixels.error());
  return encode_png_base64(pixels->rgba, pixels->width, pixels->height);
}

Result<SnapshotPixels> grab_target_pixels(const std::string& target_id) {
  auto target = parse_target_id(target_id);
  if (!target) return tl::unexpected(target.error());
  if (target->kind == TargetRef::Kind::Window) return grab_window(static_cast<win::Hwnd>(target->handle));
  return grab_monitor(static_cast<win::Hmonitor>(target->handle));
}

std::pair<uint32_t, uint32_t> fit_thumbnail_size(uint32_t width, uint32_t height) {
  if (width <= kBoxWidth && height <= kBoxHeight) return {width, height};
  const double sx = double(kBoxWidth) / double(width);
  const double sy = double(kBoxHeight) / double(height);
  const double s = std::isnan(sx) ? sy : std::min(sx, sy);
  auto scaled = [&](uint32_t v) {
    double x = double(v) * s;
    if (!(x > 0)) x = 0;  // NaN and negatives
    if (x > double(std::numeric_limits<uint32_t>::max())) x = std::numeric_limits<uint32_t>::max();
    const auto r = static_cast<uint32_t>(x);
    return r == 0 ? 1u : r;
  };
  return {scaled(width), scaled(height)};
}

Result<std::vector<uint8_t>> read_bitmap_bgra(win::Hdc dc, win::Hbitmap bitmap, int32_t width,
                                              int32_t height) {
  if (width <= 0 || height <= 0) return Err("GetDIBits returned 0");
  win::BitmapInfo info;
  info.header.biSize = sizeof(win::BitmapInfoHeader);
  info.header.biWidth = width;
  info.header.biHeight = -height;
  info.header.biPlanes = 1;
  info.header.biBitCount = 32;
  info.header.biCompression = win::kBiRgb;
  const uint64_t bytes = uint64_t(static_cast<uint32_t>(width)) * uint64_t(static_cast<uint32_t>(height)) * 4;
  std::vector<uint8_t> buffer(static_cast<size_t>(bytes), 0);
  const int lines = win::GetDIBits(dc, bitmap, 0, static_cast<uint32_t>(height), buffer.data(), &info,
                                   win::kDibRgbColors);
  if (lines == 0) return Err("GetDIBits returned 0");
  return buffer;
}

std::vector<uint8_t> scale_bgra_to_rgba(const std::vector<uint8_t>& bgra, uint32_t src_width,
                                        uint32_t src_height, uint32_t width, uint32_t height) {
  std::vector<uint8_t> out(static_cast<size_t>(uint64_t(width) * height * 4));
  for (uint32_t y = 0; y < height; ++y) {
    const uint64_t sy = uint64_t(y) * src_height / height;
    for (uint32_t x = 0; x < width; ++x) {
      const uint64_t sx = uint64_t(x) * src_width / width;
      const uint8_t* s = bgra.data() + (sy * src_width + sx) * 4;
      uint8_t* d = out.data() + (uint64_t(y) * width + x) * 4;
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 255;
    }
  }
  return out;
}

Result<std::string> encode_png_base64(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
  auto png = core::encode_png_rgba(rgba, width, height);
  if (!png) return tl::unexpected(png.error());
  return "data:image/png;base64," + core::base64_encode(*png);
}

}  // namespace vedur::capture::platform
