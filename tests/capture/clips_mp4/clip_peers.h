#pragma once
// Fixtures of the clip writer tests: real encoder output (libaom 8/10-bit, openh264, libopus) at
// small sizes, and the independent readers the files are checked with (the box dump peer in
// tests/peers/, ffprobe, ffmpeg, GStreamer).

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/clips/mp4_writer.h"
#include "os/encoders/pictures.h"
#include "os/encoders/soft/av1_core.h"
#include "os/encoders/soft/h264_core.h"

namespace clips_test {

namespace fs = std::filesystem;
namespace enc = vedur::os::encoders;
using vedur::capture::clips::share_bytes;
using vedur::capture::clips::SharedBytes;
using Bytes = std::vector<uint8_t>;
using Json = nlohmann::json;

enum class Codec { Av1, Av1TenBit, H264Baseline, H264Main };

inline bool is_h264(Codec c) { return c == Codec::H264Baseline || c == Codec::H264Main; }
inline bool is_ten_bit(Codec c) { return c == Codec::Av1TenBit; }
inline const char* codec_label(Codec c) {
  switch (c) {
    case Codec::Av1: return "av1_8bit";
    case Codec::Av1TenBit: return "av1_10bit";
    case Codec::H264Baseline: return "h264_baseline";
    case Codec::H264Main: return "h264_main";
  }
  return "?";
}

struct EncodedFrame {
  Bytes data;
  bool keyframe = false;
};

// `count` pictures of a moving 64x64 picture, key frames exactly at the indices in `keys`.
inline std::vector<EncodedFrame> encode_frames(Codec codec, int count, const std::set<int>& keys,
                                               uint32_t fps = 30) {
  std::vector<EncodedFrame> out;
  const uint32_t w = 64, h = 64;
  std::unique_ptr<enc::Av1Core> av1;
  std::unique_ptr<enc::H264Core> h264;
  if (is_h264(codec)) {
    enc::H264Config c;
    c.width = w;
    c.height = h;
    c.fps = fps;
    c.bitrate_bps = 300'000;
    c.baseline = codec == Codec::H264Baseline;
    auto core = enc::H264Core::create(c);
    EXPECT_TRUE(core) << core.error();
    if (!core) return out;
    h264 = std::move(*core);
  } else {
    enc::Av1Config c;
    c.width = w;
    c.height = h;
    c.fps = fps;
    c.bitrate_bps = 300'000;
    c.ten_bit = is_ten_bit(codec);
    auto core = enc::Av1Core::create(c);
    EXPECT_TRUE(core) << core.error();
    if (!core) return out;
    av1 = std::move(*core);
  }
  for (int i = 0; i < count; ++i) {
    const auto pic = enc_test::moving_picture(w, h, i, is_ten_bit(codec));
    const bool key = keys.count(i) > 0;
    auto unit = h264 ? h264->encode(pic.view(), uint64_t(i), key) : av1->encode(pic.view(), uint64_t(i), key);
    EXPECT_TRUE(unit) << unit.error();
    if (!unit) return out;
    EXPECT_EQ(unit->keyframe, key) << "picture " << i;
    out.push_back({std::move(unit->data), unit->keyframe});
  }
  return out;
}

// `count` Opus packets of 20 ms (48 kHz stereo, the audio application) of a tone.
inline std::vector<Bytes> opus_packets(int count, double hz) {
  int error = 0;
  OpusEncoder* e = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
  EXPECT_EQ(error, OPUS_OK);
  std::vector<Bytes> out;
  if (!e) return out;
  opus_encoder_ctl(e, OPUS_SET_BITRATE(64000));
  std::vector<float> pcm(960 * 2);
  uint8_t packet[4000];
  for (int n = 0; n < count; ++n) {
    for (int i = 0; i < 960; ++i) {
      const double t = double(n * 960 + i) / 48000.0;
      pcm[2 * i] = pcm[2 * i + 1] = float(0.3 * std::sin(2 * M_PI * hz * t));
    }
    const int len = opus_encode_float(e, pcm.data(), 960, packet, sizeof packet);
    EXPECT_GT(len, 0);
    out.emplace_back(packet, packet + std::max(len, 0));
  }
  opus_encoder_destroy(e);
  return out;
}

struct CommandRun {
  int status = -1;
  std::string output;
};

// Runs a shell command, collecting stdout (and stderr when the command redirects it).
inline CommandRun run_command(const std::string& cmd) {
  CommandRun r;
  FILE* f = ::popen(("exec </dev/null; " + cmd).c_str(), "r");
  if (!f) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.output.append(buf, n);
  const int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline bool have_program(const char* name) {
  return run_command(std::string("command -v ") + name + " >/dev/null 2>&1").status == 0;
}

// A private folder for one test's files, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vedur-clips-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? fs::path(tmpl) : fs::path();
  }
  // VEDUR_KEEP_CLIPS=1 keeps the files for a look after a failure.
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty() && !std::getenv("VEDUR_KEEP_CLIPS")) fs::remove_all(path_, ec);
  }
  fs::path write(const std::string& name, const Bytes& bytes) const {
    const fs::path p = path_ / name;
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The box dump peer's reading of files (tests/peers/mp4_box_dump.py), one process for all.
inline std::vector<Json> box_dumps(const std::vector<fs::path>& files) {
  const std::string peer = std::string(VEDUR_FIXTURES) + "/../peers/mp4_box_dump.py";
  // The system interpreter: a version manager's shim in front of python3 costs seconds per call.
  const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::string cmd = std::string(python) + " '" + peer + "'";
  for (const auto& f : files) cmd += " '" + f.string() + "'";
  const CommandRun r = run_command(cmd);
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<Json> out;
  size_t pos = 0;
  while (pos < r.output.size()) {
    const size_t nl = r.output.find('\n', pos);
    const std::string line = r.output.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? r.output.size() : nl + 1;
    Json j = Json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line.substr(0, 400);
    if (j.is_discarded()) j = Json::object();
    EXPECT_TRUE(j["errors"].empty()) << j["errors"].dump();
    out.push_back(std::move(j));
  }
  EXPECT_EQ(out.size(), files.size());
  out.resize(files.size(), Json::object());
  return out;
}
inline Json box_dump(const fs::path& file) { return box_dumps({file}).front(); }

// Every box of `type` in the dump, depth first, in file order.
inline void collect_boxes(const Json& boxes, const std::string& type, std::vector<Json>& out) {
  for (const auto& b : boxes) {
    if (b["type"] == type) out.push_back(b);
    collect_boxes(b["children"], type, out);
  }
}
inline std::vector<Json> boxes_of(const Json& dump, const std::string& type) {
  std::vector<Json> out;
  collect_boxes(dump["boxes"], type, out);
  return out;
}
inline std::vector<Json> children_of(const Json& box, const std::string& type) {
  std::vector<Json> out;
  for (const auto& c : box["children"]) {
    if (c["type"] == type) out.push_back(c);
  }
  return out;
}

inline std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// ffprobe's JSON for the streams and packets of a file.
inline Json ffprobe_json(const fs::path& file) {
  const CommandRun r = run_command(
      "ffprobe -v error -show_streams -show_packets -show_entries "
      "packet=stream_index,pts,dts,duration,flags,size -of json '" + file.string() + "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  Json j = Json::parse(r.output, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.output.substr(0, 400);
  return j.is_discarded() ? Json::object() : j;
}

}  // namespace clips_test
