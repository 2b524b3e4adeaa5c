#pragma once
// A clip as large as the instant replay can make, written by our own clip writer: 2 s of ffmpeg's
// H.264 test picture at 60 frames a second, one keyframe group (the replay forces a keyframe every
// 2 s), repeated for the clip's length, each picture brought to its share of the size with filler
// data (NAL type 12, which decoders skip), and the three Opus tracks "Game", "Friends" and "Mic"
// (a tone each). The repeats share their bytes, so only one group is held in memory while the
// file is streamed to disk.

#include <opus/opus.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "capture/clips/mp4_writer.h"

namespace largest_clip {

namespace lc_fs = std::filesystem;
namespace clips = vedur::capture::clips;

struct LargeClip {
  uint64_t bytes = 0;
  size_t video_samples = 0;
  size_t keyframes = 0;
  size_t audio_packets = 0;  // per track
  std::string error;         // empty when the clip was written
};

// Runs `command` with no input of the caller's.
inline int lc_run(const std::string& command) {
  const int status = std::system(("exec </dev/null; " + command).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 20 ms Opus packets of a tone, `count` of them.
inline std::vector<clips::SharedBytes> lc_tone(double hz, size_t count) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(128000));
  std::vector<clips::SharedBytes> out;
  std::vector<float> pcm(1920);
  std::vector<uint8_t> buf(1500);
  for (size_t k = 0; k < count; ++k) {
    for (size_t i = 0; i < 960; ++i) {
      const double s = 0.3 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(k * 960 + i) / 48000.0);
      pcm[2 * i] = pcm[2 * i + 1] = static_cast<float>(s);
    }
    const int n = opus_encode_float(enc, pcm.data(), 960, buf.data(), static_cast<opus_int32>(buf.size()));
    out.push_back(clips::share_bytes(std::vector<uint8_t>(buf.begin(), buf.begin() + std::max(n, 1))));
  }
  opus_encoder_destroy(enc);
  return out;
}

// Writes the clip to `out` at `target_bytes` (within a few kilobytes), `seconds` long; `scratch`
// is a folder for ffmpeg's elementary stream.
inline LargeClip write_large_clip(const lc_fs::path& out, const lc_fs::path& scratch, uint64_t target_bytes,
                                  int seconds = 92) {
  constexpr uint32_t kFps = 60;
  LargeClip made;
  const lc_fs::path h264 = scratch / "largest-clip.h264";
  const std::string encode =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x96:rate=60 -t 2"
      " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -bf 0 -g 120 -keyint_min 120 -sc_threshold 0"
      " -x264-params aud=1 -f h264 '" + h264.string() + "'";
  if (lc_run(encode) != 0) {
    made.error = "ffmpeg could not make the pictures";
    return made;
  }
  std::vector<uint8_t> stream;
  {
    std::ifstream in(h264, std::ios::binary);
    stream.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Access units start at their delimiters (NAL type 9).
  std::vector<std::vector<uint8_t>> units;
  std::vector<bool> keys;
  for (const auto nal : clips::split_annexb_nals(stream)) {
    if (nal.empty()) continue;
    const uint8_t type = nal[0] & 0x1F;
    if (type == 9 || units.empty()) {
      units.emplace_back();
      keys.push_back(false);
    }
    units.back().insert(units.back().end(), {0, 0, 0, 1});
    units.back().insert(units.back().end(), nal.begin(), nal.end());
    if (type == 5) keys.back() = true;
  }
  std::vector<uint8_t>().swap(stream);
  if (units.size() != 2 * kFps || !keys.front()) {
    made.error = "ffmpeg did not make one keyframe group of 2 s";
    return made;
  }
  const size_t frames = static_cast<size_t>(seconds) * kFps;

  clips::ClipMuxInput in;
  in.width = 160;
  in.height = 96;
  in.fps = kFps;
  in.video_entry = clips::VideoEntryFromKeyframe{true, false};
  const size_t packets = static_cast<size_t>(seconds) * 50 + 1;
  const char* names[] = {"Game", "Friends", "Mic"};
  const double tones[] = {330, 440, 550};
  for (int t = 0; t < 3; ++t) {
    const auto tone = lc_tone(tones[t], 250);
    clips::ClipAudioTrack track{names[t], {}};
    for (size_t k = 0; k < packets; ++k) track.packets.push_back({tone[k % tone.size()], k * 20'000});
    in.audio_tracks.push_back(std::move(track));
  }
  auto fill = [&](size_t filler) {
    std::vector<clips::SharedBytes> group;
    for (const auto& unit : units) {
      std::vector<uint8_t> padded = unit;
      if (filler > 0) {
        padded.insert(padded.end(), {0, 0, 0, 1, 0x0C});
        padded.resize(padded.size() + filler, 0xFF);
        padded.push_back(0x80);
      }
      group.push_back(clips::share_bytes(std::move(padded)));
    }
    in.video.clear();
    for (size_t i = 0; i < frames; ++i) {
      in.video.push_back({group[i % group.size()], i * 1'000'000 / kFps, keys[i % group.size()]});
    }
  };
  // The size without filler, then each picture's share of the rest (a filler unit costs its
  // payload, a header byte, a closing byte and a 4-byte length in the file).
  fill(0);
  uint64_t base = 0;
  auto counted = clips::write_clip_mp4_to(in, [&](std::span<const uint8_t> piece) {
    base += piece.size();
    return vedur::Ok();
  });
  if (!counted || base + 6 * frames > target_bytes) {
    made.error = counted ? "the pictures alone are larger than the target" : counted.error();
    return made;
  }
  fill((target_bytes - base) / frames - 6);
  std::FILE* file = std::fopen(out.c_str(), "wb");
  if (!file) {
    made.error = "cannot create " + out.string();
    return made;
  }
  auto written = clips::write_clip_mp4_to(in, [&](std::span<const uint8_t> piece) -> vedur::Status {
    if (std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) return vedur::Err("short write");
    made.bytes += piece.size();
    return vedur::Ok();
  });
  if (std::fclose(file) != 0 && written) written = vedur::Err("close failed");
  if (!written) made.error = written.error();
  made.video_samples = in.video.size();
  for (const auto& sample : in.video) made.keyframes += sample.keyframe ? 1 : 0;
  made.audio_packets = packets;
  return made;
}

}  // namespace largest_clip
