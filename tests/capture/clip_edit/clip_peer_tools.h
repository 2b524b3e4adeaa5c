#pragma once
// Running the independent media tools (ffmpeg, ffprobe) from the clip editing tests.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace clip_peers {

struct Ran {
  int rc = -1;
  std::string out;  // stdout, and stderr when asked for
};

inline Ran run(const std::string& command) {
  Ran r;
  FILE* pipe = popen(("exec </dev/null; " + command).c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  const int status = pclose(pipe);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline bool have(const char* tool) { return run(std::string("command -v ") + tool + " >/dev/null 2>&1").rc == 0; }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vedur-clip-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fragmented MP4 made by ffmpeg: H.264 test picture at 30 fps, one Opus tone per entry of
// `audio` (named by the handler name), `movflags` and any extra muxer options.
inline bool ffmpeg_clip(const std::string& path, double seconds, const std::vector<std::string>& audio,
                        const std::string& movflags, const std::string& extra = "-g 15 -keyint_min 15") {
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=96x64:rate=30";
  for (size_t i = 0; i < audio.size(); ++i) {
    cmd += " -f lavfi -i sine=f=" + std::to_string(330 + 110 * i) + ":sample_rate=48000";
  }
  cmd += " -t " + std::to_string(seconds) + " -map 0:v";
  for (size_t i = 0; i < audio.size(); ++i) cmd += " -map " + std::to_string(i + 1) + ":a";
  cmd += " -c:v libx264 -preset ultrafast -sc_threshold 0 " + extra + " -c:a libopus";
  for (size_t i = 0; i < audio.size(); ++i) {
    cmd += " -metadata:s:a:" + std::to_string(i) + " handler_name=" + audio[i];
  }
  cmd += " -movflags " + movflags + " -f mp4 '" + path + "' 2>&1";
  return run(cmd).rc == 0;
}

// The MD5 of every decoded video frame, in order.
inline std::vector<std::string> frame_md5s(const std::string& path) {
  Ran r = run("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v -f framemd5 - 2>/dev/null");
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t eol = r.out.find('\n', pos);
    if (eol == std::string::npos) eol = r.out.size();
    std::string line = r.out.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line.substr(line.rfind(',') + 2));
  }
  return out;
}

// One packet as ffprobe reads it: presentation time in seconds and the MD5 of its bytes.
struct ProbedPacket {
  double pts = 0;
  std::string hash;
};

// Every stream's packets in file order, as ffprobe lists them.
inline std::vector<std::vector<ProbedPacket>> probe_packets(const std::string& path) {
  Ran r = run("ffprobe -v error -show_entries packet=stream_index,pts_time,data_hash -show_data_hash md5 "
              "-of csv=p=0 '" + path + "' 2>/dev/null");
  std::vector<std::vector<ProbedPacket>> out;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t eol = r.out.find('\n', pos);
    if (eol == std::string::npos) eol = r.out.size();
    const std::string line = r.out.substr(pos, eol - pos);
    pos = eol + 1;
    const size_t a = line.find(','), b = line.find(',', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const auto stream = static_cast<size_t>(std::stoul(line.substr(0, a)));
    if (out.size() <= stream) out.resize(stream + 1);
    out[stream].push_back({std::stod(line.substr(a + 1, b - a - 1)), line.substr(b + 1)});
  }
  return out;
}

// The presentation time in seconds of every buffer GStreamer's demuxer gives on `pad`
// ("video_0", "audio_1", ...), in order; one stream per run, so that every buffer is reported.
inline std::vector<double> gst_buffer_times(const std::string& path, const std::string& pad) {
  Ran r = run("gst-launch-1.0 -v filesrc location='" + path + "' ! qtdemux name=d d." + pad +
              " ! fakesink silent=false 2>&1");
  std::vector<double> out;
  for (size_t at = r.out.find(", pts: "); at != std::string::npos; at = r.out.find(", pts: ", at + 1)) {
    unsigned h = 0, m = 0;
    double sec = 0;
    if (std::sscanf(r.out.c_str() + at + 7, "%u:%u:%lf", &h, &m, &sec) == 3) out.push_back(h * 3600.0 + m * 60.0 + sec);
  }
  return out;
}

// Every packet of `out` is the packet of `src` that lay the same time after the cut: one shift
// for every stream, so the edit moved the tracks together and none against another. Output
// stream i is source stream `from[i]` (default: the same index); stream 0 is the video, whose
// run of pictures fixes the shift. ffprobe identifies the packets by their bytes; GStreamer,
// where it is installed, must read the same times.
// `before` and `after` are what probe_packets read of `src` and `out`.
inline void expect_tracks_in_step(const std::vector<std::vector<ProbedPacket>>& before, const std::string& src,
                                  const std::vector<std::vector<ProbedPacket>>& after, const std::string& out,
                                  std::vector<size_t> from = {}) {
  ASSERT_FALSE(after.empty());
  if (from.empty()) {
    for (size_t s = 0; s < after.size(); ++s) from.push_back(s);
  }
  ASSERT_EQ(from.size(), after.size());
  // Where each output stream's packets begin in its source stream: the first place the whole
  // run of bytes matches (for the video), or the packet with the same bytes at the shifted time.
  auto run_at = [&](size_t s, size_t j) {
    const auto& source = before[from[s]];
    if (j + after[s].size() > source.size()) return false;
    for (size_t k = 0; k < after[s].size(); ++k) {
      if (after[s][k].hash != source[j + k].hash) return false;
    }
    return true;
  };
  ASSERT_LT(from[0], before.size());
  ASSERT_FALSE(after[0].empty());
  std::optional<size_t> video_at;
  for (size_t j = 0; j < before[from[0]].size() && !video_at; ++j) {
    if (run_at(0, j)) video_at = j;
  }
  ASSERT_TRUE(video_at) << "the pictures are no run of the source's";
  const double shift = before[from[0]][*video_at].pts - after[0][0].pts;
  constexpr double kTick = 1e-4;  // the rounding of one tick and of the six decimals printed
  std::vector<size_t> starts(after.size());
  for (size_t s = 0; s < after.size(); ++s) {
    SCOPED_TRACE("stream " + std::to_string(s));
    ASSERT_LT(from[s], before.size());
    ASSERT_FALSE(after[s].empty());
    const auto& source = before[from[s]];
    std::optional<size_t> at;
    for (size_t j = 0; j < source.size() && !at; ++j) {
      if (std::abs(source[j].pts - (after[s][0].pts + shift)) < kTick && run_at(s, j)) at = j;
    }
    ASSERT_TRUE(at) << "the packets from " << after[s][0].pts << " s on are no run of the source's packets "
                    << shift << " s later";
    starts[s] = *at;
    for (size_t k = 0; k < after[s].size(); ++k) {
      EXPECT_NEAR(after[s][k].pts + shift, source[*at + k].pts, kTick) << k;
    }
  }
  if (!have("gst-launch-1.0")) return;
  size_t audio = 0;
  for (size_t s = 0; s < after.size(); ++s) {
    SCOPED_TRACE("GStreamer, stream " + std::to_string(s));
    const std::string pad_out = s == 0 ? "video_0" : "audio_" + std::to_string(audio++);
    const std::string pad_src = from[s] == 0 ? "video_0" : "audio_" + std::to_string(from[s] - 1);
    const auto times_out = gst_buffer_times(out, pad_out);
    const auto times_src = gst_buffer_times(src, pad_src);
    ASSERT_EQ(times_out.size(), after[s].size());
    ASSERT_EQ(times_src.size(), before[from[s]].size());
    for (size_t k = 0; k < times_out.size(); ++k) {
      EXPECT_NEAR(times_out[k] + shift, times_src[starts[s] + k], kTick) << k;
    }
  }
}
inline void expect_tracks_in_step(const std::string& src, const std::string& out, std::vector<size_t> from = {}) {
  expect_tracks_in_step(probe_packets(src), src, probe_packets(out), out, std::move(from));
}

}  // namespace clip_peers
