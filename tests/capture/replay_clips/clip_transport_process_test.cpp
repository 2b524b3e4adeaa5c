// Clips as large as the instant replay can make, through the real program over its control
// socket: a staged clip of that size read back byte for byte, trimmed and mixed, each answer
// read by ffprobe, `ffmpeg -xerror` and GStreamer with its tracks in step; and a staged file far
// larger than any clip refused at once with a clear error. The client streams the large lines
// in and out of files, so the test holds no clip in memory while it talks to the program.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "capture/clip_edit/clip_peer_tools.h"
#include "capture/clips/clip_memory.h"
#include "core/base64.h"
#include "largest_clip.h"
#include "streaming_client.h"
#include "vedur_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vedur::testing::ControlClient;
using vedur::testing::VedurHome;
using vedur::testing::VedurProcess;
namespace tfs = std::filesystem;
using streaming_client::StreamingClient;

// Output (standard error included) and exit status of a shell command line.
clip_peers::Ran transport_run(const std::string& line) { return clip_peers::run(line + " 2>&1"); }

// A sink that compares an answer with the file `path` as it comes; `same` ends false at the
// first difference (or when the answer runs past the file).
StreamingClient::AnswerSink compare_with(const tfs::path& path, bool& same) {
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
  double start = 0, duration = 0;
};

// Each stream as ffprobe reads the file.
std::vector<StreamTimes> probe_streams(const tfs::path& file) {
  const auto [rc, out] = transport_run("ffprobe -v error -show_entries "
                                       "stream=codec_type,codec_name,start_time,duration:stream_tags=handler_name -of json '" +
                                       file.string() + "'");
  EXPECT_EQ(rc, 0) << out;
  std::vector<StreamTimes> streams;
  json parsed = json::parse(out, nullptr, false);
  if (parsed.is_discarded()) return streams;
  for (const auto& s : parsed["streams"]) {
    StreamTimes t;
    t.type = s.value("codec_type", "");
    t.codec = s.value("codec_name", "");
    t.start = std::stod(s.value("start_time", "0"));
    t.duration = std::stod(s.value("duration", "0"));
    if (s.contains("tags")) t.handler = s["tags"].value("handler_name", "");
    streams.push_back(t);
  }
  return streams;
}

// Where each stream's packets begin and end, in seconds, from the packets themselves.
struct PacketSpan {
  double first = 1e18, end = 0;
  size_t packets = 0;
};
std::vector<PacketSpan> packet_spans(const tfs::path& file) {
  const auto [rc, out] = transport_run(
      "ffprobe -v error -show_entries packet=stream_index,pts_time,duration_time -of csv=p=0 '" + file.string() + "'");
  EXPECT_EQ(rc, 0);
  std::vector<PacketSpan> spans;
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

// Every stream decodes without an error in ffmpeg and GStreamer, and each audio track's packets
// begin and end with the video's (within one 20 ms audio packet at the start, and that and one
// frame at the end).
void expect_readable_in_step(const tfs::path& file, size_t audio_tracks, const std::string& what) {
  SCOPED_TRACE(what);
  const auto streams = probe_streams(file);
  ASSERT_EQ(streams.size(), 1 + audio_tracks);
  EXPECT_EQ(streams[0].type, "video");
  EXPECT_EQ(streams[0].codec, "h264");
  for (size_t i = 1; i < streams.size(); ++i) EXPECT_EQ(streams[i].codec, "opus") << i;
  const auto spans = packet_spans(file);
  ASSERT_EQ(spans.size(), 1 + audio_tracks);
  EXPECT_GT(spans[0].packets, 0u);
  for (size_t i = 1; i < spans.size(); ++i) {
    EXPECT_NEAR(spans[i].first, spans[0].first, 0.020) << "audio track " << i << " starts apart";
    EXPECT_NEAR(spans[i].end, spans[0].end, 0.020 + 1.0 / 60) << "audio track " << i << " ends apart";
  }
  const auto [rc, decoded] = transport_run("ffmpeg -nostdin -v error -xerror -i '" + file.string() + "' -map 0 -f null -");
  EXPECT_EQ(rc, 0) << decoded;
  if (clip_peers::have("gst-launch-1.0")) {
    const auto [gst_rc, gst] = transport_run("gst-launch-1.0 -q filesrc location='" + file.string() +
                                       "' ! qtdemux name=d d.video_0 ! queue ! h264parse ! avdec_h264 ! fakesink "
                                       "d.audio_0 ! queue ! opusparse ! opusdec ! fakesink");
    EXPECT_EQ(gst_rc, 0) << gst;
  }
}

// The program's clips folder with its "Desktop" game folder made; empty when it is not known.
tfs::path desktop_clips_folder(ControlClient& control) {
  const json dir = control.call("get_clips_dir");
  EXPECT_EQ(dir.value("type", ""), "resolve") << dir.dump();
  if (!dir.contains("value") || !dir["value"].is_string()) return {};
  const tfs::path clips = dir["value"].get<std::string>();
  tfs::create_directories(clips / "Desktop");
  return clips;
}

TEST(ClipTransportProcess, TheLargestClipIsReadTrimmedAndMixedOverTheSocket) {
  if (!clip_peers::have("ffmpeg") || !clip_peers::have("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient control(home.control_socket());
  const tfs::path clips = desktop_clips_folder(control);
  ASSERT_FALSE(clips.empty());
  const tfs::path staged = clips / "Desktop" / "clip-1700000000000.mp4";
  // As large as a clip of the longest window at the highest rate can be, boxes and all.
  const uint64_t largest = vedur::capture::clips::kLargestClipBytes - (256u << 10);
  auto made = largest_clip::write_large_clip(staged, home.root, largest);
  ASSERT_TRUE(made.error.empty()) << made.error;
  ASSERT_GE(made.bytes, largest - (64u << 10));
  ASSERT_LE(made.bytes, largest);
  ASSERT_EQ(made.keyframes, 46u);

  expect_readable_in_step(staged, 3, "the staged clip");

  // Each answer is checked as it comes or kept only while it is looked at: the disk holds the
  // clip and at most one answer.
  StreamingClient client(home.control_socket());
  bool same = false;
  json answer = client.call("read_local_clip", {{"path", staged.string()}}, std::nullopt, {}, compare_with(staged, same));
  ASSERT_EQ(answer.value("type", ""), "resolve") << answer.dump() << client.failure();
  EXPECT_EQ(answer["size"], made.bytes);
  EXPECT_TRUE(same) << "the read answers the file's bytes";

  const tfs::path trimmed = home.root / "trimmed.mp4";
  answer = client.call("trim_clip", {}, staged, {{"x-start-ms", "10000"}, {"x-end-ms", "80000"}},
                       StreamingClient::to_file(trimmed));
  ASSERT_EQ(answer.value("type", ""), "resolve") << answer.dump() << client.failure();
  ASSERT_EQ(answer["size"], tfs::file_size(trimmed));
  const auto trimmed_spans = packet_spans(trimmed);
  ASSERT_FALSE(trimmed_spans.empty());
  // Whole 2 s fragments around 10..80 s: 70 s and at most a fragment more on either side.
  EXPECT_GE(trimmed_spans[0].packets, 70u * 60);
  EXPECT_LE(trimmed_spans[0].packets, 74u * 60);
  expect_readable_in_step(trimmed, 3, "trimmed");
  tfs::remove(trimmed);

  const tfs::path mixed = home.root / "mixed.mp4";
  answer = client.call("mix_clip_audio", {}, staged, {{"x-keep", "1,0,1"}}, StreamingClient::to_file(mixed));
  ASSERT_EQ(answer.value("type", ""), "resolve") << answer.dump() << client.failure();
  ASSERT_EQ(answer["size"], tfs::file_size(mixed));
  const auto mixed_streams = probe_streams(mixed);
  ASSERT_EQ(mixed_streams.size(), 2u);
  EXPECT_EQ(mixed_streams[1].handler, "Vedur Audio");
  EXPECT_EQ(packet_spans(mixed)[0].packets, made.video_samples);
  expect_readable_in_step(mixed, 1, "mixed");
  tfs::remove(mixed);

  EXPECT_EQ(control.call("quit_now").value("type", ""), "resolve");
  EXPECT_EQ(vedur.wait(), 0);
}

TEST(ClipTransportProcess, AFileFarLargerThanAnyClipIsRefusedBeforeItIsRead) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient control(home.control_socket());
  const tfs::path clips = desktop_clips_folder(control);
  ASSERT_FALSE(clips.empty());
  // 4 GiB of holes: nothing of it is on the disk.
  const tfs::path huge = clips / "Desktop" / "clip-1700000000001.mp4";
  { std::ofstream touch(huge); }
  tfs::resize_file(huge, uint64_t{4} << 30);
  const json refused = control.call("read_local_clip", {{"path", huge.string()}});
  EXPECT_EQ(refused.value("type", ""), "reject") << refused.dump();
  EXPECT_EQ(refused.value("error", ""),
            "read clip: " + tfs::canonical(huge).string() + " holds 4294967296 bytes, more than any clip (1610612736 bytes)");
  // The program is still there and answers.
  EXPECT_EQ(control.call("get_clips_dir").value("type", ""), "resolve");
  EXPECT_EQ(control.call("quit_now").value("type", ""), "resolve");
  EXPECT_EQ(vedur.wait(), 0);
}

}  // namespace
