// The replay ring and the clip cut on a virtual clock: trimming by keyframe groups, audio frames
// on one origin, the cut's start keyframe, audio and duration, its refusals in order, and a
// steady ring's clip; then a ring fed by libaom and libopus, cut into a clip that ffprobe and
// ffmpeg read.

#include <gtest/gtest.h>

#include "capture/clips/clip_cut.h"
#include "capture/clips/ring.h"
#include "clip_peers.h"
#include "core/clock.h"
#include "support/log_capture.h"

namespace vedur::capture::clips {
namespace {

using namespace clips_test;
using std::chrono::microseconds;

constexpr uint64_t kSec = 1'000'000;

SharedBytes ring_test_bytes(size_t n, uint8_t fill) { return share_bytes(Bytes(n, fill)); }

RingAudioFrame ring_test_audio(uint8_t fill = 1) {
  return {{ring_test_bytes(3, fill), ring_test_bytes(4, fill), ring_test_bytes(5, fill)}};
}

// A ring filled on a virtual clock: one sample every `step_us`, a keyframe every `gop_us`,
// pushed with the ring clock at the moment of the push.
struct RingTestFeed {
  core::VirtualClock clock{core::WallTime(std::chrono::seconds(1'700'000'000)), false};
  std::shared_ptr<ReplayRing> ring;

  RingTestFeed(uint64_t window_us, uint32_t fps) {
    ring = ReplayRing::create(clock, window_us, fps, false);
    ring->describe_stream({64, 64, fps, false, false});
  }
  // Pushes samples at ring times [from, to) every step, keyframes on multiples of gop.
  void video(uint64_t from, uint64_t to, uint64_t step, uint64_t gop) {
    for (uint64_t t = from; t < to; t += step) {
      clock.advance(microseconds(t) - (clock.now() - ring->start()));
      const uint64_t now = ring->clock_us(clock.now());
      ring->push_video(RingVideoSample{ring_test_bytes(10, uint8_t(t / step)), now, t % gop == 0});
    }
  }
  RingState state() const {
    return ring->read([](const RingState& s) { return s; });
  }
};

TEST(ReplayRingTest, RingClockIsWholeSecondsAndTruncatedMicroseconds) {
  core::VirtualClock clock;
  const auto start = clock.now();
  EXPECT_EQ(ring_clock_us(start, start), 0u);
  EXPECT_EQ(ring_clock_us(start, start + std::chrono::nanoseconds(1'500'000'999)), 1'500'000u);
  EXPECT_EQ(ring_clock_us(start, start + std::chrono::nanoseconds(2'000'001'999)), 2'000'001u);
  EXPECT_EQ(ring_clock_us(start, start - std::chrono::seconds(1)), 0u);
  auto ring = ReplayRing::create(clock, 30 * kSec, 60, true);
  clock.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(ring->clock_us(clock.now()), 250'000u);
  const RingState s = ring->read([](const RingState& r) { return r; });
  EXPECT_EQ(s.retention_us, 36 * kSec);
  EXPECT_EQ(s.stream.fps, 60u);
  EXPECT_TRUE(s.stream.h264);
  EXPECT_FALSE(s.stream.ten_bit);
  EXPECT_EQ(s.stream.width, 0u);
  EXPECT_EQ(s.audio_origin_us, 0u);
}

TEST(ReplayRingTest, VideoTrimDropsWholeGroupsOnlyPastTheRetention) {
  struct Row {
    const char* name;
    uint64_t until_us;  // samples every 500 ms in [0, until)
    uint64_t gop_us;
    uint64_t front_us;  // expected front after the last push
  };
  const std::vector<Row> rows = {
      // Newest 50 s, retention 36 s: the keyframe at 14 s is exactly 36 s old, so the group from
      // 12 s stays; every earlier group was followed by a keyframe more than 36 s old.
      {"keyframes_every_2s", 50 * kSec + 1, 2 * kSec, 12 * kSec},
      {"keyframe_exactly_retention_old_keeps_group_before", 38 * kSec + 1, 2 * kSec, 0},
      {"one_step_later_drops_it", 38 * kSec + 500'001, 2 * kSec, 2 * kSec},
      {"only_the_front_is_a_keyframe", 120 * kSec, 1000 * kSec, 0},
  };
  for (const auto& row : rows) {
    RingTestFeed feed(30 * kSec, 30);
    feed.video(0, row.until_us, 500'000, row.gop_us);
    const RingState s = feed.state();
    ASSERT_FALSE(s.video.empty()) << row.name;
    EXPECT_EQ(s.video.front().timestamp_us, row.front_us) << row.name;
    EXPECT_TRUE(s.video.front().keyframe) << row.name;
    uint64_t bytes = 0;
    for (const auto& v : s.video) bytes += v.data->size();
    EXPECT_EQ(s.video_bytes, bytes) << row.name;
  }
}

TEST(ReplayRingTest, AudioTrimFollowsTheRetentionFromItsOrigin) {
  struct Row {
    const char* name;
    bool with_video;
    uint64_t newest_us;
    uint64_t origin_us;
    size_t frames;
    uint64_t expect_origin_us;
    size_t expect_frames;
  };
  const std::vector<Row> rows = {
      {"no_video_leaves_audio", false, 0, 0, 2500, 0, 2500},
      // Newest 50 s: frames go until the origin is within 36 s of it (14 s), 20 ms each.
      {"old_frames_leave", true, 50 * kSec, 0, 2500, 14 * kSec, 1800},
      // The audio ends at 30 s, not more than retention + 20 ms after the start: nothing leaves.
      {"short_audio_stays", true, 50 * kSec, 0, 1500, 0, 1500},
      // Ends exactly retention + 20 ms: stays; one frame more and the trim runs.
      {"end_at_bound_stays", true, 50 * kSec, 0, 1801, 0, 1801},
      {"end_past_bound_trims", true, 50 * kSec, 0, 1802, 14 * kSec, 1802 - 700},
      {"origin_already_recent", true, 50 * kSec, 20 * kSec, 100, 20 * kSec, 100},
  };
  for (const auto& row : rows) {
    RingState s;
    s.window_us = 30 * kSec;
    s.retention_us = 36 * kSec;
    s.audio_origin_us = row.origin_us;
    for (size_t i = 0; i < row.frames; ++i) s.audio.push_back(ring_test_audio());
    s.audio_bytes = row.frames * 12;
    if (row.with_video) s.video.push_back({ring_test_bytes(1, 0), row.newest_us, true});
    trim_replay_ring(s);
    EXPECT_EQ(s.audio_origin_us, row.expect_origin_us) << row.name;
    EXPECT_EQ(s.audio.size(), row.expect_frames) << row.name;
    EXPECT_EQ(s.audio_bytes, row.expect_frames * 12) << row.name;
  }
}

TEST(ReplayRingTest, AudioFramesWithAnEmptyPacketAreNotQueued) {
  core::VirtualClock clock;
  auto ring = ReplayRing::create(clock, 30 * kSec, 30, false);
  EXPECT_TRUE(ring->push_audio(ring_test_audio()));
  RingAudioFrame hollow = ring_test_audio();
  hollow.packets[1] = share_bytes({});
  EXPECT_FALSE(ring->push_audio(hollow));
  hollow.packets[1] = nullptr;
  EXPECT_FALSE(ring->push_audio(hollow));
  ring->set_audio_origin(123'000);
  const RingState s = ring->read([](const RingState& r) { return r; });
  EXPECT_EQ(s.audio.size(), 1u);
  EXPECT_EQ(s.audio_origin_us, 123'000u);
}

// --- selection ----------------------------------------------------------------------------

RingState cut_test_ring(std::vector<std::pair<uint64_t, bool>> video, uint64_t window_us = 30 * kSec,
                        uint32_t fps = 30) {
  RingState s;
  s.window_us = window_us;
  s.retention_us = window_us + kRingExtraRetentionUs;
  s.stream = {64, 64, fps, true, false};
  uint8_t n = 0;
  for (auto [ts, key] : video) s.video.push_back({ring_test_bytes(4, n++), ts, key});
  return s;
}

std::vector<std::pair<uint64_t, bool>> cut_test_gops(uint64_t until, uint64_t step, uint64_t gop) {
  std::vector<std::pair<uint64_t, bool>> v;
  for (uint64_t t = 0; t <= until; t += step) v.push_back({t, t % gop == 0});
  return v;
}

TEST(ClipCutSelect, StartKeyframeAndDuration) {
  struct Row {
    const char* name;
    RingState ring;
    uint64_t start_us;
    uint64_t duration_ms;
  };
  std::vector<Row> rows;
  rows.push_back({"only_keyframe_oldest_span_short", cut_test_ring({{5 * kSec, true}, {6 * kSec, false}, {7'500'000, false}}),
                  5 * kSec, 2500 + 33});
  rows.push_back({"keyframes_every_2s_newest_40s", cut_test_ring(cut_test_gops(40 * kSec, 500'000, 2 * kSec)), 10 * kSec,
                  30'000 + 33});
  rows.push_back({"keyframe_exactly_window_old", cut_test_ring({{1 * kSec, true}, {4 * kSec, true}, {7 * kSec, false}}, 3 * kSec),
                  4 * kSec, 3000 + 33});
  rows.push_back({"newest_keyframe_before_threshold", cut_test_ring({{0, true}, {1 * kSec, true}, {2 * kSec, true}, {3'500'000, true}}, 2 * kSec),
                  1 * kSec, 2500 + 33});
  rows.push_back({"fps_zero_counts_as_one", cut_test_ring({{0, true}, {1000, false}}, 30 * kSec, 0), 0, 1 + 1000});
  for (auto& row : rows) {
    auto sel = select_clip(row.ring);
    ASSERT_TRUE(sel) << row.name << ": " << sel.error();
    EXPECT_EQ(sel->duration_ms, row.duration_ms) << row.name;
    ASSERT_FALSE(sel->input.video.empty());
    EXPECT_EQ(sel->input.video.front().timestamp_us, 0u) << row.name;
    EXPECT_TRUE(sel->input.video.front().keyframe) << row.name;
    // Every sample from the start on, shifted to the clip's time, sharing the ring's bytes.
    size_t expect = 0;
    for (const auto& v : row.ring.video) expect += v.timestamp_us >= row.start_us;
    ASSERT_EQ(sel->input.video.size(), expect) << row.name;
    const auto& back = row.ring.video.back();
    EXPECT_EQ(sel->input.video.back().timestamp_us, back.timestamp_us - row.start_us) << row.name;
    EXPECT_EQ(sel->input.video.back().data.get(), back.data.get()) << row.name;
    EXPECT_EQ(sel->input.fps, row.ring.stream.fps);
  }
}

TEST(ClipCutSelect, AudioFramesAroundTheStartAndTheNewestSample) {
  // Start keyframe at 1 s, newest sample at 2 s; frames from origin 940 ms, 20 ms each.
  RingState ring = cut_test_ring({{500'000, false}, {1 * kSec, true}, {2 * kSec, false}});
  ring.audio_origin_us = 940'000;
  for (int i = 0; i < 60; ++i) ring.audio.push_back(ring_test_audio(uint8_t(i)));
  auto sel = select_clip(ring);
  ASSERT_TRUE(sel) << sel.error();
  const auto& tracks = sel->input.audio_tracks;
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[0].name, "Game");
  EXPECT_EQ(tracks[1].name, "Friends");
  EXPECT_EQ(tracks[2].name, "Mic");
  // Frame 2 (980..1000 ms) ends exactly at the start: not taken. Frame 3 (1000 ms) is the first;
  // frame 54 begins exactly 20 ms after the newest sample: taken; frame 55 is not.
  for (const auto& t : tracks) {
    ASSERT_EQ(t.packets.size(), 52u) << t.name;
    EXPECT_EQ(t.packets.front().ts_us, 0u);
    EXPECT_EQ(t.packets.back().ts_us, 1'020'000u);
  }
  EXPECT_EQ(tracks[0].packets.front().data.get(), ring.audio[3].packets[0].get());
  EXPECT_EQ(tracks[2].packets.back().data.get(), ring.audio[54].packets[2].get());

  // A frame that begins before the start keyframe (990 ms) gets clip time 0.
  ring.audio_origin_us = 990'000;
  sel = select_clip(ring);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->input.audio_tracks[1].packets.at(0).ts_us, 0u);
  EXPECT_EQ(sel->input.audio_tracks[1].packets.at(1).ts_us, 10'000u);

  // No audio: three empty tracks.
  ring.audio.clear();
  sel = select_clip(ring);
  ASSERT_TRUE(sel);
  ASSERT_EQ(sel->input.audio_tracks.size(), 3u);
  for (const auto& t : sel->input.audio_tracks) EXPECT_TRUE(t.packets.empty());
}

// A steady ring at 30 fps, keyframes every 2 s, a 30 s window: every clip covers the window and
// less than one keyframe group more, and the ring holds less than retention + one group.
TEST(ClipCutSelect, SteadyRingClipSpansTheWindowPlusLessThanOneGroup) {
  RingTestFeed feed(30 * kSec, 30);
  const uint64_t step = 33'333, gop = 60 * step;
  for (uint64_t until = 40 * kSec; until <= 100 * kSec; until += 7 * kSec + 123'457) {
    const uint64_t from = feed.state().video.empty() ? 0 : feed.state().video.back().timestamp_us + step;
    feed.video(from - from % step, until, step, gop);
    const RingState s = feed.state();
    const uint64_t newest = s.video.back().timestamp_us;
    EXPECT_LT(newest - s.video.front().timestamp_us, s.retention_us + gop);
    auto sel = select_clip(s);
    ASSERT_TRUE(sel) << sel.error();
    const uint64_t span = sel->input.video.back().timestamp_us;
    EXPECT_GE(span, s.window_us) << "at " << newest;
    EXPECT_LT(span, s.window_us + gop) << "at " << newest;
    EXPECT_EQ(sel->duration_ms, span / 1000 + 33);
  }
}

// --- the cut with its sources -----------------------------------------------------------------

struct CutTestSlots {
  std::optional<std::string> stop_reason;
  std::shared_ptr<ReplayRing> session_ring;
  bool supervisor = false;
  bool game_only = false;
  int session_holds = 0;

  ReplayCutSources sources() {
    return {[this] { return stop_reason; },
            [this](const std::function<void(ReplayRing*)>& body) {
              ++session_holds;
              body(session_ring.get());
            },
            [this] { return supervisor; }, [this] { return game_only; }};
  }
};

TEST(ClipCutTest, RefusalsInTheirOrder) {
  core::VirtualClock clock;
  auto ring_with = [&](std::vector<std::pair<uint64_t, bool>> video) {
    auto ring = ReplayRing::create(clock, 30 * kSec, 30, true);
    for (auto [ts, key] : video) {
      ring->push_video(RingVideoSample{share_bytes(Bytes{0, 0, 0, 1, 0x41, 0x01}), ts, key});
    }
    return ring;
  };
  struct Row {
    const char* name;
    std::optional<std::string> stop_reason;
    std::shared_ptr<ReplayRing> ring;
    bool supervisor;
    bool game_only;
    std::string error;
  };
  const auto filled = ring_with({{0, true}, {33'333, false}});
  const std::vector<Row> rows = {
      {"stop_reason_first_even_with_a_ring", "Encode: lost device", filled, true, false, "instant replay stopped: Encode: lost device"},
      {"no_session_no_supervisor", std::nullopt, nullptr, false, true, "instant replay is not running"},
      {"game_only_between_games", std::nullopt, nullptr, true, true, "no game running — the ring only records in-game"},
      {"screen_mode_between_sessions", std::nullopt, nullptr, true, false, "the ring is restarting — try again in a second"},
      {"empty_ring", std::nullopt, ring_with({}), true, false, "nothing buffered yet"},
      {"no_keyframe_yet", std::nullopt, ring_with({{0, false}, {33'333, false}}), true, false, "no keyframe in the buffer yet"},
      // The cut's writer refuses a key frame without parameter sets, with its own text.
      {"writer_text_unchanged", std::nullopt, filled, true, false, "no SPS/PPS in first keyframe"},
  };
  for (const auto& row : rows) {
    CutTestSlots slots{row.stop_reason, row.ring, row.supervisor, row.game_only};
    const size_t before = row.ring ? row.ring->read([](const RingState& s) { return s.video.size(); }) : 0;
    auto cut = cut_replay_clip(slots.sources());
    ASSERT_FALSE(cut) << row.name;
    EXPECT_EQ(cut.error(), row.error) << row.name;
    EXPECT_EQ(slots.session_holds, row.stop_reason ? 0 : 1) << row.name;
    if (row.ring) {
      EXPECT_EQ(row.ring->read([](const RingState& s) { return s.video.size(); }), before) << row.name;
    }
  }
}

// A ring fed the way the replay threads feed it, with libaom pictures and libopus frames on a
// virtual clock, cut into a clip that ffprobe and ffmpeg read: 4 streams, the window and less
// than one group, three tracks of equal length, and the cut's log line.
TEST(ClipCutTest, RingOfRealStreamsCutsIntoAPlayableClip) {
  const uint32_t fps = 30;
  const int pictures = 75;  // 2.5 s; keyframes every 15 pictures (0.5 s); window 1 s
  std::set<int> keys;
  for (int i = 0; i < pictures; i += 15) keys.insert(i);
  const auto frames = encode_frames(Codec::Av1, pictures, keys, fps);
  ASSERT_EQ(frames.size(), size_t(pictures));
  const auto game = opus_packets(130, 300), friends = opus_packets(130, 600), mic = opus_packets(130, 900);

  core::VirtualClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)), false);
  auto ring = ReplayRing::create(clock, 1 * kSec, fps, false);
  ring->describe_stream({64, 64, fps, false, false});
  clock.advance(std::chrono::milliseconds(7));
  ring->set_audio_origin(ring->clock_us(clock.now()));
  size_t audio_pushed = 0;
  for (int i = 0; i < pictures; ++i) {
    const uint64_t now = ring->clock_us(clock.now());
    ring->push_video(RingVideoSample{share_bytes(frames[size_t(i)].data), now, frames[size_t(i)].keyframe});
    // Audio frames due by now (origin 7 ms, 20 ms each).
    while (7'000 + (audio_pushed + 1) * 20'000 <= now + 20'000 && audio_pushed < game.size()) {
      ASSERT_TRUE(ring->push_audio({{share_bytes(game[audio_pushed]), share_bytes(friends[audio_pushed]),
                                     share_bytes(mic[audio_pushed])}}));
      ++audio_pushed;
    }
    clock.advance(microseconds(33'333));
  }

  CutTestSlots slots{std::nullopt, ring, true, false};
  test::LogCapture logs;
  auto cut = cut_replay_clip(slots.sources());
  ASSERT_TRUE(cut) << cut.error();
  // Pictures at 7 ms + i × 33,333 µs; newest i = 74. Start: the newest keyframe at or before
  // newest − 1 s is picture 30 (picture 45 is 0.97 s old), so 45 pictures and 3 keyframes.
  const uint64_t newest = 74 * 33'333, start = 30 * 33'333;
  EXPECT_EQ(cut->duration_ms, (newest - start) / 1000 + 1000 / fps);
  const auto lines = logs.messages("app_lib::capture::clips::replay");
  ASSERT_EQ(lines.size(), 1u);
  const std::string head = fmt::format("[Replay] clipped {} ms → {} bytes (45 video samples, ",
                                       cut->duration_ms, cut->bytes.size());
  EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" audio samples × 3 tracks)")) << lines[0];

  // Streamed, the cut is the same file.
  Bytes streamed;
  auto written = cut_replay_clip_to(slots.sources(), [&](std::span<const uint8_t> piece) {
    streamed.insert(streamed.end(), piece.begin(), piece.end());
    return Ok();
  });
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->bytes, cut->bytes.size());
  EXPECT_EQ(written->duration_ms, cut->duration_ms);
  EXPECT_TRUE(streamed == cut->bytes);

  TempDir dir;
  const auto clip = dir.write("cut.mp4", cut->bytes);
  const Json probe = ffprobe_json(clip);
  ASSERT_EQ(probe["streams"].size(), 4u);
  size_t video = 0, key = 0;
  std::vector<size_t> audio(3, 0);
  int64_t first_pts = -1;
  for (const auto& p : probe["packets"]) {
    const int s = p["stream_index"];
    if (s == 0) {
      if (first_pts < 0) first_pts = p["pts"];
      ++video;
      key += std::string(p["flags"]).find('K') != std::string::npos;
    } else {
      ++audio[size_t(s - 1)];
    }
  }
  EXPECT_EQ(first_pts, 0);
  EXPECT_EQ(video, 45u);
  EXPECT_EQ(key, 3u);
  EXPECT_EQ(audio[0], audio[1]);
  EXPECT_EQ(audio[1], audio[2]);
  EXPECT_GE(audio[0], 50u);  // a second of audio at least
  const CommandRun ff = run_command("ffmpeg -nostdin -v error -xerror -i '" + clip.string() + "' -map 0 -f null - 2>&1");
  EXPECT_EQ(ff.status, 0) << ff.output;
  EXPECT_EQ(ff.output, "");
}

}  // namespace
}  // namespace vedur::capture::clips
