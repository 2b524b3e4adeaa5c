#pragma once
// The application's icons. The default window icon is drawn when the program is built
// (tools/icon_gen.cpp) and lies in read-only data: 32 by 32 straight-alpha RGBA pixels, rows
// top to bottom.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/result.h"

namespace vedur::context {

// RGBA pixels, rows top to bottom. Borrowed from read-only data or owned.
struct Image {
  std::span<const uint8_t> rgba;
  std::vector<uint8_t> owned;
  uint32_t width = 0;
  uint32_t height = 0;

  std::span<const uint8_t> pixels() const { return owned.empty() ? rgba : std::span(owned); }
};

inline constexpr uint32_t kDefaultIconSize = 32;

// The generated pixels (kDefaultIconSize squared, four bytes each).
std::span<const uint8_t> default_window_icon_rgba();

// The default window icon, borrowing the generated pixels.
Image default_window_icon();

// The image as a PNG file (8-bit RGBA, not interlaced).
Result<std::vector<uint8_t>> encode_png(const Image& image);
// Writes encode_png's bytes to `path`, replacing the file whole (never through a link or what
// else stands at its name: see os::fs::write_file_replacing).
Status write_png(const Image& image, const std::filesystem::path& path);

}  // namespace vedur::context
