#include "frame_stamp.h"

#include <array>
#include <optional>
#include <string>

namespace vedur_peers {

uint8_t frame_stamp_check(uint32_t stamp_ms) {
  const uint32_t v = stamp_ms & 0xFFFFFFu;
  return static_cast<uint8_t>(((v >> 16) * 3 + ((v >> 8) & 0xFF) * 5 + (v & 0xFF) * 7 + 0x5A) & 0xFF);
}

FrameStampReading read_frame_stamp(const uint8_t* luma, size_t stride, int width, int height) {
  FrameStampReading r;
  if (width < 32 || height < 16) {
    r.fault = "picture too small for the code";
    return r;
  }
  // Limited-range black is 16 and white 235; a clean cell's middle sits near one of them.
  constexpr int kBlackBelow = 70;
  constexpr int kWhiteAbove = 180;
  std::array<uint32_t, 4> words{};
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 16; ++col) {
      const int64_t x0 = int64_t{width} * col / 16, x1 = int64_t{width} * (col + 1) / 16;
      const int64_t y0 = int64_t{height} * row / 8, y1 = int64_t{height} * (row + 1) / 8;
      // The middle half of the cell, away from coding ringing at its edges.
      const int64_t mx0 = x0 + (x1 - x0) / 4, mx1 = x1 - (x1 - x0) / 4;
      const int64_t my0 = y0 + (y1 - y0) / 4, my1 = y1 - (y1 - y0) / 4;
      uint64_t sum = 0, n = 0;
      for (int64_t y = my0; y < my1; ++y) {
        for (int64_t x = mx0; x < mx1; ++x) {
          sum += luma[static_cast<size_t>(y) * stride + static_cast<size_t>(x)];
          ++n;
        }
      }
      const int mean = n ? static_cast<int>(sum / n) : 128;
      if (mean > kBlackBelow && mean < kWhiteAbove) {
        r.fault = "cell " + std::to_string(col) + "," + std::to_string(row) + " is neither black nor white (" +
                  std::to_string(mean) + ")";
        return r;
      }
      const int tile = (row / 4) * 2 + col / 8;
      const int bit = (row % 4) * 8 + col % 8;
      if (mean >= kWhiteAbove) words[static_cast<size_t>(tile)] |= 1u << (31 - bit);
    }
  }
  // The word at least three tiles show: a lossy encoder may leave a local flaw in one tile.
  std::optional<uint32_t> word;
  for (size_t t = 0; t < 2 && !word; ++t) {
    size_t agree = 0;
    for (uint32_t w : words) agree += w == words[t];
    if (agree >= 3) word = words[t];
  }
  if (!word) {
    r.fault = "no three tiles agree";
    return r;
  }
  const uint32_t stamp = *word >> 8;
  if ((*word & 0xFF) != frame_stamp_check(stamp)) {
    r.fault = "check byte does not match";
    return r;
  }
  r.stamp_ms = stamp;
  return r;
}

}  // namespace vedur_peers
