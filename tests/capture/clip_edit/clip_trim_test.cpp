#include "capture/clips/clip_trim.h"

#include <functional>
#include <cmath>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "capture/clip_edit/fmp4_builder.h"
#include "capture/clips/mp4_boxes.h"
#include "support/log_capture.h"

namespace vedur::capture::clips {
namespace {

using fx::Buf;

// A clip in our own layout: video (track 1, microseconds) and two Opus tracks (48 kHz), one
// fragment per second; every sample's bytes name its fragment so kept fragments can be told
// apart in the answer.
struct TrimClipSpec {
  int fragments = 5;
  std::vector<bool> keyframe_led;      // per fragment; default all
  uint64_t first_decode_s = 0;         // the first fragment's start, in seconds
  uint64_t movie_duration_ms = 5000;   // mvhd (movie timescale 1000)
  bool mfra = false;
  bool audio_only_tail = false;        // one more fragment with audio only
  uint32_t audio_timescale = 48000;
  uint32_t movie_timescale = 1000;     // mvhd, tkhd and mehd count in it
  int64_t audio_offset_us = 0;         // where each fragment's audio starts against its video
};

Buf trim_clip_file(const TrimClipSpec& spec) {
  std::vector<fx::Track> tracks = {
      {.id = 1, .video = true, .name = "Video", .timescale = 1000000, .duration = spec.movie_duration_ms * 1000,
       .trex_duration = 333333},
      {.id = 2, .video = false, .name = "Game", .timescale = spec.audio_timescale,
       .duration = spec.movie_duration_ms * 48, .trex_duration = 960},
      {.id = 3, .video = false, .name = "Mic", .timescale = spec.audio_timescale,
       .duration = spec.movie_duration_ms * 48, .trex_duration = 960},
  };
  Buf file = fx::cat({fx::ftyp(), fx::moov(tracks, spec.movie_timescale,
                                            spec.movie_duration_ms * spec.movie_timescale / 1000)});
  const int total = spec.fragments + (spec.audio_only_tail ? 1 : 0);
  for (int i = 0; i < total; ++i) {
    const uint64_t second = spec.first_decode_s + static_cast<uint64_t>(i);
    const bool led = i < static_cast<int>(spec.keyframe_led.size()) ? spec.keyframe_led[static_cast<size_t>(i)] : true;
    auto tag = static_cast<uint8_t>(0x10 + i);
    fx::Traf v{.track = 1, .decode = second * 1000000, .sample_duration = 333333,
               .samples = {Buf(5, tag), Buf(3, tag), Buf(3, tag)}};
    if (!led) v.flags = {fx::kNonSync, fx::kNonSync, fx::kNonSync};
    const auto audio_us = static_cast<uint64_t>(static_cast<int64_t>(second * 1000000) + spec.audio_offset_us);
    const uint64_t audio_decode = audio_us * spec.audio_timescale / 1000000;
    fx::Traf a{.track = 2, .decode = audio_decode, .wide = false, .sample_duration = 960,
               .samples = {Buf(2, tag), Buf(2, tag)}};
    fx::Traf m{.track = 3, .decode = audio_decode, .sample_duration = 960, .samples = {Buf(1, tag)}};
    std::vector<fx::Traf> trafs = i < spec.fragments ? std::vector<fx::Traf>{v, a, m} : std::vector<fx::Traf>{a, m};
    file = fx::cat({file, fx::fragment(static_cast<uint32_t>(100 + i), trafs)});
  }
  if (spec.mfra) file = fx::cat({file, fx::mfra()});
  return file;
}

os::shell::Headers trim_range(std::string start, std::string end) {
  return {{"x-start-ms", std::move(start)}, {"x-end-ms", std::move(end)}};
}

// What a trimmed file holds, read back with the box reader.
struct TrimmedFragment {
  uint32_t sequence = 0;
  uint8_t tag = 0;                        // the first mdat byte: which source fragment
  std::map<uint32_t, uint64_t> decode;    // track id -> tfdt
};
struct TrimmedFile {
  std::vector<TrimmedFragment> fragments;
  bool has_mfra = false;
  uint64_t mvhd = 0, mehd = 0;
  std::map<uint32_t, uint64_t> tkhd, mdhd;
};

uint64_t field(const Buf& f, uint64_t payload, uint64_t v0, uint64_t v1) {
  if (f[payload] == 1) return *read_be_u64(f, payload + v1);
  return *read_be_u32(f, payload + v0);
}

TrimmedFile trim_read_back(const Buf& f) {
  TrimmedFile out;
  std::optional<BoxHeader> moov;
  for (uint64_t pos = 0;;) {
    auto box = read_box_header(f, pos, f.size());
    EXPECT_TRUE(box.has_value());
    if (!box || !*box) break;
    const BoxHeader b = **box;
    pos = b.end;
    if (b.is("moov")) moov = b;
    if (b.is("mfra")) out.has_mfra = true;
    if (b.is("mdat") && !out.fragments.empty() && b.end > b.payload_start) out.fragments.back().tag = f[b.payload_start];
    if (!b.is("moof")) continue;
    TrimmedFragment frag;
    auto mfhd = **find_child_box(f, b.payload_start, b.end, "mfhd");
    frag.sequence = *read_be_u32(f, mfhd.payload_start + 4);
    for (uint64_t t = b.payload_start;;) {
      auto traf = *read_box_header(f, t, b.end);
      if (!traf) break;
      t = traf->end;
      if (!traf->is("traf")) continue;
      auto tfhd = **find_child_box(f, traf->payload_start, traf->end, "tfhd");
      auto tfdt = **find_child_box(f, traf->payload_start, traf->end, "tfdt");
      frag.decode[*read_be_u32(f, tfhd.payload_start + 4)] = field(f, tfdt.payload_start, 4, 4);
    }
    out.fragments.push_back(frag);
  }
  if (!moov) return out;
  auto mvhd = **find_child_box(f, moov->payload_start, moov->end, "mvhd");
  out.mvhd = field(f, mvhd.payload_start, 16, 24);
  for (uint64_t pos = moov->payload_start;;) {
    auto box = *read_box_header(f, pos, moov->end);
    if (!box) break;
    pos = box->end;
    if (box->is("mvex")) {
      if (auto mehd = *find_child_box(f, box->payload_start, box->end, "mehd")) {
        out.mehd = field(f, mehd->payload_start, 4, 4);
      }
    }
    if (!box->is("trak")) continue;
    auto tkhd = **find_child_box(f, box->payload_start, box->end, "tkhd");
    const uint32_t id = *read_be_u32(f, tkhd.payload_start + (f[tkhd.payload_start] == 1 ? 20 : 12));
    out.tkhd[id] = field(f, tkhd.payload_start, 20, 28);
    auto mdia = **find_child_box(f, box->payload_start, box->end, "mdia");
    auto mdhd = **find_child_box(f, mdia.payload_start, mdia.end, "mdhd");
    out.mdhd[id] = field(f, mdhd.payload_start, 16, 24);
  }
  return out;
}

std::map<uint32_t, uint32_t> trim_timescales(const TrimClipSpec& spec) {
  return {{1, 1000000}, {2, spec.audio_timescale}, {3, spec.audio_timescale}};
}

// The answer's tracks in step: every kept traf moved back by one time for all tracks (each
// track's shift, in seconds, within one of its ticks of every other track's), and the track
// that starts first starts at 0.
void expect_one_origin(const TrimmedFile& before, const TrimmedFile& after, const std::vector<int>& kept,
                       const std::map<uint32_t, uint32_t>& timescales) {
  std::map<uint32_t, uint64_t> shift;  // ticks each track lost
  std::optional<double> earliest;      // seconds
  for (size_t i = 0; i < kept.size() && i < after.fragments.size(); ++i) {
    for (auto [id, t] : before.fragments[static_cast<size_t>(kept[i])].decode) {
      const uint64_t out = after.fragments[i].decode.at(id);
      ASSERT_LE(out, t) << "track " << id;
      if (!shift.count(id)) shift[id] = t - out;
      EXPECT_EQ(t - out, shift[id]) << "track " << id << " moved by one time throughout";
      const double at = static_cast<double>(out) / timescales.at(id);
      earliest = std::min(earliest.value_or(at), at);
    }
  }
  ASSERT_TRUE(earliest.has_value());
  EXPECT_EQ(*earliest, 0.0) << "the earliest track starts at 0";
  for (auto [a, sa] : shift) {
    for (auto [b, sb] : shift) {
      const double da = static_cast<double>(sa) / timescales.at(a), db = static_cast<double>(sb) / timescales.at(b);
      EXPECT_LT(std::abs(da - db), 1.0 / timescales.at(a) + 1e-12) << "tracks " << a << " and " << b;
    }
  }
}

struct TrimCase {
  const char* name;
  TrimClipSpec spec;
  os::shell::Headers headers;
  const char* error;             // null: success
  std::vector<int> kept;         // source fragment indices, in order
  uint64_t new_ms;               // 0: durations untouched
};

TEST(ClipTrim, RangeTable) {
  const std::string max = "18446744073709551615";
  const std::vector<TrimCase> cases = {
      {"range inside keyframe-led fragments", {}, trim_range("1500", "3200"), nullptr, {1, 2, 3}, 3000},
      {"plus sign", {}, trim_range("+1500", "3200"), nullptr, {1, 2, 3}, 3000},
      {"start in a fragment not led by a keyframe", {.keyframe_led = {true, true, false, true, true}},
       trim_range("2500", "3200"), nullptr, {1, 2, 3}, 3000},
      {"no keyframe-led fragment before the start", {.keyframe_led = {false, false, true, true, true}},
       trim_range("1500", "3200"), nullptr, {0, 1, 2, 3}, 4000},
      {"whole file", {}, trim_range("0", "10000"), nullptr, {0, 1, 2, 3, 4}, 5000},
      {"end of 2^64-1 is no wrapped cut", {}, trim_range("0", max), nullptr, {0, 1, 2, 3, 4}, 5000},
      {"start near 2^64 moves back to the last keyframe", {}, trim_range("18446744073709551614", max), nullptr,
       {4}, 1000},
      {"range after the last fragment", {}, trim_range("9000", "9500"), nullptr, {4}, 1000},
      {"single fragment", {.fragments = 1, .movie_duration_ms = 1000}, trim_range("0", "500"), nullptr, {0}, 1000},
      {"mfra dropped", {.mfra = true}, trim_range("3000", "9000"), nullptr, {3, 4}, 2000},
      {"mvhd duration 0 leaves durations", {.movie_duration_ms = 0}, trim_range("1000", "2000"), nullptr, {1, 2}, 0},
      {"audio-only tail fragment kept", {.audio_only_tail = true}, trim_range("4500", "6000"), nullptr, {4, 5}, 1000},
      {"new duration at least 1 ms", {.fragments = 1, .first_decode_s = 2, .movie_duration_ms = 1000},
       trim_range("2000", "2500"), nullptr, {0}, 1},
      {"nothing inside", {.first_decode_s = 5}, trim_range("1000", "2000"), "nothing inside the range", {}, 0},
      {"equal bounds", {}, trim_range("1000", "1000"), "empty range", {}, 0},
      {"end before start", {}, trim_range("2000", "1000"), "empty range", {}, 0},
      {"start beyond 64 bits", {}, trim_range("18446744073709551616", max), "missing/invalid x-start-ms header", {}, 0},
      {"leading space", {}, trim_range(" 1500", "3000"), "missing/invalid x-start-ms header", {}, 0},
      {"decimal point", {}, trim_range("1.5", "3000"), "missing/invalid x-start-ms header", {}, 0},
      {"minus sign", {}, trim_range("-1", "3000"), "missing/invalid x-start-ms header", {}, 0},
      {"lone plus", {}, trim_range("+", "3000"), "missing/invalid x-start-ms header", {}, 0},
      {"empty start", {}, trim_range("", "3000"), "missing/invalid x-start-ms header", {}, 0},
      {"no start header", {}, {{"x-end-ms", "3000"}}, "missing/invalid x-start-ms header", {}, 0},
      {"bad end", {}, trim_range("0", "3000\x7f"), "missing/invalid x-end-ms header", {}, 0},
      {"header names ignore case", {}, {{"X-Start-Ms", "1500"}, {"X-END-MS", "3200"}}, nullptr, {1, 2, 3}, 3000},
      {"movie timescale 600", {.movie_timescale = 600}, trim_range("1500", "3200"), nullptr, {1, 2, 3}, 3000},
      {"movie timescale 90000 to the old end", {.movie_timescale = 90000}, trim_range("3000", "9000"), nullptr,
       {3, 4}, 2000},
      {"movie timescale 1", {.movie_timescale = 1}, trim_range("1000", "2500"), nullptr, {1, 2}, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Buf source = trim_clip_file(c.spec);
    auto got = trim_fragmented_mp4(os::shell::Payload(source), c.headers);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_LE(got->size(), source.size());
    const TrimmedFile before = trim_read_back(source);
    const TrimmedFile after = trim_read_back(*got);
    EXPECT_FALSE(after.has_mfra);
    ASSERT_EQ(after.fragments.size(), c.kept.size());
    for (size_t i = 0; i < c.kept.size(); ++i) {
      const auto& src = before.fragments[static_cast<size_t>(c.kept[i])];
      const auto& out = after.fragments[i];
      EXPECT_EQ(out.sequence, i + 1);
      EXPECT_EQ(out.tag, src.tag);
    }
    expect_one_origin(before, after, c.kept, trim_timescales(c.spec));
    if (c.new_ms == 0) {
      EXPECT_EQ(after.mvhd, before.mvhd);
      EXPECT_EQ(after.tkhd, before.tkhd);
      EXPECT_EQ(after.mdhd, before.mdhd);
    } else {
      const uint64_t movie = c.new_ms * c.spec.movie_timescale / 1000;
      EXPECT_EQ(after.mvhd, movie);
      EXPECT_EQ(after.mehd, movie);
      EXPECT_EQ(after.tkhd.at(1), movie);
      EXPECT_EQ(after.tkhd.at(3), movie);
      EXPECT_EQ(after.mdhd.at(1), c.new_ms * 1000);
      EXPECT_EQ(after.mdhd.at(2), c.new_ms * c.spec.audio_timescale / 1000);
    }
  }
}

// Fragments whose audio starts a little after (or before) their video, as in clips where the
// audio runs on its own 20 ms grid: the answer moves every track back by the same time, so the
// first kept fragment's audio keeps its distance to the first picture.
TEST(ClipTrim, EveryTrackMovesByTheSameTime) {
  struct Case {
    const char* name;
    TrimClipSpec spec;
    std::string start;
    std::vector<int> kept;
    uint64_t video_first;  // the answer's first decode times, in each track's ticks
    uint64_t audio_first;
  };
  const std::vector<Case> cases = {
      {"audio 17.1 ms after the keyframe", {.audio_offset_us = 17100}, "2000", {2, 3, 4}, 0, 17100 * 48 / 1000},
      {"audio 5 ms before the keyframe", {.first_decode_s = 1, .audio_offset_us = -5000}, "2000", {1, 2, 3, 4},
       5000, 0},
      {"44.1 kHz audio 7 ms after", {.audio_timescale = 44100, .audio_offset_us = 7000}, "3000", {3, 4}, 0,
       // the source's audio decode times are rounded down to 44.1 kHz ticks
       3'007'000ull * 44100 / 1'000'000 - 3 * 44100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Buf source = trim_clip_file(c.spec);
    auto got = trim_fragmented_mp4(os::shell::Payload(source), trim_range(c.start, "99999"));
    ASSERT_TRUE(got.has_value()) << got.error();
    const TrimmedFile before = trim_read_back(source);
    const TrimmedFile after = trim_read_back(*got);
    ASSERT_EQ(after.fragments.size(), c.kept.size());
    EXPECT_EQ(after.fragments[0].decode.at(1), c.video_first);
    EXPECT_EQ(after.fragments[0].decode.at(2), c.audio_first);
    EXPECT_EQ(after.fragments[0].decode.at(3), c.audio_first);
    expect_one_origin(before, after, c.kept, trim_timescales(c.spec));
  }
}

TEST(ClipTrim, WarnsWhenTheCutCannotShortenTheFile) {
  struct Case {
    TrimClipSpec spec;
    const char* warning;
  };
  for (const auto& c : {Case{{}, "kept every fragment"}, Case{{.fragments = 1}, "single-fragment file"}}) {
    test::LogCapture log;
    ASSERT_TRUE(trim_fragmented_mp4(os::shell::Payload(trim_clip_file(c.spec)), trim_range("0", "99999")));
    EXPECT_EQ(log.matching(c.warning).size(), 1u) << c.warning;
    EXPECT_EQ(log.matching("[ClipTrim] fragments=").size(), 1u);
  }
}

// Damage to a well-formed clip, each rejected with its own text.
TEST(ClipTrim, MalformedFileTable) {
  const Buf good = trim_clip_file({});
  auto replace_type = [](Buf f, std::string_view from, std::string_view to, int nth = 0) {
    for (size_t i = 4; i + 4 <= f.size(); ++i) {
      if (std::equal(from.begin(), from.end(), f.begin() + static_cast<std::ptrdiff_t>(i)) && nth-- == 0) {
        std::copy(to.begin(), to.end(), f.begin() + static_cast<std::ptrdiff_t>(i));
        return f;
      }
    }
    ADD_FAILURE() << "no " << from;
    return f;
  };
  auto set_u32_after = [](Buf f, std::string_view type, size_t offset, uint32_t value) {
    for (size_t i = 4; i + 4 <= f.size(); ++i) {
      if (std::equal(type.begin(), type.end(), f.begin() + static_cast<std::ptrdiff_t>(i))) {
        for (int b = 0; b < 4; ++b) f[i + 4 + offset + static_cast<size_t>(b)] = static_cast<uint8_t>(value >> (24 - 8 * b));
        return f;
      }
    }
    return f;
  };
  const Buf moov = fx::moov({{.id = 1}}, 1000, 1000);
  const Buf frag = fx::fragment(1, {{.track = 1, .samples = {Buf(1, 1)}}});
  struct Case {
    const char* name;
    Buf file;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"not a raw body", {}, nullptr},
      {"no moov", fx::cat({fx::ftyp(), frag}), "no moov box"},
      {"no fragment", fx::cat({fx::ftyp(), moov}), "not a fragmented mp4"},
      {"moov after the first fragment", fx::cat({fx::ftyp(), frag, moov}), "moov after first fragment"},
      {"no video track", replace_type(good, "vide", "soun"), "no video track"},
      {"moof without mfhd", replace_type(good, "mfhd", "free"), "moof missing mfhd"},
      {"traf without tfhd", replace_type(good, "tfhd", "free"), "traf missing tfhd"},
      {"traf without tfdt", replace_type(good, "tfdt", "free"), "traf missing tfdt"},
      {"explicit base data offset", set_u32_after(good, "tfhd", 0, 0x020001), "unsupported tfhd base-data-offset"},
      {"moov without mvhd", replace_type(good, "mvhd", "free"), "moov missing mvhd"},
      {"trak without tkhd", replace_type(good, "tkhd", "free"), "trak missing tkhd"},
      {"32-bit duration overflow", set_u32_after(good, "mdhd", 12, 4000000000u), "duration overflow"},
      {"truncated in a fragment", Buf(good.begin(), good.end() - 3), "box overruns file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.error == nullptr
                   ? trim_fragmented_mp4(os::shell::Payload(nlohmann::json::object()), trim_range("0", "1"))
                   : trim_fragmented_mp4(os::shell::Payload(c.file), trim_range("0", "3000"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error ? c.error : "expected a raw body");
  }
}

}  // namespace
}  // namespace vedur::capture::clips
