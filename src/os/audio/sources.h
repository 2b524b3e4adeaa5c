#pragma once
// Where the simulated audio comes from: each process of the simulated machine may play one
// tone (a sine at a frequency and level) or nothing. Process loopback mixes the tones of the
// processes in, or outside, one process tree.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <span>
#include <cstddef>
#include <vector>

#include "core/clock.h"

namespace vedur::os::audio {

// A tone played only from one instant of the machine's clock until another.
struct TimedTone {
  core::Instant from{};
  core::Instant until{};
  double hz = 0;
  float level = 0;
};

struct ProcessSound {
  uint32_t pid = 0;
  uint32_t parent_pid = 0;  // 0: none
  double tone_hz = 0;       // 0 or a level of 0: silent
  float level = 0;          // peak amplitude, 0..1
  std::vector<TimedTone> bursts;
};

class ProcessAudioSource {
 public:
  virtual ~ProcessAudioSource() = default;
  // Every process with its parent and its sound.
  virtual std::vector<ProcessSound> processes() const = 0;
};

// A source kept by hand (tests, and the machine before a world is loaded).
class ToneTable final : public ProcessAudioSource {
 public:
  void set(ProcessSound sound);
  void remove(uint32_t pid);
  void clear();
  std::vector<ProcessSound> processes() const override;

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, ProcessSound> sounds_;
};

// One tone of a mix.
struct Tone {
  double hz = 0;
  float level = 0;
  double phase = 0;  // radians at frame 0
  // A burst sounds only between these instants; a stream turns them into its frames.
  std::optional<std::pair<core::Instant, core::Instant>> during;
  uint64_t from_frame = 0;
  uint64_t until_frame = UINT64_MAX;  // exclusive
};

// The tones of the processes in the tree rooted at `root` (include) or of every other process
// (exclude). Silent processes are left out.
std::vector<Tone> select_tones(const std::vector<ProcessSound>& processes, uint32_t root,
                               bool include_tree);

// True when `pid` is `root` or descends from it in `processes`.
bool process_in_tree(const std::vector<ProcessSound>& processes, uint32_t pid, uint32_t root);

// A buffer of PCM a process plays once, from an instant on (nanoseconds on the machine's clock
// since its epoch): 16-bit samples, interleaved.
struct PcmVoice {
  uint32_t pid = 0;
  int64_t start_ns = 0;
  uint32_t rate = 0;
  uint16_t channels = 0;
  std::shared_ptr<const std::vector<int16_t>> samples;
  uint64_t frames() const { return samples && channels ? samples->size() / channels : 0; }
  int64_t end_ns() const;
};

// Adds the voices' samples that fall on frames [0, frames) of a stream whose frame 0 is heard
// at `first_ns` (nanoseconds on the voices' clock) into `out` (interleaved, `channels` a frame,
// float or 16-bit, clipped). Each output frame takes the voice sample at its instant (nearest
// earlier sample); a mono stream hears the mean of a voice's channels, extra output channels
// repeat the voice's last. Answers whether any voice sample landed in the block.
bool mix_voices(const std::vector<PcmVoice>& voices, int64_t first_ns, uint32_t rate,
                uint16_t channels, bool is_float, uint32_t frames, std::span<uint8_t> out);

// Writes frames [first_frame, first_frame + frames) of the mix of `tones` at `rate` into
// `out` (frames x channels interleaved), the same value on every channel. Float or 16-bit.
void render_tones(const std::vector<Tone>& tones, uint64_t first_frame, uint32_t rate,
                  uint16_t channels, bool is_float, uint32_t frames, std::span<uint8_t> out);

}  // namespace vedur::os::audio
