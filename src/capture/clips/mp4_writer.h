#pragma once
// The clip file writer: encoded video access units (H.264 or AV1) with microsecond times and zero
// or more Opus tracks become the complete bytes of a fragmented MP4 (ISO/IEC 14496-12): ftyp, a
// moov that declares every track with empty sample tables, then one moof + mdat per keyframe
// group. A pure function over memory.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "capture/clips/shared_bytes.h"
#include "core/result.h"

namespace vedur::capture::clips {

// One video access unit in decode order. timestamp_us counts from the clip start.
struct ClipVideoSample {
  SharedBytes data;
  uint64_t timestamp_us = 0;
  bool keyframe = false;
};

// One 20 ms Opus packet (48 kHz stereo); ts_us counts from the clip start.
struct ClipAudioPacket {
  SharedBytes data;
  uint64_t ts_us = 0;
};

struct ClipAudioTrack {
  std::string name;  // the track's handler name
  std::vector<ClipAudioPacket> packets;  // in time order
};

// The sample entry is built from the parameter sets of the first sample, and every sample is
// rewritten into MP4 form (H.264: Annex B to 4-byte lengths; AV1: leading temporal delimiter
// dropped).
struct VideoEntryFromKeyframe {
  bool h264 = false;  // false: AV1
  bool ten_bit = false;
};

// A complete visual sample entry box ("avc1"/"av01" with its configuration box) as it stands in
// a clip's stsd; the samples are already in MP4 form and are written unchanged.
struct VideoEntryGiven {
  std::vector<uint8_t> entry;
};

using VideoEntrySource = std::variant<VideoEntryFromKeyframe, VideoEntryGiven>;

struct ClipMuxInput {
  std::vector<ClipVideoSample> video;  // not empty; the first sample is a keyframe
  std::vector<ClipAudioTrack> audio_tracks;
  VideoEntrySource video_entry = VideoEntryFromKeyframe{};
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;  // 0 counts as 1
};

// The whole file, or one of: "no video frames buffered", "window does not start at a keyframe",
// "no SPS/PPS in first keyframe" (also for an SPS too short to carry profile and level),
// "first keyframe has no AV1 sequence header", or a text starting "clip too large: " when a size,
// offset or duration does not fit its 32-bit (or 16-bit) field.
Result<std::vector<uint8_t>> write_clip_mp4(const ClipMuxInput& input);

// The NAL units of an H.264 Annex B access unit, in order (empty units included: two adjacent
// start codes give one). Bytes before the first start code belong to no unit.
std::vector<std::span<const uint8_t>> split_annexb_nals(std::span<const uint8_t> access_unit);

// Frame interval in microseconds: 1,000,000 / max(fps, 1).
uint32_t clip_frame_interval_us(uint32_t fps);

}  // namespace vedur::capture::clips
