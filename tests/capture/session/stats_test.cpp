#include "capture/session/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/encode/amf/av1.h"
#include "capture/encode/encoder_stats.h"
#include "capture/encode/share_stats.h"
#include "capture/session/slots.h"
#include "capture/session/stream_watchers.h"
#include "capture/wire/counters.h"

using namespace vedur::capture;
using namespace vedur::capture::session;

namespace {

// Generations only grow within the process; each test's share takes new ones.
uint64_t next_generation() {
  static uint64_t g = 1000;
  return ++g;
}

// A share whose run loop has started: claimed and begun with a fresh generation.
uint64_t start_share() {
  const uint64_t gen = next_generation();
  EXPECT_TRUE(claim_capture_stats(gen));
  EXPECT_TRUE(begin_capture_stats(gen));
  return gen;
}

class CaptureStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    encode::reset_av1_pick_for_tests();  // no pick outcome: amf_av1 is null
    encode::reset_encoder_stats();
    stream_watchers.reset();
    gen_ = start_share();
  }
  void TearDown() override { end_capture_stats(gen_); }

  // Every field of the record and of its neighbours, each with a value of its own.
  static void fill() {
    auto& enc = encode::encoder_stats();
    enc.backend = encode::kStatsBackendAmf;
    enc.rc_mode = 2;
    enc.rc_peak_bps = 8000000;
    enc.rc_vbv_bits = 4000000;
    enc.rc_min_qp = 17;
    enc.rc_gop_frames = 120;
    enc.sim_rung = encode::kStatsBackendMf;
    enc.encoder_name.set("AMD \"AV1\" encoder\\1");

    auto& s = capture_stats();
    s.av1 = false;
    s.ten_bit = true;
    share_h264_baseline = true;
    s.capture_fps = 60;
    s.adapt_reason = kAdaptDelay;
    s.width = 1920;
    s.height = 1080;
    s.target_kbps = 6000;
    s.cap_kbps = 8000;
    s.loss_x10000 = 250;
    s.avg_qp_x10 = 345;
    s.bytes_sent = 1234567890123;
    s.frames_encoded = 601;
    s.encode_us = std::numeric_limits<uint64_t>::max();
    s.keyframes_emitted = 3;
    s.kf_hold_ms = 1400;
    s.idle_refreshes = 5;
    s.src_width = 2560;
    s.src_height = 1440;
    s.idr_switch = 2;
    s.invalidations = 4;
    share_srtp_enabled = true;
    s.audience_gated = false;
    s.rungs_idle = true;
    s.mid_idle = true;
    s.mid_pressure_idled = false;
    s.skipped_passes = 9;
    s.adapter.set("Sim GPU 0");

    auto& net = wire::capture_counters();
    net.wgc_frames = 700;
    net.pli = 6;
    net.nack = 40;
    net.rtx_bytes = 51200;
    net.rtx_pkts = 42;
    net.srtp_drop = 1;
    net.net_dropped_stale = 7;
    net.net_dropped_backlog = 8;

    auto& share = encode::share_stats();
    share.kf_deferred = 11;
    share.idr_join = 12;
    share.idr_repair = 13;

    stream_watchers.count = 3;
    stream_watchers.mid_demand = 1;
  }

  uint64_t gen_ = 0;
};

TEST_F(CaptureStatsTest, AFilledRecordWritesEveryKeyInOrderWithItsType) {
  fill();
  const auto snap = snapshot_capture_stats();
  ASSERT_TRUE(snap);
  EXPECT_EQ(nlohmann::ordered_json::parse(capture_stats_json(*snap)).size(), 52u);
  EXPECT_EQ(capture_stats_json(*snap),
            R"({"backend":"AMF","codec":"H264","ten_bit":true,"sim_rung":"MF","capture_fps":60,)"
            R"("adapt_reason":"delay","profile":"ConstrainedBaseline","bframes":0,"width":1920,)"
            R"("height":1080,"target_kbps":6000,"cap_kbps":8000,"loss_pct":2.5,"avg_qp":34.5,)"
            R"("bytes_sent":1234567890123,"frames_encoded":601,"wgc_frames":700,)"
            R"("encode_us":18446744073709551615,"pli":6,"nack":40,"keyframes_emitted":3,)"
            R"("kf_deferred":11,"kf_hold_ms":1400,"idle_refreshes":5,"src_width":2560,)"
            R"("src_height":1440,"rtx_bytes":51200,"rtx_pkts":42,"idr_join":12,"idr_switch":2,)"
            R"("idr_repair":13,"invalidations":4,"srtp_on":true,"srtp_drop":1,)"
            R"("audience_gated":false,"rungs_idle":true,"mid_idle":true,"mid_pressure_idled":false,)"
            R"("net_dropped_frames":15,"net_dropped_stale":7,"net_dropped_backlog":8,)"
            R"("encoder_name":"AMD \"AV1\" encoder\\1","adapter":"Sim GPU 0","amf_av1":null,)"
            R"("rc_mode":"PeakConstrainedVBR","rc_peak_bps":8000000,"rc_vbv_bits":4000000,)"
            R"("rc_min_qp":17,"rc_gop_frames":120,"skipped_passes":9,"stream_watchers":3,)"
            R"("mid_demand":1})");
}

TEST_F(CaptureStatsTest, CodecAndProfileFollowTheCodecAndBaselineFlags) {
  struct Case {
    bool av1, baseline;
    std::string_view codec, profile;
  };
  const Case cases[] = {
      {true, false, "AV1", "Main"},
      {true, true, "AV1", "Main"},
      {false, true, "H264", "ConstrainedBaseline"},
      {false, false, "H264", "High"},
  };
  for (const auto& c : cases) {
    capture_stats().av1 = c.av1;
    share_h264_baseline = c.baseline;
    const auto snap = snapshot_capture_stats();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->codec, c.codec) << c.av1 << c.baseline;
    EXPECT_EQ(snap->profile, c.profile) << c.av1 << c.baseline;
  }
}

TEST(CaptureStatsNames, CodesNameTheirValuesAndFallBackOutOfRange) {
  struct Case {
    std::string_view (*name)(uint32_t);
    uint32_t code;
    std::string_view expected;
  };
  const Case cases[] = {
      {backend_code_name, 0, "none"},
      {backend_code_name, 1, "NVENC"},
      {backend_code_name, 2, "MF"},
      {backend_code_name, 3, "AMF"},
      {backend_code_name, 4, "none"},
      {backend_code_name, 0xFFFFFFFF, "none"},
      {adapt_reason_name, 0, "cap"},
      {adapt_reason_name, 1, "loss"},
      {adapt_reason_name, 2, "delay"},
      {adapt_reason_name, 3, "content"},
      {adapt_reason_name, 4, "ramp"},
      {adapt_reason_name, 5, "cap"},
      {adapt_reason_name, 0xFFFFFFFF, "cap"},
      {rate_control_code_name, 0, "unread"},
      {rate_control_code_name, 1, "CBR"},
      {rate_control_code_name, 2, "PeakConstrainedVBR"},
      {rate_control_code_name, 3, "UnconstrainedVBR"},
      {rate_control_code_name, 4, "Quality"},
      {rate_control_code_name, 5, "LowDelayVBR"},
      {rate_control_code_name, 6, "GlobalVBR"},
      {rate_control_code_name, 7, "GlobalLowDelayVBR"},
      {rate_control_code_name, 8, "NvVBR"},
      {rate_control_code_name, 9, "NvConstQP"},
      {rate_control_code_name, 10, "LatencyConstrainedVBR"},
      {rate_control_code_name, 11, "other"},
      {rate_control_code_name, 12, "unread"},
      {rate_control_code_name, 0xFFFFFFFF, "unread"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name(c.code), c.expected) << c.code;
}

TEST(CaptureStatsNames, TheAv1PickOutcomeBecomesItsText) {
  using Kind = encode::AmfPickOutcome::Kind;
  const encode::AmfPickOutcome proved{Kind::Proved, ""};
  const encode::AmfPickOutcome not_used{Kind::NotUsed, "layer ids out of order"};
  const encode::AmfPickOutcome not_applicable{Kind::NotApplicable, ""};
  EXPECT_EQ(amf_av1_field(nullptr), std::nullopt);
  EXPECT_EQ(amf_av1_field(&proved), "L1T3");
  EXPECT_EQ(amf_av1_field(&not_used), "layer ids out of order");
  EXPECT_EQ(amf_av1_field(&not_applicable), std::nullopt);
}

TEST_F(CaptureStatsTest, StoredLossAndQpAreShownScaledAndFloatsInTheirShortestForm) {
  capture_stats().loss_x10000 = 250;
  capture_stats().avg_qp_x10 = 345;
  auto snap = snapshot_capture_stats();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->loss_pct, 2.5f);
  EXPECT_EQ(snap->avg_qp, 34.5f);

  struct Case {
    float value;
    std::string_view text;
  };
  const Case cases[] = {
      {0.1f, "0.1"},  // the float's own shortest form, not the widened double's digits
      {2.5f, "2.5"},
      {3.0f, "3"},
      {1e20f, "1e+20"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    snap->loss_pct = c.value;
    snap->avg_qp = c.value;
    const auto text = capture_stats_json(*snap);
    const std::string both = "\"loss_pct\":" + std::string(c.text) + ",\"avg_qp\":" + std::string(c.text) + ",";
    EXPECT_NE(text.find(both), std::string::npos) << c.value << " in " << text;
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
  }
}

TEST_F(CaptureStatsTest, TextsWithInvalidUtf8StillGiveValidJson) {
  capture_stats().adapter.set(std::string("GPU\xff\"0\"\n"));
  const auto snap = snapshot_capture_stats();
  ASSERT_TRUE(snap);
  const auto text = capture_stats_json(*snap);
  EXPECT_TRUE(nlohmann::json::accept(text)) << text;
  EXPECT_NE(text.find("\"adapter\":\"GPU\xEF\xBF\xBD\\\"0\\\"\\n\","), std::string::npos) << text;
}

TEST_F(CaptureStatsTest, TheDroppedSumAddsTheTwoDropCounters) {
  wire::capture_counters().net_dropped_stale = 0xFFFFFFFFull;
  wire::capture_counters().net_dropped_backlog = 5;
  const auto snap = snapshot_capture_stats();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->net_dropped_frames, 0xFFFFFFFFull + 5);
  EXPECT_EQ(snap->net_dropped_stale, 0xFFFFFFFFull);
  EXPECT_EQ(snap->net_dropped_backlog, 5u);
}

// Each frame not sent counts once in the share's end, under its cause, and in the statistics'
// network drops only where the network path dropped it: past its send deadline or held back at the
// sender (stale), behind a full frame channel or held back there (backlog). A frame kept off the
// wire while no one watches is no drop. Without a share's counts, only the statistics count.
TEST_F(CaptureStatsTest, AFrameNotSentCountsUnderItsCauseAndAsADropOnlyWhereTheNetworkDroppedIt) {
  using Cause = std::atomic<uint64_t> wire::ShareFrameCounts::*;
  struct Row {
    const char* name;
    wire::FrameNotSent why;
    uint64_t stale, backlog;
    Cause cause;
  };
  const Row rows[] = {
      {"late", wire::FrameNotSent::Late, 1, 0, &wire::ShareFrameCounts::late},
      {"held back by the sender", wire::FrameNotSent::HeldBySender, 1, 0, &wire::ShareFrameCounts::held_back},
      {"behind a full queue", wire::FrameNotSent::FullQueue, 0, 1, &wire::ShareFrameCounts::behind_full_queue},
      {"held back at the channel", wire::FrameNotSent::HeldAtChannel, 0, 1, &wire::ShareFrameCounts::held_back},
      {"no one watching", wire::FrameNotSent::Unwatched, 0, 0, &wire::ShareFrameCounts::unwatched},
  };
  const Cause causes[] = {&wire::ShareFrameCounts::late, &wire::ShareFrameCounts::behind_full_queue,
                          &wire::ShareFrameCounts::held_back, &wire::ShareFrameCounts::unwatched};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const bool with_share : {true, false}) {
      wire::capture_counters().reset();
      wire::ShareFrameCounts share;
      wire::count_frame_not_sent(with_share ? &share : nullptr, r.why);
      const auto snap = snapshot_capture_stats();
      ASSERT_TRUE(snap);
      EXPECT_EQ(snap->net_dropped_stale, r.stale);
      EXPECT_EQ(snap->net_dropped_backlog, r.backlog);
      EXPECT_EQ(snap->net_dropped_frames, r.stale + r.backlog);
      for (const Cause cause : causes) {
        EXPECT_EQ((share.*cause).load(), with_share && cause == r.cause ? 1u : 0u);
      }
    }
  }
}

TEST(CaptureStatsLife, NothingIsAnsweredBeforeAShareOrAfterItEnds) {
  const uint64_t gen = next_generation();
  ASSERT_TRUE(claim_capture_stats(gen));
  EXPECT_EQ(snapshot_capture_stats(), std::nullopt) << "claimed during set-up, not live yet";
  capture_stats().win_kf_count = 5;
  EXPECT_EQ(take_encode_window_stats(), std::nullopt);
  EXPECT_EQ(capture_stats().win_kf_count.load(), 5u) << "a take while not live resets nothing";

  ASSERT_TRUE(begin_capture_stats(gen));
  EXPECT_TRUE(snapshot_capture_stats());
  EXPECT_TRUE(take_encode_window_stats());

  encode::encoder_stats().sim_rung = encode::kStatsBackendNvenc;
  capture_stats().audience_gated = true;
  stream_watchers.count = 4;
  stream_watchers.mid_demand = 2;
  ASSERT_TRUE(end_capture_stats(gen));
  EXPECT_EQ(snapshot_capture_stats(), std::nullopt);
  EXPECT_EQ(take_encode_window_stats(), std::nullopt);
  EXPECT_EQ(encode::encoder_stats().sim_rung.load(), encode::kStatsBackendNone);
  EXPECT_FALSE(capture_stats().audience_gated.load());
  EXPECT_EQ(stream_watchers.count.load(), kUnknownWatchers);
  EXPECT_EQ(stream_watchers.mid_demand.load(), kUnknownWatchers);
}

TEST(CaptureStatsLife, AnOlderShareNeitherClaimsNorEndsANewerOnesRecord) {
  const uint64_t old_gen = next_generation();
  const uint64_t new_gen = next_generation();
  ASSERT_TRUE(claim_capture_stats(old_gen));
  ASSERT_TRUE(begin_capture_stats(old_gen));
  EXPECT_TRUE(capture_stats_owned_by(old_gen));

  ASSERT_TRUE(claim_capture_stats(new_gen));
  EXPECT_FALSE(capture_stats_owned_by(old_gen));
  EXPECT_FALSE(claim_capture_stats(old_gen));
  ASSERT_TRUE(begin_capture_stats(new_gen));
  capture_stats().audience_gated = true;

  EXPECT_FALSE(end_capture_stats(old_gen));  // the old share stops late
  EXPECT_FALSE(begin_capture_stats(old_gen));
  EXPECT_TRUE(snapshot_capture_stats()) << "the newer share is still live";
  EXPECT_TRUE(capture_stats().audience_gated.load());
  EXPECT_TRUE(end_capture_stats(new_gen));
  EXPECT_EQ(snapshot_capture_stats(), std::nullopt);
}

TEST_F(CaptureStatsTest, AShareStartZeroesCountersFlagsAndWindowButKeepsGaugesAndTexts) {
  fill();
  record_window_target(500);
  record_window_packet(1000, 30, true);
  capture_stats().target_kbps = 700;
  ASSERT_TRUE(end_capture_stats(gen_));
  gen_ = start_share();

  const auto snap = snapshot_capture_stats();
  ASSERT_TRUE(snap);
  for (uint64_t counter :
       {snap->bytes_sent, snap->frames_encoded, snap->wgc_frames, snap->encode_us, snap->pli, snap->nack,
        snap->keyframes_emitted, snap->kf_deferred, snap->idle_refreshes, snap->rtx_bytes, snap->rtx_pkts,
        snap->idr_join, snap->idr_switch, snap->idr_repair, snap->invalidations, snap->srtp_drop,
        snap->net_dropped_frames, snap->net_dropped_stale, snap->net_dropped_backlog, snap->skipped_passes}) {
    EXPECT_EQ(counter, 0u);
  }
  EXPECT_EQ(snap->kf_hold_ms, 0u);
  EXPECT_FALSE(snap->audience_gated || snap->rungs_idle || snap->mid_idle || snap->mid_pressure_idled);
  // Gauges, codes and texts stay until their writers overwrite them.
  EXPECT_EQ(snap->width, 1920u);
  EXPECT_EQ(snap->target_kbps, 700u);
  EXPECT_EQ(snap->loss_pct, 2.5f);
  EXPECT_TRUE(snap->ten_bit);
  EXPECT_TRUE(snap->srtp_on);
  EXPECT_EQ(snap->adapt_reason, "delay");
  EXPECT_EQ(snap->backend, "AMF");
  EXPECT_EQ(snap->adapter, "Sim GPU 0");
  EXPECT_EQ(snap->encoder_name, "AMD \"AV1\" encoder\\1");
  // The window starts empty: both targets are the current one.
  EXPECT_EQ(take_encode_window_stats(), (EncodeWindowStats{700, 700, 0, 0, 0, 0, 0}));
}

TEST_F(CaptureStatsTest, ATakeAnswersTheWindowAndStartsTheNextAtTheCurrentTarget) {
  capture_stats().target_kbps = 2500;
  // Before the first step: the stored target for both ends of the range.
  EXPECT_EQ(take_encode_window_stats(), (EncodeWindowStats{2500, 2500, 0, 0, 0, 0, 0}));

  for (uint32_t t : {3000u, 1800u, 2200u}) record_window_target(t);
  record_window_packet(40000, 30, true);
  record_window_packet(50001, 35, true);
  record_window_packet(3000, 40, false);
  record_window_packet(4001, 41, false);
  record_window_packet(5000, 42, false);
  capture_stats().target_kbps = 2200;
  EXPECT_EQ(take_encode_window_stats(), (EncodeWindowStats{
                                            .tgt_min_kbps = 1800,
                                            .tgt_max_kbps = 3000,
                                            .kf_bytes_avg = 45000,  // 90001 / 2
                                            .kf_bytes_max = 50001,
                                            .kf_qp_avg_x10 = 325,
                                            .p_bytes_avg = 4000,  // 12001 / 3
                                            .p_qp_avg_x10 = 410,
                                        }));
  EXPECT_EQ(encode_window_json(EncodeWindowStats{1800, 3000, 45000, 50001, 325, 4000, 410}),
            R"({"tgt_min_kbps":1800,"tgt_max_kbps":3000,"kf_bytes_avg":45000,"kf_bytes_max":50001,)"
            R"("kf_qp_avg_x10":325,"p_bytes_avg":4000,"p_qp_avg_x10":410})");

  // No step between two takes: the current target twice and nothing else. The next window's
  // range starts at the target of the take, so a lower target later widens it downwards only.
  EXPECT_EQ(take_encode_window_stats(), (EncodeWindowStats{2200, 2200, 0, 0, 0, 0, 0}));
  record_window_target(2000);
  EXPECT_EQ(take_encode_window_stats(), (EncodeWindowStats{2000, 2200, 0, 0, 0, 0, 0}));
}

TEST_F(CaptureStatsTest, WindowSumsSaturateInsteadOfWrapping) {
  // Keyframe QP sums above 429,496,729 give 4294967295 / count.
  capture_stats().win_kf_qp_sum = 429496730;
  capture_stats().win_kf_count = 2;
  record_window_packet(uint64_t{1} << 33, 51, true);  // larger than 32 bits: counts as 0xFFFFFFFF
  record_window_packet(10, 0xFFFFFFFF, false);         // the P sum saturates too
  record_window_packet(10, 5, false);
  const auto w = take_encode_window_stats();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kf_qp_avg_x10, 4294967295u / 3);
  EXPECT_EQ(w->kf_bytes_max, 0xFFFFFFFFu);
  EXPECT_EQ(w->p_qp_avg_x10, 4294967295u / 2);
  EXPECT_EQ(w->p_bytes_avg, 10u);
}

TEST_F(CaptureStatsTest, ConcurrentWritersAndAReaderNeverSeeATornTextOrALostAdd) {
  const std::string short_name = "GPU";
  const std::string long_name(300, 'x');
  constexpr int kRounds = 20000;
  capture_stats().target_kbps = 1003;
  capture_stats().adapter.set(short_name);
  encode::encoder_stats().encoder_name.set(long_name);

  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  writers.emplace_back([&] {  // the capture thread
    for (int i = 0; i < kRounds; ++i) {
      capture_stats().bytes_sent.fetch_add(100);
      capture_stats().frames_encoded.fetch_add(1);
      record_window_packet(100, 20, i % 10 == 0);
      record_window_target(1000 + static_cast<uint32_t>(i % 7));
    }
    done.fetch_add(1);
  });
  writers.emplace_back([&] {  // the set-up and encoder publishing their texts
    for (int i = 0; i < kRounds; ++i) {
      capture_stats().adapter.set(i % 2 ? long_name : short_name);
      encode::encoder_stats().encoder_name.set(i % 2 ? short_name : long_name);
    }
    done.fetch_add(1);
  });
  writers.emplace_back([&] {  // the network thread
    for (int i = 0; i < kRounds; ++i) wire::capture_counters().nack.fetch_add(2);
    done.fetch_add(1);
  });

  // Reads until every writer is done (and at least 2000 times), so reads overlap the writes.
  // Each window accumulator is exchanged on its own, so a packet counted meanwhile may split
  // across two windows; the target range still never crosses.
  uint64_t last_bytes = 0;
  // A failed read stops the loop rather than the test, so the writers are still joined.
  for (int i = 0; i < 2000 || done.load() < 3; ++i) {
    const auto snap = snapshot_capture_stats();
    const auto w = take_encode_window_stats();
    const bool ok = snap && w && (snap->adapter == short_name || snap->adapter == long_name) &&
                    (snap->encoder_name == short_name || snap->encoder_name == long_name) &&
                    snap->bytes_sent >= last_bytes && w->tgt_min_kbps <= w->tgt_max_kbps;
    if (!ok) {
      ADD_FAILURE() << "read " << i << " saw a torn or inconsistent value";
      break;
    }
    last_bytes = snap->bytes_sent;
  }
  for (auto& t : writers) t.join();
  const auto snap = snapshot_capture_stats();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->bytes_sent, 100u * kRounds);
  EXPECT_EQ(snap->frames_encoded, uint64_t{kRounds});
  EXPECT_EQ(snap->nack, 2u * kRounds);
}

}  // namespace

// The end line's summary: the three causes always, the others only when they counted a frame;
// frames without an outcome are named by what the caller knows of them.
TEST(ShareEndSummary, NamesEveryFrameByItsOutcome) {
  struct Case {
    uint64_t encoded, sent, late, full, held, unwatched;
    const char* rest_cause;
    const char* expected;
  };
  const Case cases[] = {
      {88, 88, 0, 0, 0, 0, "still queued at the exit",
       "88 frames encoded, 88 sent, 0 not sent (0 late, 0 behind a full queue, 0 held back after a lost reference)"},
      {40, 20, 1, 2, 3, 14, "still queued at the exit",
       "40 frames encoded, 20 sent, 20 not sent (1 late, 2 behind a full queue, 3 held back after a lost reference, "
       "14 kept off the wire with no one watching)"},
      {37, 0, 0, 3, 25, 0, "still queued at the exit",
       "37 frames encoded, 0 sent, 37 not sent (0 late, 3 behind a full queue, 25 held back after a lost reference, "
       "9 still queued at the exit)"},
  };
  for (const auto& c : cases) {
    wire::ShareFrameCounts f;
    f.encoded = c.encoded;
    f.sent = c.sent;
    f.late = c.late;
    f.behind_full_queue = c.full;
    f.held_back = c.held;
    f.unwatched = c.unwatched;
    EXPECT_EQ(share_end_summary(f, c.rest_cause), c.expected);
  }
}
