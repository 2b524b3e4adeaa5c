// Saving an instant-replay clip from a full 90 s ring, and what the ring costs to hold.
//
// The samples: one 2 s group of 1080p60 H.264 (openh264 at 12 Mbit/s on a noise picture, so
// the encoder spends its whole budget), repeated to 90 s, and three Opus tracks (libopus at
// 128 kbit/s), 20 ms packets, pushed into a ring as the replay threads push them.
//
//   ClipSave/...      one iteration: the product's save (ClipSaver::write_clip_task: the cut,
//                     selection under the ring lock then the writer, streamed into a temporary
//                     file in a clips folder on /dev/shm, flushed and moved to its clip name);
//                     the same cut built whole in one buffer and then written; the same samples
//                     muxed by libavformat in-process (fragmented MP4, same file); and
//                     `ffmpeg -c copy` remuxing them from a NUT file (written once, outside the
//                     timing) to a fragmented MP4 on /dev/shm.
//                     Counters:
//     ours_ms, buffered_ms, lavf_ms, ffmpeg_ms   the four times
//     ratio_ffmpeg    ours / ffmpeg (goal: at most 1.0)
//     ratio_lavf      ours / libavformat in-process
//     extra_mem       peak heap above the start of the save, in clip sizes (goal: at most 3)
//     clip_mb         the clip's size
//   RingLockHeldByCut   the time the cut holds the ring lock on the full ring:
//     lock_ms_max, lock_ms_mean   (goal: under 1 ms; samples are shared, not copied)
//   RingMemoryHour      an hour at 12 Mbit/s and 60 fps through a 90 s ring, each sample a
//                       fresh buffer: heap held by the ring per second of video it spans, at
//                       every minute; counters bytes_per_s_max and ratio_max = that over
//                       bitrate / 8 (goal: at most 1.1)
//
//   cmake -S . -B build -DVEDUR_BENCH=ON && cmake --build build --target bench_clip_writer
//   build/bench_clip_writer

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <opus/opus.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include "capture/clips/clip_cut.h"
#include "capture/clips/clip_save.h"
#include "capture/clips/mp4_writer.h"
#include "capture/clips/ring.h"
#include "core/clock.h"
#include "os/encoders/soft/h264_core.h"

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void note_alloc(void* p) {
  const int64_t now = g_live.fetch_add(int64_t(malloc_usable_size(p)), std::memory_order_relaxed) +
                      int64_t(malloc_usable_size(p));
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Tracks the heap bytes the process's C++ allocations hold, and their peak.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p) g_live.fetch_sub(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

using namespace vedur::capture::clips;
namespace enc = vedur::os::encoders;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFps = 60;
constexpr uint32_t kBitrate = 12'000'000;
constexpr uint64_t kFrameUs = 16'666;
constexpr int kGroup = 120;  // 2 s
constexpr uint64_t kWindowUs = 90'000'000;
const char* kShmClips = "/dev/shm/vedur-bench-clips";
const char* kShmClip = "/dev/shm/vedur-bench-clip.mp4";
const char* kShmLavf = "/dev/shm/vedur-bench-lavf.mp4";
const char* kShmNut = "/dev/shm/vedur-bench-input.nut";
const char* kShmRemux = "/dev/shm/vedur-bench-remux.mp4";

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Material {
  std::vector<Bytes> group;  // 120 access units, the first an IDR with SPS and PPS
  std::vector<Bytes> opus;   // 50 packets
  Bytes sps_pps;             // Annex B SPS and PPS of the IDR
};

const Material& material() {
  static const Material m = [] {
    Material out;
    enc::H264Config c;
    c.width = 1920;
    c.height = 1080;
    c.fps = kFps;
    c.bitrate_bps = kBitrate;
    c.baseline = false;
    c.threads = 2;
    auto core = enc::H264Core::create(c);
    if (!core) {
      std::fprintf(stderr, "H264Core: %s\n", core.error().c_str());
      std::exit(1);
    }
    std::mt19937 rng(7);
    Bytes luma(1920 * 1080), chroma(1920 * 540, 128);
    // Bytes per group at the bitrate: the IDR takes five shares, every other picture one.
    const size_t group_bytes = size_t(kBitrate) / 8 * kGroup / kFps;
    const size_t share = group_bytes / (kGroup + 4);
    for (int i = 0; i < kGroup; ++i) {
      // A gradient with a square moving across it: the encoder needs less than the bitrate.
      for (int y = 0; y < 1080; ++y) {
        for (int x = 0; x < 1920; ++x) {
          const bool square = x >= i * 12 && x < i * 12 + 300 && y >= 300 && y < 600;
          luma[size_t(y) * 1920 + size_t(x)] = square ? 235 : uint8_t(16 + (x + y + i) % 200);
        }
      }
      enc::FrameView v{vedur::os::gpu::Format::NV12, 1920, 1080, luma, 1920, chroma, 1920};
      auto unit = (*core)->encode(v, uint64_t(i), i == 0);
      if (!unit) {
        std::fprintf(stderr, "encode: %s\n", unit.error().c_str());
        std::exit(1);
      }
      // Filler data (NAL type 12) brings the picture to its share: decoders skip it, every
      // muxer carries it.
      Bytes au = std::move(unit->data);
      const size_t target = i == 0 ? 5 * share : share;
      if (au.size() + 6 < target) {
        au.insert(au.end(), {0, 0, 0, 1, 0x0C});
        au.resize(target - 1, 0xFF);
        au.push_back(0x80);
      }
      out.group.push_back(std::move(au));
    }
    // SPS and PPS: the IDR's units of types 7 and 8, with their start codes.
    for (const auto nal : split_annexb_nals(out.group[0])) {
      if (!nal.empty() && ((nal[0] & 0x1F) == 7 || (nal[0] & 0x1F) == 8)) {
        out.sps_pps.insert(out.sps_pps.end(), {0, 0, 0, 1});
        out.sps_pps.insert(out.sps_pps.end(), nal.begin(), nal.end());
      }
    }
    int err = 0;
    OpusEncoder* e = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    opus_encoder_ctl(e, OPUS_SET_BITRATE(128000));
    std::vector<float> pcm(1920);
    uint8_t packet[4000];
    for (int n = 0; n < 50; ++n) {
      for (auto& s : pcm) s = float(int(rng() % 2001) - 1000) / 2000.0f;
      const int len = opus_encode_float(e, pcm.data(), 960, packet, sizeof packet);
      out.opus.emplace_back(packet, packet + std::max(len, 1));
    }
    opus_encoder_destroy(e);
    return out;
  }();
  return m;
}

// A ring holding 90 s: 5400 samples and 4500 audio frames, as the replay threads push them.
std::shared_ptr<ReplayRing> full_ring() {
  const Material& m = material();
  vedur::core::VirtualClock clock(vedur::core::WallTime(std::chrono::seconds(1'700'000'000)), false);
  auto ring = ReplayRing::create(clock, kWindowUs, kFps, true);
  ring->describe_stream({1920, 1080, kFps, true, false});
  std::vector<SharedBytes> video;
  for (const auto& u : m.group) video.push_back(share_bytes(u));
  std::vector<SharedBytes> audio;
  for (const auto& p : m.opus) audio.push_back(share_bytes(p));
  const int frames = int(kWindowUs / kFrameUs);
  for (int i = 0; i < frames; ++i) {
    ring->push_video(RingVideoSample{video[size_t(i % kGroup)], uint64_t(i) * kFrameUs, i % kGroup == 0});
  }
  for (int i = 0; i < int(kWindowUs / kRingAudioFrameUs) + 1; ++i) {
    const auto& p = audio[size_t(i) % audio.size()];
    ring->push_audio({{p, p, p}});
  }
  return ring;
}

ReplayCutSources sources_for(const std::shared_ptr<ReplayRing>& ring) {
  return {[] { return std::optional<std::string>(); },
          [ring](const std::function<void(ReplayRing*)>& body) { body(ring.get()); },
          [] { return true; }, [] { return false; }};
}

bool write_file(const char* path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Muxes the ring's samples with libavformat: `format` "mp4" (fragmented, to memory, then the
// file) or "nut" (straight to the file).
std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

bool mux_with_libavformat(const RingState& ring, const Bytes& sps_pps, const char* format,
                          const char* path) {
  av_log_set_level(AV_LOG_ERROR);
  AVFormatContext* oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, format, nullptr) < 0) return false;
  const bool to_memory = std::string(format) == "mp4";
  if (to_memory ? avio_open_dyn_buf(&oc->pb) < 0 : avio_open(&oc->pb, path, AVIO_FLAG_WRITE) < 0) {
    avformat_free_context(oc);
    return false;
  }
  AVStream* vs = avformat_new_stream(oc, nullptr);
  vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  vs->codecpar->codec_id = AV_CODEC_ID_H264;
  vs->codecpar->width = 1920;
  vs->codecpar->height = 1080;
  vs->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(sps_pps.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(vs->codecpar->extradata, sps_pps.data(), sps_pps.size());
  vs->codecpar->extradata_size = int(sps_pps.size());
  vs->time_base = {1, 1'000'000};
  static const uint8_t kOpusHead[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0};
  std::vector<AVStream*> as;
  for (int t = 0; t < 3; ++t) {
    AVStream* a = avformat_new_stream(oc, nullptr);
    a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    a->codecpar->codec_id = AV_CODEC_ID_OPUS;
    a->codecpar->sample_rate = 48000;
    av_channel_layout_default(&a->codecpar->ch_layout, 2);
    a->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(sizeof kOpusHead + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(a->codecpar->extradata, kOpusHead, sizeof kOpusHead);
    a->codecpar->extradata_size = sizeof kOpusHead;
    a->time_base = {1, 48'000};
    as.push_back(a);
  }
  AVDictionary* opts = nullptr;
  if (to_memory) av_dict_set(&opts, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  const int header_status = avformat_write_header(oc, &opts);
  const bool header = header_status >= 0;
  if (!header) std::fprintf(stderr, "avformat_write_header: %s\n", av_text(header_status).c_str());
  av_dict_free(&opts);
  bool ok = header;
  AVPacket* pkt = av_packet_alloc();
  size_t vi = 0, ai = 0;
  while (ok && (vi < ring.video.size() || ai < ring.audio.size())) {
    const uint64_t audio_ts = ring.audio_origin_us + ai * kRingAudioFrameUs;
    const bool take_video = ai >= ring.audio.size() ||
                            (vi < ring.video.size() && ring.video[vi].timestamp_us <= audio_ts);
    if (take_video) {
      const auto& s = ring.video[vi++];
      av_packet_unref(pkt);
      pkt->data = const_cast<uint8_t*>(s.data->data());
      pkt->size = int(s.data->size());
      pkt->stream_index = 0;
      pkt->pts = pkt->dts = av_rescale_q(int64_t(s.timestamp_us), {1, 1'000'000}, vs->time_base);
      pkt->flags = s.keyframe ? AV_PKT_FLAG_KEY : 0;
      const int st = av_interleaved_write_frame(oc, pkt);
      if (st < 0) std::fprintf(stderr, "video packet %zu: %s\n", vi, av_text(st).c_str());
      ok = st >= 0;
    } else {
      const auto& f = ring.audio[ai++];
      for (int t = 0; t < 3 && ok; ++t) {
        av_packet_unref(pkt);
        pkt->data = const_cast<uint8_t*>(f.packets[size_t(t)]->data());
        pkt->size = int(f.packets[size_t(t)]->size());
        pkt->stream_index = t + 1;
        pkt->pts = pkt->dts = av_rescale_q(int64_t(audio_ts), {1, 1'000'000}, as[size_t(t)]->time_base);
        pkt->duration = av_rescale_q(int64_t(kRingAudioFrameUs), {1, 1'000'000}, as[size_t(t)]->time_base);
        pkt->flags = AV_PKT_FLAG_KEY;
        const int st = av_interleaved_write_frame(oc, pkt);
        if (st < 0) std::fprintf(stderr, "audio packet %zu: %s\n", ai, av_text(st).c_str());
        ok = st >= 0;
      }
    }
  }
  av_packet_free(&pkt);
  if (header) ok = av_write_trailer(oc) >= 0 && ok;
  if (to_memory) {
    uint8_t* buf = nullptr;
    const int size = avio_close_dyn_buf(oc->pb, &buf);
    ok = ok && write_file(path, buf, size_t(size));
    av_free(buf);
  } else {
    avio_closep(&oc->pb);
  }
  avformat_free_context(oc);
  return ok;
}

void BM_ClipSave(benchmark::State& state) {
  auto ring = full_ring();
  const RingState snapshot = ring->read([](const RingState& s) { return s; });
  if (!mux_with_libavformat(snapshot, material().sps_pps, "nut", kShmNut)) {
    state.SkipWithError("writing the NUT input failed");
    return;
  }
  const std::string remux = std::string("ffmpeg -nostdin -v error -y -i ") + kShmNut +
                            " -map 0 -c copy -movflags frag_keyframe+empty_moov+default_base_moof -f mp4 " +
                            kShmRemux;
  ClipSaveDeps deps;
  deps.cut = [sources = sources_for(ring)](const ClipSink& sink) { return cut_replay_clip_to(sources, sink); };
  auto saver = std::make_shared<ClipSaver>(deps);
  double ours = 0, buffered = 0, lavf = 0, ffmpeg = 0, extra = 0, clip = 0;
  for (auto _ : state) {
    const int64_t base = g_live.load();
    g_peak.store(base);
    auto t0 = Clock::now();
    std::string saved;
    {
      auto record = saver->write_clip_task(kShmClips, std::nullopt);
      if (!record) {
        state.SkipWithError(("clip save failed: " + record.error()).c_str());
        return;
      }
      clip = double(record->size_bytes);
      saved = record->path;
      state.SetIterationTime(ms_since(t0) / 1000.0);
      ours += ms_since(t0);
    }
    extra = std::max(extra, double(g_peak.load() - base) / clip);

    // The saved file holds exactly the bytes of the in-memory form (checked once).
    if (buffered == 0) {
      auto cut = cut_replay_clip(sources_for(ring));
      FILE* f = std::fopen(saved.c_str(), "rb");
      Bytes back(cut ? cut->bytes.size() + 1 : 0);
      const size_t got = f ? std::fread(back.data(), 1, back.size(), f) : 0;
      if (f) std::fclose(f);
      if (!cut || got != cut->bytes.size() || !std::equal(cut->bytes.begin(), cut->bytes.end(), back.begin())) {
        state.SkipWithError("the saved clip differs from the in-memory one");
        return;
      }
    }
    std::remove(saved.c_str());

    // The same through the whole-file buffer (the writer's in-memory form), then the file.
    t0 = Clock::now();
    {
      auto cut = cut_replay_clip(sources_for(ring));
      if (!cut || !write_file(kShmClip, cut->bytes.data(), cut->bytes.size())) {
        state.SkipWithError("buffered clip save failed");
        return;
      }
    }
    buffered += ms_since(t0);

    t0 = Clock::now();
    if (!mux_with_libavformat(snapshot, material().sps_pps, "mp4", kShmLavf)) {
      state.SkipWithError("libavformat mux failed");
      return;
    }
    lavf += ms_since(t0);

    t0 = Clock::now();
    const int status = std::system(("exec </dev/null; " + remux).c_str());
    ffmpeg += ms_since(t0);
    if (status != 0) {
      state.SkipWithError("ffmpeg remux failed");
      return;
    }
  }
  const double n = double(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["lavf_ms"] = lavf / n;
  state.counters["buffered_ms"] = buffered / n;
  state.counters["ffmpeg_ms"] = ffmpeg / n;
  state.counters["ratio_ffmpeg"] = ours / ffmpeg;
  state.counters["ratio_lavf"] = ours / lavf;
  state.counters["extra_mem"] = extra;
  state.counters["clip_mb"] = clip / 1e6;
  std::remove(kShmClip);
  std::filesystem::remove_all(kShmClips);
  std::remove(kShmLavf);
  std::remove(kShmRemux);
  std::remove(kShmNut);
}
BENCHMARK(BM_ClipSave)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_RingLockHeldByCut(benchmark::State& state) {
  auto ring = full_ring();
  double max_ms = 0, sum_ms = 0;
  for (auto _ : state) {
    Clock::time_point t0, t1;
    auto sel = ring->read([&](const RingState& s) {
      t0 = Clock::now();
      auto r = select_clip(s);
      t1 = Clock::now();
      return r;
    });
    benchmark::DoNotOptimize(sel);
    const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    max_ms = std::max(max_ms, ms);
    sum_ms += ms;
  }
  state.counters["lock_ms_max"] = max_ms;
  state.counters["lock_ms_mean"] = sum_ms / double(state.iterations());
}
BENCHMARK(BM_RingLockHeldByCut)->Unit(benchmark::kMicrosecond)->Iterations(50);

void BM_RingMemoryHour(benchmark::State& state) {
  const Material& m = material();
  double worst = 0;
  for (auto _ : state) {
    vedur::core::VirtualClock clock(vedur::core::WallTime(std::chrono::seconds(1'700'000'000)), false);
    const int64_t base = g_live.load();
    auto ring = ReplayRing::create(clock, kWindowUs, kFps, true);
    ring->describe_stream({1920, 1080, kFps, true, false});
    const int frames = 3600 * int(kFps);
    uint64_t audio_due = 0;
    for (int i = 0; i < frames; ++i) {
      const uint64_t ts = uint64_t(i) * kFrameUs;
      const Bytes& unit = m.group[size_t(i % kGroup)];
      ring->push_video(RingVideoSample{share_bytes(Bytes(unit.size())), ts, i % kGroup == 0});
      while (audio_due * kRingAudioFrameUs <= ts) {
        const Bytes& p = m.opus[audio_due % m.opus.size()];
        ring->push_audio({{share_bytes(Bytes(p.size())), share_bytes(Bytes(p.size())), share_bytes(Bytes(p.size()))}});
        ++audio_due;
      }
      if (i % (60 * int(kFps)) == 0 && i > 0) {
        const auto span_us = ring->read([](const RingState& s) {
          return s.video.back().timestamp_us - s.video.front().timestamp_us + kFrameUs;
        });
        const double per_s = double(g_live.load() - base) / (double(span_us) / 1e6);
        worst = std::max(worst, per_s);
      }
    }
  }
  state.counters["bytes_per_s_max"] = worst;
  state.counters["ratio_max"] = worst / (kBitrate / 8.0);
}
BENCHMARK(BM_RingMemoryHour)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
