#pragma once
// The dependency descriptor RTP header extension of the main AV1 stream (AV1 RTP payload
// format, appendix A): mandatory fields on every packet, the template dependency structure on
// the first packet of a keyframe, and the template choice per frame.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vedur::capture::wire {

// The extended fields sent on the first packet of every keyframe: one spatial layer, three
// temporal layers and three decode targets, five templates (key; temporal layer 0; layer 1;
// layer 2 right after a layer-0 frame; layer 2 otherwise), one chain. 104 bits.
inline constexpr std::array<uint8_t, 13> kL1T3DependencyStructure = {
    0x80, 0x02, 0x14, 0xEA, 0xA8, 0x60, 0x41, 0x4D, 0x14, 0x10, 0x20, 0x84, 0x26};

struct DdState {
  // Template dependency structure as written after the mandatory fields.
  std::vector<uint8_t> structure;
  uint16_t frame_number = 0;
  bool started = false;
  // Whether the current frame is a keyframe.
  bool keyframe = false;
  // Frames since the last temporal-layer-0 frame (or keyframe).
  uint32_t since_base = 0;
  // The current frame's template.
  uint8_t template_id = 0;
};

DdState new_dd_state(std::span<const uint8_t> structure);

// Moves the state to the next frame: its frame number and its template.
void advance_dd_state(DdState& dd, bool keyframe, uint8_t temporal_id);

// Replaces `out` with the descriptor of one packet of the current frame: start and end of
// frame, template id and frame number, then the structure on the first packet of a keyframe.
void write_dependency_descriptor(const DdState& dd, bool first_packet, bool last_packet,
                                 std::vector<uint8_t>& out);

// Whether every AV1 temporal unit logs a "[DDTrace]" line: true only when VEDUR_DD_TRACE holds
// exactly "1". Read once per process.
bool dd_trace_enabled();

}  // namespace vedur::capture::wire
