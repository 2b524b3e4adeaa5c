#include "capture/clips/replay_audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "capture/platform/platform_error.h"
#include "capture/platform/wasapi_activate.h"
#include "core/log.h"
#include "os/com/com.h"

namespace vedur::capture::clips {

namespace {

constexpr std::string_view kReplayAudioLog = "app_lib::capture::clips::replay::audio";
constexpr std::string_view kReplayAudioEndLog = "app_lib::capture::clips::replay";

constexpr int kReplayOpusApplication = 2049;
constexpr int kReplayOpusBitrateRequest = 4002;
constexpr int32_t kReplayOpusBitrate = 128'000;

using platform::platform_error;

bool replay_audio_logged(uint64_t before, uint64_t after) { return before == 0 || after % 300 == 0; }

// Stops a source's client and lets go of everything it holds.
void close_replay_stream(platform::WasapiStream& stream) {
  if (stream.audio_client) (void)stream.audio_client->stop();
  stream.capture_client.reset();
  stream.audio_client.reset();
  stream.sample_event.reset();
}

void close_replay_game(GameLoopback& game) {
  if (game.audio_client) (void)game.audio_client->stop();
  game.capture_client.reset();
  game.audio_client.reset();
}

std::optional<ReplayAudioSource> fresh_replay_source(platform::WasapiStream stream) {
  ReplayAudioSource source;
  source.stream = std::move(stream);
  return source;
}

// Everything the loop owns; leaving it stops and closes the present sources.
struct ReplayAudioSources {
  std::optional<GameLoopback> game;
  std::optional<ReplayAudioSource> friends;
  std::optional<ReplayAudioSource> mic;

  ReplayAudioSources() = default;
  ReplayAudioSources(const ReplayAudioSources&) = delete;
  ReplayAudioSources& operator=(const ReplayAudioSources&) = delete;
  ~ReplayAudioSources() {
    if (game) close_replay_game(*game);
    if (friends) close_replay_stream(friends->stream);
    if (mic) close_replay_stream(mic->stream);
  }
};

uint64_t replay_us_since(core::Instant start, core::Instant now) { return ring_clock_us(start, now); }

}  // namespace

Result<ReplayOpusEncoders> create_replay_opus_encoders() {
  ReplayOpusEncoders encoders;
  for (auto& encoder : encoders) {
    int error = OPUS_OK;
    OpusEncoder* made = opus_encoder_create(int32_t(kReplaySampleRate), 2, kReplayOpusApplication, &error);
    if (!made || error != OPUS_OK) {
      if (made) opus_encoder_destroy(made);
      return Errf("Opus init: {}", opus_strerror(error));  // the ones made go with `encoders`
    }
    encoder.reset(made);
    (void)opus_encoder_ctl(made, kReplayOpusBitrateRequest, kReplayOpusBitrate);  // a refusal changes nothing
  }
  return encoders;
}

Result<GameLoopback> open_game_loopback(os::kernel::Handle sample_event) {
  auto activated = platform::activate_exclude_self_loopback();
  if (!activated) return tl::unexpected(activated.error());
  auto mix = platform::default_render_mix_format();
  if (!mix) return tl::unexpected(mix.error());
  GameLoopback game;
  game.audio_client = std::move(activated->client);
  game.sample_rate = mix->sample_rate;
  game.channels = mix->channels;
  com::HResult hr = game.audio_client->get_service(audio::AudioCaptureClient::kIid, game.capture_client.put_void());
  if (com::bad(hr) || !game.capture_client) return Errf("GetService: {}", platform_error(hr));
  hr = game.audio_client->set_event_handle(sample_event);
  if (com::bad(hr)) return Errf("SetEventHandle: {}", platform_error(hr));
  hr = game.audio_client->start();
  if (com::bad(hr)) return Err(platform::audio_client_start_error(com::error_info(hr)));
  return game;
}

bool drain_capture_packets(audio::AudioCaptureClient& capture, uint16_t channels, uint32_t sample_rate,
                           platform::SampleRing& queue, platform::ResampleState& resample,
                           std::vector<float>& scratch) {
  uint32_t next = 0;
  if (com::bad(capture.get_next_packet_size(&next))) return false;
  while (next != 0) {
    uint8_t* data = nullptr;
    uint32_t frames = 0, flags = 0;
    const com::HResult hr = capture.get_buffer(&data, &frames, &flags, nullptr, nullptr);
    if (com::bad(hr)) return false;
    if (hr == audio::kBufferEmpty) return true;  // nothing after all
    const size_t count = size_t(frames) * channels;
    if ((flags & audio::kBufferFlagSilent) || !data || count == 0) {
      scratch.assign(count, 0.f);
      platform::resample_to_stereo_48k(queue, scratch, channels, sample_rate, resample);
    } else {
      platform::resample_to_stereo_48k(queue, std::span(reinterpret_cast<const float*>(data), count), channels,
                                       sample_rate, resample);
    }
    if (com::bad(capture.release_buffer(frames))) return false;
    if (com::bad(capture.get_next_packet_size(&next))) return false;
  }
  return true;
}

// --- the frame cutter ---------------------------------------------------------------------------

ReplayFrameCutter::ReplayFrameCutter(std::shared_ptr<ReplayRing> ring, ReplayOpusEncoders encoders,
                                     uint64_t audio_origin_us)
    : ring_(std::move(ring)), encoders_(std::move(encoders)), audio_origin_us_(audio_origin_us) {
  // The game part of a zero frame, encoded once; a failure leaves it empty, unlogged.
  const opus_int32 n = opus_encode_float(encoders_[0].get(), frame_pcm_.data(), kReplayFramePerChannel,
                                         encode_out_.data(), opus_int32(encode_out_.size()));
  if (n > 0) silence_packet_.assign(encode_out_.begin(), encode_out_.begin() + n);
}

std::vector<uint8_t> ReplayFrameCutter::encode_part(size_t track, std::span<const float> pcm) {
  const opus_int32 n = opus_encode_float(encoders_[track].get(), pcm.data(), kReplayFramePerChannel,
                                         encode_out_.data(), opus_int32(encode_out_.size()));
  if (n > 0) return std::vector<uint8_t>(encode_out_.begin(), encode_out_.begin() + n);
  const uint64_t before = encode_failures_++;
  if (replay_audio_logged(before, encode_failures_)) {
    if (n < 0) {
      LOG_WARN(kReplayAudioLog, "[Replay] opus encode failed (#{}): {} — padding silence", encode_failures_,
               opus_strerror(n));
    } else {
      LOG_WARN(kReplayAudioLog, "[Replay] opus encode produced no packet (#{}) — padding silence", encode_failures_);
    }
  }
  // Every slot reaches the ring, so no later audio moves against the video: without a
  // silence packet of its own the cutter pads with the fixed one.
  if (!silence_packet_.empty()) return silence_packet_;
  return std::vector<uint8_t>(kOpusSilencePacket.begin(), kOpusSilencePacket.end());
}

void ReplayFrameCutter::cut(uint64_t now_us, platform::SampleRing& game, platform::SampleRing* friends,
                            platform::SampleRing* mic) {
  const uint64_t frames_due = (now_us > audio_origin_us_ ? now_us - audio_origin_us_ : 0) / kReplayFrameUs;
  while (game.size() >= kReplayFrameFloats || frames_cut_ + 1 < frames_due) {
    ++frames_cut_;
    if (game.size() < kReplayFrameFloats) game.resize(kReplayFrameFloats, 0.f);
    float* parts[3] = {frame_pcm_.data(), frame_pcm_.data() + kReplayFrameFloats,
                       frame_pcm_.data() + 2 * kReplayFrameFloats};
    std::copy_n(game.begin(), kReplayFrameFloats, parts[0]);
    game.erase(game.begin(), game.begin() + std::ptrdiff_t(kReplayFrameFloats));
    platform::SampleRing* others[2] = {friends, mic};
    for (size_t i = 0; i < 2; ++i) {
      float* part = parts[i + 1];
      std::fill_n(part, kReplayFrameFloats, 0.f);
      if (platform::SampleRing* q = others[i]) {
        const size_t take = std::min(kReplayFrameFloats, q->size());
        std::copy_n(q->begin(), take, part);
        q->erase(q->begin(), q->begin() + std::ptrdiff_t(take));
      }
    }
    RingAudioFrame frame;
    for (size_t t = 0; t < 3; ++t) {
      frame.packets[t] = share_bytes(encode_part(t, std::span<const float>(parts[t], kReplayFrameFloats)));
    }
    (void)ring_->push_audio(std::move(frame));
  }
}

// --- the thread ---------------------------------------------------------------------------------

Status replay_audio_loop(const std::shared_ptr<ReplayRing>& ring, const core::StopFlag& stop, core::Clock& clock) {
  // 1. Apartment.
  const com::HResult hr = com::co_initialize_ex(nullptr, com::Concurrency::Multithreaded);
  if (com::bad(hr) && hr != com::kChangedMode) {
    return Errf("CoInitializeEx: {}", core::hresult_text(com::hr_bits(hr)));
  }
  struct Apartment {
    bool entered;
    ~Apartment() {
      if (entered) com::co_uninitialize();
    }
  } apartment{!com::bad(hr)};

  // 2. The game's sample-ready event, kept for the thread's life.
  auto made_event = platform::create_sample_event();
  if (!made_event) return tl::unexpected(made_event.error());
  const os::kernel::UniqueHandle event = std::move(*made_event);

  ReplayAudioSources sources;
  // 3. The game loopback must open now. Its first sample is the ring-clock instant it started
  // at: that instant becomes the audio origin (written below), so the game audio lands where
  // it was played however long the other sources and the encoders take to open.
  const core::Instant ring_start = ring->start();
  uint64_t audio_origin_us = 0;
  {
    auto game = open_game_loopback(event.get());
    if (!game) return tl::unexpected(game.error());
    audio_origin_us = replay_us_since(ring_start, clock.now());
    sources.game = std::move(*game);
  }
  platform::ResampleState game_resample;
  // 4. Friends.
  if (auto friends = platform::open_webview_loopback_stream(); friends) {
    sources.friends = fresh_replay_source(std::move(*friends));
  } else {
    LOG_WARN(kReplayAudioLog, "[Replay] friends loopback unavailable ({}) — clips lose the call", friends.error());
  }
  // 5. Mic.
  if (auto mic = platform::open_clip_mic_stream(); mic) {
    sources.mic = fresh_replay_source(std::move(*mic));
  } else {
    LOG_WARN(kReplayAudioLog, "[Replay] mic unavailable ({}) — clips lose your voice", mic.error());
  }
  // 6.
  uint64_t mic_generation_seen = platform::clip_mic_generation().load();
  // 7. Encoders.
  auto encoders = create_replay_opus_encoders();
  if (!encoders) return tl::unexpected(encoders.error());
  // 8. The audio origin on the ring clock.
  ring->set_audio_origin(audio_origin_us);
  // 9.
  LOG_INFO(kReplayAudioLog, "[Replay] audio start (game {}ch @ {} Hz, friends={}, mic={})", sources.game->channels,
           sources.game->sample_rate, sources.friends ? "on" : "off", sources.mic ? "on" : "off");
  // 10-11.
  core::Instant last_reopen_attempt = clock.now();
  platform::SampleRing game_queue;
  std::vector<float> scratch;
  ReplayFrameCutter cutter(ring, std::move(*encoders), audio_origin_us);

  for (;;) {
    // 1. Stop.
    if (core::stop_requested(stop)) return Ok();
    // 2. A new clip microphone.
    if (const uint64_t generation = platform::clip_mic_generation().load(); generation != mic_generation_seen) {
      if (sources.mic) close_replay_stream(sources.mic->stream);
      sources.mic.reset();
      if (auto mic = platform::open_clip_mic_stream(); mic) {
        LOG_INFO(kReplayAudioLog, "[Replay] mic re-opened on the selected device");
        sources.mic = fresh_replay_source(std::move(*mic));
      } else {
        LOG_WARN(kReplayAudioLog, "[Replay] mic swap failed ({}) — clips lose your voice", mic.error());
      }
      mic_generation_seen = generation;
    }
    // 3. Re-open what is absent, at most every 5 s.
    if ((!sources.game || !sources.friends || !sources.mic) &&
        std::chrono::duration_cast<std::chrono::seconds>(clock.now() - last_reopen_attempt) >= kReplayReopenEvery) {
      last_reopen_attempt = clock.now();
      if (!sources.game) {
        if (auto game = open_game_loopback(event.get()); game) {
          LOG_INFO(kReplayAudioLog, "[Replay] game loopback re-opened ({}ch @ {} Hz)", game->channels, game->sample_rate);
          sources.game = std::move(*game);
          game_resample = {};
        } else {
          LOG_DEBUG(kReplayAudioLog, "[Replay] game loopback reopen failed: {}", game.error());
        }
      }
      if (!sources.friends) {
        if (auto friends = platform::open_webview_loopback_stream(); friends) {
          LOG_INFO(kReplayAudioLog, "[Replay] friends loopback re-opened");
          sources.friends = fresh_replay_source(std::move(*friends));
        } else {
          LOG_DEBUG(kReplayAudioLog, "[Replay] friends loopback reopen failed: {}", friends.error());
        }
      }
      if (!sources.mic) {
        if (auto mic = platform::open_clip_mic_stream(); mic) {
          LOG_INFO(kReplayAudioLog, "[Replay] mic re-opened");
          sources.mic = fresh_replay_source(std::move(*mic));
        } else {
          LOG_DEBUG(kReplayAudioLog, "[Replay] mic reopen failed: {}", mic.error());
        }
      }
    }
    // 4. Wait for the game's samples, at most 100 ms.
    (void)os::kernel::wait_for_single_object(event.get(), kReplayEventWaitMs);
    // 5. Game.
    if (sources.game && !drain_capture_packets(*sources.game->capture_client.get(), sources.game->channels,
                                               sources.game->sample_rate, game_queue, game_resample, scratch)) {
      LOG_WARN(kReplayAudioLog, "[Replay] game loopback died — clips pad silence until it re-opens");
      close_replay_game(*sources.game);
      sources.game.reset();
    }
    // 6. Friends, then mic.
    const std::pair<std::optional<ReplayAudioSource>*, const char*> others[] = {
        {&sources.friends, "friends loopback"}, {&sources.mic, "mic capture"}};
    for (const auto& [source, name] : others) {
      if (!*source) continue;
      ReplayAudioSource& s = **source;
      if (drain_capture_packets(*s.stream.capture_client.get(), s.stream.channels, s.stream.sample_rate, s.queue,
                                s.resample, scratch)) {
        if (s.queue.size() > kReplayQueueLimit) {
          s.queue.erase(s.queue.begin(), s.queue.end() - std::ptrdiff_t(kReplayQueueKeep));
        }
      } else {
        LOG_WARN(kReplayAudioLog, "[Replay] {} died — that track pads silence until it re-opens", name);
        close_replay_stream(s.stream);
        source->reset();
      }
    }
    // 7. Frames.
    cutter.cut(replay_us_since(ring_start, clock.now()), game_queue, sources.friends ? &sources.friends->queue : nullptr,
               sources.mic ? &sources.mic->queue : nullptr);
  }
}

void run_replay_audio(std::shared_ptr<ReplayRing> ring, core::StopFlag stop, core::Clock& clock) {
  Status outcome;
  try {
    outcome = replay_audio_loop(ring, stop, clock);
  } catch (const std::exception& e) {
    outcome = Errf("replay audio thread failed: {}", e.what());
  } catch (...) {
    outcome = Err("replay audio thread failed");
  }
  if (!outcome) LOG_ERROR(kReplayAudioEndLog, "[Replay] audio loop ended: {}", outcome.error());
}

}  // namespace vedur::capture::clips
