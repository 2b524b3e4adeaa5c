#pragma once
// The sample converter of the audio paths: interleaved 32-bit float input of any channel count
// and rate becomes 48 kHz stereo by linear interpolation, carried across chunks so chunk
// borders leave no gap and no repeat.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>

namespace vedur::capture::platform {

// Interleaved stereo at 48 kHz, oldest first.
using SampleRing = std::deque<float>;

struct ResampleState {
  double resample_pos = 0.0;  // read position in input frames, relative to the next chunk
  std::optional<std::pair<float, float>> last_frame;  // the previous chunk's last (left, right)
};

// Appends `samples` (interleaved, `channels` >= 1, `rate` Hz) to `ring` as 48 kHz stereo.
void resample_to_stereo_48k(SampleRing& ring, std::span<const float> samples, uint16_t channels,
                            uint32_t rate, ResampleState& state);

}  // namespace vedur::capture::platform
