#include "capture/platform/wasapi_resample.h"

#include <cmath>

namespace vedur::capture::platform {

void resample_to_stereo_48k(SampleRing& ring, std::span<const float> samples, uint16_t channels,
                            uint32_t rate, ResampleState& state) {
  if (channels == 0 || rate == 0 || samples.size() < channels) return;
  const size_t frames = samples.size() / channels;
  auto left = [&](size_t i) { return samples[i * channels]; };
  auto right = [&](size_t i) { return samples[i * channels + (channels > 1 ? 1 : 0)]; };

  if (rate == 48000) {
    for (size_t i = 0; i < frames; ++i) {
      ring.push_back(left(i));
      ring.push_back(right(i));
    }
    return;
  }

  const double step = rate / 48000.0;
  for (;;) {
    float cur_l, cur_r, next_l, next_r;
    double frac;
    if (state.resample_pos < 0 && !state.last_frame) {
      state.resample_pos = 0;
      continue;
    }
    if (state.resample_pos < 0) {
      cur_l = state.last_frame->first;
      cur_r = state.last_frame->second;
      next_l = left(0);
      next_r = right(0);
      frac = state.resample_pos + 1;
    } else {
      const auto i = static_cast<size_t>(std::floor(state.resample_pos));
      if (i + 1 >= frames) break;
      cur_l = left(i);
      cur_r = right(i);
      next_l = left(i + 1);
      next_r = right(i + 1);
      frac = state.resample_pos - static_cast<double>(i);
    }
    const auto f = static_cast<float>(frac);
    ring.push_back((next_l - cur_l) * f + cur_l);
    ring.push_back((next_r - cur_r) * f + cur_r);
    state.resample_pos += step;
  }
  state.last_frame = std::make_pair(left(frames - 1), right(frames - 1));
  state.resample_pos -= static_cast<double>(frames);
}

}  // namespace vedur::capture::platform
