#include "capture/clips/clip_mix.h"

#include <functional>

#include <gtest/gtest.h>

#include "capture/clip_edit/fmp4_builder.h"

namespace vedur::capture::clips {
namespace {

using fx::Buf;

// What one audio track of the mix fixture is: its sample entry and its packets' first byte.
struct MixAudioSpec {
  Buf entry = fx::opus_entry();
  uint8_t toc = fx::kOpus20ms;
  bool empty_first = false;  // its first packet holds no byte
};

// Video (track 1) and the three audio tracks Game, Friends, Mic (2, 3, 4); packet bytes name
// their track and index after the Opus TOC byte, so a kept track can be recognised.
Buf mix_clip_file(uint32_t video_trex_duration = 16666, bool video_trex = true,
                  const std::vector<MixAudioSpec>& audio = {{}, {}, {}}) {
  std::vector<fx::Track> tracks = {{.id = 1, .video = true, .name = "Video", .timescale = 1000000,
                                    .trex = video_trex, .trex_duration = video_trex_duration}};
  const char* names[] = {"Game", "Friends", "Mic"};
  for (uint32_t i = 0; i < audio.size(); ++i) {
    tracks.push_back({.id = i + 2, .video = false, .name = names[i % 3], .timescale = 48000, .trex_duration = 960,
                      .entry = audio[i].entry});
  }
  Buf file = fx::cat({fx::ftyp(), fx::moov(tracks, 1000, 0)});
  for (uint32_t f = 0; f < 2; ++f) {
    std::vector<fx::Traf> trafs{{.track = 1, .decode = f * 100000, .sample_duration = 50000,
                                 .samples = {Buf{0x65, static_cast<uint8_t>(f)}, Buf{0x41, static_cast<uint8_t>(f)}}}};
    for (uint8_t i = 0; i < audio.size(); ++i) {
      const uint8_t t = static_cast<uint8_t>(i + 2);
      Buf first{audio[i].toc, t, static_cast<uint8_t>(2 * f)};
      if (audio[i].empty_first && f == 0) first.clear();
      trafs.push_back({.track = t, .decode = f * 4800, .sample_duration = 960,
                       .samples = {first, Buf{audio[i].toc, t, static_cast<uint8_t>(2 * f + 1)}}});
    }
    file = fx::cat({file, fx::fragment(f + 1, trafs)});
  }
  return file;
}

TEST(ClipMix, KeepFlagsPickThePassedThroughTrack) {
  struct Case {
    const char* keep;
    int track;  // the one kept track id; 0: no audio
  };
  const std::vector<Case> cases = {
      {"0,1,0", 3}, {"1", 2},         {"0,0,1", 4}, {" 1 ,0,0", 2}, {"0,\t1", 3},    {"0,0,0,1", 0},
      {"0,0,0", 0}, {"", 0},          {"true", 0},  {"1.0", 0},     {"01", 0},       {",,", 0},
  };
  const Buf file = mix_clip_file();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("x-keep=") + c.keep);
    auto got = mix_clip_content(file, {{"x-keep", c.keep}});
    ASSERT_TRUE(got.has_value()) << got.error();
    if (c.track == 0) {
      EXPECT_TRUE(got->input.audio_tracks.empty());
      continue;
    }
    ASSERT_EQ(got->input.audio_tracks.size(), 1u);
    const auto& track = got->input.audio_tracks[0];
    EXPECT_EQ(track.name, "Vedur Audio");
    ASSERT_EQ(track.packets.size(), 4u);
    for (uint8_t k = 0; k < 4; ++k) {
      EXPECT_EQ(*track.packets[k].data, (std::vector<uint8_t>{fx::kOpus20ms, static_cast<uint8_t>(c.track), k}));
      EXPECT_EQ(track.packets[k].ts_us, (k / 2) * 100000u + (k % 2) * 20000u);
    }
  }
}

TEST(ClipMix, VideoSamplesEntryAndFrameRate) {
  struct Case {
    uint32_t trex_duration;
    bool trex;
    uint32_t fps;
  };
  for (const auto& c : {Case{16666, true, 60}, Case{33333, true, 30}, Case{0, false, 30}, Case{3000000, true, 1}}) {
    SCOPED_TRACE(c.trex_duration);
    auto got = mix_clip_content(mix_clip_file(c.trex_duration, c.trex), {{"x-keep", "0"}});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->input.fps, c.fps);
    EXPECT_EQ(got->input.width, 64u);
    EXPECT_EQ(got->input.height, 48u);
    ASSERT_TRUE(std::holds_alternative<VideoEntryGiven>(got->input.video_entry));
    EXPECT_EQ(std::get<VideoEntryGiven>(got->input.video_entry).entry, fx::sample_entry("avc1", 1));
    ASSERT_EQ(got->input.video.size(), 4u);
    const uint64_t ts[] = {0, 50000, 100000, 150000};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(got->input.video[i].timestamp_us, ts[i]);
      EXPECT_EQ(got->input.video[i].keyframe, i % 2 == 0);
      EXPECT_EQ((*got->input.video[i].data)[1], i / 2);
    }
  }
}

// The writer declares every audio track 20 ms Opus: a kept track that is anything else is
// refused with its reason, whether it would be passed through or mixed; a dropped one may be
// anything.
TEST(ClipMix, KeptTracksMustBeTwentyMillisecondOpus) {
  const Buf aac = fx::box("mp4a", {fx::zeros(6), fx::u16(1), fx::zeros(8), fx::u16(2), fx::u16(16), fx::u32(0),
                                   fx::u32(0xBB800000), fx::box("esds", {fx::full(0, 0), fx::u32(0x03808080)})});
  const Buf no_dops = fx::box("Opus", {fx::zeros(6), fx::u16(1), fx::zeros(8), fx::u16(2), fx::u16(16), fx::u32(0),
                                       fx::u32(0xBB800000)});
  struct Case {
    const char* name;
    std::vector<MixAudioSpec> audio;
    const char* keep;
    const char* error;  // null: accepted
  };
  const std::vector<Case> cases = {
      {"an AAC track kept alone", {{}, {.entry = aac}, {}}, "0,1,0",
       "kept audio track 2 (\"Friends\") is not 20 ms Opus: its samples are \"mp4a\""},
      {"an AAC track kept in a mix", {{.entry = aac}, {}, {}}, "1,1,0",
       "kept audio track 1 (\"Game\") is not 20 ms Opus: its samples are \"mp4a\""},
      {"an AAC track dropped", {{.entry = aac}, {}, {}}, "0,1,1", nullptr},
      // TOC code 3: the next byte (here the track id, 3) counts the 20 ms frames.
      {"60 ms packets", {{}, {.toc = 0xFF}, {}}, "0,1,0",
       "kept audio track 2 (\"Friends\") is not 20 ms Opus: packet 0 lasts 60 ms"},
      {"40 ms packets in a mix", {{.toc = 0xFD}, {}, {}}, "1,1",
       "kept audio track 1 (\"Game\") is not 20 ms Opus: packet 0 lasts 40 ms"},
      {"10 ms packets", {{.toc = 0xF4}, {}, {}}, "1",
       "kept audio track 1 (\"Game\") is not 20 ms Opus: packet 0 lasts 10 ms"},
      {"no dOps box", {{.entry = no_dops}, {}, {}}, "1",
       "kept audio track 1 (\"Game\") is not 20 ms Opus: its sample entry has no dOps box"},
      {"surround mapping", {{}, {.entry = fx::opus_entry(6, 1)}, {}}, "0,1",
       "kept audio track 2 (\"Friends\") is not 20 ms Opus: its channels are mapped with family 1"},
      {"mono", {{.entry = fx::opus_entry(1)}, {}, {}}, "1", nullptr},
      {"an empty packet", {{.empty_first = true}, {}, {}}, "1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = mix_clip_file(16666, true, c.audio);
    auto got = mix_clip_content(file, {{"x-keep", c.keep}});
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(mix_kept_audio_tracks(os::shell::Payload(file), {{"x-keep", c.keep}}).error(), c.error);
  }
}

// One fragment written field by field, for the damage the builder cannot express.
Buf mix_raw_fragment(uint32_t tfhd_flags, const Buf& tfhd_fields, uint32_t trun_flags, const Buf& trun_fields,
                     const Buf& mdat, uint32_t track = 1, bool with_tfdt = true, bool with_trun = true) {
  Buf traf = fx::box("tfhd", {fx::full(0, tfhd_flags), fx::u32(track), tfhd_fields});
  if (with_tfdt) traf = fx::cat({traf, fx::box("tfdt", {fx::full(1, 0), fx::u64(0)})});
  if (with_trun) traf = fx::cat({traf, fx::box("trun", {fx::full(0, trun_flags), trun_fields})});
  return fx::cat({fx::box("moof", {fx::box("mfhd", {fx::full(0, 0), fx::u32(1)}), fx::box("traf", traf)}),
                  fx::box("mdat", mdat)});
}

TEST(ClipMix, MalformedFileTable) {
  const Buf head = fx::cat({fx::ftyp(), fx::moov({{.id = 1, .trex_duration = 33333}}, 1000, 0)});
  // count, data offset (moof 96 bytes + mdat header), duration, size
  const Buf ok_trun = fx::cat({fx::u32(1), fx::u32(104), fx::u32(100), fx::u32(4)});
  struct Case {
    const char* name;
    Buf file;
    os::shell::Headers headers;
    const char* error;
  };
  const os::shell::Headers keep{{"x-keep", "1"}};
  const std::vector<Case> cases = {
      {"valid one-sample clip", fx::cat({head, mix_raw_fragment(0x020000, {}, 0x000301, ok_trun, fx::zeros(4))}),
       keep, nullptr},
      {"no x-keep", mix_clip_file(), {}, "missing x-keep header"},
      {"x-keep above 0x7E", mix_clip_file(), {{"x-keep", "1,\xc3\xa9"}}, "missing x-keep header"},
      {"no moov", fx::ftyp(), keep, "no moov box"},
      {"no video track", fx::cat({fx::ftyp(), fx::moov({{.id = 1, .video = false}}, 1000, 0)}), keep, "no video track"},
      {"no video samples", head, keep, "no video samples"},
      {"explicit base offset", fx::cat({head, mix_raw_fragment(0x020001, fx::u64(0), 0x000301, ok_trun, fx::zeros(4))}),
       keep, "unsupported tfhd data base"},
      {"base not the moof", fx::cat({head, mix_raw_fragment(0, {}, 0x000301, ok_trun, fx::zeros(4))}), keep,
       "unsupported tfhd data base"},
      {"unknown track", fx::cat({head, mix_raw_fragment(0x020000, {}, 0x000301, ok_trun, fx::zeros(4), 9)}), keep,
       "traf for unknown track"},
      {"no tfdt", fx::cat({head, mix_raw_fragment(0x020000, {}, 0x000301, ok_trun, fx::zeros(4), 1, false)}), keep,
       "traf missing tfdt"},
      {"no trun", fx::cat({head, mix_raw_fragment(0x020000, {}, 0, {}, fx::zeros(4), 1, true, false)}), keep,
       "traf missing trun"},
      {"trun without data offset",
       fx::cat({head, mix_raw_fragment(0x020000, {}, 0x000300, fx::cat({fx::u32(1), fx::u32(1), fx::u32(4)}), fx::zeros(4))}),
       keep, "trun without data offset"},
      {"negative data offset",
       fx::cat({head, mix_raw_fragment(0x020000, {}, 0x000301,
                                       fx::cat({fx::u32(1), fx::u32(0x80000000u), fx::u32(1), fx::u32(4)}), fx::zeros(4))}),
       keep, "negative data offset"},
      {"sample past the end",
       fx::cat({head, mix_raw_fragment(0x020000, {}, 0x000301, fx::cat({fx::u32(1), fx::u32(104), fx::u32(1), fx::u32(5)}),
                                       fx::zeros(4))}),
       keep, "sample overruns file"},
      // A count of 2^32-1 samples of size 0 would pass every per-sample bound: each must still
      // spend a byte of the body.
      {"count beyond the body",
       fx::cat({head, mix_raw_fragment(0x020000, {}, 0x000001, fx::cat({fx::u32(0xFFFFFFFFu), fx::u32(0)}), {})}), keep,
       "sample overruns file"},
      {"trun entries cut short",
       [&] {
         Buf f = fx::cat({head, mix_raw_fragment(0x020000, {}, 0x000301,
                                                 fx::cat({fx::u32(2), fx::u32(0), fx::u32(1), fx::u32(0)}), {})});
         f.resize(f.size() - 8);  // no mdat: the trun's missing entry would lie past the end
         return f;
       }(),
       keep, "unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = mix_kept_audio_tracks(os::shell::Payload(c.file), c.headers);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
  EXPECT_EQ(mix_kept_audio_tracks(os::shell::Payload(nlohmann::json::object()), keep).error(), "expected a raw body");
}

}  // namespace
}  // namespace vedur::capture::clips
