#pragma once
// PNG encoding of RGBA pictures (libpng).

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace vedur::core {

// Encodes `rgba` (4 bytes a pixel, rows top to bottom, width × height pixels) as a PNG file's
// bytes. Fails when the buffer does not hold the picture or libpng refuses it.
Result<std::vector<uint8_t>> encode_png(std::span<const uint8_t> rgba, uint32_t width,
                                        uint32_t height);

}  // namespace vedur::core
