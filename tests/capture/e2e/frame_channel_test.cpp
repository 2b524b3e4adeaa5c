// The frame channel seen from the receiver: the share's own per-frame step, on a session built
// by hand around the counter window's pictures, queues its frames on a channel the test holds;
// the test can fill that channel for one step, and hands everything else on, in order, to the
// real net sender, which carries it over loopback to the independent media server. The server
// decodes every frame with dav1d as it completes and reads each picture's frame stamp.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture/e2e/share_source.h"
#include "capture/pipeline/net_sender.h"
#include "capture/session/capture_session.h"
#include "capture/session/network_setup.h"
#include "capture/wire/bwe.h"
#include "capture/wire/counters.h"
#include "media_server.h"
#include "support/share_session.h"
#include "support/wait.h"

namespace vedur::test {
namespace {

using namespace std::chrono_literals;
using namespace capture::session;
using capture::wire::capture_counters;
using capture::pipeline::OutgoingFrame;
using vedur_peers::MediaServer;
using vedur_peers::ReceivedFrame;

// Frames on this layer stand for the network thread's backlog: the net sender has no stream
// for it and drops them unsent.
constexpr uint8_t kBacklogLayer = 7;

// The counter window at picture time `t_ms`, as the capture source would deliver it.
std::vector<uint8_t> counter_picture(uint32_t t_ms) {
  constexpr uint32_t w = CounterSource::kWidth, h = CounterSource::kHeight;
  std::vector<uint8_t> bgra(size_t{w} * h * 4);
  auto drawn = os::sim::World::global().render_window(kCounterWindow, std::chrono::milliseconds(t_ms),
                                                      {0, 0, int32_t(w), int32_t(h)}, bgra.data(), size_t{w} * 4);
  EXPECT_TRUE(drawn) << (drawn ? "" : drawn.error());
  return bgra;
}

class FrameChannelToReceiver : public CounterMachine {};

// An AV1 share with three temporal layers (T0 T2 T1 T2 ...) whose T1 frame finds the frame
// channel full. The T2 frame after it predicts from that T1: it is held back, and the stream goes
// on from the next T0 without a keyframe. Every frame the receiver gets decodes, to the picture
// it was made from.
TEST_F(FrameChannelToReceiver, AnAv1UpperLayerFrameLostToAFullChannelTakesOnlyTheFramesBuiltOnIt) {
  constexpr uint32_t kSsrc = 0x5A0010, kRtx = 0x5A0011;
  constexpr int kSteps = 17;
  constexpr int kFullAt = 6;  // the second T1 after the keyframe
  vedur_peers::MediaServerConfig config;
  config.codec = vedur_peers::StreamDecoder::Codec::Av1;
  config.main = {kSsrc, kRtx};
  config.twcc_ext_id = kTwccExtensionId;
  config.dd_ext_id = kDependencyDescriptorExtensionId;
  MediaServer server(config);

  auto picture_time = [](int step) { return uint32_t(1000 + 33 * step); };
  core::Clock& clock = core::system_clock();
  HandBuiltShare share =
      hand_built_share(clock,
                       {.is_h264 = false, .temporal_svc = true, .width = CounterSource::kWidth,
                        .height = CounterSource::kHeight, .bitrate_bps = 1'500'000},
                       counter_picture(picture_time(0)));
  ASSERT_TRUE(share.session);
  CaptureSession& s = *share.session;
  // Frames queued on the channel keep for a minute: whatever is left out is the channel's doing,
  // never a deadline passed on a busy machine.
  s.frame_interval = 30s;

  auto stream = configure_session_network("127.0.0.1", server.port(), kSsrc, 96, capture::wire::VideoCodec::Av1,
                                          true, RtxPair{kRtx, 97}, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(stream) << stream.error();
  const core::StopFlag stop = core::make_stop_flag();
  auto sender = capture::pipeline::start_net_sender(std::move(*stream), std::nullopt, std::nullopt,
                                                    capture::wire::make_delay_estimator(1'500'000), kSsrc, stop);
  ASSERT_TRUE(sender) << sender.error();

  size_t handed_on = 0;
  const auto hand_on = [&] {
    while (auto f = share.frames.try_recv()) {
      if (f->layer == kBacklogLayer) continue;
      ASSERT_TRUE(sender->frames.send_until(std::move(*f), clock.now() + kPatience));
      ++handed_on;
    }
  };
  for (int step = 0; step < kSteps; ++step) {
    if (step > 0) stage_share_picture(s, counter_picture(picture_time(step)));
    s.current_capture_instant = clock.now();
    const uint64_t dropped = capture_counters().net_dropped_backlog.load();
    if (step == kFullAt) {
      capture::pipeline::FrameSender backlog = s.frames;
      while (backlog.try_send(OutgoingFrame{.packet = {}, .captured_at = clock.now(), .deadline = clock.now() + 60s,
                                            .layer = kBacklogLayer})) {
      }
    }
    ASSERT_TRUE(encode_session_frame(s)) << "step " << step;
    EXPECT_EQ(capture_counters().net_dropped_backlog.load() - dropped, step == kFullAt || step == kFullAt + 1 ? 1u : 0u)
        << "step " << step << ": the full channel takes one frame, the hold the one built on it";
    hand_on();
  }
  ASSERT_TRUE(server.wait_until([&](const auto&, const auto& f) { return f.size() >= handed_on; }, kPatience))
      << server.counts().frames_decoded << " of " << handed_on << " decoded, " << server.counts().decode_errors
      << " refused by the decoder";
  EXPECT_TRUE(sender->finish(kPatience));
  core::request_stop(stop);

  const auto n = server.counts();
  EXPECT_EQ(n.decode_errors + n.depacketise_errors + n.frames_skipped + n.descriptor_errors, 0u)
      << "decode " << n.decode_errors << ", depacketise " << n.depacketise_errors << ", skipped "
      << n.frames_skipped << ", descriptors " << n.descriptor_errors;
  EXPECT_EQ(n.plis, 0u) << "the stream never needed a keyframe";
  EXPECT_EQ(n.keyframes_decoded, 1u);
  // What arrived: every step's frame but the T1 the channel had no room for and the T2 that
  // predicts from it, each with its temporal layer, each showing its own picture.
  std::vector<int> layers, want_layers;
  std::vector<std::string> stamps, want_stamps;
  const int cycle[] = {0, 2, 1, 2};
  for (int step = 0; step < kSteps; ++step) {
    if (step == kFullAt || step == kFullAt + 1) continue;
    want_layers.push_back(cycle[step % 4]);
    want_stamps.push_back(std::to_string(picture_time(step)));
  }
  for (const ReceivedFrame& f : server.frames(kSsrc)) {
    layers.push_back(f.temporal_id);
    stamps.push_back(f.stamp_ms ? std::to_string(*f.stamp_ms) : "unread: " + f.stamp_fault);
  }
  EXPECT_EQ(layers, want_layers);
  EXPECT_EQ(stamps, want_stamps);
}

}  // namespace
}  // namespace vedur::test
