#pragma once
// Running the independent media tools (ffmpeg, ffprobe) from the clip editing tests.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace clip_peers {

struct Ran {
  int rc = -1;
  std::string out;  // stdout, and stderr when asked for
};

inline Ran run(const std::string& command) {
  Ran r;
  FILE* pipe = popen(command.c_str(), "r");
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

}  // namespace clip_peers
