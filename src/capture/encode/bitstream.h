#pragma once
// Keyframe and sequence-header recognition on encoded access units as the encoders emit them:
// H.264 in Annex B form, AV1 temporal units in the low-overhead OBU format. Pure functions of
// the bytes, callable from any thread; malformed data never fails, it answers false.

#include <cstdint>
#include <span>

namespace vedur::capture::encode {

// Whether the unit starts a keyframe: an IDR picture for H.264 (`is_h264`), else
// `is_av1_keyframe`. The first coded slice decides for H.264; no slice answers false.
bool is_keyframe_access_unit(std::span<const uint8_t> data, bool is_h264);

// Whether the first frame or frame-header OBU of an AV1 temporal unit is a shown key frame
// (show_existing_frame 0, frame_type KEY_FRAME).
bool is_av1_keyframe(std::span<const uint8_t> data);

// Whether an AV1 temporal unit carries a sequence header OBU.
bool has_av1_sequence_header(std::span<const uint8_t> data);

// The temporal layer id of an AV1 temporal unit, from its first OBU with an extension header;
// 0 when there is none or the data is malformed.
uint8_t av1_temporal_layer_id(std::span<const uint8_t> data);

}  // namespace vedur::capture::encode
