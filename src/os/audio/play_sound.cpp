#include "os/audio/play_sound.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "os/audio/engine.h"
#include "os/kernel/kernel.h"
#include "os/sim/fault_plan.h"

namespace vedur::os::audio {

// PulseAudio backend (play_sound_pulse.cpp).
bool pulse_play(const WaveData& wave);

namespace {

// VEDUR_SOUND_BACKEND=pulse chooses the sound server from the start.
SoundBackend initial_sound_backend() {
  const char* env = std::getenv("VEDUR_SOUND_BACKEND");
  return env ? sound_backend_from_setting(env).value_or(SoundBackend::Simulated) : SoundBackend::Simulated;
}

std::atomic<SoundBackend> g_sound_backend{initial_sound_backend()};
std::atomic<uint64_t> g_sounds_started{0};

uint32_t wave_le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint16_t wave_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The largest file accepted (a short sound; the system refuses what it cannot buffer).
constexpr uint32_t kMaxWaveBytes = 64u << 20;

}  // namespace

Result<WaveData> parse_wave(std::span<const uint8_t> bytes) {
  if (bytes.size() < 12) return Err("wave: shorter than a RIFF header");
  if (std::memcmp(bytes.data(), "RIFF", 4) != 0) return Err("wave: no RIFF header");
  const uint32_t riff_size = wave_le32(bytes.data() + 4);
  if (riff_size < 4 || riff_size > kMaxWaveBytes)
    return Err(fmt::format("wave: RIFF size {} out of range", riff_size));
  if (uint64_t{riff_size} + 8 > bytes.size())
    return Err(fmt::format("wave: RIFF size {} runs past the {} bytes held", riff_size, bytes.size()));
  if (std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) return Err("wave: form is not WAVE");
  const uint8_t* end = bytes.data() + 8 + riff_size;
  const uint8_t* p = bytes.data() + 12;
  bool have_fmt = false;
  WaveData out;
  uint16_t block_align = 0;
  while (p < end) {
    if (end - p < 8) return Err("wave: truncated chunk header");
    const uint32_t size = wave_le32(p + 4);
    const uint8_t* body = p + 8;
    if (size > static_cast<uint64_t>(end - body)) return Err("wave: chunk runs past the file");
    if (std::memcmp(p, "fmt ", 4) == 0) {
      if (have_fmt) return Err("wave: second format chunk");
      if (size < 16) return Err("wave: format chunk shorter than 16 bytes");
      const uint16_t tag = wave_le16(body);
      if (tag != 1) return Err(fmt::format("wave: format {} is not integer PCM", tag));
      out.channels = wave_le16(body + 2);
      out.rate = wave_le32(body + 4);
      const uint32_t avg = wave_le32(body + 8);
      block_align = wave_le16(body + 12);
      out.bits = wave_le16(body + 14);
      if (out.channels < 1 || out.channels > 8) return Err("wave: bad channel count");
      if (out.bits != 8 && out.bits != 16) return Err("wave: bits per sample not 8 or 16");
      if (out.rate < 1000 || out.rate > 384000) return Err("wave: bad sample rate");
      if (block_align != out.channels * out.bits / 8) return Err("wave: bad block alignment");
      if (avg != out.rate * block_align) return Err("wave: bad byte rate");
      have_fmt = true;
    } else if (std::memcmp(p, "data", 4) == 0) {
      if (!have_fmt) return Err("wave: data before the format chunk");
      if (size == 0 || size % block_align != 0)
        return Err("wave: data is not a whole number of frames");
      auto samples = std::make_shared<std::vector<int16_t>>(size / (out.bits / 8));
      for (size_t i = 0; i < samples->size(); ++i) {
        (*samples)[i] = out.bits == 16 ? static_cast<int16_t>(wave_le16(body + 2 * i))
                                       : static_cast<int16_t>((body[i] - 128) * 256);
      }
      out.samples = std::move(samples);
      return out;
    }
    // Chunks are padded to an even length.
    const uint64_t step = 8 + uint64_t{size} + (size & 1);
    if (step > static_cast<uint64_t>(end - p)) {
      if (step - 1 == static_cast<uint64_t>(end - p)) break;  // a missing final pad byte
      return Err("wave: chunk runs past the file");
    }
    p += step;
  }
  return Err(have_fmt ? "wave: no data chunk" : "wave: no format chunk");
}

void set_sound_backend(SoundBackend backend) { g_sound_backend = backend; }

Result<SoundBackend> sound_backend_from_setting(std::string_view value) {
  if (value.empty() || value == "sim") return SoundBackend::Simulated;
  if (value == "pulse") return SoundBackend::Pulse;
  return Errf("VEDUR_SOUND_BACKEND must be \"sim\" or \"pulse\", not \"{}\"", value);
}
SoundBackend sound_backend() { return g_sound_backend; }
uint64_t sounds_started() { return g_sounds_started.load(); }

bool PlaySoundW(const void* sound, void* module, uint32_t flags) {
  if (sim::planned("PlaySoundW")) return false;
  if (!sound || module != nullptr) return false;
  // Only what the program uses: an in-memory file played without waiting.
  if ((flags & kSndMemory) == 0 || (flags & kSndAsync) == 0) return false;
  const auto* head = static_cast<const uint8_t*>(sound);
  if (std::memcmp(head, "RIFF", 4) != 0) return false;
  const uint32_t riff_size = wave_le32(head + 4);
  if (riff_size > kMaxWaveBytes) return false;
  auto wave = parse_wave({head, size_t{riff_size} + 8});
  if (!wave) return false;
  if (g_sound_backend == SoundBackend::Pulse && !pulse_play(*wave)) return false;
  if (!Engine::global().play_pcm(kernel::current_process_id(), wave->rate, wave->channels,
                                 wave->samples)) {
    // The simulated machine has nowhere to play; on a desktop the sound server played it.
    if (g_sound_backend != SoundBackend::Pulse) return false;
  }
  ++g_sounds_started;
  return true;
}

}  // namespace vedur::os::audio
