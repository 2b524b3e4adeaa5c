#include "os/sim/picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace vedur::os::sim {

namespace {

struct Bgr {
  uint8_t b, g, r;
};

Bgr from_rgb(uint32_t rgb) {
  return {static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8),
          static_cast<uint8_t>(rgb >> 16)};
}

Bgr scale(Bgr c, int num, int den) {
  auto s = [&](uint8_t v) { return static_cast<uint8_t>(std::min(255, v * num / den)); };
  return {s(c.b), s(c.g), s(c.r)};
}

Bgr lighten(Bgr c, int amount) {
  auto s = [&](uint8_t v) { return static_cast<uint8_t>(v + (255 - v) * amount / 100); };
  return {s(c.b), s(c.g), s(c.r)};
}

inline void put(uint8_t* p, Bgr c) {
  p[0] = c.b;
  p[1] = c.g;
  p[2] = c.r;
  p[3] = 255;
}

inline uint32_t packed(Bgr c) {
  return uint32_t{c.b} | uint32_t{c.g} << 8 | uint32_t{c.r} << 16 | 0xFF000000u;
}

// Rows are written four bytes a pixel at a time (the byte order of a little-endian word is
// blue, green, red, alpha).
void fill_span(uint8_t* row, int64_t from, int64_t to, Bgr c) {
  const uint32_t v = packed(c);
  for (int64_t x = from; x < to; ++x) std::memcpy(row + x * 4, &v, 4);
}

uint32_t next_random(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

struct Block {
  Rect rect;
  Bgr color;
};

// The content blocks of a static picture: placed in fractions of the window so they scale.
std::vector<Block> static_blocks(const Picture& p, int32_t width, int32_t height, int32_t top) {
  std::vector<Block> blocks;
  uint32_t state = p.seed * 2654435761u + 0x9E3779B9u;
  if (state == 0) state = 1;
  const int32_t body_h = std::max(0, height - top);
  for (int i = 0; i < 6; ++i) {
    const int64_t x0 = next_random(state) % 80;
    const int64_t y0 = next_random(state) % 80;
    const int64_t w = 5 + next_random(state) % 40;
    const int64_t h = 3 + next_random(state) % 25;
    Block b;
    b.rect.left = static_cast<int32_t>(width * x0 / 100);
    b.rect.right = static_cast<int32_t>(width * std::min<int64_t>(x0 + w, 98) / 100);
    b.rect.top = top + static_cast<int32_t>(body_h * y0 / 100);
    b.rect.bottom = top + static_cast<int32_t>(body_h * std::min<int64_t>(y0 + h, 98) / 100);
    const Bgr random = from_rgb(next_random(state) & 0xFFFFFF);
    const Bgr base = from_rgb(p.color);
    b.color = {static_cast<uint8_t>((random.b + base.b) / 2), static_cast<uint8_t>((random.g + base.g) / 2),
               static_cast<uint8_t>((random.r + base.r) / 2)};
    blocks.push_back(b);
  }
  return blocks;
}

void draw_static(const Picture& p, int32_t width, int32_t height, const Rect& area, uint8_t* dst,
                 size_t stride) {
  const Bgr base = from_rgb(p.color);
  const Bgr body = lighten(base, 55);
  const Bgr caption = scale(base, 3, 5);
  const Bgr border{32, 32, 32};
  const int32_t caption_h = std::clamp(height / 10, 1, 30);
  const auto blocks = static_blocks(p, width, height, caption_h);
  for (int32_t y = area.top; y < area.bottom; ++y) {
    uint8_t* row = dst + static_cast<size_t>(y - area.top) * stride;
    // Positions in the row are relative to area.left.
    auto span = [&](int64_t from, int64_t to, Bgr c) {
      from = std::max<int64_t>(from, area.left);
      to = std::min<int64_t>(to, area.right);
      if (from < to) fill_span(row, from - area.left, to - area.left, c);
    };
    if (y == 0 || y == height - 1) {
      span(0, width, border);
      continue;
    }
    span(0, width, y < caption_h ? caption : body);
    if (y < caption_h) {
      // A caption text stand-in and three caption buttons.
      if (y > caption_h / 3 && y < caption_h * 2 / 3) span(8, 8 + width / 4, lighten(caption, 70));
      for (int k = 1; k <= 3; ++k) {
        if (y > caption_h / 4 && y < caption_h * 3 / 4) {
          span(width - k * 24, width - k * 24 + 14, lighten(caption, 40));
        }
      }
    } else {
      for (const auto& b : blocks) {
        if (y >= b.rect.top && y < b.rect.bottom) span(b.rect.left, b.rect.right, b.color);
      }
    }
    span(0, 1, border);
    span(width - 1, width, border);
  }
}

void draw_moving(const Picture& p, int32_t width, int32_t height, core::Duration t,
                 const Rect& area, uint8_t* dst, size_t stride) {
  const uint64_t ms = static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(t).count()));
  const Bgr base = from_rgb(p.color);
  const int64_t w = std::max(width, 1);
  const int64_t h = std::max(height, 1);
  // A block bouncing across the picture, one pass in about two seconds each way.
  const int64_t bw = std::max<int64_t>(w / 8, 1);
  const int64_t bh = std::max<int64_t>(h / 8, 1);
  auto bounce = [](uint64_t phase, int64_t span) -> int64_t {
    if (span <= 0) return 0;
    const uint64_t period = static_cast<uint64_t>(span) * 2;
    const uint64_t pos = phase % period;
    return static_cast<int64_t>(pos < static_cast<uint64_t>(span) ? pos : period - pos);
  };
  const int64_t bx = bounce(ms * static_cast<uint64_t>(w - bw) / 2000, w - bw);
  const int64_t by = bounce(ms * static_cast<uint64_t>(h - bh) / 1500, h - bh);
  const int64_t shift_x = static_cast<int64_t>(ms / 8 % 512);
  const int64_t shift_y = static_cast<int64_t>(ms / 16 % 512);
  // Up and down again, so the gradients have no seams.
  auto ramp = [](int64_t v) { return static_cast<uint8_t>((v & 256) ? 255 - (v & 255) : (v & 255)); };
  // The red and blue of each column are the same on every row.
  std::vector<uint32_t> column(static_cast<size_t>(area.width()));
  for (int32_t x = area.left; x < area.right; ++x) {
    const uint8_t r = ramp(x * 512 / w + shift_x);
    column[static_cast<size_t>(x - area.left)] = packed({static_cast<uint8_t>((base.b + r) / 2), 0, r});
  }
  const int64_t block_from = std::max<int64_t>(bx, area.left);
  const int64_t block_to = std::min<int64_t>(bx + bw, area.right);
  for (int32_t y = area.top; y < area.bottom; ++y) {
    uint8_t* row = dst + static_cast<size_t>(y - area.top) * stride;
    const uint32_t g = uint32_t{ramp(y * 512 / h + shift_y)} << 8;
    const int64_t n = area.width();
    for (int64_t i = 0; i < n; ++i) {
      const uint32_t v = column[static_cast<size_t>(i)] | g;
      std::memcpy(row + i * 4, &v, 4);
    }
    if (y >= by && y < by + bh && block_from < block_to) {
      fill_span(row, block_from - area.left, block_to - area.left, {240, 240, 240});
    }
    if (y == 0) {
      // The picture time, big-endian, as four grey pixels.
      for (int32_t i = 0; i < 4; ++i) {
        if (i >= area.left && i < area.right) {
          const auto v = static_cast<uint8_t>(ms >> (8 * (3 - i)));
          put(row + static_cast<size_t>(i - area.left) * 4, {v, v, v});
        }
      }
    }
  }
}

// The code word of a counter picture: the picture time in milliseconds (24 bits, wrapping) and
// a check byte.
uint32_t counter_word(core::Duration t) {
  const auto ms = static_cast<uint32_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(t).count()));
  const uint32_t v = ms & 0xFFFFFFu;
  const uint32_t check = ((v >> 16) * 3 + ((v >> 8) & 0xFF) * 5 + (v & 0xFF) * 7 + 0x5A) & 0xFF;
  return v << 8 | check;
}

// A grid of 16 x 8 cells over the whole picture: four tiles of 8 x 4 cells, each showing the
// code word's 32 bits row by row, most significant first; white for a set bit, black for a
// clear one.
void draw_counter(int32_t width, int32_t height, core::Duration t, const Rect& area, uint8_t* dst,
                  size_t stride) {
  const uint32_t word = counter_word(t);
  const int64_t w = std::max(width, 1);
  const int64_t h = std::max(height, 1);
  for (int32_t y = area.top; y < area.bottom; ++y) {
    uint8_t* row = dst + static_cast<size_t>(y - area.top) * stride;
    // The row whose span [h * r / 8, h * (r + 1) / 8) holds y.
    int64_t r = 7;
    while (r > 0 && h * r / 8 > y) --r;
    const int64_t cell_row = r % 4;
    for (int64_t col = 0; col < 16; ++col) {
      const int64_t from = std::max<int64_t>(w * col / 16, area.left);
      const int64_t to = std::min<int64_t>(w * (col + 1) / 16, area.right);
      if (from >= to) continue;
      const int bit = static_cast<int>(cell_row * 8 + col % 8);
      const bool set = (word >> (31 - bit)) & 1u;
      fill_span(row, from - area.left, to - area.left, set ? Bgr{255, 255, 255} : Bgr{0, 0, 0});
    }
  }
}

}  // namespace

void draw_window(const Picture& picture, int32_t width, int32_t height, core::Duration t,
                 const Rect& area, uint8_t* dst, size_t stride) {
  if (area.empty()) return;
  if (std::any_of(picture.flashes.begin(), picture.flashes.end(), [&](const Flash& f) { return f.covers(t); })) {
    for (int32_t y = area.top; y < area.bottom; ++y) {
      uint8_t* row = dst + static_cast<size_t>(y - area.top) * stride;
      fill_span(row, 0, area.width(), {255, 255, 255});
    }
    return;
  }
  if (picture.kind == Picture::Kind::None) {
    for (int32_t y = area.top; y < area.bottom; ++y) {
      uint8_t* row = dst + static_cast<size_t>(y - area.top) * stride;
      fill_span(row, 0, area.width(), {0, 0, 0});
    }
  } else if (picture.kind == Picture::Kind::Moving) {
    draw_moving(picture, width, height, t, area, dst, stride);
  } else if (picture.kind == Picture::Kind::Counter) {
    draw_counter(width, height, t, area, dst, stride);
  } else {
    draw_static(picture, width, height, area, dst, stride);
  }
}

void draw_background(size_t monitor_index, int32_t width, int32_t height, const Rect& area,
                     uint8_t* dst, size_t stride) {
  (void)width;
  const int64_t h = std::max(height, 1);
  const int tint = static_cast<int>(monitor_index % 4) * 24;
  for (int32_t y = area.top; y < area.bottom; ++y) {
    uint8_t* row = dst + static_cast<size_t>(y - area.top) * stride;
    const auto k = static_cast<int>(y * 96 / h);
    const Bgr c{static_cast<uint8_t>(110 + k - tint / 2), static_cast<uint8_t>(60 + k / 2 + tint),
                static_cast<uint8_t>(20 + tint)};
    fill_span(row, 0, area.width(), c);
  }
}

Image icon_colour(const IconSpec& icon) {
  Image img;
  const int32_t n = std::max(icon.size, 0);
  img.width = n;
  img.height = n;
  img.bgra.assign(static_cast<size_t>(n) * n * 4, 0);
  const Bgr c = from_rgb(icon.color);
  const Bgr inner = lighten(c, 45);
  const double centre = n / 2.0;
  const double radius = n * 0.45;
  for (int32_t y = 0; y < n; ++y) {
    for (int32_t x = 0; x < n; ++x) {
      uint8_t* px = img.bgra.data() + (static_cast<size_t>(y) * n + x) * 4;
      if (icon.kind == IconSpec::Kind::Alpha) {
        const double d = std::hypot(x + 0.5 - centre, y + 0.5 - centre);
        const double cover = std::clamp(radius - d + 0.5, 0.0, 1.0);
        if (cover <= 0) continue;
        const Bgr col = d < radius * (0.3 + (icon.seed % 4) * 0.1) ? inner : c;
        px[0] = col.b;
        px[1] = col.g;
        px[2] = col.r;
        px[3] = static_cast<uint8_t>(std::lround(cover * 255));
      } else {
        const bool edge = x < 2 || y < 2 || x >= n - 2 || y >= n - 2;
        const Bgr col = edge ? scale(c, 1, 2) : ((x / 4 + y / 4 + icon.seed) % 2 ? inner : c);
        px[0] = col.b;
        px[1] = col.g;
        px[2] = col.r;
        px[3] = 0;
      }
    }
  }
  return img;
}

std::vector<uint8_t> icon_mask(const IconSpec& icon) {
  const int32_t n = std::max(icon.size, 0);
  std::vector<uint8_t> mask(static_cast<size_t>(n) * n, 0xFF);
  const double centre = n / 2.0;
  for (int32_t y = 0; y < n; ++y) {
    for (int32_t x = 0; x < n; ++x) {
      if (std::hypot(x + 0.5 - centre, y + 0.5 - centre) < n * 0.45) {
        mask[static_cast<size_t>(y) * n + x] = 0;
      }
    }
  }
  return mask;
}

}  // namespace vedur::os::sim
