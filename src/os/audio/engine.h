#pragma once
// The configuration and the books of the simulated audio stack: which endpoints exist (with
// their ids, names, states, mix formats and, for microphones, what they hear), which are the
// defaults per role, where process audio comes from, and how many of its objects are alive and
// how often a caller misused them, so tests can assert a clean end.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/audio/audio.h"
#include "os/audio/sources.h"

namespace vedur::os::audio {

struct EndpointConfig {
  std::string id;
  std::u16string friendly_name;  // may hold invalid UTF-16 on purpose
  DataFlow flow = DataFlow::Render;
  uint32_t state = kDeviceStateActive;
  WaveFormatExtensible mix_format = make_format(true, 2, 48000, true);
  // What a capture endpoint hears (a tone; 0 Hz: silence).
  double tone_hz = 0;
  float level = 0;
};

struct EngineStats {
  size_t clients = 0;          // audio clients
  size_t capture_clients = 0;  // capture services
  size_t devices = 0;          // device objects handed out
  size_t enumerators = 0;
  size_t collections = 0;
  size_t property_stores = 0;
  size_t operations = 0;       // activation operations
  size_t activations_pending = 0;  // completions not yet delivered
  uint64_t misuse = 0;
  size_t live() const {
    return clients + capture_clients + devices + enumerators + collections + property_stores +
           operations + activations_pending;
  }
};

class Engine {
 public:
  static Engine& global();

  // Back to no endpoints, no defaults, an empty tone table and the World as the source of
  // process audio; counts are kept.
  void reset();
  void add_endpoint(EndpointConfig endpoint);
  void remove_endpoint(const std::string& id);
  void set_state(const std::string& id, uint32_t state);
  // Makes `id` the default endpoint of its flow for the role ("" clears it).
  void set_default(DataFlow flow, Role role, const std::string& id);
  void set_default_all_roles(DataFlow flow, const std::string& id);
  // A few plausible devices: speakers (48 kHz float stereo, default render), headphones
  // (44.1 kHz 16-bit stereo), a microphone (48 kHz float mono, default capture) and a USB
  // microphone (44.1 kHz float mono).
  void install_default_devices();

  // Where process audio comes from: the World's processes unless another source is set (null
  // restores the World).
  void set_source(std::shared_ptr<ProcessAudioSource> source);
  std::shared_ptr<ProcessAudioSource> source() const;
  // Makes the hand-kept tone table the source and answers it.
  ToneTable& use_tone_table();

  // Plays 16-bit PCM as process `pid` from now on (the machine's clock) on the default render
  // endpoint: false when there is no active default render endpoint. Process and render
  // loopback hear it, mixed with the processes' tones.
  bool play_pcm(uint32_t pid, uint32_t rate, uint16_t channels,
                std::shared_ptr<const std::vector<int16_t>> samples);
  // The voices of the processes in (include) or outside (exclude) the tree of `root` (0 with
  // exclude: every voice) that are still sounding at or after `from_ns`.
  std::vector<PcmVoice> voices(uint32_t root, bool include_tree, int64_t from_ns) const;
  // Voices started since the engine began (tests and the control socket read it).
  uint64_t voices_started() const { return voices_started_.load(); }
  // Frames capture clients have handed out and had released since the engine began.
  uint64_t frames_captured() const { return frames_captured_.load(); }
  void count_captured(uint64_t frames) { frames_captured_ += frames; }

  EngineStats stats() const;
  void count_misuse();

  // ----- used by the stand-in's objects ------------------------------------------------------
  std::optional<EndpointConfig> endpoint(const std::string& id) const;
  std::vector<EndpointConfig> endpoints(DataFlow flow, uint32_t state_mask) const;
  std::optional<std::string> default_id(DataFlow flow, Role role) const;

  std::atomic<size_t> clients{0};
  std::atomic<size_t> capture_clients{0};
  std::atomic<size_t> devices{0};
  std::atomic<size_t> enumerators{0};
  std::atomic<size_t> collections{0};
  std::atomic<size_t> property_stores{0};
  std::atomic<size_t> operations{0};
  std::atomic<size_t> activations_pending{0};

 private:
  Engine();
  mutable std::mutex mutex_;
  std::vector<EndpointConfig> endpoints_;
  std::map<std::pair<uint32_t, uint32_t>, std::string> defaults_;
  std::shared_ptr<ToneTable> tone_table_;
  std::shared_ptr<ProcessAudioSource> world_source_;
  std::shared_ptr<ProcessAudioSource> source_;
  std::atomic<uint64_t> misuse_{0};
  std::vector<PcmVoice> voices_;
  std::atomic<uint64_t> voices_started_{0};
  std::atomic<uint64_t> frames_captured_{0};
};

}  // namespace vedur::os::audio
