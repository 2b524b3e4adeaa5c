#include "notify/sounds.h"

#include <array>
#include <mutex>

#include "core/log.h"
#include "os/audio/play_sound.h"

namespace vedur::notify {

namespace {

constexpr const char* kTarget = "app_lib::notify::sounds";

// The cue: a RIFF/WAVE file of 16,128 stereo 16-bit frames at 44,100 Hz (about 0.37 s), two
// rising notes (880 Hz, then 1,320 Hz) with a short attack and a fading tail, built when the
// program is compiled.
constexpr uint32_t kRate = 44100;
constexpr uint16_t kChannels = 2;
constexpr uint32_t kFrames = 16128;
constexpr uint32_t kDataBytes = kFrames * kChannels * 2;  // 64,512
constexpr uint32_t kFileBytes = 44 + kDataBytes;          // 64,556
constexpr uint32_t kNoteFrames = kFrames / 2;

constexpr double kPi = 3.14159265358979323846;

// sin(x) for any x, by reduction to [-pi, pi] and a Taylor series (compile-time friendly).
constexpr double cue_sin(double x) {
  const double two_pi = 2 * kPi;
  const auto turns = static_cast<int64_t>(x / two_pi);
  x -= static_cast<double>(turns) * two_pi;
  if (x > kPi) x -= two_pi;
  if (x < -kPi) x += two_pi;
  double term = x, sum = x;
  for (int n = 1; n < 12; ++n) {
    term *= -x * x / ((2 * n) * (2 * n + 1));
    sum += term;
  }
  return sum;
}

// Loudness of frame `i` of a note of `len` frames: 3 ms attack, then a linear fade to 0.
constexpr double cue_envelope(uint32_t i, uint32_t len) {
  const uint32_t attack = kRate * 3 / 1000;
  if (i < attack) return static_cast<double>(i) / attack;
  return static_cast<double>(len - i) / (len - attack);
}

constexpr void put16(std::array<uint8_t, kFileBytes>& a, size_t at, uint16_t v) {
  a[at] = static_cast<uint8_t>(v);
  a[at + 1] = static_cast<uint8_t>(v >> 8);
}
constexpr void put32(std::array<uint8_t, kFileBytes>& a, size_t at, uint32_t v) {
  put16(a, at, static_cast<uint16_t>(v));
  put16(a, at + 2, static_cast<uint16_t>(v >> 16));
}
constexpr void put_tag(std::array<uint8_t, kFileBytes>& a, size_t at, const char (&tag)[5]) {
  for (size_t i = 0; i < 4; ++i) a[at + i] = static_cast<uint8_t>(tag[i]);
}

constexpr std::array<uint8_t, kFileBytes> make_cue() {
  std::array<uint8_t, kFileBytes> a{};
  put_tag(a, 0, "RIFF");
  put32(a, 4, kFileBytes - 8);
  put_tag(a, 8, "WAVE");
  put_tag(a, 12, "fmt ");
  put32(a, 16, 16);
  put16(a, 20, 1);  // integer PCM
  put16(a, 22, kChannels);
  put32(a, 24, kRate);
  put32(a, 28, kRate * kChannels * 2);
  put16(a, 32, kChannels * 2);
  put16(a, 34, 16);
  put_tag(a, 36, "data");
  put32(a, 40, kDataBytes);
  for (uint32_t i = 0; i < kFrames; ++i) {
    const bool second = i >= kNoteFrames;
    const uint32_t k = second ? i - kNoteFrames : i;
    const double hz = second ? 1320.0 : 880.0;
    const double v = 0.45 * cue_envelope(k, kNoteFrames) * cue_sin(2 * kPi * hz * k / kRate);
    const auto s = static_cast<int16_t>(v * 32767.0);
    for (uint16_t c = 0; c < kChannels; ++c)
      put16(a, 44 + (size_t{i} * kChannels + c) * 2, static_cast<uint16_t>(s));
  }
  return a;
}

constexpr std::array<uint8_t, kFileBytes> kCue = make_cue();

std::once_flag g_cue_warned;

}  // namespace

std::span<const uint8_t> clip_cue_wav() { return kCue; }

void warn_clip_cue_failed_once() {
  std::call_once(g_cue_warned, [] {
    LOG_WARN(kTarget,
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
