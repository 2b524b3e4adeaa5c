#include "capture/platform/icons.h"

#include <map>
#include <mutex>
#include <vector>

#include "capture/platform/process.h"
#include "capture/platform/thumbnail.h"
#include "core/text.h"
#include "os/win/gdi.h"
#include "os/win/window.h"

namespace vedur::capture::platform {

namespace win = os::win;

namespace {

struct IconCache {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> urls;
};

IconCache& window_icon_cache() {
  static auto* cache = new IconCache();
  return *cache;
}

bool usable(win::Hicon icon) {
  return icon != win::Hicon{} && win::value(icon) != ~uint64_t{0};
}

// The icon's colour bitmap as RGBA, with the bitmaps of `info` deleted on every path.
std::optional<SnapshotPixels> read_icon(const win::IconInfo& info) {
  auto drop_bitmaps = [&] {
    if (info.color != win::Hbitmap{}) win::DeleteObject(win::to_gdiobj(info.color));
    if (info.mask != win::Hbitmap{}) win::DeleteObject(win::to_gdiobj(info.mask));
  };
  if (info.color == win::Hbitmap{}) {
    drop_bitmaps();
    return std::nullopt;
  }
  win::BitmapDesc desc;
  if (win::GetObjectW(win::to_gdiobj(info.color), sizeof desc, &desc) == 0 || desc.width < 1 ||
      desc.height < 1) {
    drop_bitmaps();
    return std::nullopt;
  }
  const win::Hdc dc = win::CreateCompatibleDC(win::Hdc{});
  if (dc == win::Hdc{}) {
    drop_bitmaps();
    return std::nullopt;
  }
  auto bgra = read_bitmap_bgra(dc, info.color, desc.width, desc.height);
  win::DeleteDC(dc);
  drop_bitmaps();
  if (!bgra) return std::nullopt;

  // An icon without alpha (every fourth byte 0) is opaque.
  bool any_alpha = false;
  for (size_t i = 3; i < bgra->size(); i += 4) any_alpha = any_alpha || (*bgra)[i] != 0;
  SnapshotPixels px;
  px.width = static_cast<uint32_t>(desc.width);
  px.height = static_cast<uint32_t>(desc.height);
  px.rgba.resize(bgra->size());
  for (size_t i = 0; i < bgra->size(); i += 4) {
    px.rgba[i + 0] = (*bgra)[i + 2];
    px.rgba[i + 1] = (*bgra)[i + 1];
    px.rgba[i + 2] = (*bgra)[i + 0];
    px.rgba[i + 3] = any_alpha ? (*bgra)[i + 3] : 255;
  }
  return px;
}

}  // namespace

std::optional<std::string> window_process_icon(win::Hwnd hwnd, const std::string& key) {
  IconCache& cache = window_icon_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.urls.find(key); it != cache.urls.end()) return it->second;
  }

  // The icon: the executable's first large icon, else the class's icons (not ours to destroy).
  win::Hicon icon{};
  bool extracted = false;
  uint32_t pid = 0;
  win::GetWindowThreadProcessId(hwnd, &pid);
  if (pid != 0) {
    if (auto path = process_image_path(pid)) {
      const std::u16string units = core::utf8_to_utf16_lossy(*path);
      win::Hicon large{};
      if (win::ExtractIconExW(units.c_str(), 0, &large, nullptr, 1) != 0 && usable(large)) {
        icon = large;
        extracted = true;
      }
    }
  }
  if (!extracted) {
    icon = static_cast<win::Hicon>(win::GetClassLongPtrW(hwnd, win::kGclpHicon));
    if (icon == win::Hicon{}) icon = static_cast<win::Hicon>(win::GetClassLongPtrW(hwnd, win::kGclpHiconSm));
    if (icon == win::Hicon{}) return std::nullopt;
  }

  std::optional<SnapshotPixels> pixels;
  win::IconInfo info;
  if (win::GetIconInfo(icon, &info)) pixels = read_icon(info);
  if (extracted) win::DestroyIcon(icon);
  if (!pixels) return std::nullopt;

  auto url = encode_png_base64(pixels->rgba, pixels->width, pixels->height);
  if (!url) return std::nullopt;
  {
    std::lock_guard lock(cache.mutex);
    cache.urls[key] = *url;
  }
  return *url;
}

}  // namespace vedur::capture::platform
