#include "capture/wire/dependency_descriptor.h"

#include <cstdlib>
#include <cstring>

namespace vedur::capture::wire {

DdState new_dd_state(std::span<const uint8_t> structure) {
  DdState dd;
  dd.structure.assign(structure.begin(), structure.end());
  return dd;
}

void advance_dd_state(DdState& dd, bool keyframe, uint8_t temporal_id) {
  if (dd.started) ++dd.frame_number;
  dd.started = true;
  dd.keyframe = keyframe;
  if (keyframe) {
    dd.template_id = 0;
    dd.since_base = 0;
    return;
  }
  if (temporal_id == 0) {
    dd.template_id = 1;
    dd.since_base = 0;
  } else if (temporal_id == 1) {
    dd.template_id = 2;
    ++dd.since_base;
  } else {
    dd.template_id = dd.since_base == 0 ? 3 : 4;
    ++dd.since_base;
  }
}

void write_dependency_descriptor(const DdState& dd, bool first_packet, bool last_packet,
                                 std::vector<uint8_t>& out) {
  out.clear();
  uint8_t b0 = dd.template_id & 0x3f;
  if (first_packet) b0 |= 0x80;
  if (last_packet) b0 |= 0x40;
  out.push_back(b0);
  out.push_back(static_cast<uint8_t>(dd.frame_number >> 8));
  out.push_back(static_cast<uint8_t>(dd.frame_number));
  if (first_packet && dd.keyframe) out.insert(out.end(), dd.structure.begin(), dd.structure.end());
}

bool dd_trace_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("VEDUR_DD_TRACE");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return enabled;
}

}  // namespace vedur::capture::wire
