#pragma once
// The quantisers libavcodec's H.264 decoder saw in each picture of a stream: the picture's QP
// and the mean QP over its macroblocks.

#include <cstdint>
#include <string>
#include <vector>

namespace vedur_peers {

struct PictureQp {
  int first_block_qp = 0;  // the picture's first macroblock
  double mean_block_qp = 0;
};

struct QpProbeResult {
  std::vector<PictureQp> pictures;
  std::string error;
};

// Decodes Annex B access units, one per entry, and reports each picture's quantisers.
QpProbeResult probe_h264_qp(const std::vector<std::vector<uint8_t>>& access_units);

}  // namespace vedur_peers
