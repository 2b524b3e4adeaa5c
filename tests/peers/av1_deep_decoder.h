#pragma once
// dav1d decoding of AV1 streams of any bit depth: the pictures come back with their sample
// depth and 16-bit samples, so a test can tell a 10-bit stream from an 8-bit one.

#include <cstdint>
#include <string>
#include <vector>

namespace vedur_peers {

struct DeepPicture {
  int width = 0;
  int height = 0;
  int bit_depth = 0;
  int base_q_idx = 0;  // from the frame header
  std::vector<uint16_t> y, u, v;  // 4:2:0, planes without row padding
};

struct DeepDecodeResult {
  std::vector<DeepPicture> pictures;
  std::string error;  // empty when every unit decoded
};

// Decodes temporal units in the low-overhead format, one per entry, strictly; drains at the end.
DeepDecodeResult decode_av1_deep(const std::vector<std::vector<uint8_t>>& temporal_units);

}  // namespace vedur_peers
