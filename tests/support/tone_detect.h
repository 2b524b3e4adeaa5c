#pragma once
// Tone detection for audio tests: the amplitude of one frequency in a block of samples
// (Goertzel), so a test can tell which sources a mix holds.

#include <cmath>
#include <numbers>
#include <span>
#include <vector>

namespace vedur::test {

// Amplitude of the sine at `hz` in `samples` (1.0 for a full-scale sine of that frequency).
inline double tone_amplitude(std::span<const float> samples, double rate, double hz) {
  if (samples.empty()) return 0;
  const double w = 2 * std::numbers::pi * hz / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  // A Hann window keeps neighbouring tones from leaking into each other.
  const size_t n = samples.size();
  double window_sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double win = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (n - 1 ? n - 1 : 1));
    window_sum += win;
    const double s0 = samples[i] * win + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double re = s1 - s2 * std::cos(w);
  const double im = s2 * std::sin(w);
  return 2 * std::sqrt(re * re + im * im) / window_sum;
}

// One channel of interleaved samples.
inline std::vector<float> channel_of(std::span<const float> interleaved, size_t channels,
                                     size_t which) {
  std::vector<float> out;
  out.reserve(interleaved.size() / channels);
  for (size_t i = which; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

}  // namespace vedur::test
