#pragma once
// What a capture target looks like right now: a GDI snapshot of a window or a monitor, shrunk
// into a 320 x 180 box and answered as a PNG data URL.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "os/win/types.h"

namespace vedur::capture::platform {

// RGBA pixels, rows top to bottom without padding.
struct SnapshotPixels {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The thumbnail of a target as "data:image/png;base64,...", or the error's text.
Result<std::string> thumbnail_task(std::string target_id);
Result<SnapshotPixels> grab_target_pixels(const std::string& target_id);

// The size that fits into 320 x 180 keeping the aspect (never enlarged).
std::pair<uint32_t, uint32_t> fit_thumbnail_size(uint32_t width, uint32_t height);
// The bitmap's pixels as 32-bit BGRA rows, top row first.
Result<std::vector<uint8_t>> read_bitmap_bgra(os::win::Hdc dc, os::win::Hbitmap bitmap,
                                              int32_t width, int32_t height);
// Nearest-neighbour scaling with opaque output.
std::vector<uint8_t> scale_bgra_to_rgba(const std::vector<uint8_t>& bgra, uint32_t src_width,
                                        uint32_t src_height, uint32_t width, uint32_t height);
// One 8-bit RGBA PNG as a data URL.
Result<std::string> encode_png_base64(const std::vector<uint8_t>& rgba, uint32_t width,
                                      uint32_t height);

}  // namespace vedur::capture::platform
