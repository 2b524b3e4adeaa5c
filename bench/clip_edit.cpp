// The clip editor's trim and mix on a 90 s clip of our writer (ffmpeg's H.264 pictures, three
// Opus tracks). Goals, as ratios measured in the same run:
// - "ratio_to_ffmpeg_copy": the trim of 30..60 s against `ffmpeg -c copy` of the same range
//   into a fragmented file, at most 1.0; "large_allocs": allocations of at least half the body
//   during one trim, exactly 1 (the output);
// - "ratio_to_opus": the mix of all three tracks against libopus decoding the same packets and
//   encoding the summed frames alone, at most 1.2.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>

#include <opus/opus.h>

#include "capture/clip_edit/clip_peer_tools.h"
#include "capture/clips/clip_mix.h"
#include "capture/clips/clip_trim.h"
#include "capture/clips/mp4_writer.h"

namespace {

std::atomic<int64_t> g_edit_large_allocs{0};
std::atomic<size_t> g_edit_large_threshold{SIZE_MAX};

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (n >= g_edit_large_threshold.load(std::memory_order_relaxed)) g_edit_large_allocs.fetch_add(1);
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

using namespace vedur::capture::clips;
using Clock = std::chrono::steady_clock;

struct BenchClip {
  clip_peers::TempDir dir;
  std::string path;
  std::vector<uint8_t> bytes;
  std::vector<std::vector<ClipAudioPacket>> tracks;
};

std::vector<ClipAudioPacket> bench_tone(double hz, size_t packets) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(128000));
  std::vector<ClipAudioPacket> out;
  std::vector<float> pcm(1920);
  std::vector<uint8_t> buf(4000);
  for (size_t k = 0; k < packets; ++k) {
    for (size_t i = 0; i < 960; ++i) {
      pcm[2 * i] = pcm[2 * i + 1] =
          static_cast<float>(0.3 * std::sin(6.283185307 * hz * static_cast<double>(k * 960 + i) / 48000.0));
    }
    const int n = opus_encode_float(enc, pcm.data(), 960, buf.data(), 4000);
    out.push_back({share_bytes(std::vector<uint8_t>(buf.begin(), buf.begin() + n)), k * 20000});
  }
  opus_encoder_destroy(enc);
  return out;
}

BenchClip& bench_clip() {
  static BenchClip* clip = [] {
    auto* c = new BenchClip;
    const std::string video = c->dir.file("video.mp4");
    if (!clip_peers::ffmpeg_clip(video, 90, {}, "+frag_keyframe+empty_moov+default_base_moof", "-g 60 -keyint_min 60")) {
      return c;
    }
    auto parsed = mix_clip_content(clip_peers::read_file(video), {{"x-keep", ""}});
    if (!parsed) return c;
    ClipMuxInput input = parsed->input;
    const char* names[] = {"Game", "Friends", "Mic"};
    for (int i = 0; i < 3; ++i) {
      c->tracks.push_back(bench_tone(330.0 + 110 * i, 4500));
      input.audio_tracks.push_back({names[i], c->tracks.back()});
    }
    auto file = write_clip_mp4(input);
    if (file) c->bytes = std::move(*file);
    c->path = c->dir.file("clip.mp4");
    clip_peers::write_file(c->path, c->bytes);
    return c;
  }();
  return *clip;
}

void BM_TrimAgainstFfmpegCopy(benchmark::State& state) {
  BenchClip& clip = bench_clip();
  if (clip.bytes.empty()) {
    state.SkipWithError("no clip (ffmpeg missing?)");
    return;
  }
  const vedur::os::shell::Headers range{{"x-start-ms", "30000"}, {"x-end-ms", "60000"}};
  const std::string out = clip.dir.file("copy.mp4");
  const std::string copy = "ffmpeg -nostdin -v error -y -ss 30 -to 60 -i '" + clip.path +
                           "' -map 0 -c copy -movflags +frag_keyframe+empty_moov+default_base_moof '" + out + "'";
  double ours = 0, theirs = 0;
  int64_t large = 0;
  for (auto _ : state) {
    g_edit_large_allocs = 0;
    g_edit_large_threshold = clip.bytes.size() / 2;
    auto t0 = Clock::now();
    auto got = trim_fragmented_mp4_bytes(clip.bytes, range);
    auto t1 = Clock::now();
    g_edit_large_threshold = SIZE_MAX;
    large = g_edit_large_allocs.load();
    if (!got) state.SkipWithError(got.error().c_str());
    benchmark::DoNotOptimize(got);
    auto t2 = Clock::now();
    if (clip_peers::run(copy).rc != 0) state.SkipWithError("ffmpeg -c copy failed");
    auto t3 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["ratio_to_ffmpeg_copy"] = ours / theirs;
  state.counters["large_allocs"] = static_cast<double>(large);
  state.counters["body_MB"] = static_cast<double>(clip.bytes.size()) / 1e6;
}
BENCHMARK(BM_TrimAgainstFfmpegCopy)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// libopus alone: every packet of the three tracks decoded, the frames summed and encoded.
void opus_alone(const std::vector<std::vector<ClipAudioPacket>>& tracks) {
  int err = 0;
  std::vector<OpusDecoder*> decs;
  for (size_t i = 0; i < tracks.size(); ++i) decs.push_back(opus_decoder_create(48000, 2, &err));
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(128000));
  std::vector<float> pcm(1920), mix(1920);
  std::vector<uint8_t> out(4096);
  for (size_t k = 0; k < tracks[0].size(); ++k) {
    std::fill(mix.begin(), mix.end(), 0.0f);
    for (size_t t = 0; t < tracks.size(); ++t) {
      auto b = bytes_of(tracks[t][k].data);
      const int n = opus_decode_float(decs[t], b.data(), static_cast<opus_int32>(b.size()), pcm.data(), 960, 0);
      for (int i = 0; i < 2 * n; ++i) mix[static_cast<size_t>(i)] += pcm[static_cast<size_t>(i)];
    }
    benchmark::DoNotOptimize(opus_encode_float(enc, mix.data(), 960, out.data(), 4096));
  }
  for (auto* d : decs) opus_decoder_destroy(d);
  opus_encoder_destroy(enc);
}

void BM_MixAgainstOpusAlone(benchmark::State& state) {
  BenchClip& clip = bench_clip();
  if (clip.bytes.empty()) {
    state.SkipWithError("no clip (ffmpeg missing?)");
    return;
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto got = mix_kept_audio_tracks_bytes(clip.bytes, {{"x-keep", "1,1,1"}});
    auto t1 = Clock::now();
    if (!got) state.SkipWithError(got.error().c_str());
    benchmark::DoNotOptimize(got);
    auto t2 = Clock::now();
    opus_alone(clip.tracks);
    auto t3 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["ratio_to_opus"] = ours / theirs;
}
BENCHMARK(BM_MixAgainstOpusAlone)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
