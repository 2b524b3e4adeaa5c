// The clip writer's layout and edge cases, on small hand-made access units, read back by the box
// dump peer (tests/peers/mp4_box_dump.py, written from ISO/IEC 14496-12); and its refusals.

#include <gtest/gtest.h>

#include <functional>

#include "capture/clips/mp4_writer.h"
#include "clip_peers.h"

namespace vedur::capture::clips {
namespace {

using namespace clips_test;

// Hand-made H.264 units: SPS (profile 0x42, compatibility 0xC0, level 0x1E), PPS, AUD, slices.
const Bytes kLayoutSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x01};
const Bytes kLayoutPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kLayoutAud = {0x09, 0xF0};

Bytes layout_annexb(std::initializer_list<Bytes> nals, bool four_byte = true) {
  Bytes out;
  for (const auto& n : nals) {
    if (four_byte) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}
Bytes layout_idr(uint8_t tag) { return layout_annexb({kLayoutAud, kLayoutSps, kLayoutPps, {0x65, 0x88, tag, tag}}); }
Bytes layout_p(uint8_t tag) { return layout_annexb({{0x41, 0x9A, tag}}, false); }

// Hand-made AV1 temporal units: TD, a sequence header (profile 0 in the top bits of 0x1F), frame.
const Bytes kLayoutSeq = {0x0A, 0x04, 0x1F, 0xFF, 0xAA, 0x55};
Bytes layout_av1(bool key, uint8_t tag) {
  Bytes out = {0x12, 0x00};
  if (key) out.insert(out.end(), kLayoutSeq.begin(), kLayoutSeq.end());
  out.insert(out.end(), {0x32, 0x02, tag, tag});
  return out;
}

ClipVideoSample layout_sample(Bytes b, uint64_t ts, bool key) { return {share_bytes(std::move(b)), ts, key}; }

ClipMuxInput layout_h264_clip(std::vector<std::pair<uint64_t, bool>> frames, uint32_t fps = 30) {
  ClipMuxInput in;
  in.width = 1920;
  in.height = 1080;
  in.fps = fps;
  in.video_entry = VideoEntryFromKeyframe{true, false};
  uint8_t tag = 1;
  for (auto [ts, key] : frames) in.video.push_back(layout_sample(key ? layout_idr(tag) : layout_p(tag), ts, key));
  return in;
}

ClipAudioTrack layout_track(const std::string& name, std::vector<uint64_t> times, uint8_t fill) {
  ClipAudioTrack t{name, {}};
  for (size_t i = 0; i < times.size(); ++i) {
    t.packets.push_back({share_bytes(Bytes(3 + i % 4, uint8_t(fill + i))), times[i]});
  }
  return t;
}

const Json& layout_field(const Json& box, const char* name) { return box["fields"][name]; }

std::vector<Json> layout_trafs_of(const Json& moof) { return children_of(moof, "traf"); }
uint32_t layout_traf_track(const Json& traf) {
  return children_of(traf, "tfhd").at(0)["fields"]["track_ID"];
}

struct LayoutCase {
  const char* name;
  std::function<ClipMuxInput()> input;
  std::function<void(const Json& dump, const Bytes& file)> check;
};

// The bytes of a resolved sample.
Bytes layout_sample_bytes(const Bytes& file, const Json& s) {
  const size_t off = s["offset"], size = s["size"];
  if (off + size > file.size()) return {};
  return Bytes(file.begin() + long(off), file.begin() + long(off + size));
}

std::vector<LayoutCase> layout_cases() {
  std::vector<LayoutCase> cases;

  cases.push_back({"fixed_layout_of_every_box",
                   [] {
                     auto in = layout_h264_clip({{0, true}, {33'333, false}, {66'666, true}});
                     in.audio_tracks.push_back(layout_track("Game", {0, 20'000, 40'000, 60'000, 80'000}, 0x10));
                     return in;
                   },
                   [](const Json& d, const Bytes&) {
                     std::vector<std::string> top;
                     for (const auto& b : d["boxes"]) top.push_back(b["type"]);
                     EXPECT_EQ(top, (std::vector<std::string>{"ftyp", "moov", "moof", "mdat", "moof", "mdat"}));
                     const auto ftyp = boxes_of(d, "ftyp").at(0);
                     EXPECT_EQ(ftyp["size"], 28);
                     EXPECT_EQ(layout_field(ftyp, "major_brand"), "isom");
                     EXPECT_EQ(layout_field(ftyp, "minor_version"), 512);
                     EXPECT_EQ(layout_field(ftyp, "compatible_brands"), Json({"isom", "iso2", "mp41"}));
                     std::vector<std::string> moov_kids;
                     const Json moov = boxes_of(d, "moov").at(0);
                     for (const auto& b : moov["children"]) moov_kids.push_back(b["type"]);
                     EXPECT_EQ(moov_kids, (std::vector<std::string>{"mvhd", "trak", "trak", "mvex"}));
                     const auto mvhd = boxes_of(d, "mvhd").at(0);
                     EXPECT_EQ(mvhd["size"], 108);
                     EXPECT_EQ(layout_field(mvhd, "timescale"), 1000);
                     EXPECT_EQ(layout_field(mvhd, "duration"), 99);  // (66,666 + 33,333) / 1000
                     EXPECT_EQ(layout_field(mvhd, "rate"), 0x10000);
                     EXPECT_EQ(layout_field(mvhd, "volume"), 0x100);
                     const Json matrix = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
                     EXPECT_EQ(layout_field(mvhd, "matrix"), matrix);
                     EXPECT_EQ(layout_field(mvhd, "next_track_ID"), 3);
                     const auto tkhd = boxes_of(d, "tkhd");
                     ASSERT_EQ(tkhd.size(), 2u);
                     for (const auto& t : tkhd) {
                       EXPECT_EQ(t["size"], 92);
                       EXPECT_EQ(layout_field(t, "flags"), 7);
                       EXPECT_EQ(layout_field(t, "duration"), 99);
                       EXPECT_EQ(layout_field(t, "matrix"), matrix);
                     }
                     EXPECT_EQ(layout_field(tkhd[0], "track_ID"), 1);
                     EXPECT_EQ(layout_field(tkhd[0], "volume"), 0);
                     EXPECT_EQ(layout_field(tkhd[0], "width"), 1920u << 16);
                     EXPECT_EQ(layout_field(tkhd[0], "height"), 1080u << 16);
                     EXPECT_EQ(layout_field(tkhd[1], "track_ID"), 2);
                     EXPECT_EQ(layout_field(tkhd[1], "volume"), 0x100);
                     EXPECT_EQ(layout_field(tkhd[1], "width"), 0);
                     const auto mdhd = boxes_of(d, "mdhd");
                     EXPECT_EQ(mdhd.at(0)["size"], 32);
                     EXPECT_EQ(layout_field(mdhd[0], "timescale"), 1'000'000);
                     EXPECT_EQ(layout_field(mdhd[0], "duration"), 99'000);
                     EXPECT_EQ(layout_field(mdhd[0], "language"), "und");
                     EXPECT_EQ(layout_field(mdhd[1], "timescale"), 48'000);
                     EXPECT_EQ(layout_field(mdhd[1], "duration"), 99 * 48);
                     const auto hdlr = boxes_of(d, "hdlr");
                     EXPECT_EQ(layout_field(hdlr.at(0), "handler_type"), "vide");
                     EXPECT_EQ(layout_field(hdlr[0], "name_raw"), hex(Bytes{'V', 'e', 'd', 'u', 'r', ' ', 'V', 'i', 'd', 'e', 'o', 0}));
                     EXPECT_EQ(layout_field(hdlr[1], "handler_type"), "soun");
                     EXPECT_EQ(layout_field(hdlr[1], "name_raw"), hex(Bytes{'G', 'a', 'm', 'e', 0}));
                     EXPECT_EQ(boxes_of(d, "vmhd").at(0)["size"], 20);
                     EXPECT_EQ(layout_field(boxes_of(d, "vmhd")[0], "flags"), 1);
                     EXPECT_EQ(boxes_of(d, "smhd").at(0)["size"], 16);
                     for (const auto& dinf : boxes_of(d, "dinf")) EXPECT_EQ(dinf["size"], 36);
                     EXPECT_EQ(layout_field(boxes_of(d, "url ").at(0), "flags"), 1);
                     for (const char* table : {"stts", "stsc", "stco"}) {
                       for (const auto& b : boxes_of(d, table)) EXPECT_EQ(layout_field(b, "entry_count"), 0);
                     }
                     for (const auto& stbl : boxes_of(d, "stbl")) {
                       std::vector<std::string> kids;
                       for (const auto& b : stbl["children"]) kids.push_back(b["type"]);
                       EXPECT_EQ(kids, (std::vector<std::string>{"stsd", "stts", "stsc", "stco", "stsz"}));
                     }
                     const auto avc1 = boxes_of(d, "avc1").at(0);
                     EXPECT_EQ(avc1["size"], 86 + boxes_of(d, "avcC").at(0)["size"].get<int>());
                     EXPECT_EQ(layout_field(avc1, "data_reference_index"), 1);
                     EXPECT_EQ(layout_field(avc1, "width"), 1920);
                     EXPECT_EQ(layout_field(avc1, "height"), 1080);
                     EXPECT_EQ(layout_field(avc1, "horizresolution"), 0x480000);
                     EXPECT_EQ(layout_field(avc1, "frame_count"), 1);
                     EXPECT_EQ(layout_field(avc1, "depth"), 0x18);
                     EXPECT_EQ(layout_field(avc1, "pre_defined"), 0xFFFF);
                     // avcC: 01, profile/compatibility/level from the SPS, FF, E1, SPS, 01, PPS.
                     const Bytes avcc = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 6, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x01, 1, 0, 4, 0x68, 0xCE, 0x3C, 0x80};
                     EXPECT_EQ(layout_field(boxes_of(d, "avcC")[0], "body_hex"), hex(avcc));
                     const auto opus = boxes_of(d, "Opus").at(0);
                     EXPECT_EQ(opus["size"], 55);
                     EXPECT_EQ(layout_field(opus, "channelcount"), 2);
                     EXPECT_EQ(layout_field(opus, "samplesize"), 16);
                     EXPECT_EQ(layout_field(opus, "samplerate"), 0xBB800000u);
                     const auto dops = boxes_of(d, "dOps").at(0);
                     EXPECT_EQ(dops["size"], 19);
                     EXPECT_EQ(layout_field(dops, "OutputChannelCount"), 2);
                     EXPECT_EQ(layout_field(dops, "PreSkip"), 312);
                     EXPECT_EQ(layout_field(dops, "InputSampleRate"), 48000);
                     EXPECT_EQ(layout_field(dops, "ChannelMappingFamily"), 0);
                     const auto trex = boxes_of(d, "trex");
                     ASSERT_EQ(trex.size(), 2u);
                     EXPECT_EQ(trex[0]["size"], 32);
                     EXPECT_EQ(layout_field(trex[0], "default_sample_duration"), 33'333);
                     EXPECT_EQ(layout_field(trex[0], "default_sample_flags"), 0x01010000);
                     EXPECT_EQ(layout_field(trex[1], "track_ID"), 2);
                     EXPECT_EQ(layout_field(trex[1], "default_sample_duration"), 960);
                     EXPECT_EQ(layout_field(trex[1], "default_sample_flags"), 0x02000000);
                     EXPECT_TRUE(boxes_of(d, "mehd").empty());
                     EXPECT_TRUE(boxes_of(d, "mfra").empty());
                     // Fragments.
                     const auto mfhd = boxes_of(d, "mfhd");
                     ASSERT_EQ(mfhd.size(), 2u);
                     EXPECT_EQ(mfhd[0]["size"], 16);
                     EXPECT_EQ(layout_field(mfhd[0], "sequence_number"), 1);
                     EXPECT_EQ(layout_field(mfhd[1], "sequence_number"), 2);
                     const auto tfhd = boxes_of(d, "tfhd");
                     EXPECT_EQ(tfhd.at(0)["size"], 16);
                     EXPECT_EQ(layout_field(tfhd[0], "flags"), 0x020000);
                     EXPECT_EQ(tfhd.at(1)["size"], 24);
                     EXPECT_EQ(layout_field(tfhd[1], "flags"), 0x020028);
                     EXPECT_EQ(layout_field(tfhd[1], "default_sample_duration"), 960);
                     EXPECT_EQ(layout_field(tfhd[1], "default_sample_flags"), 0x02000000);
                     for (const auto& t : boxes_of(d, "tfdt")) {
                       EXPECT_EQ(t["size"], 20);
                       EXPECT_EQ(layout_field(t, "version"), 1);
                     }
                     const auto trun = boxes_of(d, "trun");
                     EXPECT_EQ(layout_field(trun.at(0), "flags"), 0x000701);
                     EXPECT_EQ(layout_field(trun.at(1), "flags"), 0x000201);
                     // The first fragment's audio: packets before 66,666 (0..60,000), the second the rest.
                     EXPECT_EQ(layout_field(trun[1], "sample_count"), 4);
                     EXPECT_EQ(layout_field(trun.at(3), "sample_count"), 1);
                     // Each mdat: 8 + its fragment's bytes, video first, then audio.
                     const auto mdat = boxes_of(d, "mdat");
                     const auto& v = d["samples"]["1"];
                     const auto& a = d["samples"]["2"];
                     EXPECT_EQ(mdat.at(0)["size"], 8 + v[0]["size"].get<int>() + v[1]["size"].get<int>() + 3 + 4 + 5 + 6);
                     EXPECT_EQ(v[0]["offset"], mdat[0]["offset"].get<int>() + 8);
                     EXPECT_EQ(a[0]["offset"], v[1]["offset"].get<int>() + v[1]["size"].get<int>());
                   }});

  cases.push_back({"samples_rewritten_to_length_prefixed_units",
                   [] {
                     auto in = layout_h264_clip({{0, true}, {33'333, false}});
                     // A unit of parameter sets only, and one with 3-byte start codes and junk before the first.
                     in.video.push_back(layout_sample(layout_annexb({kLayoutAud, kLayoutSps, kLayoutPps}), 66'666, false));
                     Bytes odd = {0xAB, 0xCD};
                     const Bytes tail = layout_annexb({{0x41, 0x01}, {}, {0x01, 0x02}}, false);
                     odd.insert(odd.end(), tail.begin(), tail.end());
                     in.video.push_back(layout_sample(odd, 99'999, false));
                     return in;
                   },
                   [](const Json& d, const Bytes& file) {
                     const auto& v = d["samples"]["1"];
                     ASSERT_EQ(v.size(), 4u);
                     EXPECT_EQ(hex(layout_sample_bytes(file, v[0])), "0000000465880101");
                     EXPECT_EQ(hex(layout_sample_bytes(file, v[1])), "00000003419a01");
                     EXPECT_EQ(v[2]["size"], 0);
                     // The empty unit between two start codes is dropped; 01 02 is a unit of type 1.
                     EXPECT_EQ(hex(layout_sample_bytes(file, v[3])), "0000000241010000000201" "02");
                   }});

  cases.push_back({"sps_after_pps_and_ten_bit_h264",
                   [] {
                     ClipMuxInput in;
                     in.fps = 30;
                     in.video_entry = VideoEntryFromKeyframe{true, true};
                     in.video.push_back(layout_sample(layout_annexb({kLayoutPps, {0x65, 1}, kLayoutSps}), 0, true));
                     return in;
                   },
                   [](const Json& d, const Bytes&) {
                     const Bytes avcc = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 6, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x01, 1, 0, 4, 0x68, 0xCE, 0x3C, 0x80};
                     EXPECT_EQ(layout_field(boxes_of(d, "avcC").at(0), "body_hex"), hex(avcc));
                   }});

  cases.push_back({"one_keyframe_is_one_frame_long",
                   [] { return layout_h264_clip({{0, true}}); },
                   [](const Json& d, const Bytes&) {
                     EXPECT_EQ(boxes_of(d, "moof").size(), 1u);
                     EXPECT_EQ(d["samples"]["1"].at(0)["duration"], 33'333);
                     EXPECT_EQ(layout_field(boxes_of(d, "mvhd").at(0), "duration"), 33);
                     // No audio: next track 2, one trex, one traf per moof.
                     EXPECT_EQ(layout_field(boxes_of(d, "mvhd")[0], "next_track_ID"), 2);
                     EXPECT_EQ(boxes_of(d, "trex").size(), 1u);
                     EXPECT_EQ(boxes_of(d, "traf").size(), 1u);
                   }});

  cases.push_back({"all_keyframes_one_fragment_each",
                   [] { return layout_h264_clip({{0, true}, {16'666, true}, {33'332, true}}, 60); },
                   [](const Json& d, const Bytes&) {
                     const auto mfhd = boxes_of(d, "mfhd");
                     ASSERT_EQ(mfhd.size(), 3u);
                     for (int i = 0; i < 3; ++i) EXPECT_EQ(layout_field(mfhd[size_t(i)], "sequence_number"), i + 1);
                     const auto tfdt = boxes_of(d, "tfdt");
                     EXPECT_EQ(layout_field(tfdt.at(2), "baseMediaDecodeTime"), 33'332);
                     EXPECT_EQ(d["samples"]["1"].at(2)["duration"], 16'666);
                   }});

  cases.push_back({"equal_and_backward_times_last_one_microsecond",
                   [] { return layout_h264_clip({{5'000, true}, {6'000, false}, {6'000, false}, {5'500, false}}); },
                   [](const Json& d, const Bytes&) {
                     const auto& v = d["samples"]["1"];
                     ASSERT_EQ(v.size(), 4u);
                     EXPECT_EQ(v[0]["duration"], 1000);
                     EXPECT_EQ(v[1]["duration"], 1);
                     EXPECT_EQ(v[2]["duration"], 1);
                     EXPECT_EQ(v[3]["duration"], 33'333);
                     // The first fragment's video decode time is the first sample's time.
                     EXPECT_EQ(layout_field(boxes_of(d, "tfdt").at(0), "baseMediaDecodeTime"), 5'000);
                   }});

  cases.push_back({"fps_zero_is_one_second_frames",
                   [] { return layout_h264_clip({{0, true}}, 0); },
                   [](const Json& d, const Bytes&) {
                     EXPECT_EQ(d["samples"]["1"].at(0)["duration"], 1'000'000);
                     EXPECT_EQ(layout_field(boxes_of(d, "trex").at(0), "default_sample_duration"), 1'000'000);
                     EXPECT_EQ(layout_field(boxes_of(d, "mvhd").at(0), "duration"), 1000);
                   }});

  cases.push_back({"audio_tracks_empty_missing_and_at_fragment_end",
                   [] {
                     auto in = layout_h264_clip({{0, true}, {40'000, true}, {80'000, true}});
                     // Game: one packet exactly at the first fragment's end (40,000) goes to the second.
                     in.audio_tracks.push_back(layout_track("Game", {0, 20'000, 40'000, 60'000, 80'000}, 0x20));
                     in.audio_tracks.push_back(layout_track("Friends", {0, 20'000, 80'000}, 0x40));  // none in fragment 2
                     in.audio_tracks.push_back(layout_track("Mic", {}, 0x60));                       // no packets at all
                     in.audio_tracks.push_back(layout_track("Late", {0, 100'000, 113'333, 200'000}, 0x70));
                     return in;
                   },
                   [](const Json& d, const Bytes& file) {
                     EXPECT_EQ(boxes_of(d, "trak").size(), 5u);
                     EXPECT_EQ(boxes_of(d, "trex").size(), 5u);
                     EXPECT_EQ(layout_field(boxes_of(d, "mvhd").at(0), "next_track_ID"), 6);
                     const auto moofs = boxes_of(d, "moof");
                     ASSERT_EQ(moofs.size(), 3u);
                     auto tracks_of = [&](const Json& moof) {
                       std::vector<uint32_t> t;
                       for (const auto& traf : layout_trafs_of(moof)) t.push_back(layout_traf_track(traf));
                       return t;
                     };
                     EXPECT_EQ(tracks_of(moofs[0]), (std::vector<uint32_t>{1, 2, 3, 5}));
                     EXPECT_EQ(tracks_of(moofs[1]), (std::vector<uint32_t>{1, 2}));
                     EXPECT_EQ(tracks_of(moofs[2]), (std::vector<uint32_t>{1, 2, 3, 5}));
                     const auto& s = d["samples"];
                     EXPECT_EQ(s["2"].size(), 5u);
                     EXPECT_EQ(s["2"][2]["fragment"], 2);  // the packet at 40,000
                     EXPECT_EQ(s["3"].size(), 3u);
                     EXPECT_FALSE(s.contains("4"));
                     // Late: 113,333 is exactly the clip's end (80,000 + 33,333) and 200,000 past it:
                     // neither is written.
                     ASSERT_EQ(s["5"].size(), 2u);
                     EXPECT_EQ(s["5"][1]["fragment"], 3);
                     // Each track's data follows the previous track's directly, whatever is missing.
                     for (const char* id : {"2", "3", "5"}) {
                       for (size_t k = 0; k < s[id].size(); ++k) {
                         const auto b = layout_sample_bytes(file, s[id][k]);
                         ASSERT_FALSE(b.empty());
                         EXPECT_TRUE(s[id][k]["in_mdat"].get<bool>());
                       }
                     }
                     EXPECT_EQ(s["3"][2]["offset"], s["2"][4]["offset"].get<int>() + s["2"][4]["size"].get<int>());
                     EXPECT_EQ(s["5"][1]["offset"], s["3"][2]["offset"].get<int>() + s["3"][2]["size"].get<int>());
                     EXPECT_EQ(layout_sample_bytes(file, s["3"][2]), Bytes(5, 0x42));
                     EXPECT_EQ(layout_sample_bytes(file, s["5"][1]), Bytes(4, 0x71));
                   }});

  cases.push_back({"audio_decode_time_rounds_to_nearest_tick",
                   [] {
                     auto in = layout_h264_clip({{0, true}, {50'000, true}, {100'000, true}});
                     in.audio_tracks.push_back(layout_track("A", {10'000, 50'011, 100'010}, 1));
                     return in;
                   },
                   [](const Json& d, const Bytes&) {
                     std::vector<uint64_t> audio_tfdt;
                     for (const auto& traf : boxes_of(d, "traf")) {
                       if (layout_traf_track(traf) == 2) {
                         audio_tfdt.push_back(layout_field(children_of(traf, "tfdt").at(0), "baseMediaDecodeTime"));
                       }
                     }
                     // 10,000 µs -> 480; 50,011 -> 2400.528 -> 2401; 100,010 -> 4800.48 -> 4800.
                     EXPECT_EQ(audio_tfdt, (std::vector<uint64_t>{480, 2401, 4800}));
                   }});

  cases.push_back({"av1_entry_and_temporal_delimiters",
                   [] {
                     ClipMuxInput in;
                     in.width = 64;
                     in.height = 48;
                     in.fps = 30;
                     in.video_entry = VideoEntryFromKeyframe{false, true};
                     in.video.push_back(layout_sample(layout_av1(true, 1), 0, true));
                     in.video.push_back(layout_sample({0x16, 0x00, 0x00, 0x32, 0x00}, 33'333, false));  // TD with the extension bit
                     in.video.push_back(layout_sample({0x12, 0x01, 0x32, 0x00}, 66'666, false));        // not a TD: size 1
                     in.video.push_back(layout_sample({0x12}, 99'999, false));                          // one byte
                     return in;
                   },
                   [](const Json& d, const Bytes& file) {
                     const Bytes av1c = {0x81, 0x0D, 0x4C, 0x00, 0x0A, 0x04, 0x1F, 0xFF, 0xAA, 0x55};
                     EXPECT_EQ(layout_field(boxes_of(d, "av1C").at(0), "body_hex"), hex(av1c));
                     EXPECT_EQ(boxes_of(d, "av01").at(0)["size"], 86 + 8 + 10);
                     const auto& v = d["samples"]["1"];
                     EXPECT_EQ(hex(layout_sample_bytes(file, v[0])), "0a041fffaa5532020101");
                     EXPECT_EQ(hex(layout_sample_bytes(file, v[1])), "003200");
                     EXPECT_EQ(hex(layout_sample_bytes(file, v[2])), "12013200");
                     EXPECT_EQ(hex(layout_sample_bytes(file, v[3])), "12");
                   }});

  cases.push_back({"av1_sequence_header_forms",
                   [] {
                     ClipMuxInput in;
                     in.fps = 30;
                     in.video_entry = VideoEntryFromKeyframe{false, false};
                     // A padding OBU (skipped), then a sequence header with an extension byte and no
                     // size field (runs to the end), profile bits 0b101 in its first payload byte.
                     in.video.push_back(layout_sample({0x7A, 0x01, 0xEE, 0x0C, 0x00, 0xB3, 0x44}, 0, true));
                     return in;
                   },
                   [](const Json& d, const Bytes&) {
                     const Bytes av1c = {0x81, 0xAD, 0x0C, 0x00, 0x0C, 0x00, 0xB3, 0x44};
                     EXPECT_EQ(layout_field(boxes_of(d, "av1C").at(0), "body_hex"), hex(av1c));
                   }});

  cases.push_back({"av1_sequence_header_without_payload",
                   [] {
                     ClipMuxInput in;
                     in.fps = 30;
                     in.video_entry = VideoEntryFromKeyframe{false, false};
                     in.video.push_back(layout_sample({0x0A, 0x00, 0x32, 0x00}, 0, true));
                     return in;
                   },
                   [](const Json& d, const Bytes&) {
                     EXPECT_EQ(layout_field(boxes_of(d, "av1C").at(0), "body_hex"), "810d0c000a00");
                   }});

  cases.push_back({"given_entry_and_samples_unchanged",
                   [] {
                     ClipMuxInput in;
                     in.fps = 30;
                     Bytes entry = {0, 0, 0, 12, 'g', 'i', 'v', 'n', 1, 2, 3, 4};
                     in.video_entry = VideoEntryGiven{entry};
                     in.video.push_back(layout_sample({0, 0, 0, 1, 0x67, 0x42}, 0, true));
                     in.video.push_back(layout_sample({0x12, 0x00, 0x0A}, 33'333, false));
                     return in;
                   },
                   [](const Json& d, const Bytes& file) {
                     const auto stsd = boxes_of(d, "stsd");
                     ASSERT_EQ(stsd.size(), 1u);
                     const size_t at = size_t(stsd[0]["offset"]) + 16;
                     EXPECT_EQ(hex(Bytes(file.begin() + long(at), file.begin() + long(at + 12))), "0000000c6769766e" "01020304");
                     const auto& v = d["samples"]["1"];
                     EXPECT_EQ(hex(layout_sample_bytes(file, v[0])), "000000016742");
                     EXPECT_EQ(hex(layout_sample_bytes(file, v[1])), "12000a");
                   }});
  return cases;
}

TEST(ClipWriterLayout, BoxesAndEdgeCasesAsTheBoxDumpReadsThem) {
  TempDir dir;
  const auto cases = layout_cases();
  std::vector<fs::path> files;
  std::vector<Bytes> written;
  for (const auto& c : cases) {
    auto bytes = write_clip_mp4(c.input());
    ASSERT_TRUE(bytes) << c.name << ": " << bytes.error();
    files.push_back(dir.write(std::string(c.name) + ".mp4", *bytes));
    written.push_back(std::move(*bytes));
  }
  // Streamed piece by piece, the file is the same.
  for (size_t i = 0; i < cases.size(); ++i) {
    Bytes streamed;
    size_t pieces = 0;
    auto st = write_clip_mp4_to(cases[i].input(), [&](std::span<const uint8_t> piece) {
      streamed.insert(streamed.end(), piece.begin(), piece.end());
      ++pieces;
      return Ok();
    });
    ASSERT_TRUE(st) << cases[i].name << ": " << st.error();
    EXPECT_EQ(streamed, written[i]) << cases[i].name;
    EXPECT_GE(pieces, 2u) << cases[i].name;  // the header first, then each fragment
  }
  const auto dumps = box_dumps(files);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(dumps[i]["size"], written[i].size());
    cases[i].check(dumps[i], written[i]);
  }
}

TEST(ClipWriterLayout, RefusalsName) {
  struct Row {
    const char* name;
    std::function<ClipMuxInput()> input;
    const char* error;
  };
  auto h264_key = [](Bytes unit) {
    ClipMuxInput in;
    in.fps = 30;
    in.video_entry = VideoEntryFromKeyframe{true, false};
    in.video.push_back(layout_sample(std::move(unit), 0, true));
    return in;
  };
  auto av1_key = [](Bytes unit) {
    ClipMuxInput in;
    in.fps = 30;
    in.video_entry = VideoEntryFromKeyframe{false, false};
    in.video.push_back(layout_sample(std::move(unit), 0, true));
    return in;
  };
  const std::vector<Row> rows = {
      {"empty", [] { return ClipMuxInput{}; }, "no video frames buffered"},
      {"first_not_key", [] { auto in = layout_h264_clip({{0, true}}); in.video[0].keyframe = false; return in; },
       "window does not start at a keyframe"},
      {"no_sps", [&] { return h264_key(layout_annexb({kLayoutPps, {0x65, 1}})); }, "no SPS/PPS in first keyframe"},
      {"no_pps", [&] { return h264_key(layout_annexb({kLayoutSps, {0x65, 1}})); }, "no SPS/PPS in first keyframe"},
      {"sps_too_short_for_profile_and_level", [&] { return h264_key(layout_annexb({{0x67, 0x42, 0xC0}, kLayoutPps, {0x65, 1}})); },
       "no SPS/PPS in first keyframe"},
      {"no_start_code", [&] { return h264_key(kLayoutSps); }, "no SPS/PPS in first keyframe"},
      {"av1_no_sequence_header", [&] { return av1_key({0x12, 0x00, 0x32, 0x01, 0x00}); }, "first keyframe has no AV1 sequence header"},
      {"av1_size_field_runs_past", [&] { return av1_key({0x12, 0x00, 0x32, 0x80}); }, "first keyframe has no AV1 sequence header"},
      {"av1_obu_ends_beyond_sample", [&] { return av1_key({0x32, 0x09, 0x00, 0x0A, 0x01, 0x00}); }, "first keyframe has no AV1 sequence header"},
      {"av1_sizeless_frame_ends_search", [&] { return av1_key({0x30, 0x00, 0x0A, 0x01, 0x00}); }, "first keyframe has no AV1 sequence header"},
      {"av1_empty_unit", [&] { return av1_key({}); }, "first keyframe has no AV1 sequence header"},
  };
  for (const auto& row : rows) {
    auto r = write_clip_mp4(row.input());
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error(), row.error) << row.name;
  }
}

// Fields that would take the low 32 bits of a larger value fail instead.
TEST(ClipWriterLayout, ValuesBeyondTheirFieldsFailInsteadOfWrapping) {
  // A clip over 71 minutes long: its video media duration in microseconds passes 32 bits.
  auto long_clip = layout_h264_clip({{0, true}, {4'300'000'000ull, false}});
  auto r = write_clip_mp4(long_clip);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("clip too large: video media duration of 4300033000", 0), 0u) << r.error();

  // A millisecond duration that passes 32 bits.
  auto longer = layout_h264_clip({{0, true}, {5'000'000'000'000ull, false}});
  r = write_clip_mp4(longer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("clip too large: clip duration in milliseconds", 0), 0u) << r.error();

  // A fragment over 4 GiB: one shared 64 MiB sample written 65 times.
  ClipMuxInput big;
  big.fps = 60;
  big.video_entry = VideoEntryGiven{{0, 0, 0, 8, 'a', 'v', 'c', '1'}};
  const SharedBytes chunk = share_bytes(Bytes(64u << 20, 0x5A));
  for (int i = 0; i < 65; ++i) big.video.push_back({chunk, uint64_t(i) * 16'666, i == 0});
  r = write_clip_mp4(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "clip too large: mdat size of " + std::to_string(8 + 65ull * (64u << 20)) +
                           " does not fit 32 bits");

  // A parameter set longer than its 16-bit length field.
  Bytes huge_sps = {0x67, 0x42, 0xC0, 0x1E};
  huge_sps.resize(70'000, 0x11);
  ClipMuxInput sps;
  sps.fps = 30;
  sps.video_entry = VideoEntryFromKeyframe{true, false};
  sps.video.push_back(layout_sample(layout_annexb({huge_sps, kLayoutPps, {0x65, 1}}), 0, true));
  r = write_clip_mp4(sps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "clip too large: SPS length of 70000 does not fit 16 bits");
}

// A sink's failure ends the writing with the sink's text; nothing more is handed on.
TEST(ClipWriterLayout, StreamingStopsAtTheSinksFailure) {
  auto in = layout_h264_clip({{0, true}, {33'333, true}, {66'666, true}});
  // A large sample goes to the sink on its own, past the box buffer.
  in.video[1].data = share_bytes(layout_annexb({{0x65, 0x88}, Bytes(100'000, 0x7E)}));
  std::vector<size_t> sizes;
  auto all = write_clip_mp4_to(in, [&](std::span<const uint8_t> piece) {
    sizes.push_back(piece.size());
    return Ok();
  });
  ASSERT_TRUE(all) << all.error();
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), 100'000u), sizes.end());
  for (size_t fail_at = 0; fail_at < sizes.size(); ++fail_at) {
    size_t calls = 0;
    auto st = write_clip_mp4_to(in, [&](std::span<const uint8_t>) -> Status {
      if (calls++ == fail_at) return Err("write clip: No space left on device");
      return Ok();
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "write clip: No space left on device");
    EXPECT_EQ(calls, fail_at + 1);
  }
}

TEST(ClipWriterLayout, SplitsAnnexBAtEveryStartCode) {
  struct Row {
    Bytes au;
    std::vector<std::string> nals;
  };
  const std::vector<Row> rows = {
      {{}, {}},
      {{0x65, 0x01}, {}},
      {{0, 0, 1}, {""}},
      {{0, 0, 0, 1, 0x67, 0, 0, 1, 0x68}, {"67", "68"}},
      {{0xAA, 0, 0, 1, 0x41, 0, 0, 0, 1, 0, 0, 1, 0x09}, {"41", "", "09"}},
      {{0, 0, 1, 0x41, 0, 0, 0, 0, 1, 0x42}, {"4100", "42"}},  // one trailing zero stays
      {{0, 0, 0, 0x41, 0, 0}, {}},
  };
  for (const auto& row : rows) {
    std::vector<std::string> got;
    for (const auto nal : split_annexb_nals(row.au)) got.push_back(hex(nal));
    EXPECT_EQ(got, row.nals) << hex(row.au);
  }
}

}  // namespace
}  // namespace vedur::capture::clips
