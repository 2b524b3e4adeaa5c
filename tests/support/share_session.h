#pragma once
// A share's session context built by hand, as the set-up leaves it but without a capture source
// or a network thread: device, encoder (NVENC first), converter, a staged picture, controller,
// keyframe budget, statistics claimed and begun, and the three channels, whose other ends the
// test keeps (it reads the frame channel back itself, or hands its frames on to a real net
// sender).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/encode/encoder.h"
#include "capture/platform/device.h"
#include "capture/session/capture_session.h"
#include "capture/session/slots.h"
#include "capture/session/stats.h"
#include "core/clock.h"

namespace vedur::test {

struct HandBuiltShareOptions {
  bool is_h264 = true;
  bool temporal_svc = false;
  uint32_t width = 160;
  uint32_t height = 96;
  uint32_t fps = 30;
  uint32_t bitrate_bps = 400'000;
};

struct HandBuiltShare {
  std::unique_ptr<capture::session::CaptureSession> session;
  capture::pipeline::FrameReceiver frames;
  capture::pipeline::ControlReceiver control;
  capture::pipeline::EventSender events;
};

// Copies a BGRA picture of the share's source size into the encoder's staging texture, as the
// capture loop stages a captured frame before the step.
inline void stage_share_picture(capture::session::CaptureSession& s, const std::vector<uint8_t>& bgra) {
  auto captured = capture::platform::create_copy_texture(s.device.device, s.source_width, s.source_height);
  ASSERT_TRUE(captured);
  s.device.context->update_subresource(*captured, 0, nullptr, bgra.data(), s.source_width * 4, 0);
  auto staged = capture::encode::stage_frame(s.encoder, s.device.context, *captured, s.staged_texture);
  EXPECT_TRUE(staged) << staged.error();
}

// The share on `clock`, with `first_bgra` (a picture of the share's size) staged.
inline HandBuiltShare hand_built_share(core::Clock& clock, const HandBuiltShareOptions& o,
                                       const std::vector<uint8_t>& first_bgra) {
  using namespace capture::session;
  HandBuiltShare out;
  out.session = std::make_unique<CaptureSession>();
  CaptureSession& s = *out.session;
  s.clock = &clock;
  s.stop = core::make_stop_flag();
  s.generation = advance_share_generation();
  clear_share_reports();
  claim_capture_stats(s.generation);
  begin_capture_stats(s.generation);
  auto device = capture::platform::create_d3d_device();
  EXPECT_TRUE(device) << device.error().text();
  if (!device) return out;
  s.device = std::move(*device);
  auto encoder = capture::encode::create_video_encoder(o.is_h264, o.width, o.height, o.fps, o.bitrate_bps, s.device,
                                                       false, capture::encode::BackendKind::Nvenc, o.temporal_svc,
                                                       false, o.width, o.height, true, clock);
  EXPECT_TRUE(encoder) << encoder.error();
  if (!encoder) return out;
  s.encoder = std::move(*encoder);
  auto staged = capture::platform::create_copy_texture(s.device.device, o.width, o.height);
  EXPECT_TRUE(staged);
  if (staged) s.staged_texture = *staged;
  auto converter = capture::platform::GpuConverter::create(s.device, o.width, o.height, o.width, o.height, o.fps, false);
  EXPECT_TRUE(converter);
  if (converter) s.converter = std::move(*converter);
  s.is_h264 = o.is_h264;
  s.temporal_svc = o.temporal_svc;
  s.fps = o.fps;
  s.bitrate_bps = s.create_bitrate = o.bitrate_bps;
  s.max_width = 1920;
  s.max_height = 1080;
  s.source_width = s.encode_width = o.width;
  s.source_height = s.encode_height = o.height;
  s.frame_interval = std::chrono::nanoseconds(1'000'000'000 / o.fps);
  s.target_id = "monitor:65537";
  // The loop stages a captured picture before the first step.
  stage_share_picture(s, first_bgra);
  const core::Instant now = clock.now();
  auto rate = rate_state_new(o.is_h264, s.bitrate_bps, now, viewer_joined, s.generation);
  s.controller = rate.controller;
  s.feedback = feedback_state_new(s.bitrate_bps, 1, false, now);
  s.keyframe_budget = capture::encode::keyframe_budget_new(clock);
  auto [ftx, frx] = core::channel<capture::pipeline::OutgoingFrame>(capture::pipeline::kFrameChannelCapacity);
  auto [ctx, crx] = core::channel<capture::pipeline::SenderControl>(capture::pipeline::kControlChannelCapacity);
  auto [etx, erx] = core::channel<capture::pipeline::RtcpEvent>(capture::pipeline::kEventChannelCapacity);
  s.frames = std::move(ftx);
  s.control = std::move(ctx);
  s.events = std::move(erx);
  out.frames = std::move(frx);
  out.control = std::move(crx);
  out.events = std::move(etx);
  s.encoder_started_at = s.last_output_at = s.last_encode_at = s.next_frame_due = s.last_signal_at = now;
  s.last_wire_send_at = now - std::chrono::seconds(1);
  s.base_instant = now;
  return out;
}

}  // namespace vedur::test
