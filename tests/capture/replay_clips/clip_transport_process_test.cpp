// Clips as large as the program takes in, through the real program over its control socket.
// The program is given a small limit (VEDUR_LARGEST_CLIP), so the largest clip is a few
// megabytes on the same code path: a staged clip of that size read back byte for byte, trimmed
// and mixed, each answer read by ffprobe, `ffmpeg -xerror` and GStreamer with its tracks in
// step. At the real limit (kLargestClipBytes; the benchmark bench/clip_io.cpp moves such a clip
// end to end) and at the given one, a staged file larger than any clip is refused before it is
// read: sparse files, so nothing of them is on the disk. The client streams the large lines in
// and out of files, so the test holds no clip in memory while it talks to the program.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "capture/clip_edit/clip_peer_tools.h"
#include "capture/clips/clip_memory.h"
#include "clip_transport_checks.h"
#include "largest_clip.h"
#include "streaming_client.h"
#include "vedur_process.h"

namespace {

using nlohmann::json;
using vedur::testing::ControlClient;
using vedur::testing::VedurHome;
using vedur::testing::VedurProcess;
namespace tfs = std::filesystem;
using clip_transport::packet_spans;
using clip_transport::readable_in_step_problems;
using streaming_client::StreamingClient;

// The largest clip the program is given: room for 8 s of the test picture and its three tracks.
constexpr uint64_t kGivenLargestClip = 4u << 20;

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
  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_LARGEST_CLIP", std::to_string(kGivenLargestClip)}});
  ControlClient control(home.control_socket());
  const tfs::path clips = desktop_clips_folder(control);
  ASSERT_FALSE(clips.empty());
  const tfs::path staged = clips / "Desktop" / "clip-1700000000000.mp4";
  // As large as the largest clip can be, boxes and all: four keyframe groups of 2 s.
  const uint64_t largest = kGivenLargestClip - (256u << 10);
  auto made = largest_clip::write_large_clip(staged, home.root, largest, 8);
  ASSERT_TRUE(made.error.empty()) << made.error;
  ASSERT_GE(made.bytes, largest - (64u << 10));
  ASSERT_LE(made.bytes, largest);
  ASSERT_EQ(made.keyframes, 4u);

  EXPECT_EQ(readable_in_step_problems(staged, 3), "") << "the staged clip";

  // Each answer is checked as it comes or kept only while it is looked at.
  StreamingClient client(home.control_socket());
  bool same = false;
  json answer = client.call("read_local_clip", {{"path", staged.string()}}, std::nullopt, {},
                            clip_transport::compare_with(staged, same));
  ASSERT_EQ(streaming_client::answer_type(answer), "resolve") << answer.dump() << client.failure();
  EXPECT_EQ(answer["size"], made.bytes);
  EXPECT_TRUE(same) << "the read answers the file's bytes";

  const tfs::path trimmed = home.root / "trimmed.mp4";
  answer = client.call("trim_clip", {}, staged, {{"x-start-ms", "3000"}, {"x-end-ms", "5000"}},
                       StreamingClient::to_file(trimmed));
  ASSERT_EQ(streaming_client::answer_type(answer), "resolve") << answer.dump() << client.failure();
  ASSERT_EQ(answer["size"], tfs::file_size(trimmed));
  const auto trimmed_spans = packet_spans(trimmed);
  ASSERT_FALSE(trimmed_spans.empty());
  // Whole 2 s fragments around 3..5 s: 2 s and at most a fragment more on either side.
  EXPECT_GE(trimmed_spans[0].packets, 2u * 60);
  EXPECT_LE(trimmed_spans[0].packets, 6u * 60);
  EXPECT_EQ(readable_in_step_problems(trimmed, 3), "") << "trimmed";

  const tfs::path mixed = home.root / "mixed.mp4";
  answer = client.call("mix_clip_audio", {}, staged, {{"x-keep", "1,0,1"}}, StreamingClient::to_file(mixed));
  ASSERT_EQ(streaming_client::answer_type(answer), "resolve") << answer.dump() << client.failure();
  ASSERT_EQ(answer["size"], tfs::file_size(mixed));
  std::string probe_problem;
  const auto mixed_streams = clip_transport::probe_streams(mixed, probe_problem);
  ASSERT_EQ(mixed_streams.size(), 2u) << probe_problem;
  EXPECT_EQ(mixed_streams[1].handler, "Vedur Audio");
  EXPECT_EQ(packet_spans(mixed)[0].packets, made.video_samples);
  EXPECT_EQ(readable_in_step_problems(mixed, 1), "") << "mixed";

  EXPECT_EQ(control.call("quit_now").value("type", ""), "resolve");
  EXPECT_EQ(vedur.wait(), 0);
}

// A staged file larger than the largest clip in force is refused before it is read; the file
// holds no data (holes), so a read would have taken its whole size. A setting that is no clip
// size is reported and leaves the real limit.
TEST(ClipTransportProcess, AFileLargerThanAnyClipIsRefusedBeforeItIsRead) {
  constexpr uint64_t kReal = vedur::capture::clips::kLargestClipBytes;
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    uint64_t size;
    uint64_t limit;         // named in the refusal
    std::string reported;   // on standard error
  } rows[] = {
      {"one byte over the real limit", {}, kReal + 1, kReal, ""},
      {"far over the real limit", {}, uint64_t{4} << 30, kReal, ""},
      {"one byte over the limit given", {{"VEDUR_LARGEST_CLIP", std::to_string(kGivenLargestClip)}},
       kGivenLargestClip + 1, kGivenLargestClip, ""},
      {"a setting that is no clip size", {{"VEDUR_LARGEST_CLIP", "6M"}}, kReal + 1, kReal,
       "VEDUR_LARGEST_CLIP: \"6M\" is not a clip size: give a decimal byte count from 1048576 (1 MiB) to "
       "1610612736 (1536 MiB); clips and raw bodies keep the limit of 1610612736 bytes"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    VedurHome home;
    VedurProcess vedur(home, {"--headless"}, r.env);
    ControlClient control(home.control_socket());
    const tfs::path clips = desktop_clips_folder(control);
    ASSERT_FALSE(clips.empty());
    const tfs::path huge = clips / "Desktop" / "clip-1700000000001.mp4";
    { std::ofstream touch(huge); }
    tfs::resize_file(huge, r.size);
    const json refused = control.call("read_local_clip", {{"path", huge.string()}});
    EXPECT_EQ(refused.value("type", ""), "reject") << refused.dump();
    EXPECT_EQ(refused.value("error", ""), "read clip: " + tfs::canonical(huge).string() + " holds " +
                                              std::to_string(r.size) + " bytes, more than any clip (" +
                                              std::to_string(r.limit) + " bytes)");
    // The program is still there and answers.
    EXPECT_EQ(control.call("get_clips_dir").value("type", ""), "resolve");
    EXPECT_EQ(control.call("quit_now").value("type", ""), "resolve");
    EXPECT_EQ(vedur.wait(), 0);
    if (r.reported.empty()) {
      EXPECT_EQ(vedur.err().find("VEDUR_LARGEST_CLIP"), std::string::npos) << vedur.err();
    } else {
      EXPECT_NE(vedur.err().find("Vedur: " + r.reported + "\n"), std::string::npos) << vedur.err();
    }
  }
}

}  // namespace
