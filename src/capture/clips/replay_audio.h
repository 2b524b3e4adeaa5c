#pragma once
// The "replay-audio" thread: fills the session's ring with 20 ms slots of three Opus packets
// (game: everything the computer plays except the web view's process tree; friends: that
// tree; mic: the clip microphone), cut from the same 20 ms. The game audio drives the cutting
// as it arrives and the clock drives it while the game is silent or gone, so the slots stay on
// one grid from the ring's audio origin. Missing audio is silence; dead sources are re-opened;
// a change of clip microphone is followed. It never ends the session.

#include <opus/opus.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/clips/ring.h"
#include "capture/platform/wasapi_resample.h"
#include "capture/platform/wasapi_streams.h"
#include "core/clock.h"
#include "core/result.h"
#include "core/thread.h"
#include "os/kernel/kernel.h"

namespace vedur::capture::clips {

namespace audio = os::audio;
namespace com = os::com;

inline constexpr uint32_t kReplaySampleRate = 48'000;
inline constexpr size_t kReplayFrameFloats = 1920;        // 20 ms of stereo
inline constexpr int kReplayFramePerChannel = 960;
inline constexpr size_t kReplayMaxPacket = 4096;
inline constexpr size_t kReplayQueueRoom = 8192;
inline constexpr size_t kReplayQueueLimit = 15'360;       // 160 ms
inline constexpr size_t kReplayQueueKeep = 7680;          // 80 ms
inline constexpr uint32_t kReplayEventWaitMs = 100;
inline constexpr auto kReplayReopenEvery = std::chrono::seconds(5);
inline constexpr uint64_t kReplayFrameUs = 20'000;

// 20 ms of stereo silence at 48 kHz as one Opus packet (a CELT frame that decodes to zeros);
// stands in for a track whose encode fails when no encoder could make a silence packet.
inline constexpr std::array<uint8_t, 3> kOpusSilencePacket{0xFC, 0xFF, 0xFE};

struct OpusEncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
using ReplayOpusEncoder = std::unique_ptr<OpusEncoder, OpusEncoderFree>;
using ReplayOpusEncoders = std::array<ReplayOpusEncoder, 3>;

// Three encoders (game, friends, mic) for 48 kHz stereo in the audio mode at 128 kbit/s, or
// "Opus init: {}".
Result<ReplayOpusEncoders> create_replay_opus_encoders();

// The game source's stream (its sample-ready event belongs to the thread).
struct GameLoopback {
  com::Ptr<audio::AudioClient> audio_client;
  com::Ptr<audio::AudioCaptureClient> capture_client;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};

// Everything played except the web view's (or this program's) process tree, started and
// signalling `sample_event`.
Result<GameLoopback> open_game_loopback(os::kernel::Handle sample_event);

// Moves every waiting packet of `capture` into `queue` as 48 kHz stereo; false at the first
// failing call.
bool drain_capture_packets(audio::AudioCaptureClient& capture, uint16_t channels, uint32_t sample_rate,
                           platform::SampleRing& queue, platform::ResampleState& resample,
                           std::vector<float>& scratch);

// A friends or mic source.
struct ReplayAudioSource {
  platform::WasapiStream stream;
  platform::SampleRing queue;
  platform::ResampleState resample;
};

// The thread body: runs the loop and logs the error that ended it, if any.
void run_replay_audio(std::shared_ptr<ReplayRing> ring, core::StopFlag stop,
                      core::Clock& clock = os::kernel::clock());
// Runs until the stop flag is raised (success) or start-up fails (its error). `clock` is the
// machine's clock unless a test gives another; the ring's start instant is on it.
Status replay_audio_loop(const std::shared_ptr<ReplayRing>& ring, const core::StopFlag& stop,
                         core::Clock& clock = os::kernel::clock());

// The frame cutter, apart from the sources so that it can be driven with samples and instants.
class ReplayFrameCutter {
 public:
  ReplayFrameCutter(std::shared_ptr<ReplayRing> ring, ReplayOpusEncoders encoders, uint64_t audio_origin_us);

  // Cuts every frame that is due at ring time `now_us`: while the game queue holds a whole
  // frame, or the clock is more than one frame ahead of what has been cut.
  void cut(uint64_t now_us, platform::SampleRing& game, platform::SampleRing* friends, platform::SampleRing* mic);

  uint64_t frames_cut() const { return frames_cut_; }
  uint64_t encode_failures() const { return encode_failures_; }
  const std::vector<uint8_t>& silence_packet() const { return silence_packet_; }
  // For tests: forget the silence packet made at the start.
  void drop_silence_packet_for_tests() { silence_packet_.clear(); }
  ReplayOpusEncoders& encoders() { return encoders_; }

 private:
  std::vector<uint8_t> encode_part(size_t track, std::span<const float> pcm);

  std::shared_ptr<ReplayRing> ring_;
  ReplayOpusEncoders encoders_;
  uint64_t audio_origin_us_ = 0;
  uint64_t frames_cut_ = 0;
  uint64_t encode_failures_ = 0;
  std::array<float, kReplayFrameFloats * 3> frame_pcm_{};
  std::array<uint8_t, kReplayMaxPacket> encode_out_{};
  std::vector<uint8_t> silence_packet_;
};

}  // namespace vedur::capture::clips
