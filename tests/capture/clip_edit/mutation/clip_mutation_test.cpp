// Seeded damage to clips (ours, the builder's and ffmpeg's fragmented files) through the box
// reader, the trim and the mix: every answer is an error text or a file that reads again, nothing
// crashes or reads out of bounds (this program also runs under AddressSanitizer and
// UndefinedBehaviorSanitizer), and no call holds much more memory than its body.

#include <malloc.h>

#include <atomic>
#include <cmath>
#include <new>
#include <random>

#include <gtest/gtest.h>
#include <opus/opus.h>

#include "capture/clip_edit/clip_fuzz_bodies.h"
#include "capture/clip_edit/clip_peer_tools.h"
#include "capture/clip_edit/fmp4_builder.h"
#include "capture/clips/mp4_writer.h"

// Live heap bytes and their high-water mark, for the memory bound of one call. AddressSanitizer
// keeps its own allocator (and checks every pairing of it), so there the bound is not measured.
#if defined(__SANITIZE_ADDRESS__)
#define CLIP_MUTATION_COUNTS_MEMORY 0
#else
#define CLIP_MUTATION_COUNTS_MEMORY 1
#endif
namespace {
std::atomic<int64_t> g_clip_live{0};
std::atomic<int64_t> g_clip_peak{0};
#if CLIP_MUTATION_COUNTS_MEMORY
void clip_note_alloc(void* p) {
  if (p == nullptr) return;
  const int64_t live = g_clip_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                       static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_clip_peak.load();
  while (live > peak && !g_clip_peak.compare_exchange_weak(peak, live)) {
  }
}
#endif
}  // namespace

#if CLIP_MUTATION_COUNTS_MEMORY
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  clip_note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_clip_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop
#endif

namespace vedur::capture::clips {
namespace {

using fx::Buf;

struct ClipSeed {
  std::string name;
  Buf bytes;
};

std::vector<ClipAudioPacket> mutation_tone(double hz, size_t packets) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  std::vector<ClipAudioPacket> out;
  std::vector<float> pcm(1920);
  std::vector<uint8_t> buf(1500);
  for (size_t k = 0; k < packets; ++k) {
    for (size_t i = 0; i < 960; ++i) {
      pcm[2 * i] = pcm[2 * i + 1] = static_cast<float>(0.3 * std::sin(6.2831853 * hz * static_cast<double>(k * 960 + i) / 48000));
    }
    const int n = opus_encode_float(enc, pcm.data(), 960, buf.data(), static_cast<opus_int32>(buf.size()));
    out.push_back({share_bytes(Buf(buf.begin(), buf.begin() + n)), k * 20000});
  }
  opus_encoder_destroy(enc);
  return out;
}

std::vector<ClipSeed> clip_seeds() {
  std::vector<ClipSeed> seeds;
  // The builder's clip: video and two audio tracks, three fragments, an mfra.
  {
    std::vector<fx::Track> tracks = {{.id = 1, .timescale = 1000000, .duration = 3000000, .trex_duration = 33333},
                                     {.id = 2, .video = false, .name = "Game", .timescale = 48000, .duration = 144000},
                                     {.id = 3, .video = false, .name = "Mic", .timescale = 48000, .duration = 144000}};
    Buf f = fx::cat({fx::ftyp(), fx::moov(tracks, 1000, 3000)});
    for (uint32_t i = 0; i < 3; ++i) {
      f = fx::cat({f, fx::fragment(i + 1, {{.track = 1, .decode = i * 1000000ull, .samples = {Buf(9, 1), Buf(4, 2)}},
                                           {.track = 2, .decode = i * 48000ull, .wide = false, .sample_duration = 960,
                                            .samples = {Buf(3, 3)}},
                                           {.track = 3, .decode = i * 48000ull, .sample_duration = 960,
                                            .samples = {Buf(2, 4), Buf()}}})});
    }
    seeds.push_back({"builder", fx::cat({f, fx::mfra()})});
  }
  // Our writer's clip with real Opus tracks (so the mix decodes and encodes).
  {
    ClipMuxInput in;
    in.video_entry = VideoEntryGiven{fx::sample_entry("avc1", 9)};
    in.width = 64;
    in.height = 48;
    in.fps = 30;
    for (uint64_t i = 0; i < 30; ++i) {
      in.video.push_back({share_bytes(Buf(6 + i % 5, static_cast<uint8_t>(i))), i * 33333, i % 10 == 0});
    }
    in.audio_tracks = {{"Game", mutation_tone(440, 40)}, {"Friends", mutation_tone(550, 45)}, {"Mic", mutation_tone(660, 50)}};
    auto f = write_clip_mp4(in);
    EXPECT_TRUE(f.has_value()) << f.error();
    if (f) seeds.push_back({"writer", *f});
  }
  // ffmpeg's fragmented files, when ffmpeg is here.
  if (clip_peers::have("ffmpeg")) {
    clip_peers::TempDir dir;
    const std::pair<const char*, const char*> kinds[] = {
        {"ffmpeg-keyframe-mfra", "+frag_keyframe+empty_moov+default_base_moof"},
        {"ffmpeg-base-offset", "+frag_keyframe+empty_moov"}};
    for (auto [name, flags] : kinds) {
      const std::string path = dir.file(std::string(name) + ".mp4");
      if (clip_peers::ffmpeg_clip(path, 1, {"Game", "Mic"}, flags)) seeds.push_back({name, clip_peers::read_file(path)});
    }
  }
  return seeds;
}

class ClipMutator {
 public:
  explicit ClipMutator(uint64_t seed) : rng_(seed) {}
  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  Buf mutate(const Buf& in, const std::vector<ClipSeed>& others) {
    Buf s = in;
    switch (pick(5)) {
      case 0:  // bit flips
        for (size_t n = 1 + pick(8); n > 0 && !s.empty(); --n) s[pick(s.size())] ^= static_cast<uint8_t>(1u << pick(8));
        break;
      case 1:  // truncation
        s.resize(pick(s.size() + 1));
        break;
      case 2: {  // splice
        const Buf& o = others[pick(others.size())].bytes;
        s.resize(pick(s.size() + 1));
        s.insert(s.end(), o.begin() + static_cast<std::ptrdiff_t>(pick(o.size() + 1)), o.end());
        break;
      }
      default: {  // a 32-bit field (sizes, counts, offsets, flags, times) set to a value that matters
        static const uint32_t values[] = {0, 1, 2, 7, 8, 15, 16, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu,
                                          0x00010000, 0x020001, 0x000701, 0x000001};
        for (size_t n = 1 + pick(3); n > 0 && s.size() >= 4; --n) {
          const size_t at = pick(s.size() - 3);
          const uint32_t v = values[pick(std::size(values))];
          for (int b = 0; b < 4; ++b) s[at + static_cast<size_t>(b)] = static_cast<uint8_t>(v >> (24 - 8 * b));
        }
      }
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

TEST(ClipMutation, SeededDamageGivesAnErrorOrAFile) {
  const auto seeds = clip_seeds();
  ASSERT_GE(seeds.size(), 2u);
  // The seeds themselves are valid input for every target.
  for (const auto& s : seeds) {
    EXPECT_TRUE(clip_fuzz::reader(s.bytes)) << s.name;
  }
  // VEDUR_CLIP_FUZZ_SEEDS=<dir> also writes the seeds as the fuzz targets take them (reader/,
  // trim/ with a range prefix, mix/ with a keep byte), to start their corpora from.
  if (const char* out = std::getenv("VEDUR_CLIP_FUZZ_SEEDS")) {
    for (const char* target : {"reader", "trim", "mix"}) std::filesystem::create_directories(std::string(out) + "/" + target);
    for (const auto& s : seeds) {
      clip_peers::write_file(std::string(out) + "/reader/" + s.name, s.bytes);
      clip_peers::write_file(std::string(out) + "/trim/" + s.name, fx::cat({fx::u64(500), fx::u64(1500), s.bytes}));
      clip_peers::write_file(std::string(out) + "/mix/" + s.name, fx::cat({fx::u8(5), s.bytes}));
    }
  }
  ClipMutator m(0x5EED0C11);
  int checked = 0;
  for (int round = 0; round < 150; ++round) {
    for (const auto& seed : seeds) {
      const Buf body = m.mutate(seed.bytes, seeds);
      SCOPED_TRACE(seed.name + " round " + std::to_string(round));
      const int64_t base = g_clip_live.load();
      g_clip_peak.store(base);
      ASSERT_TRUE(clip_fuzz::reader(body));

      Buf trim_input = fx::cat({fx::u64(m.pick(4000)), fx::u64(m.pick(4000)), body});
      ASSERT_TRUE(clip_fuzz::trim(trim_input));

      Buf mix_input = fx::cat({fx::u8(static_cast<uint8_t>(m.pick(8))), body});
      ASSERT_TRUE(clip_fuzz::mix(mix_input));
      // Bodies, their copies and per-sample bookkeeping, plus the codec states of one mix.
      const int64_t used = g_clip_peak.load() - base;
      if (CLIP_MUTATION_COUNTS_MEMORY) {
        ASSERT_LE(used, static_cast<int64_t>(64 * body.size()) + (1 << 20)) << "bytes held for a body of " << body.size();
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace vedur::capture::clips
