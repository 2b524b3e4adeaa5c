// The live audio path of one 20 ms frame: capture from a process-loopback client (two 10 ms
// packets of the stand-in's PCM), conversion to 48 kHz stereo, Opus encoding as the stream sets
// it up, packetising and SRTP protection into a socket that only counts. The figure that
// matters is the "frame_pct" counter: CPU time per frame as a share of the frame's 20 ms.
// The reference in the same run is the Opus encode alone.

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "capture/platform/wasapi_resample.h"
#include "capture/wire/audio_rtp.h"
#include "core/base64.h"
#include "os/audio/audio.h"
#include "os/audio/engine.h"
#include "os/kernel/kernel.h"

using namespace vedur;
namespace audio = vedur::os::audio;
namespace com = vedur::os::com;

namespace {

class CountingSocket final : public os::net::UdpSocket {
 public:
  os::net::NetResult<size_t> send(std::span<const uint8_t> d) override {
    bytes += d.size();
    return d.size();
  }
  os::net::NetResult<size_t> recv(std::span<uint8_t>) override {
    return tl::unexpected(os::net::NetError{EAGAIN});
  }
  os::net::NetResult<bool> poll_writable(core::Duration) override { return true; }
  uint64_t bytes = 0;
};

OpusEncoder* stream_encoder() {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(128'000));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(10));
  return enc;
}

void set_frame_share(benchmark::State& state) {
  // Seconds of CPU per second of audio, in percent.
  state.counters["frame_pct"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 0.020 / 100.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_LiveAudioFrame(benchmark::State& state) {
  const uint32_t rate = static_cast<uint32_t>(state.range(0));
  core::VirtualClock clock;
  os::kernel::set_clock(&clock);
  (void)com::co_initialize_ex(nullptr, com::Concurrency::Multithreaded);
  auto& engine = audio::Engine::global();
  auto& tones = engine.use_tone_table();
  tones.set({.pid = 100, .parent_pid = 0, .tone_hz = 440, .level = 0.2f});
  tones.set({.pid = 101, .parent_pid = 100, .tone_hz = 660, .level = 0.2f});

  // A loopback client over the process tree, as activation hands it out.
  audio::ActivationParams params{audio::kActivationTypeProcessLoopback, 100,
                                 audio::kLoopbackIncludeTree};
  com::PropVariant v;
  v.vt = com::kVtBlob;
  v.blob.size = sizeof params;
  v.blob.data = reinterpret_cast<uint8_t*>(&params);
  struct Handler final : audio::ActivationCompletionHandler, com::AgileObject {
    com::HResult query_interface(const com::Guid& iid, void** out) override {
      *out = nullptr;
      if (iid == com::AgileObject::kIid) *out = static_cast<com::AgileObject*>(this);
      else if (iid == com::Unknown::kIid || iid == audio::ActivationCompletionHandler::kIid)
        *out = static_cast<audio::ActivationCompletionHandler*>(this);
      else return com::kNoInterface;
      return com::kOk;
    }
    uint32_t add_ref() override { return 2; }
    uint32_t release() override { return 1; }
    com::HResult activate_completed(audio::ActivationOperation* op) override {
      com::HResult hr = 0;
      com::Unknown* unk = nullptr;
      op->get_activate_result(&hr, &unk);
      unk->query_interface(audio::AudioClient::kIid, client.put_void());
      unk->release();
      done = true;
      return com::kOk;
    }
    com::Ptr<audio::AudioClient> client;
    std::atomic<bool> done{false};
  } handler;
  com::Ptr<audio::ActivationOperation> op;
  audio::activate_audio_interface_async(audio::kProcessLoopbackPath, audio::AudioClient::kIid, &v,
                                        &handler, op.put());
  while (!handler.done) std::this_thread::yield();
  auto fmt = audio::make_format(true, 2, rate, true);
  handler.client->initialize(audio::ShareMode::Shared, audio::kStreamFlagLoopback, 2'000'000, 0,
                             &fmt.format, nullptr);
  com::Ptr<audio::AudioCaptureClient> cap;
  handler.client->get_service(audio::AudioCaptureClient::kIid, cap.put_void());
  handler.client->start();

  OpusEncoder* enc = stream_encoder();
  std::vector<uint8_t> key(30, 7);
  auto socket = std::make_shared<CountingSocket>();
  auto sender = capture::wire::make_audio_rtp_sender(
      socket, 0x1234, 111, *capture::wire::srtp_context_from_key(core::base64_encode(key)), clock);
  capture::platform::SampleRing ring;
  capture::platform::ResampleState rs;
  std::vector<float> frame(1920);
  std::vector<uint8_t> packet(4096);

  for (auto _ : state) {
    clock.advance(std::chrono::milliseconds(20));
    uint32_t next = 0;
    while (cap->get_next_packet_size(&next) == com::kOk && next) {
      uint8_t* data = nullptr;
      uint32_t frames = 0, flags = 0;
      cap->get_buffer(&data, &frames, &flags, nullptr, nullptr);
      capture::platform::resample_to_stereo_48k(
          ring, std::span(reinterpret_cast<const float*>(data), size_t{frames} * 2), 2, rate, rs);
      cap->release_buffer(frames);
    }
    while (ring.size() >= 1920) {
      std::copy_n(ring.begin(), 1920, frame.begin());
      ring.erase(ring.begin(), ring.begin() + 1920);
      int n = opus_encode_float(enc, frame.data(), 960, packet.data(), 4096);
      if (n > 0) capture::wire::send_audio_rtp(sender, std::span(packet.data(), size_t(n)));
    }
  }
  set_frame_share(state);
  state.counters["wire_kbps"] = benchmark::Counter(
      static_cast<double>(socket->bytes) * 8 / 1000 / (state.iterations() * 0.020));

  handler.client->stop();
  opus_encoder_destroy(enc);
  cap.reset();
  handler.client.reset();
  op.reset();
  os::kernel::set_clock(nullptr);
}
BENCHMARK(BM_LiveAudioFrame)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);

// The reference: the Opus encode of one frame of the same kind of signal, alone.
void BM_OpusEncodeOnly(benchmark::State& state) {
  OpusEncoder* enc = stream_encoder();
  // One second of the same two tones, made beforehand and encoded round and round.
  std::vector<float> second(48000 * 2);
  for (size_t n = 0; n < 48000; ++n) {
    float s = 0.2f * std::sin(2 * 3.14159265 * 440 * n / 48000.0) +
              0.2f * std::sin(2 * 3.14159265 * 660 * n / 48000.0);
    second[2 * n] = second[2 * n + 1] = s;
  }
  std::vector<uint8_t> packet(4096);
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(opus_encode_float(enc, second.data() + at, 960, packet.data(), 4096));
    at = (at + 1920) % second.size();
  }
  set_frame_share(state);
  opus_encoder_destroy(enc);
}
BENCHMARK(BM_OpusEncodeOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
