#pragma once
// The system's short-sound player as the program calls it: a RIFF/WAVE file in memory, played
// asynchronously. The file is parsed as strictly as the system parses it (chunk sizes inside
// the file, one format chunk before the data, integer PCM with consistent sizes); what is
// refused does not play. Two backends:
//  - simulated (the default): the PCM is mixed into the calling process's audio in the
//    simulated audio engine, heard by loopback captures of that process; without an active
//    default render endpoint the call fails;
//  - PulseAudio (a Linux desktop): the PCM also goes to the sound server through its simple
//    API, on a thread of its own; a server that cannot be reached makes the call fail.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vedur::os::audio {

inline constexpr uint32_t kSndAsync = 0x1;
inline constexpr uint32_t kSndNoDefault = 0x2;
inline constexpr uint32_t kSndMemory = 0x4;

struct WaveData {
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;  // 8 or 16 in the file; `samples` are 16-bit either way
  std::shared_ptr<const std::vector<int16_t>> samples;  // interleaved
  uint64_t frames() const { return channels ? samples->size() / channels : 0; }
};

// Parses a whole RIFF/WAVE file held in `bytes`; the error says what is wrong.
Result<WaveData> parse_wave(std::span<const uint8_t> bytes);

// The backend; VEDUR_SOUND_BACKEND=pulse at start-up chooses PulseAudio.
enum class SoundBackend { Simulated, Pulse };
void set_sound_backend(SoundBackend backend);
SoundBackend sound_backend();
// The backend a VEDUR_SOUND_BACKEND value names: "sim" (or empty) or "pulse"; an error for
// another text (the setting then leaves the simulated engine).
Result<SoundBackend> sound_backend_from_setting(std::string_view value);

// Plays the sound at `sound`. Only in-memory sounds (kSndMemory) played asynchronously
// (kSndAsync) are supported; `module` must be null. Answers false when the sound cannot be
// played (fault "PlaySoundW" too). With kSndMemory the file's length is read from its RIFF
// header, as the system reads it.
bool PlaySoundW(const void* sound, void* module, uint32_t flags);

// Sounds started by PlaySoundW in this process.
uint64_t sounds_started();

}  // namespace vedur::os::audio
