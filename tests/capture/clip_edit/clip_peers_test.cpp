// The trim and the mix against independent readers and decoders: ffprobe, ffmpeg and libopus.

#include <algorithm>
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opus/opus.h>

#include "capture/clip_edit/clip_peer_tools.h"
#include "capture/clips/clip_mix.h"
#include "capture/clips/clip_trim.h"
#include "capture/clips/mp4_boxes.h"
#include "capture/clips/mp4_writer.h"

namespace vedur::capture::clips {
namespace {

using clip_peers::run;

bool peers_missing() { return !clip_peers::have("ffmpeg") || !clip_peers::have("ffprobe"); }

nlohmann::json probe_streams(const std::string& path) {
  auto r = run("ffprobe -v error -show_entries stream=codec_type,start_time,duration:stream_tags=handler_name "
               "-show_entries format=duration -of json '" + path + "' 2>/dev/null");
  return nlohmann::json::parse(r.out, nullptr, false);
}

// `ffmpeg -xerror` decodes every stream without a single message.
void expect_decodes_cleanly(const std::string& path) {
  auto r = run("ffmpeg -nostdin -v error -xerror -i '" + path + "' -map 0 -f null - 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "") << path;
}

std::vector<uint32_t> sequence_numbers(const std::vector<uint8_t>& f) {
  std::vector<uint32_t> out;
  for (uint64_t pos = 0;;) {
    auto box = read_box_header(f, pos, f.size());
    if (!box || !*box) break;
    pos = (*box)->end;
    if (!(*box)->is("moof")) continue;
    auto mfhd = find_child_box(f, (*box)->payload_start, (*box)->end, "mfhd");
    if (mfhd && *mfhd) out.push_back(*read_be_u32(f, (*mfhd)->payload_start + 4));
  }
  return out;
}

os::shell::Headers peer_range(uint64_t a, uint64_t b) {
  return {{"x-start-ms", std::to_string(a)}, {"x-end-ms", std::to_string(b)}};
}

TEST(ClipTrimPeers, FfmpegFragmentedFiles) {
  if (peers_missing()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  struct Case {
    const char* name;
    const char* movflags;
    const char* extra;
    uint64_t start, end;
    const char* error;
    size_t min_first_frame;  // the answer starts no earlier (one keyframe interval before the start)
    double seconds = 3;      // the source's length
  };
  const std::vector<Case> cases = {
      {"keyframe-led fragments and an mfra", "+frag_keyframe+empty_moov+default_base_moof",
       "-g 15 -keyint_min 15", 1000, 2000, nullptr, 15},
      {"fragments not led by keyframes", "+empty_moov+default_base_moof",
       "-g 30 -keyint_min 30 -frag_duration 250000", 1300, 2100, nullptr, 0},
      {"explicit base data offsets", "+frag_keyframe+empty_moov", "-g 15 -keyint_min 15", 1000, 2000,
       "unsupported tfhd base-data-offset", 0},
      // Segment indexes describe the whole source; left in the answer, readers took its length
      // from them.
      {"a global segment index", "+frag_keyframe+empty_moov+default_base_moof+global_sidx", "-g 15 -keyint_min 15",
       1000, 4000, nullptr, 15, 6},
      {"a segment index per fragment", "+frag_keyframe+empty_moov+default_base_moof+dash", "-g 15 -keyint_min 15",
       1000, 4000, nullptr, 15, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clip_peers::TempDir dir;
    const std::string src = dir.file("src.mp4"), out = dir.file("out.mp4");
    ASSERT_TRUE(clip_peers::ffmpeg_clip(src, c.seconds, {"Game", "Mic"}, c.movflags, c.extra));
    const auto body = clip_peers::read_file(src);
    auto got = trim_fragmented_mp4(os::shell::Payload(body), peer_range(c.start, c.end));
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    clip_peers::write_file(out, *got);
    const auto seq = sequence_numbers(*got);
    ASSERT_FALSE(seq.empty());
    for (size_t i = 0; i < seq.size(); ++i) EXPECT_EQ(seq[i], i + 1);
    auto streams = probe_streams(out);
    ASSERT_TRUE(streams.contains("streams")) << streams.dump();
    ASSERT_EQ(streams["streams"].size(), 3u);
    EXPECT_EQ(streams["streams"][0].value("start_time", ""), "0.000000") << streams.dump();
    clip_peers::expect_tracks_in_step(src, out);
    expect_decodes_cleanly(out);
    // The answer's pictures are a run of the source's, from a keyframe at or before the start
    // through the end of the range.
    const auto source_frames = clip_peers::frame_md5s(src);
    const auto frames = clip_peers::frame_md5s(out);
    ASSERT_FALSE(frames.empty());
    auto first = std::find(source_frames.begin(), source_frames.end(), frames.front());
    ASSERT_NE(first, source_frames.end());
    const auto first_index = static_cast<size_t>(first - source_frames.begin());
    ASSERT_LE(first_index + frames.size(), source_frames.size());
    EXPECT_TRUE(std::equal(frames.begin(), frames.end(), first));
    EXPECT_LE(first_index * 1000 / 30, c.start);
    EXPECT_GE(first_index, c.min_first_frame) << "the cut is the last keyframe fragment before the start";
    EXPECT_GE((first_index + frames.size()) * 1000 / 30, c.end) << "the range is covered";
    // The file's length is that of the pictures it holds (the audio may reach a packet past).
    EXPECT_NEAR(std::stod(streams["format"].value("duration", "0")), static_cast<double>(frames.size()) / 30, 0.05)
        << streams.dump();
    for (uint64_t pos = 0;;) {
      auto box = read_box_header(*got, pos, got->size());
      ASSERT_TRUE(box.has_value());
      if (!*box) break;
      EXPECT_FALSE((*box)->is("sidx")) << "at " << pos;
      pos = (*box)->end;
    }
  }
}

// ---- Opus tracks made here ----------------------------------------------------------------------

struct ToneSpec {
  double hz;
  double amplitude;
  size_t packets;
  uint64_t first_ts_us = 0;
};

std::vector<ClipAudioPacket> opus_tone(const ToneSpec& t) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(128000));
  std::vector<ClipAudioPacket> out;
  std::vector<float> pcm(1920);
  std::vector<uint8_t> buf(4000);
  for (size_t k = 0; k < t.packets; ++k) {
    for (size_t i = 0; i < 960; ++i) {
      const double s = t.amplitude * std::sin(2 * std::numbers::pi * t.hz * static_cast<double>(k * 960 + i) / 48000.0);
      pcm[2 * i] = pcm[2 * i + 1] = static_cast<float>(s);
    }
    const int n = opus_encode_float(enc, pcm.data(), 960, buf.data(), static_cast<opus_int32>(buf.size()));
    out.push_back({share_bytes(std::vector<uint8_t>(buf.begin(), buf.begin() + n)), t.first_ts_us + k * 20000});
  }
  opus_encoder_destroy(enc);
  return out;
}

// The reference mix: each track decoded by its own libopus decoder, summed, optionally clamped.
std::vector<float> reference_mix(const std::vector<const std::vector<ClipAudioPacket>*>& tracks, bool clamp) {
  size_t n = 0;
  for (auto* t : tracks) n = std::max(n, t->size());
  std::vector<float> out(n * 1920, 0.0f);
  for (auto* t : tracks) {
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    std::vector<float> pcm(1920);
    for (size_t k = 0; k < t->size(); ++k) {
      auto bytes = bytes_of((*t)[k].data);
      const int got = opus_decode_float(dec, bytes.data(), static_cast<opus_int32>(bytes.size()), pcm.data(), 960, 0);
      for (int i = 0; i < 2 * got; ++i) out[k * 1920 + static_cast<size_t>(i)] += pcm[static_cast<size_t>(i)];
    }
    opus_decoder_destroy(dec);
  }
  if (clamp) {
    for (float& v : out) v = std::clamp(v, -1.0f, 1.0f);
  }
  return out;
}

// SNR in dB of `got` against `ref` over the middle of the signal (the codec's start-up and tail
// left out), at the alignment within +-2048 stereo frames where the two correlate best.
double best_snr(const std::vector<float>& got, const std::vector<float>& ref) {
  const long frames = static_cast<long>(std::min(got.size(), ref.size()) / 2);
  const long from = 4800, to = frames - 4800;
  if (to - from < 4800) return -1e9;
  auto at = [](const std::vector<float>& v, long frame) -> double {
    return frame >= 0 && frame < static_cast<long>(v.size() / 2) ? v[static_cast<size_t>(2 * frame)] : 0.0;
  };
  long best_lag = 0;
  double best_corr = -1e300;
  for (long lag = -2048; lag <= 2048; ++lag) {
    double corr = 0;
    for (long f = from; f < from + 4800; ++f) corr += at(ref, f) * at(got, f + lag);
    if (corr > best_corr) {
      best_corr = corr;
      best_lag = lag;
    }
  }
  double sig = 0, noise = 0;
  for (long f = from; f < to; ++f) {
    for (int ch = 0; ch < 2; ++ch) {
      const double r = ref[static_cast<size_t>(2 * f + ch)];
      const long g = f + best_lag;
      const double o = g >= 0 && g < static_cast<long>(got.size() / 2) ? got[static_cast<size_t>(2 * g + ch)] : 0.0;
      sig += r * r;
      noise += (o - r) * (o - r);
    }
  }
  return 10 * std::log10(sig / std::max(noise, 1e-12));
}

std::vector<float> ffmpeg_decode_audio(const std::string& path) {
  auto r = run("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -f f32le -ac 2 -ar 48000 - 2>/dev/null");
  std::vector<float> out(r.out.size() / 4);
  std::memcpy(out.data(), r.out.data(), out.size() * 4);
  return out;
}

// A clip of our own layout: ffmpeg's H.264 pictures re-written by our writer, with three tones.
struct MixSource {
  std::vector<uint8_t> file;
  std::vector<std::vector<ClipAudioPacket>> tracks;
};

MixSource mix_source(const clip_peers::TempDir& dir, const std::vector<ToneSpec>& tones) {
  const std::string video = dir.file("video.mp4");
  EXPECT_TRUE(clip_peers::ffmpeg_clip(video, 2, {}, "+frag_keyframe+empty_moov+default_base_moof"));
  auto parsed = mix_clip_content(clip_peers::read_file(video), {{"x-keep", ""}});
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  MixSource src;
  ClipMuxInput input = parsed->input;
  const char* names[] = {"Game", "Friends", "Mic"};
  for (size_t i = 0; i < tones.size(); ++i) {
    src.tracks.push_back(opus_tone(tones[i]));
    input.audio_tracks.push_back({names[i % 3], src.tracks.back()});
  }
  auto file = write_clip_mp4(input);
  EXPECT_TRUE(file.has_value()) << file.error();
  src.file = *file;
  return src;
}

std::vector<std::string> video_packet_md5s(const std::string& path) {
  auto r = run("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v -c copy -f framemd5 - 2>/dev/null");
  std::vector<std::string> out;
  for (size_t pos = 0; pos < r.out.size();) {
    size_t eol = r.out.find('\n', pos);
    if (eol == std::string::npos) eol = r.out.size();
    std::string line = r.out.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 2));
  }
  return out;
}

std::vector<uint8_t> video_entry_of(const std::vector<uint8_t>& file) {
  auto moov = find_moov(file);
  auto tracks = parse_moov(file, moov->payload_start, moov->end);
  for (const auto& t : *tracks) {
    if (t.is_video) return t.sample_entry;
  }
  return {};
}

// Keyframe times of the video stream, in seconds, as ffprobe reads them.
std::vector<double> keyframe_times(const std::string& path) {
  auto r = run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 '" + path +
               "' 2>/dev/null");
  std::vector<double> out;
  for (size_t pos = 0; pos < r.out.size();) {
    size_t eol = r.out.find('\n', pos);
    if (eol == std::string::npos) eol = r.out.size();
    const std::string line = r.out.substr(pos, eol - pos);
    pos = eol + 1;
    const size_t comma = line.find(',');
    if (comma != std::string::npos && line.find('K', comma) != std::string::npos) out.push_back(std::stod(line.substr(0, comma)));
  }
  return out;
}

TEST(ClipTrimPeers, OurClipGetsItsDurationsRewritten) {
  if (peers_missing()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  clip_peers::TempDir dir;
  // Audio 7 ms off the keyframes: each fragment's audio starts up to 20 ms after its video.
  const MixSource src = mix_source(dir, {{440, 0.3, 100, 7000}, {660, 0.3, 100, 7000}, {880, 0.3, 100, 7000}});
  const std::string src_path = dir.file("ours.mp4"), out = dir.file("ours-trimmed.mp4");
  clip_peers::write_file(src_path, src.file);
  const auto keys = keyframe_times(src_path);
  ASSERT_GE(keys.size(), 3u);
  const uint64_t start = 600, end = 1300;
  // Our writer starts a fragment at every keyframe: the answer runs from the last keyframe at or
  // before the start to the first keyframe after the last one at or before the end.
  double cut = 0, last = 0, next = -1;
  for (double k : keys) {
    if (k * 1000 <= start + 0.5) cut = k;
    if (k * 1000 <= end + 0.5) last = k;
  }
  for (double k : keys) {
    if (k > last) {
      next = k;
      break;
    }
  }
  ASSERT_GT(next, 0) << "the range ends before the last keyframe";
  auto got = trim_fragmented_mp4(os::shell::Payload(src.file), peer_range(start, end));
  ASSERT_TRUE(got.has_value()) << got.error();
  clip_peers::write_file(out, *got);
  auto probed = probe_streams(out);
  ASSERT_TRUE(probed.contains("format")) << probed.dump();
  EXPECT_NEAR(std::stod(probed["streams"][0].value("duration", "0")), next - cut, 0.0015) << probed.dump();
  // The audio runs on to the end of its last packet, at most one packet past the pictures.
  const double length = std::stod(probed["format"].value("duration", "0"));
  EXPECT_GE(length, next - cut - 0.0015) << probed.dump();
  EXPECT_LE(length, next - cut + 0.0215) << probed.dump();
  ASSERT_EQ(probed["streams"].size(), 4u);
  EXPECT_EQ(probed["streams"][0].value("start_time", ""), "0.000000") << probed.dump();
  clip_peers::expect_tracks_in_step(src_path, out);
  const auto seq = sequence_numbers(*got);
  for (size_t i = 0; i < seq.size(); ++i) EXPECT_EQ(seq[i], i + 1);
  expect_decodes_cleanly(out);
}

TEST(ClipMixPeers, KeepTable) {
  if (peers_missing()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  clip_peers::TempDir dir;
  const MixSource src = mix_source(dir, {{440, 0.3, 50}, {660, 0.3, 50}, {880, 0.3, 50}});
  const std::string src_path = dir.file("src.mp4");
  clip_peers::write_file(src_path, src.file);
  const auto src_video = video_packet_md5s(src_path);
  ASSERT_FALSE(src_video.empty());
  struct Case {
    const char* keep;
    std::vector<size_t> kept;  // source track indices
  };
  const std::vector<Case> cases = {{"1,0,1", {0, 2}}, {"0,1,0", {1}}, {"0,0,0", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("x-keep=") + c.keep);
    const os::shell::Headers headers{{"x-keep", c.keep}};
    auto got = mix_kept_audio_tracks(os::shell::Payload(src.file), headers);
    ASSERT_TRUE(got.has_value()) << got.error();
    const std::string out = dir.file("out.mp4");
    clip_peers::write_file(out, *got);

    auto streams = probe_streams(out);
    ASSERT_TRUE(streams.contains("streams"));
    size_t audio = 0;
    for (const auto& s : streams["streams"]) {
      if (s["codec_type"] == "audio") {
        ++audio;
        EXPECT_EQ(s["tags"].value("handler_name", ""), "Vedur Audio");
      }
    }
    EXPECT_EQ(audio, c.kept.empty() ? 0u : 1u);
    EXPECT_EQ(video_packet_md5s(out), src_video);
    EXPECT_EQ(video_entry_of(*got), video_entry_of(src.file));
    expect_decodes_cleanly(out);

    auto plan = mix_clip_content(src.file, headers);
    ASSERT_TRUE(plan.has_value());
    if (c.kept.size() == 1) {
      const auto& packets = plan->input.audio_tracks.at(0).packets;
      const auto& source = src.tracks[c.kept[0]];
      ASSERT_EQ(packets.size(), source.size());
      for (size_t k = 0; k < packets.size(); ++k) EXPECT_EQ(*packets[k].data, *source[k].data) << k;
    }
    if (c.kept.size() >= 2) {
      std::vector<const std::vector<ClipAudioPacket>*> kept;
      for (size_t i : c.kept) kept.push_back(&src.tracks[i]);
      const double snr = best_snr(ffmpeg_decode_audio(out), reference_mix(kept, true));
      EXPECT_GT(snr, 15.0);
    }
  }
}

// ffmpeg's own tracks of other kinds: AAC, and Opus in 60 ms packets. Kept, each is refused
// (passed through, they became a file with AAC under an Opus entry, or 60 ms of sound every
// 20 ms); the 20 ms Opus track beside them passes through and decodes.
TEST(ClipMixPeers, OnlyTwentyMillisecondOpusIsKept) {
  if (peers_missing()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  clip_peers::TempDir dir;
  const std::string src = dir.file("kinds.mp4");
  const auto made = run(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=96x64:rate=30 -f lavfi -i sine=f=330:sample_rate=48000 "
      "-f lavfi -i sine=f=440:sample_rate=48000 -f lavfi -i sine=f=550:sample_rate=48000 -t 2 "
      "-map 0:v -map 1:a -map 2:a -map 3:a -c:v libx264 -preset ultrafast -g 15 "
      "-c:a:0 aac -c:a:1 libopus -frame_duration:a:1 60 -c:a:2 libopus "
      "-movflags +frag_keyframe+empty_moov+default_base_moof -f mp4 '" + src + "' 2>&1");
  ASSERT_EQ(made.rc, 0) << made.out;
  const auto body = clip_peers::read_file(src);
  struct Case {
    const char* keep;
    const char* error;  // null: a file
  };
  const std::vector<Case> cases = {
      {"1", "kept audio track 1 (\"SoundHandler\") is not 20 ms Opus: its samples are \"mp4a\""},
      {"0,1", "kept audio track 2 (\"SoundHandler\") is not 20 ms Opus: packet 0 lasts 60 ms"},
      {"0,1,1", "kept audio track 2 (\"SoundHandler\") is not 20 ms Opus: packet 0 lasts 60 ms"},
      {"0,0,1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("x-keep=") + c.keep);
    auto got = mix_kept_audio_tracks(os::shell::Payload(body), {{"x-keep", c.keep}});
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    const std::string out = dir.file("kept.mp4");
    clip_peers::write_file(out, *got);
    auto streams = probe_streams(out);
    ASSERT_EQ(streams["streams"].size(), 2u) << streams.dump();
    EXPECT_EQ(streams["streams"][1]["codec_type"], "audio");
    expect_decodes_cleanly(out);
    const auto before = clip_peers::probe_packets(src), after = clip_peers::probe_packets(out);
    ASSERT_EQ(after.size(), 2u);
    ASSERT_EQ(after[1].size(), before[3].size()) << "every packet of the kept track";
    for (size_t k = 0; k < after[1].size(); ++k) EXPECT_EQ(after[1][k].hash, before[3][k].hash) << k;
  }
}

TEST(ClipMixPeers, LoudTracksAreClampedBeforeEncoding) {
  if (peers_missing()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  clip_peers::TempDir dir;
  const MixSource src = mix_source(dir, {{440, 0.9, 50}, {440, 0.9, 50}});
  auto got = mix_kept_audio_tracks(os::shell::Payload(src.file), {{"x-keep", "1,1"}});
  ASSERT_TRUE(got.has_value()) << got.error();
  const std::string out = dir.file("loud.mp4");
  clip_peers::write_file(out, *got);
  const auto decoded = ffmpeg_decode_audio(out);
  ASSERT_FALSE(decoded.empty());
  float peak = 0;
  for (float v : decoded) peak = std::max(peak, std::abs(v));
  EXPECT_LT(peak, 1.25f) << "the sum (about 1.8) was clamped";
  const std::vector<const std::vector<ClipAudioPacket>*> kept{&src.tracks[0], &src.tracks[1]};
  EXPECT_GT(best_snr(decoded, reference_mix(kept, true)), best_snr(decoded, reference_mix(kept, false)) + 3.0);
}

TEST(ClipMixPeers, TracksOfDifferentLengths) {
  if (peers_missing()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  clip_peers::TempDir dir;
  const MixSource src = mix_source(dir, {{440, 0.3, 30}, {660, 0.3, 50}, {880, 0.3, 45, 7000}});
  auto plan = mix_clip_content(src.file, {{"x-keep", "1,0,1"}});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_EQ(plan->input.audio_tracks.size(), 1u);
  const auto& packets = plan->input.audio_tracks[0].packets;
  ASSERT_EQ(packets.size(), 45u) << "as many packets as the longest kept track";
  // The writer stores packet times on its own 20 ms grid; what was read back is that grid.
  auto game = mix_clip_content(src.file, {{"x-keep", "1"}});
  auto mic = mix_clip_content(src.file, {{"x-keep", "0,0,1"}});
  for (size_t k = 0; k < packets.size(); ++k) {
    const uint64_t expected = k < 30 ? game->input.audio_tracks[0].packets[k].ts_us
                                     : mic->input.audio_tracks[0].packets[k].ts_us;
    EXPECT_EQ(packets[k].ts_us, expected) << k;
  }
}

}  // namespace
}  // namespace vedur::capture::clips
