#pragma once
// What a clip that went through the program over its control socket must be, read by outside
// tools: ffprobe finds its streams, `ffmpeg -xerror` and GStreamer decode it, and each audio
// track's packets begin and end with the video's. Each check answers what is wrong (empty when
// nothing is), so the process test and the benchmark at the real size judge a clip alike.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capture/clip_edit/clip_peer_tools.h"
#include "streaming_client.h"

namespace clip_transport {

namespace ctfs = std::filesystem;
using nlohmann::json;

// Output (standard error included) and exit status of a shell command line.
inline clip_peers::Ran transport_run(const std::string& line) { return clip_peers::run(line + " 2>&1"); }

// A sink that compares an answer with the file `path` as it comes; `same` ends false at the
// first difference (or when the answer runs past the file).
inline streaming_client::StreamingClient::AnswerSink compare_with(const ctfs::path& path, bool& same) {
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  same = static_cast<bool>(*in);
  return [in, &same](std::span<const uint8_t> piece) {
    std::vector<char> expected(piece.size());
    in->read(expected.data(), static_cast<std::streamsize>(expected.size()));
    same = same && static_cast<size_t>(in->gcount()) == piece.size() &&
           std::equal(piece.begin(), piece.end(), expected.begin(),
                      [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
    return true;
  };
}

struct StreamTimes {
  std::string type, codec, handler;
};

// Each stream as ffprobe reads the file; `problem` says why there are none.
inline std::vector<StreamTimes> probe_streams(const ctfs::path& file, std::string& problem) {
  const auto [rc, out] = transport_run(
      "ffprobe -v error -show_entries stream=codec_type,codec_name:stream_tags=handler_name -of json '" +
      file.string() + "'");
  std::vector<StreamTimes> streams;
  json parsed = json::parse(out, nullptr, false);
  if (rc != 0 || parsed.is_discarded() || !parsed.contains("streams")) {
    problem = fmt::format("ffprobe cannot read the streams (exit {}): {}", rc, out.substr(0, 2000));
    return streams;
  }
  // Whatever ffprobe printed, a field of the wrong kind reads as empty rather than throwing.
  const auto text = [](const json& object, const char* key) {
    const auto it = object.is_object() ? object.find(key) : object.end();
    return object.is_object() && it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& s : parsed["streams"]) {
    StreamTimes t;
    t.type = text(s, "codec_type");
    t.codec = text(s, "codec_name");
    if (s.is_object() && s.contains("tags")) t.handler = text(s["tags"], "handler_name");
    streams.push_back(t);
  }
  return streams;
}

// Where each stream's packets begin and end, in seconds, from the packets themselves.
struct PacketSpan {
  double first = 1e18, end = 0;
  size_t packets = 0;
};
inline std::vector<PacketSpan> packet_spans(const ctfs::path& file) {
  const auto [rc, out] = transport_run(
      "ffprobe -v error -show_entries packet=stream_index,pts_time,duration_time -of csv=p=0 '" + file.string() + "'");
  std::vector<PacketSpan> spans;
  if (rc != 0) return spans;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t index = 0;
    double pts = 0, duration = 0;
    // ffprobe gives Opus packets no duration ("N/A"): ours are 20 ms each.
    const int fields = std::sscanf(line.c_str(), "%zu,%lf,%lf", &index, &pts, &duration);
    if (fields < 2) continue;
    if (fields == 2) duration = 0.020;
    if (spans.size() <= index) spans.resize(index + 1);
    spans[index].first = std::min(spans[index].first, pts);
    spans[index].end = std::max(spans[index].end, pts + duration);
    ++spans[index].packets;
  }
  return spans;
}

// What keeps `file` from being an H.264 clip with `audio_tracks` Opus tracks that every stream
// decodes without an error in ffmpeg and GStreamer, and whose audio tracks' packets begin and end
// with the video's (within one 20 ms audio packet at the start, and that and one frame at the
// end); empty when nothing does.
inline std::string readable_in_step_problems(const ctfs::path& file, size_t audio_tracks) {
  std::string problems;
  auto add = [&](const std::string& text) { problems += (problems.empty() ? "" : "; ") + text; };
  std::string probe_problem;
  const auto streams = probe_streams(file, probe_problem);
  if (!probe_problem.empty()) return probe_problem;
  if (streams.size() != 1 + audio_tracks) {
    return fmt::format("{} streams where 1 video and {} audio were expected", streams.size(), audio_tracks);
  }
  if (streams[0].type != "video" || streams[0].codec != "h264") {
    add(fmt::format("the first stream is {} {}", streams[0].type, streams[0].codec));
  }
  for (size_t i = 1; i < streams.size(); ++i) {
    if (streams[i].codec != "opus") add(fmt::format("stream {} is {}", i, streams[i].codec));
  }
  const auto spans = packet_spans(file);
  if (spans.size() != 1 + audio_tracks || spans[0].packets == 0) {
    add(fmt::format("ffprobe lists packets of {} streams", spans.size()));
  } else {
    for (size_t i = 1; i < spans.size(); ++i) {
      if (std::abs(spans[i].first - spans[0].first) > 0.020) {
        add(fmt::format("audio track {} starts at {} s, the video at {} s", i, spans[i].first, spans[0].first));
      }
      if (std::abs(spans[i].end - spans[0].end) > 0.020 + 1.0 / 60) {
        add(fmt::format("audio track {} ends at {} s, the video at {} s", i, spans[i].end, spans[0].end));
      }
    }
  }
  const auto [rc, decoded] = transport_run("ffmpeg -nostdin -v error -xerror -i '" + file.string() + "' -map 0 -f null -");
  if (rc != 0) add(fmt::format("ffmpeg fails to decode it (exit {}): {}", rc, decoded.substr(0, 2000)));
  if (clip_peers::have("gst-launch-1.0")) {
    const auto [gst_rc, gst] = transport_run("gst-launch-1.0 -q filesrc location='" + file.string() +
                                             "' ! qtdemux name=d d.video_0 ! queue ! h264parse ! avdec_h264 ! fakesink "
                                             "d.audio_0 ! queue ! opusparse ! opusdec ! fakesink");
    if (gst_rc != 0) add(fmt::format("GStreamer fails to decode it (exit {}): {}", gst_rc, gst.substr(0, 2000)));
  }
  return problems;
}

}  // namespace clip_transport
