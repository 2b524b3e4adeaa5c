#pragma once
// PNG encoding (libpng's simplified writer).

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace vedur::core {

// One 8-bit straight-alpha RGBA picture, rows top to bottom, as a PNG file's bytes. Errors:
// "PNG encoder: {n} bytes do not hold a {w}x{h} RGBA picture", "PNG encoder: {libpng's text}".
Result<std::vector<uint8_t>> encode_png_rgba(std::span<const uint8_t> rgba, uint32_t width,
                                             uint32_t height);
// The same, under the name the tray uses.
inline Result<std::vector<uint8_t>> encode_png(std::span<const uint8_t> rgba, uint32_t width,
                                               uint32_t height) {
  return encode_png_rgba(rgba, width, height);
}

}  // namespace vedur::core
