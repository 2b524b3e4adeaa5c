#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "capture/platform/wasapi_resample.h"
#include "support/tone_detect.h"

using namespace vedur;
using namespace vedur::capture::platform;

namespace {

// `frames` of interleaved audio: channel c carries a sine of hz[c] (0: silence).
std::vector<float> tones(uint32_t rate, size_t frames, const std::vector<double>& hz) {
  std::vector<float> out;
  out.reserve(frames * hz.size());
  for (size_t i = 0; i < frames; ++i)
    for (double f : hz)
      out.push_back(f > 0 ? static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * f * i / rate)) : 0.f);
  return out;
}

std::vector<float> to_vec(const SampleRing& r) { return {r.begin(), r.end()}; }

}  // namespace

TEST(Resample, At48kFramesPassThroughWithTheRightChannels) {
  struct Row {
    uint16_t channels;
    std::vector<float> in;
    std::vector<float> out;
  };
  const Row rows[] = {
      {2, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {1, {1, 2, 3}, {1, 1, 2, 2, 3, 3}},
      {6, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {1, 2, 7, 8}},
      {2, {1, 2, 3}, {1, 2}},  // a trailing half frame is ignored
      {2, {1}, {}},            // less than a frame: nothing
  };
  for (const auto& row : rows) {
    SampleRing ring;
    ResampleState st{.resample_pos = 0.25, .last_frame = std::nullopt};
    resample_to_stereo_48k(ring, row.in, row.channels, 48000, st);
    EXPECT_EQ(to_vec(ring), row.out) << row.channels;
    EXPECT_EQ(st.resample_pos, 0.25) << "48 kHz leaves the converter state alone";
    EXPECT_FALSE(st.last_frame);
  }
}

TEST(Resample, ChunkBordersLeaveNoGapOrRepeat) {
  // A ramp makes every output sample tell where it was taken from.
  const uint32_t rate = 44100;
  std::vector<float> ramp;
  for (int i = 0; i < 4410; ++i) {
    ramp.push_back(static_cast<float>(i));
    ramp.push_back(static_cast<float>(-i));
  }
  SampleRing whole;
  ResampleState a;
  resample_to_stereo_48k(whole, ramp, 2, rate, a);

  SampleRing chunked;
  ResampleState b;
  const size_t cuts[] = {441, 7, 1000, 1, 2961};  // frames per chunk, 4410 in all
  size_t at = 0;
  for (size_t n : cuts) {
    resample_to_stereo_48k(chunked, std::span(ramp).subspan(at * 2, n * 2), 2, rate, b);
    at += n;
  }
  ASSERT_EQ(at, 4410u);
  // Chunking changes nothing but the rounding of the carried position.
  ASSERT_EQ(chunked.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(chunked[i], whole[i], 1e-2) << i;
  // The outputs step through the ramp by 44100/48000 input frames each.
  for (size_t i = 1; i < whole.size() / 2; ++i)
    ASSERT_NEAR(whole[2 * i] - whole[2 * i - 2], 0.91875, 1e-2) << i;
  EXPECT_NEAR(static_cast<double>(whole.size() / 2), 4410 * 48000.0 / 44100, 2);
  EXPECT_EQ(b.last_frame->first, 4409.f);
  EXPECT_GE(b.resample_pos, -1.0);
  EXPECT_LT(b.resample_pos, 0.0);
}

TEST(Resample, KnownTonesKeepTheirFrequencyAtEveryRate) {
  const uint32_t rates[] = {8000, 16000, 22050, 32000, 44100, 96000, 192000};
  for (uint32_t rate : rates) {
    SCOPED_TRACE(rate);
    // Left 440 Hz, right 1000 Hz (for 8 kHz, both well below its Nyquist limit).
    auto in = tones(rate, rate / 2, {440, 1000});
    SampleRing ring;
    ResampleState st;
    // In 10 ms packets, as capture delivers them.
    const size_t packet = rate / 100;
    size_t fed = 0;
    for (; fed + packet <= in.size() / 2; fed += packet)
      resample_to_stereo_48k(ring, std::span(in).subspan(fed * 2, packet * 2), 2, rate, st);
    auto out = to_vec(ring);
    auto left = test::channel_of(out, 2, 0);
    auto right = test::channel_of(out, 2, 1);
    // Every input interval but the last (which waits for the next chunk) is covered.
    EXPECT_NEAR(static_cast<double>(left.size()), fed * 48000.0 / rate, 48000.0 / rate + 1);
    EXPECT_NEAR(test::tone_amplitude(left, 48000, 440), 0.5, 0.03);
    EXPECT_LT(test::tone_amplitude(left, 48000, 1000), 0.01);
    EXPECT_NEAR(test::tone_amplitude(right, 48000, 1000), 0.5, 0.03);
    EXPECT_LT(test::tone_amplitude(right, 48000, 440), 0.01);
  }
}

TEST(Resample, MonoAndManyChannelsAtAnotherRate) {
  SampleRing ring;
  ResampleState st;
  auto mono = tones(44100, 4410, {700});
  resample_to_stereo_48k(ring, mono, 1, 44100, st);
  auto out = to_vec(ring);
  EXPECT_EQ(test::channel_of(out, 2, 0), test::channel_of(out, 2, 1));
  EXPECT_NEAR(test::tone_amplitude(test::channel_of(out, 2, 0), 48000, 700), 0.5, 0.03);

  SampleRing six;
  ResampleState st6;
  auto surround = tones(44100, 4410, {300, 900, 2000, 2500, 3000, 3500});
  resample_to_stereo_48k(six, surround, 6, 44100, st6);
  auto o6 = to_vec(six);
  auto l = test::channel_of(o6, 2, 0), r = test::channel_of(o6, 2, 1);
  EXPECT_NEAR(test::tone_amplitude(l, 48000, 300), 0.5, 0.03);
  EXPECT_NEAR(test::tone_amplitude(r, 48000, 900), 0.5, 0.03);
  for (double f : {2000.0, 2500.0, 3000.0, 3500.0}) {
    EXPECT_LT(test::tone_amplitude(l, 48000, f), 0.01);
    EXPECT_LT(test::tone_amplitude(r, 48000, f), 0.01);
  }
}
