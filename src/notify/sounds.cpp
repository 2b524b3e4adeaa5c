#include "notify/sounds.h"

#include <array>
#include <mutex>

#include "core/log.h"
#include "os/audio/play_sound.h"

namespace vedur::notify {

namespace {

constexpr const char* kSoundsTarget = "app_lib::notify::sounds";

// The cue: a RIFF/WAVE file of 16,128 stereo 16-bit frames at 44,100 Hz (about 0.37 s), two
// rising notes (880 Hz, then 1,320 Hz) with a short attack and a fading tail, built when the
// program is compiled.
constexpr uint32_t kCueRate = 44100;
constexpr uint16_t kCueChannels = 2;
constexpr uint32_t kCueFrames = 16128;
constexpr uint32_t kCueDataBytes = kCueFrames * kCueChannels * 2;  // 64,512
constexpr uint32_t kCueFileBytes = 44 + kCueDataBytes;          // 64,556
constexpr uint32_t kCueNoteFrames = kCueFrames / 2;

constexpr double kCuePi = 3.14159265358979323846;

// sin(x) for any x, by reduction to [-pi, pi] and a Taylor series (compile-time friendly).
constexpr double cue_sin(double x) {
  const double two_pi = 2 * kCuePi;
  const auto turns = static_cast<int64_t>(x / two_pi);
  x -= static_cast<double>(turns) * two_pi;
  if (x > kCuePi) x -= two_pi;
  if (x < -kCuePi) x += two_pi;
  double term = x, sum = x;
  for (int n = 1; n < 12; ++n) {
    term *= -x * x / ((2 * n) * (2 * n + 1));
    sum += term;
  }
  return sum;
}

// Loudness of frame `i` of a note of `len` frames: 3 ms attack, then a linear fade to 0.
constexpr double cue_envelope(uint32_t i, uint32_t len) {
  const uint32_t attack = kCueRate * 3 / 1000;
  if (i < attack) return static_cast<double>(i) / attack;
  return static_cast<double>(len - i) / (len - attack);
}

constexpr void cue_put16(std::array<uint8_t, kCueFileBytes>& a, size_t at, uint16_t v) {
  a[at] = static_cast<uint8_t>(v);
  a[at + 1] = static_cast<uint8_t>(v >> 8);
}
constexpr void cue_put32(std::array<uint8_t, kCueFileBytes>& a, size_t at, uint32_t v) {
  cue_put16(a, at, static_cast<uint16_t>(v));
  cue_put16(a, at + 2, static_cast<uint16_t>(v >> 16));
}
constexpr void cue_put_tag(std::array<uint8_t, kCueFileBytes>& a, size_t at, const char (&tag)[5]) {
  for (size_t i = 0; i < 4; ++i) a[at + i] = static_cast<uint8_t>(tag[i]);
}

constexpr std::array<uint8_t, kCueFileBytes> make_cue() {
  std::array<uint8_t, kCueFileBytes> a{};
  cue_put_tag(a, 0, "RIFF");
  cue_put32(a, 4, kCueFileBytes - 8);
  cue_put_tag(a, 8, "WAVE");
  cue_put_tag(a, 12, "fmt ");
  cue_put32(a, 16, 16);
  cue_put16(a, 20, 1);  // integer PCM
  cue_put16(a, 22, kCueChannels);
  cue_put32(a, 24, kCueRate);
  cue_put32(a, 28, kCueRate * kCueChannels * 2);
  cue_put16(a, 32, kCueChannels * 2);
  cue_put16(a, 34, 16);
  cue_put_tag(a, 36, "data");
  cue_put32(a, 40, kCueDataBytes);
  for (uint32_t i = 0; i < kCueFrames; ++i) {
    const bool second = i >= kCueNoteFrames;
    const uint32_t k = second ? i - kCueNoteFrames : i;
    const double hz = second ? 1320.0 : 880.0;
    const double v = 0.45 * cue_envelope(k, kCueNoteFrames) * cue_sin(2 * kCuePi * hz * k / kCueRate);
    const auto s = static_cast<int16_t>(v * 32767.0);
    for (uint16_t c = 0; c < kCueChannels; ++c)
      cue_put16(a, 44 + (size_t{i} * kCueChannels + c) * 2, static_cast<uint16_t>(s));
  }
  return a;
}

constexpr std::array<uint8_t, kCueFileBytes> kCue = make_cue();

std::once_flag g_cue_warned;

}  // namespace

std::span<const uint8_t> clip_cue_wav() { return kCue; }

void warn_clip_cue_failed_once() {
  std::call_once(g_cue_warned, [] {
    LOG_WARN(kSoundsTarget,
             "[Sounds] clip cue failed to play \u2014 the hotkey press has no audible confirmation");
  });
}

void play_clip_cue() {
  namespace audio = os::audio;
  if (!audio::PlaySoundW(kCue.data(), nullptr,
                         audio::kSndAsync | audio::kSndNoDefault | audio::kSndMemory)) {
    warn_clip_cue_failed_once();
  }
}

}  // namespace vedur::notify
