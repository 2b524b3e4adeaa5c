#pragma once
// One encoded access unit as the encoders hand it on.

#include <cstdint>
#include <vector>

namespace vedur::capture::wire {

struct EncodedPacket {
  std::vector<uint8_t> data;
  uint64_t timestamp = 0;  // the backend's own frame stamp (0 from Media Foundation)
  uint32_t avg_qp = 0;
  bool keyframe = false;
  uint8_t temporal_id = 0;
};

}  // namespace vedur::capture::wire
