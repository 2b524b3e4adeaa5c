#include "os/win/gdi.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "os/sim/picture.h"
#include "os/sim/world.h"
#include "os/win/fault.h"

namespace vedur::os::win {

namespace {

using sim::World;
using detail::is_empty;
using detail::is_fail;
using detail::take_fault;

struct BitmapObj {
  int32_t width = 1;
  int32_t height = 1;
  uint16_t bpp = 1;             // 1 (one byte a pixel here, 0 or 1) or 32 (BGRA)
  std::vector<uint8_t> pixels;  // rows top to bottom
  uint64_t selected_in = 0;     // the memory context holding it
  bool stock = false;
};

struct DcObj {
  bool memory = false;
  uint64_t hwnd = 0;    // a common context: its window (0: the screen)
  uint64_t bitmap = 0;  // a memory context: the selected bitmap
};

struct IconObj {
  sim::IconSpec spec;
  bool shared = false;  // a class icon: owned by the class
  // An icon made from bitmaps (CreateIconIndirect): copies of them, and its hot spot.
  std::optional<BitmapObj> own_mask;
  std::optional<BitmapObj> own_colour;
  uint32_t hotspot_x = 0, hotspot_y = 0;
  bool is_icon = true;
};

using Object = std::variant<DcObj, BitmapObj, IconObj>;

struct Table {
  std::mutex mutex;
  uint64_t next = 0x0B010010;
  std::map<uint64_t, Object> objects;
  std::map<std::pair<uint64_t, int>, uint64_t> class_icons;
  uint64_t stock_bitmap = 0;
  uint64_t misuse = 0;
  std::deque<std::string> misuse_log;
  uint64_t quota = 10000;
  uint64_t max_bitmap_bytes = 256ull << 20;

  Table() {
    BitmapObj stock;
    stock.stock = true;
    stock.pixels.assign(1, 0);
    stock_bitmap = add_locked(std::move(stock));
  }

  uint64_t add_locked(Object o) {
    const uint64_t h = next;
    next += 0x14;
    objects.emplace(h, std::move(o));
    return h;
  }

  uint64_t counted_locked() const {
    uint64_t n = 0;
    for (const auto& [h, o] : objects) {
      if (auto* b = std::get_if<BitmapObj>(&o); b && b->stock) continue;
      if (auto* i = std::get_if<IconObj>(&o); i && i->shared) continue;
      ++n;
    }
    return n;
  }

  // Adds a counted object unless the quota is used up.
  uint64_t add_counted_locked(Object o) {
    if (counted_locked() >= quota) {
      SetLastError(kErrorNotEnoughQuota);
      return 0;
    }
    return add_locked(std::move(o));
  }

  template <class T>
  T* get_locked(uint64_t h) {
    auto it = objects.find(h);
    return it == objects.end() ? nullptr : std::get_if<T>(&it->second);
  }

  void misused_locked(std::string what) {
    ++misuse;
    misuse_log.push_back(std::move(what));
    if (misuse_log.size() > 64) misuse_log.pop_front();
  }
};

Table& table() {
  static auto* t = new Table();
  return *t;
}

// Writes a BGRA picture (rows of `src_stride` bytes) into a bitmap at (x, y), clipped, with
// the fourth byte cleared as GDI leaves it.
void store(BitmapObj& bm, int64_t x, int64_t y, int64_t w, int64_t h, const uint8_t* src,
           size_t src_stride) {
  const int64_t from_x = std::max<int64_t>(x, 0);
  const int64_t to_x = std::min<int64_t>(x + w, bm.width);
  if (from_x >= to_x) return;
  for (int64_t row = 0; row < h; ++row) {
    const int64_t ty = y + row;
    if (ty < 0 || ty >= bm.height) continue;
    const uint8_t* s = src + row * src_stride + (from_x - x) * 4;
    const size_t at = static_cast<size_t>(ty) * bm.width + static_cast<size_t>(from_x);
    const int64_t n = to_x - from_x;
    if (bm.bpp == 32) {
      uint8_t* d = bm.pixels.data() + at * 4;
      std::memcpy(d, s, static_cast<size_t>(n) * 4);
      for (int64_t i = 0; i < n; ++i) d[i * 4 + 3] = 0;
    } else {
      // Monochrome: light pixels become 1.
      for (int64_t i = 0; i < n; ++i) {
        const uint8_t* p = s + i * 4;
        bm.pixels[at + static_cast<size_t>(i)] = (p[0] + p[1] * 2 + p[2]) >= 4 * 128 ? 1 : 0;
      }
    }
  }
}

// A frame's edge as drawing takes it (frames beyond the 32-bit range are drawn that large).
int32_t drawn_extent(int64_t extent) {
  return static_cast<int32_t>(std::clamp<int64_t>(extent, 0, INT32_MAX));
}

BitmapObj make_bitmap(int32_t w, int32_t h, uint16_t bpp) {
  BitmapObj bm;
  bm.width = w;
  bm.height = h;
  bm.bpp = bpp;
  bm.pixels.assign(static_cast<size_t>(w) * h * (bpp == 32 ? 4 : 1), 0);
  return bm;
}

}  // namespace

Hdc GetDC(Hwnd hwnd) {
  if (is_fail(take_fault("GetDC"))) return Hdc{};
  if (value(hwnd) != 0 && !World::global().is_window(value(hwnd))) {
    SetLastError(kErrorInvalidWindowHandle);
    return Hdc{};
  }
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return static_cast<Hdc>(t.add_counted_locked(DcObj{false, value(hwnd), 0}));
}

int ReleaseDC(Hwnd hwnd, Hdc hdc) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  DcObj* dc = t.get_locked<DcObj>(value(hdc));
  if (!dc || dc->memory || dc->hwnd != value(hwnd)) {
    t.misused_locked(fmt::format("ReleaseDC of {:#x}, which is not a context GetDC gave for that window",
                                 value(hdc)));
    return 0;
  }
  t.objects.erase(value(hdc));
  return 1;
}

Hdc CreateCompatibleDC(Hdc hdc) {
  if (is_fail(take_fault("CreateCompatibleDC"))) return Hdc{};
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (value(hdc) != 0 && !t.get_locked<DcObj>(value(hdc))) {
    t.misused_locked(fmt::format("CreateCompatibleDC of the stale context {:#x}", value(hdc)));
    SetLastError(kErrorInvalidHandle);
    return Hdc{};
  }
  return static_cast<Hdc>(t.add_counted_locked(DcObj{true, 0, t.stock_bitmap}));
}

bool DeleteDC(Hdc hdc) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  DcObj* dc = t.get_locked<DcObj>(value(hdc));
  if (!dc) {
    t.misused_locked(fmt::format("DeleteDC of {:#x}, which is no device context", value(hdc)));
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (!dc->memory) {
    t.misused_locked(fmt::format("DeleteDC of {:#x}, a context from GetDC (use ReleaseDC)", value(hdc)));
    return false;
  }
  if (auto* bm = t.get_locked<BitmapObj>(dc->bitmap); bm && !bm->stock) bm->selected_in = 0;
  t.objects.erase(value(hdc));
  return true;
}

Hbitmap CreateCompatibleBitmap(Hdc hdc, int width, int height) {
  if (is_fail(take_fault("CreateCompatibleBitmap"))) return Hbitmap{};
  Table& t = table();
  std::lock_guard lock(t.mutex);
  DcObj* dc = t.get_locked<DcObj>(value(hdc));
  if (!dc) {
    t.misused_locked(fmt::format("CreateCompatibleBitmap on {:#x}, which is no device context", value(hdc)));
    SetLastError(kErrorInvalidHandle);
    return Hbitmap{};
  }
  if (width < 0 || height < 0) {
    SetLastError(kErrorInvalidParameter);
    return Hbitmap{};
  }
  uint16_t bpp = 32;
  if (dc->memory) {
    const BitmapObj* selected = t.get_locked<BitmapObj>(dc->bitmap);
    bpp = selected ? selected->bpp : 1;
  }
  if (width == 0 || height == 0) {
    width = 1;
    height = 1;
    bpp = 1;
  }
  const uint64_t bytes = uint64_t(width) * uint64_t(height) * (bpp == 32 ? 4 : 1);
  if (bytes > t.max_bitmap_bytes) {
    SetLastError(kErrorNotEnoughMemory);
    return Hbitmap{};
  }
  return static_cast<Hbitmap>(t.add_counted_locked(make_bitmap(width, height, bpp)));
}

Hgdiobj SelectObject(Hdc hdc, Hgdiobj object) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  DcObj* dc = t.get_locked<DcObj>(value(hdc));
  BitmapObj* bm = t.get_locked<BitmapObj>(value(object));
  if (!dc || !bm) {
    t.misused_locked(fmt::format("SelectObject({:#x}, {:#x}) with a stale handle", value(hdc), value(object)));
    SetLastError(kErrorInvalidHandle);
    return Hgdiobj{};
  }
  if (!dc->memory) {
    t.misused_locked("SelectObject of a bitmap into a context that is not a memory context");
    return Hgdiobj{};
  }
  if (!bm->stock && bm->selected_in != 0 && bm->selected_in != value(hdc)) {
    t.misused_locked(fmt::format("SelectObject of bitmap {:#x}, already selected into another context",
                                 value(object)));
    return Hgdiobj{};
  }
  const uint64_t previous = dc->bitmap;
  if (auto* old = t.get_locked<BitmapObj>(previous); old && !old->stock) old->selected_in = 0;
  dc->bitmap = value(object);
  if (!bm->stock) bm->selected_in = value(hdc);
  return static_cast<Hgdiobj>(previous);
}

bool DeleteObject(Hgdiobj object) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(value(object));
  BitmapObj* bm = it == t.objects.end() ? nullptr : std::get_if<BitmapObj>(&it->second);
  if (!bm) {
    t.misused_locked(fmt::format("DeleteObject of {:#x}, which is no bitmap", value(object)));
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (bm->stock) return true;
  if (bm->selected_in != 0) {
    t.misused_locked(fmt::format("DeleteObject of bitmap {:#x} while it is selected into {:#x}",
                                 value(object), bm->selected_in));
    return false;
  }
  t.objects.erase(it);
  return true;
}

bool PrintWindow(Hwnd hwnd, Hdc hdc, uint32_t flags) {
  if (is_fail(take_fault("PrintWindow"))) return false;
  if ((flags & ~(kPwClientOnly | kPwRenderFullContent)) != 0) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  World& world = World::global();
  auto frame = world.window_frame(value(hwnd));
  if (!frame) {
    SetLastError(kErrorInvalidWindowHandle);
    return false;
  }
  Table& t = table();
  std::lock_guard lock(t.mutex);
  DcObj* dc = t.get_locked<DcObj>(value(hdc));
  if (!dc || !dc->memory) {
    t.misused_locked("PrintWindow into something that is not a memory context");
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  BitmapObj* bm = t.get_locked<BitmapObj>(dc->bitmap);
  const int64_t w = std::min<int64_t>(frame->width(), bm->width);
  const int64_t h = std::min<int64_t>(frame->height(), bm->height);
  if (w <= 0 || h <= 0) return true;
  const sim::Rect area{0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)};
  if (bm->bpp == 32) {
    // Straight into the bitmap: no second picture-sized buffer.
    const size_t bm_stride = static_cast<size_t>(bm->width) * 4;
    if (!world.render_window(value(hwnd), world.picture_time(), area, bm->pixels.data(), bm_stride)) {
      SetLastError(kErrorInvalidWindowHandle);
      return false;
    }
    for (int64_t row = 0; row < h; ++row) {
      uint8_t* p = bm->pixels.data() + static_cast<size_t>(row) * bm_stride;
      for (int64_t col = 0; col < w; ++col) p[col * 4 + 3] = 0;
    }
    return true;
  }
  std::vector<uint8_t> buf(static_cast<size_t>(w * h * 4));
  if (!world.render_window(value(hwnd), world.picture_time(), area, buf.data(),
                           static_cast<size_t>(w) * 4)) {
    SetLastError(kErrorInvalidWindowHandle);
    return false;
  }
  store(*bm, 0, 0, w, h, buf.data(), static_cast<size_t>(w) * 4);
  return true;
}

bool BitBlt(Hdc dst, int x, int y, int width, int height, Hdc src, int src_x, int src_y,
            uint32_t rop) {
  if (is_fail(take_fault("BitBlt"))) return false;
  if (rop != kSrcCopy || width < 0 || height < 0) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  World& world = World::global();
  Table& t = table();
  std::lock_guard lock(t.mutex);
  DcObj* d = t.get_locked<DcObj>(value(dst));
  DcObj* s = t.get_locked<DcObj>(value(src));
  if (!d || !s) {
    t.misused_locked(fmt::format("BitBlt with a stale context ({:#x} from {:#x})", value(dst), value(src)));
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (!d->memory) {
    // Drawing onto the screen is not part of this desktop.
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  BitmapObj* target = t.get_locked<BitmapObj>(d->bitmap);
  if (width == 0 || height == 0) return true;
  const size_t stride = static_cast<size_t>(width) * 4;
  std::vector<uint8_t> buf;
  const sim::Rect area{src_x, src_y, static_cast<int32_t>(int64_t{src_x} + width),
                       static_cast<int32_t>(int64_t{src_y} + height)};
  if (s->memory) {
    buf.resize(stride * static_cast<size_t>(height));
    const BitmapObj* from = t.get_locked<BitmapObj>(s->bitmap);
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        const int64_t sx = int64_t{src_x} + col, sy = int64_t{src_y} + row;
        uint8_t* p = buf.data() + row * stride + col * 4;
        if (sx < 0 || sy < 0 || sx >= from->width || sy >= from->height) continue;
        const size_t at = static_cast<size_t>(sy) * from->width + static_cast<size_t>(sx);
        if (from->bpp == 32) {
          std::memcpy(p, from->pixels.data() + at * 4, 4);
        } else {
          std::memset(p, from->pixels[at] ? 255 : 0, 4);
        }
      }
    }
  } else if (s->hwnd == 0) {
    if (target->bpp == 32 && x >= 0 && y >= 0 && int64_t{x} + width <= target->width &&
        int64_t{y} + height <= target->height) {
      // The whole copy lands inside the bitmap: draw the screen straight into it.
      const size_t bm_stride = static_cast<size_t>(target->width) * 4;
      uint8_t* at = target->pixels.data() + static_cast<size_t>(y) * bm_stride + static_cast<size_t>(x) * 4;
      world.render_screen(area, world.picture_time(), at, bm_stride);
      for (int row = 0; row < height; ++row) {
        uint8_t* p = at + static_cast<size_t>(row) * bm_stride;
        for (int col = 0; col < width; ++col) p[col * 4 + 3] = 0;
      }
      return true;
    }
    buf.resize(stride * static_cast<size_t>(height));
    world.render_screen(area, world.picture_time(), buf.data(), stride);
  } else {
    auto frame = world.window_frame(s->hwnd);
    if (!frame) {
      SetLastError(kErrorInvalidWindowHandle);
      return false;
    }
    const sim::Rect bounds{0, 0, drawn_extent(frame->width()), drawn_extent(frame->height())};
    const sim::Rect part = sim::intersect(area, bounds);
    buf.resize(stride * static_cast<size_t>(height));
    if (!part.empty()) {
      uint8_t* at = buf.data() + static_cast<size_t>(int64_t{part.top} - area.top) * stride +
                    static_cast<size_t>(int64_t{part.left} - area.left) * 4;
      (void)world.render_window(s->hwnd, world.picture_time(), part, at, stride);
    }
  }
  store(*target, x, y, width, height, buf.data(), stride);
  return true;
}

int GetDIBits(Hdc hdc, Hbitmap bitmap, uint32_t start, uint32_t lines, void* bits,
              BitmapInfo* info, uint32_t usage) {
  if (is_fail(take_fault("GetDIBits"))) return 0;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  BitmapObj* bm = t.get_locked<BitmapObj>(value(bitmap));
  if (!t.get_locked<DcObj>(value(hdc)) || !bm) {
    t.misused_locked(fmt::format("GetDIBits with a stale handle ({:#x}, {:#x})", value(hdc), value(bitmap)));
    SetLastError(kErrorInvalidHandle);
    return 0;
  }
  if (!info || info->header.biSize != sizeof(BitmapInfoHeader) || usage != kDibRgbColors) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  BitmapInfoHeader& h = info->header;
  if (!bits) {
    h.biWidth = bm->width;
    h.biHeight = bm->height;
    h.biPlanes = 1;
    h.biBitCount = bm->bpp;
    h.biCompression = kBiRgb;
    h.biSizeImage = static_cast<uint32_t>(((uint64_t(bm->width) * bm->bpp + 31) / 32) * 4 * bm->height);
    return bm->height;
  }
  const int64_t rows = h.biHeight < 0 ? -int64_t{h.biHeight} : int64_t{h.biHeight};
  if (h.biPlanes != 1 || h.biBitCount != 32 || h.biCompression != kBiRgb || h.biWidth != bm->width ||
      rows != bm->height) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  if (start >= static_cast<uint32_t>(bm->height)) return 0;
  const uint32_t count = std::min<uint32_t>(lines, static_cast<uint32_t>(bm->height) - start);
  auto* out = static_cast<uint8_t*>(bits);
  const size_t stride = static_cast<size_t>(bm->width) * 4;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t scan = start + k;
    // Scan line 0 is the top row of a top-down DIB and the bottom row otherwise.
    const size_t row = h.biHeight < 0 ? scan : static_cast<size_t>(bm->height) - 1 - scan;
    uint8_t* dst = out + k * stride;
    if (bm->bpp == 32) {
      std::memcpy(dst, bm->pixels.data() + row * stride, stride);
    } else {
      for (int32_t x = 0; x < bm->width; ++x) {
        const uint8_t v = bm->pixels[row * bm->width + x] ? 255 : 0;
        dst[x * 4 + 0] = v;
        dst[x * 4 + 1] = v;
        dst[x * 4 + 2] = v;
        dst[x * 4 + 3] = 0;
      }
    }
  }
  return static_cast<int>(count);
}

int GetObjectW(Hgdiobj object, int size, void* out) {
  if (is_fail(take_fault("GetObjectW"))) return 0;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  BitmapObj* bm = t.get_locked<BitmapObj>(value(object));
  if (!bm) {
    t.misused_locked(fmt::format("GetObjectW of {:#x}, which is no bitmap", value(object)));
    SetLastError(kErrorInvalidHandle);
    return 0;
  }
  if (!out) return sizeof(BitmapDesc);
  if (size < static_cast<int>(sizeof(BitmapDesc))) {
    SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  BitmapDesc d;
  d.width = bm->width;
  d.height = bm->height;
  d.width_bytes = static_cast<int32_t>(((int64_t{bm->width} * bm->bpp + 15) / 16) * 2);
  d.planes = 1;
  d.bits_pixel = bm->bpp;
  std::memcpy(out, &d, sizeof d);
  return sizeof(BitmapDesc);
}

uint32_t ExtractIconExW(const char16_t* path, int index, Hicon* large, Hicon* small,
                        uint32_t count) {
  auto f = take_fault("ExtractIconExW");
  if (is_fail(f)) return 0;
  if (!path) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  const std::u16string wanted(path);
  auto fold = [](std::u16string s) {
    for (auto& c : s) {
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return s;
  };
  std::optional<sim::IconSpec> spec;
  for (const auto& p : World::global().processes()) {
    if (!p.image_path.empty() && fold(p.image_path) == fold(wanted) && p.file_icon) spec = p.file_icon;
  }
  const uint32_t in_file = spec ? 1 : 0;
  if (index == -1 && !large && !small) return in_file;
  if (index < 0 || static_cast<uint32_t>(index) >= in_file || count == 0) return 0;
  if (is_empty(f)) {
    if (large) *large = Hicon{};
    if (small) *small = Hicon{};
    return 1;
  }
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (large) *large = static_cast<Hicon>(t.add_counted_locked(IconObj{*spec, false}));
  if (small) {
    sim::IconSpec s = *spec;
    s.size = std::max(1, spec->size / 2);
    *small = static_cast<Hicon>(t.add_counted_locked(IconObj{s, false}));
  }
  return 1;
}

bool GetIconInfo(Hicon icon, IconInfo* info) {
  if (is_fail(take_fault("GetIconInfo"))) return false;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  IconObj* ic = t.get_locked<IconObj>(value(icon));
  if (!ic) {
    t.misused_locked(fmt::format("GetIconInfo of {:#x}, which is no icon", value(icon)));
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (!info) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  if (ic->own_mask) {
    // Copies of the bitmaps the icon was made from, for the caller to delete.
    BitmapObj mask = *ic->own_mask;
    std::optional<BitmapObj> colour = ic->own_colour;
    const IconInfo made{ic->is_icon, ic->hotspot_x, ic->hotspot_y, {}, {}};
    const uint64_t mask_handle = t.add_counted_locked(std::move(mask));
    if (mask_handle == 0) return false;
    uint64_t colour_handle = 0;
    if (colour) {
      colour_handle = t.add_counted_locked(std::move(*colour));
      if (colour_handle == 0) {
        t.objects.erase(mask_handle);
        return false;
      }
    }
    *info = made;
    info->mask = static_cast<Hbitmap>(mask_handle);
    info->color = static_cast<Hbitmap>(colour_handle);
    return true;
  }
  sim::IconSpec spec = ic->spec;
  if (spec.size < 1) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const int32_t n = spec.size;
  const bool mask_only = spec.kind == sim::IconSpec::Kind::MaskOnly;
  // Both bitmaps are held to the size limit of every other bitmap.
  const uint64_t colour_bytes = mask_only ? 0 : uint64_t(n) * uint64_t(n) * 4;
  const uint64_t mask_bytes = uint64_t(n) * uint64_t(n) * (mask_only ? 2 : 1);
  if (colour_bytes > t.max_bitmap_bytes || mask_bytes > t.max_bitmap_bytes) {
    SetLastError(kErrorNotEnoughMemory);
    return false;
  }
  // The mask: AND bits (1 where transparent); a mask-only icon stacks the XOR bits below.
  BitmapObj mask = make_bitmap(n, mask_only ? n * 2 : n, 1);
  const auto and_bits = sim::icon_mask(spec);
  for (size_t i = 0; i < and_bits.size(); ++i) mask.pixels[i] = and_bits[i] ? 1 : 0;
  if (mask_only) {
    for (size_t i = 0; i < and_bits.size(); ++i) mask.pixels[and_bits.size() + i] = and_bits[i] ? 0 : 1;
  }
  const uint64_t mask_handle = t.add_counted_locked(std::move(mask));
  if (mask_handle == 0) return false;
  uint64_t colour_handle = 0;
  if (!mask_only) {
    BitmapObj colour = make_bitmap(n, n, 32);
    colour.pixels = sim::icon_colour(spec).bgra;
    colour_handle = t.add_counted_locked(std::move(colour));
    if (colour_handle == 0) {
      t.objects.erase(mask_handle);
      return false;
    }
  }
  *info = IconInfo{};
  info->is_icon = true;
  info->hotspot_x = static_cast<uint32_t>(n / 2);
  info->hotspot_y = static_cast<uint32_t>(n / 2);
  info->mask = static_cast<Hbitmap>(mask_handle);
  info->color = static_cast<Hbitmap>(colour_handle);
  return true;
}

bool DestroyIcon(Hicon icon) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  IconObj* ic = t.get_locked<IconObj>(value(icon));
  if (!ic) {
    t.misused_locked(fmt::format("DestroyIcon of {:#x}, which is no icon", value(icon)));
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (ic->shared) {
    t.misused_locked(fmt::format("DestroyIcon of the shared class icon {:#x}", value(icon)));
    return false;
  }
  t.objects.erase(value(icon));
  return true;
}

uint64_t GetClassLongPtrW(Hwnd hwnd, int index) {
  if (is_fail(take_fault("GetClassLongPtrW"))) return 0;
  auto w = World::global().window(value(hwnd));
  if (!w) {
    SetLastError(kErrorInvalidWindowHandle);
    return 0;
  }
  if (index != kGclpHicon && index != kGclpHiconSm) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  const auto& spec = index == kGclpHicon ? w->class_icon : w->class_icon_small;
  if (!spec) return 0;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto key = std::make_pair(value(hwnd), index);
  if (auto it = t.class_icons.find(key); it != t.class_icons.end()) return it->second;
  const uint64_t h = t.add_locked(IconObj{*spec, true});
  t.class_icons.emplace(key, h);
  return h;
}

Hbitmap CreateDIBSection(Hdc hdc, const BitmapInfo* info, uint32_t usage, void** bits,
                         uintptr_t section, uint32_t offset) {
  if (bits) *bits = nullptr;
  auto f = take_fault("CreateDIBSection");
  if (is_fail(f)) return Hbitmap{};
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (value(hdc) != 0 && !t.get_locked<DcObj>(value(hdc))) {
    t.misused_locked(fmt::format("CreateDIBSection on {:#x}, which is no device context", value(hdc)));
    SetLastError(kErrorInvalidHandle);
    return Hbitmap{};
  }
  if (!info || usage != kDibRgbColors || section != 0 || offset != 0) {
    SetLastError(kErrorInvalidParameter);
    return Hbitmap{};
  }
  const BitmapInfoHeader& h = info->header;
  // 32-bit uncompressed, one plane; rows top down (a negative height) as this desktop keeps
  // its pixels.
  if (h.biSize != sizeof(BitmapInfoHeader) || h.biPlanes != 1 || h.biBitCount != 32 ||
      h.biCompression != kBiRgb || h.biWidth <= 0 || h.biHeight >= 0 || h.biHeight == INT32_MIN) {
    SetLastError(kErrorInvalidParameter);
    return Hbitmap{};
  }
  const int32_t w = h.biWidth, rows = -h.biHeight;
  if (uint64_t(w) * uint64_t(rows) * 4 > t.max_bitmap_bytes) {
    SetLastError(kErrorNotEnoughMemory);
    return Hbitmap{};
  }
  const uint64_t handle = t.add_counted_locked(make_bitmap(w, rows, 32));
  if (handle == 0) return Hbitmap{};
  // The pixels stay where they are while the bitmap lives; the caller writes them in place.
  if (bits && !is_empty(f)) *bits = t.get_locked<BitmapObj>(handle)->pixels.data();
  return static_cast<Hbitmap>(handle);
}

Hbitmap CreateBitmap(int width, int height, uint32_t planes, uint32_t bits_per_pixel,
                     const void* bits) {
  if (is_fail(take_fault("CreateBitmap"))) return Hbitmap{};
  if (width <= 0 || height <= 0 || planes != 1 || (bits_per_pixel != 1 && bits_per_pixel != 32)) {
    SetLastError(kErrorInvalidParameter);
    return Hbitmap{};
  }
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (uint64_t(width) * uint64_t(height) * 4 > t.max_bitmap_bytes) {
    SetLastError(kErrorNotEnoughMemory);
    return Hbitmap{};
  }
  BitmapObj bm = make_bitmap(width, height, static_cast<uint16_t>(bits_per_pixel));
  if (bits) {
    const auto* src = static_cast<const uint8_t*>(bits);
    if (bits_per_pixel == 32) {
      std::memcpy(bm.pixels.data(), src, bm.pixels.size());
    } else {
      // Rows of bits, most significant first, each row padded to 16 bits.
      const size_t stride = (static_cast<size_t>(width) + 15) / 16 * 2;
      for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
          bm.pixels[size_t(y) * width + x] = (src[y * stride + x / 8] >> (7 - x % 8)) & 1;
    }
  }
  return static_cast<Hbitmap>(t.add_counted_locked(std::move(bm)));
}

Hicon CreateIconIndirect(const IconInfo* info) {
  if (is_fail(take_fault("CreateIconIndirect"))) return Hicon{};
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (!info) {
    SetLastError(kErrorInvalidParameter);
    return Hicon{};
  }
  const BitmapObj* mask = t.get_locked<BitmapObj>(value(info->mask));
  const BitmapObj* colour =
      value(info->color) != 0 ? t.get_locked<BitmapObj>(value(info->color)) : nullptr;
  if (!mask || (value(info->color) != 0 && !colour)) {
    t.misused_locked(fmt::format("CreateIconIndirect with a stale bitmap ({:#x}, {:#x})",
                                 value(info->mask), value(info->color)));
    SetLastError(kErrorInvalidHandle);
    return Hicon{};
  }
  // A colour icon's mask is its size; a monochrome one stacks AND and XOR masks.
  if (colour ? (colour->width != mask->width || colour->height != mask->height)
             : mask->height % 2 != 0) {
    SetLastError(kErrorInvalidParameter);
    return Hicon{};
  }
  IconObj icon;
  icon.spec.size = mask->width;
  icon.own_mask = *mask;
  icon.own_mask->selected_in = 0;
  if (colour) {
    icon.own_colour = *colour;
    icon.own_colour->selected_in = 0;
  }
  icon.is_icon = info->is_icon;
  icon.hotspot_x = info->is_icon ? static_cast<uint32_t>(mask->width / 2) : info->hotspot_x;
  icon.hotspot_y = info->is_icon ? static_cast<uint32_t>(mask->width / 2) : info->hotspot_y;
  return static_cast<Hicon>(t.add_counted_locked(std::move(icon)));
}

std::optional<IconPicture> icon_picture(Hicon icon) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  IconObj* ic = t.get_locked<IconObj>(value(icon));
  if (!ic) return std::nullopt;
  IconPicture p;
  if (ic->own_mask) {
    p.width = static_cast<uint32_t>(ic->own_mask->width);
    p.height = static_cast<uint32_t>(ic->own_colour ? ic->own_colour->height : ic->own_mask->height / 2);
    p.bgra.assign(size_t{p.width} * p.height * 4, 0);
    p.mask.assign(size_t{p.width} * p.height, 0);
    for (size_t i = 0; i < p.mask.size(); ++i) {
      p.mask[i] = ic->own_mask->pixels[i];
      if (ic->own_colour) {
        std::memcpy(&p.bgra[i * 4], &ic->own_colour->pixels[i * 4], 4);
      } else {
        const uint8_t v = ic->own_mask->pixels[p.mask.size() + i] ? 255 : 0;
        p.bgra[i * 4] = p.bgra[i * 4 + 1] = p.bgra[i * 4 + 2] = v;
      }
    }
    return p;
  }
  if (ic->spec.size < 1) return std::nullopt;
  p.width = p.height = static_cast<uint32_t>(ic->spec.size);
  p.mask = sim::icon_mask(ic->spec);
  if (ic->spec.kind != sim::IconSpec::Kind::MaskOnly) p.bgra = sim::icon_colour(ic->spec).bgra;
  return p;
}

Hicon desktop_icon_copy(Hicon icon) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  IconObj* ic = t.get_locked<IconObj>(value(icon));
  if (!ic) return Hicon{};
  IconObj copy = *ic;
  copy.shared = true;
  return static_cast<Hicon>(t.add_locked(std::move(copy)));
}

void desktop_icon_release(Hicon icon) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  IconObj* ic = t.get_locked<IconObj>(value(icon));
  if (ic && ic->shared) t.objects.erase(value(icon));
}

GdiStats gdi_stats() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  GdiStats s;
  for (const auto& [h, o] : t.objects) {
    if (std::holds_alternative<DcObj>(o)) ++s.dcs;
    if (auto* b = std::get_if<BitmapObj>(&o); b && !b->stock) ++s.bitmaps;
    if (auto* i = std::get_if<IconObj>(&o); i && !i->shared) ++s.icons;
  }
  s.misuse = t.misuse;
  return s;
}

std::vector<std::string> gdi_misuse_log() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return {t.misuse_log.begin(), t.misuse_log.end()};
}

void set_gdi_limits(uint64_t quota, uint64_t max_bitmap_bytes) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.quota = quota;
  t.max_bitmap_bytes = max_bitmap_bytes;
}

}  // namespace vedur::os::win
