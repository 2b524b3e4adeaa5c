// The clip writer fed with real encoder output (libaom 8- and 10-bit, openh264 baseline and main,
// libopus), read back by independent tools: ffprobe (streams, time bases, handler names,
// packets), ffmpeg and GStreamer (decode without error), a direct decode of the raw stream (same
// pictures), and the box dump peer (exact configuration bytes, decode times, sample offsets).

#include <gtest/gtest.h>

#include "capture/clips/mp4_writer.h"
#include "clip_peers.h"
#include "support/files.h"

namespace vedur::capture::clips {
namespace {

using namespace clips_test;

// NAL units of an Annex B unit, found with a plain scan (00 00 01, optionally after a zero).
std::vector<Bytes> streams_test_nals(const Bytes& au) {
  std::vector<Bytes> nals;
  std::vector<size_t> starts, code_begins;
  for (size_t i = 0; i + 3 <= au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      code_begins.push_back(i > 0 && au[i - 1] == 0 && (starts.empty() || i - 1 >= starts.back()) ? i - 1 : i);
      starts.push_back(i + 3);
      i += 2;
    }
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? code_begins[k + 1] : au.size();
    nals.emplace_back(au.begin() + long(starts[k]), au.begin() + long(end));
  }
  return nals;
}

// The sample as an MP4 file must carry it.
Bytes streams_test_mp4_form(Codec codec, const Bytes& unit) {
  Bytes out;
  if (is_h264(codec)) {
    for (const auto& nal : streams_test_nals(unit)) {
      if (nal.empty()) continue;
      const int type = nal[0] & 0x1F;
      if (type == 7 || type == 8 || type == 9) continue;
      const uint32_t n = uint32_t(nal.size());
      out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
      out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
  }
  if (unit.size() >= 2 && unit[0] == 0x12 && unit[1] == 0) return Bytes(unit.begin() + 2, unit.end());
  return unit;
}

// The configuration record the sample entry must carry, from the first key frame.
std::string streams_test_expected_config(Codec codec, const Bytes& key) {
  if (is_h264(codec)) {
    Bytes sps, pps;
    for (const auto& nal : streams_test_nals(key)) {
      if (!nal.empty() && (nal[0] & 0x1F) == 7 && sps.empty()) sps = nal;
      if (!nal.empty() && (nal[0] & 0x1F) == 8 && pps.empty()) pps = nal;
    }
    Bytes c = {1, sps.at(1), sps.at(2), sps.at(3), 0xFF, 0xE1, uint8_t(sps.size() >> 8), uint8_t(sps.size())};
    c.insert(c.end(), sps.begin(), sps.end());
    c.insert(c.end(), {1, uint8_t(pps.size() >> 8), uint8_t(pps.size())});
    c.insert(c.end(), pps.begin(), pps.end());
    return hex(c);
  }
  // OBUs with size fields, as libaom writes them.
  size_t pos = 0;
  while (pos < key.size()) {
    const uint8_t h = key[pos];
    const size_t hl = (h & 0x04) ? 2 : 1;
    size_t p = pos + hl;
    uint64_t size = 0;
    for (int i = 0;; ++i) {
      const uint8_t b = key.at(p++);
      size |= uint64_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
    }
    if (((h >> 3) & 0x0F) == 1) {
      Bytes c = {0x81, uint8_t((key.at(p) & 0xE0) | 0x0D), uint8_t(is_ten_bit(codec) ? 0x4C : 0x0C), 0};
      c.insert(c.end(), key.begin() + long(pos), key.begin() + long(p + size));
      return hex(c);
    }
    pos = p + size;
  }
  ADD_FAILURE() << "no sequence header in the key frame";
  return "";
}

uint64_t streams_test_ticks(uint64_t ts_us) { return (ts_us * 48000 + 500000) / 1000000; }

class ClipWriterStreams : public ::testing::TestWithParam<Codec> {};

// Twelve pictures with key frames at 0 and 5, irregular times, three Opus tracks with packets
// 11 µs off the 20 ms grid (rounding), the last one past the clip's end.
TEST_P(ClipWriterStreams, IndependentReadersSeeTheStreamsAsWritten) {
  const Codec codec = GetParam();
  const std::set<int> keys = {0, 5};
  const auto frames = encode_frames(codec, 12, keys);
  ASSERT_EQ(frames.size(), 12u);

  ClipMuxInput in;
  in.width = 64;
  in.height = 64;
  in.fps = 30;
  in.video_entry = VideoEntryFromKeyframe{is_h264(codec), is_ten_bit(codec)};
  std::vector<uint64_t> ts;
  for (size_t i = 0; i < frames.size(); ++i) {
    ts.push_back(i * 33'333 + (i % 3) * 1'000);
    in.video.push_back({share_bytes(frames[i].data), ts.back(), frames[i].keyframe});
  }
  const uint64_t clip_end = ts.back() + 33'333;
  const char* names[3] = {"Game", "Friends", "Mic"};
  const double tones[3] = {440, 660, 880};
  std::vector<std::vector<Bytes>> audio;
  for (int t = 0; t < 3; ++t) {
    audio.push_back(opus_packets(22, tones[t]));
    ClipAudioTrack track{names[t], {}};
    for (size_t k = 0; k < audio[size_t(t)].size(); ++k) {
      track.packets.push_back({share_bytes(audio[size_t(t)][k]), 11 + k * 20'000});
    }
    in.audio_tracks.push_back(std::move(track));
  }
  size_t audio_written = 0;  // packets earlier than the clip's end
  while (11 + audio_written * 20'000 < clip_end) ++audio_written;
  ASSERT_LT(audio_written, 22u);

  auto file_bytes = write_clip_mp4(in);
  ASSERT_TRUE(file_bytes) << file_bytes.error();
  TempDir dir;
  const auto clip = dir.write("clip.mp4", *file_bytes);

  // ffprobe: four streams with their time bases and handler names; packets as given.
  const Json probe = ffprobe_json(clip);
  ASSERT_EQ(probe["streams"].size(), 4u) << probe.dump();
  const auto& v = probe["streams"][0];
  EXPECT_EQ(v["codec_name"], is_h264(codec) ? "h264" : "av1");
  EXPECT_EQ(v["width"], 64);
  EXPECT_EQ(v["height"], 64);
  EXPECT_EQ(v["time_base"], "1/1000000");
  EXPECT_EQ(v["tags"]["handler_name"], "Vedur Video");
  if (codec == Codec::Av1TenBit) {
    EXPECT_EQ(v["pix_fmt"], "yuv420p10le");
  }
  for (int t = 0; t < 3; ++t) {
    const auto& a = probe["streams"][t + 1];
    EXPECT_EQ(a["codec_name"], "opus");
    EXPECT_EQ(a["time_base"], "1/48000");
    EXPECT_EQ(a["sample_rate"], "48000");
    EXPECT_EQ(a["channels"], 2);
    EXPECT_EQ(a["tags"]["handler_name"], names[t]);
  }
  std::vector<Json> vpk;
  std::vector<std::vector<Json>> apk(3);
  for (const auto& p : probe["packets"]) {
    const int s = p["stream_index"];
    (s == 0 ? vpk : apk[size_t(s - 1)]).push_back(p);
  }
  ASSERT_EQ(vpk.size(), frames.size());
  for (size_t i = 0; i < vpk.size(); ++i) {
    SCOPED_TRACE("video packet " + std::to_string(i));
    EXPECT_EQ(vpk[i]["pts"], ts[i]);
    EXPECT_EQ(std::string(vpk[i]["flags"]).find('K') != std::string::npos, keys.count(int(i)) > 0);
  }
  for (int t = 0; t < 3; ++t) {
    ASSERT_EQ(apk[size_t(t)].size(), audio_written) << names[t];
    for (size_t k = 0; k < audio_written; ++k) {
      EXPECT_EQ(apk[size_t(t)][k]["pts"], streams_test_ticks(11 + k * 20'000)) << names[t] << " " << k;
    }
  }

  // ffmpeg decodes every stream with errors fatal.
  const CommandRun ff = run_command("ffmpeg -nostdin -v error -xerror -i '" + clip.string() +
                             "' -map 0 -f null - 2>&1");
  EXPECT_EQ(ff.status, 0) << ff.output;
  EXPECT_EQ(ff.output, "");

  // The pictures of the clip are those of the raw stream.
  Bytes raw;
  for (const auto& f : frames) raw.insert(raw.end(), f.data.begin(), f.data.end());
  const auto raw_path = dir.write(is_h264(codec) ? "raw.h264" : "raw.obu", raw);
  const std::string pix = is_ten_bit(codec) ? "yuv420p10le" : "yuv420p";
  const CommandRun from_clip = run_command("ffmpeg -nostdin -v error -i '" + clip.string() +
                                    "' -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt " + pix + " -");
  const CommandRun direct = run_command(std::string("ffmpeg -nostdin -v error -f ") +
                                 (is_h264(codec) ? "h264" : "obu") + " -i '" + raw_path.string() +
                                 "' -fps_mode passthrough -f rawvideo -pix_fmt " + pix + " -");
  ASSERT_EQ(direct.status, 0);
  const size_t picture_bytes = 64 * 64 * 3 / 2 * (is_ten_bit(codec) ? 2 : 1);
  EXPECT_EQ(direct.output.size(), picture_bytes * frames.size());
  EXPECT_TRUE(from_clip.output == direct.output) << "decoded pictures differ";

  // Box dump: configuration record, decode times, and every sample's bytes at its offset.
  const Json dump = box_dump(clip);
  const auto config = boxes_of(dump, is_h264(codec) ? "avcC" : "av1C");
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0]["fields"]["body_hex"], streams_test_expected_config(codec, frames[0].data));
  const auto moofs = boxes_of(dump, "moof");
  ASSERT_EQ(moofs.size(), keys.size());
  const auto& samples = dump["samples"];
  ASSERT_EQ(samples["1"].size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& s = samples["1"][i];
    const Bytes expect = streams_test_mp4_form(codec, frames[i].data);
    ASSERT_TRUE(s["in_mdat"].get<bool>());
    ASSERT_EQ(s["size"], expect.size()) << i;
    const size_t off = s["offset"];
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), file_bytes->begin() + long(off))) << i;
    EXPECT_EQ(s["decode_time"], ts[i]);
    EXPECT_EQ(s["duration"], i + 1 < ts.size() ? ts[i + 1] - ts[i] : 33'333u);
    EXPECT_EQ(s["flags"], keys.count(int(i)) ? 0x02000000u : 0x01010000u);
  }
  for (int t = 0; t < 3; ++t) {
    const auto& a = samples[std::to_string(t + 2)];
    ASSERT_EQ(a.size(), audio_written);
    for (size_t k = 0; k < audio_written; ++k) {
      const Bytes& expect = audio[size_t(t)][k];
      const size_t off = a[k]["offset"];
      ASSERT_TRUE(a[k]["in_mdat"].get<bool>());
      EXPECT_EQ(a[k]["duration"], 960);
      EXPECT_TRUE(std::equal(expect.begin(), expect.end(), file_bytes->begin() + long(off)));
    }
  }
  const auto tfdts = boxes_of(dump, "tfdt");
  ASSERT_EQ(tfdts.size(), 8u);  // each fragment: video and the three tracks
  EXPECT_EQ(tfdts[0]["fields"]["baseMediaDecodeTime"], 0);
  EXPECT_EQ(tfdts[4]["fields"]["baseMediaDecodeTime"], ts[5]);
  // The second fragment's audio starts with the first packet at or after the key frame at ts[5].
  size_t first_in_second = 0;
  while (11 + first_in_second * 20'000 < ts[5]) ++first_in_second;
  EXPECT_EQ(tfdts[5]["fields"]["baseMediaDecodeTime"], streams_test_ticks(11 + first_in_second * 20'000));
}

// GStreamer's demuxer and decoders take the clip too; without gst-launch-1.0 this is skipped.
TEST_P(ClipWriterStreams, GStreamerDecodesTheClip) {
  if (!have_program("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
  const Codec codec = GetParam();
  const auto frames = encode_frames(codec, 8, {0, 4});
  ClipMuxInput in;
  in.width = 64;
  in.height = 64;
  in.fps = 30;
  in.video_entry = VideoEntryFromKeyframe{is_h264(codec), is_ten_bit(codec)};
  for (size_t i = 0; i < frames.size(); ++i) {
    in.video.push_back({share_bytes(frames[i].data), i * 33'333, frames[i].keyframe});
  }
  const auto packets = opus_packets(14, 500);
  ClipAudioTrack game{"Game", {}};
  for (size_t k = 0; k < packets.size(); ++k) game.packets.push_back({share_bytes(packets[k]), k * 20'000});
  in.audio_tracks.push_back(game);
  auto bytes = write_clip_mp4(in);
  ASSERT_TRUE(bytes) << bytes.error();
  TempDir dir;
  const auto clip = dir.write("clip.mp4", *bytes);
  const std::string video_chain = is_h264(codec) ? "h264parse ! avdec_h264" : "av1parse ! av1dec";
  const CommandRun r = run_command(
      "gst-launch-1.0 -q filesrc location='" + clip.string() + "' ! qtdemux name=d "
      "d.video_0 ! queue ! " + video_chain + " ! fakesink "
      "d.audio_0 ! queue ! opusparse ! opusdec ! fakesink 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Codecs, ClipWriterStreams,
                         ::testing::Values(Codec::Av1, Codec::Av1TenBit, Codec::H264Baseline,
                                           Codec::H264Main),
                         [](const auto& info) { return std::string(codec_label(info.param)); });

}  // namespace
}  // namespace vedur::capture::clips
