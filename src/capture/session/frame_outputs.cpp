#include "capture/session/frame_outputs.h"

#include <algorithm>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "capture/encode/encoder.h"
#include "capture/encode/encoder_stats.h"
#include "capture/session/slots.h"
#include "capture/wire/counters.h"
#include "core/log.h"

namespace vedur::capture::session {

namespace {

constexpr const char* kFrameOutputsLog = "app_lib::capture::session::run";

constexpr core::Duration kMinSendDelay = std::chrono::milliseconds(100);
constexpr core::Duration kRungWakeKeyframeAfter = std::chrono::seconds(1);
constexpr core::Duration kDemandIdleAfter = std::chrono::seconds(3);

std::atomic<uint64_t> g_frame_channel_drops{0};

// At least `at_least` passed from `since` to `now`; an elapsed time that cannot be formed (now
// before since) counts as zero.
bool elapsed_at_least(core::Instant since, core::Instant now, core::Duration at_least) {
  return now > since && now - since >= at_least;
}

// A repair request for the main stream: it always counts as a repair, whether or not a
// viewer's join window is open, and waits for the budget's pacing like one.
void request_repair_keyframe(encode::KeyframeBudget& budget, core::Instant now) {
  if (budget.recorded_kind == encode::KeyframeRequestKind::None) {
    budget.recorded_kind = encode::KeyframeRequestKind::Repair;
  }
  encode::request_rung_keyframe(budget, now);  // sets the deferred flag and counts as the rungs' repair does
}

void ask_layer_repair(FrameLink& link, uint8_t layer, core::Instant now) {
  if (layer == 0) {
    request_repair_keyframe(link.keyframe_budget, now);
    return;
  }
  for (auto& rung : link.rungs) {
    if (rung.layer == layer) encode::request_rung_keyframe(rung.keyframe_budget, now);
  }
}

void force_layer_keyframes(std::vector<encode::SimRung>& rungs, uint8_t layer) {
  for (auto& rung : rungs) {
    if (rung.layer == layer) encode::force_mf_keyframe(rung.encoder);
  }
}

bool has_layer(const std::vector<encode::SimRung>& rungs, uint8_t layer) {
  return std::any_of(rungs.begin(), rungs.end(), [&](const encode::SimRung& r) { return r.layer == layer; });
}

// Removes the rungs for which `keep` answers false, keeping the others' order; publishes
// `sim_rung` as none when that empties the list.
template <class Keep>
void keep_rungs(std::vector<encode::SimRung>& rungs, Keep keep) {
  bool removed = false;
  for (auto it = rungs.begin(); it != rungs.end();) {
    if (keep(*it)) {
      ++it;
    } else {
      it = rungs.erase(it);  // drops its encoder and converter
      removed = true;
    }
  }
  if (removed && rungs.empty()) {
    encode::encoder_stats().sim_rung.store(encode::kStatsBackendNone, std::memory_order_relaxed);
  }
}

void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// --- the frame channel -------------------------------------------------------------------------

core::Instant frame_send_deadline(core::Instant now, core::Duration frame_interval) {
  const core::Duration twice = 2 * frame_interval;
  return now + (twice > kMinSendDelay ? twice : kMinSendDelay);
}

uint64_t frame_channel_drop_count() { return g_frame_channel_drops.load(); }

void send_encoded_frame(FrameLink& link, uint8_t layer, wire::EncodedPacket packet, core::Instant captured_at) {
  const core::Instant now = link.clock.now();
  wire::ReferenceHold* hold = layer < link.state.holds.size() ? &link.state.holds[layer] : nullptr;
  if (hold && hold->holds(packet)) {
    // It may reference what the receiver never got: held back.
    wire::count_frame_not_sent(link.frame_counts, wire::FrameNotSent::HeldAtChannel);
    return;
  }
  const bool keyframe = packet.keyframe;
  const uint8_t temporal_id = packet.temporal_id;
  std::optional<core::Instant>* last = layer < link.state.last_captured_at.size() ? &link.state.last_captured_at[layer]
                                                                                  : nullptr;
  const core::Instant stamp =
      last && *last ? std::max(captured_at, **last + kMinFrameStampStep) : captured_at;
  auto queued = link.frames.try_send(pipeline::OutgoingFrame{
      .packet = std::move(packet),
      .captured_at = stamp,
      .deadline = frame_send_deadline(now, link.frame_interval),
      .layer = layer,
  });
  if (queued) {
    if (hold) hold->note_sent(keyframe, temporal_id);
    if (last) *last = stamp;
    return;
  }
  wire::count_frame_not_sent(link.frame_counts, wire::FrameNotSent::FullQueue);
  const uint64_t drops = g_frame_channel_drops.fetch_add(1) + 1;
  if (drops == 1 || drops % 30 == 0) {
    LOG_WARN(kFrameOutputsLog, "[NativeCapture] frame channel FULL — dropped frame (#{}, net thread not draining)", drops);
  }
  if (hold && hold->note_dropped(keyframe, temporal_id)) ask_layer_repair(link, layer, now);
}

// --- the simulcast rungs -------------------------------------------------------------------------

void gate_sim_rungs(RungGating& gating, std::vector<encode::SimRung>& rungs, WatcherCounts watchers,
                    bool mid_pressure_park, core::Clock& clock, OutputStats& stats) {
  if (rungs.empty()) return;
  const uint32_t w = watchers.count;

  // All rungs, on the watcher count (unknown counts as watchers present).
  const bool idle = w == 0;
  if (idle != gating.rungs_idle) {
    const core::Instant now = clock.now();
    gating.rungs_idle = idle;
    stats.rungs_idle.store(idle);
    if (idle) {
      gating.rungs_idled_at = now;
      LOG_INFO(kFrameOutputsLog, "[NativeCapture] No remote watchers — idling {} simulcast rung(s)", rungs.size());
    } else {
      if (gating.rungs_idled_at && elapsed_at_least(*gating.rungs_idled_at, now, kRungWakeKeyframeAfter)) {
        for (auto& rung : rungs) encode::force_mf_keyframe(rung.encoder);
      }
      LOG_INFO(kFrameOutputsLog, "[NativeCapture] Watcher joined — resuming {} simulcast rung(s)", rungs.size());
    }
  }

  // Waking a parked rung: a keyframe when it was parked for at least a second.
  auto wake = [&](bool& parked, const std::optional<core::Instant>& parked_at, uint8_t layer, const char* label,
                  uint32_t demand, core::Instant now) {
    parked = false;
    if (parked_at && elapsed_at_least(*parked_at, now, kRungWakeKeyframeAfter)) force_layer_keyframes(rungs, layer);
    if (demand == kUnknownWatchers) {
      LOG_INFO(kFrameOutputsLog, "[NativeCapture] Waking the {} rung (demand unknown, fails open; audience {})", label, w);
    } else {
      LOG_INFO(kFrameOutputsLog, "[NativeCapture] Waking the {} rung (demand {}; audience {})", label, demand, w);
    }
  };

  // The low rung, on its demand.
  if (has_layer(rungs, 1)) {
    const core::Instant now = clock.now();
    const uint32_t l = watchers.low_demand;
    bool should_park = false;
    if (l == kUnknownWatchers) {
      should_park = false;
    } else if (l > 0) {
      gating.low_demand_seen_at = now;
    } else {
      should_park = !gating.low_demand_seen_at || elapsed_at_least(*gating.low_demand_seen_at, now, kDemandIdleAfter);
    }
    if (should_park && !gating.low_parked) {
      gating.low_parked = true;
      gating.low_parked_at = now;
      LOG_INFO(kFrameOutputsLog, "[NativeCapture] Parking the low rung (no demand; audience {})", w);
    } else if (!should_park && gating.low_parked) {
      wake(gating.low_parked, gating.low_parked_at, 1, "low", l, now);
    }
  }

  // The mid rung, on its demand and on link pressure.
  if (has_layer(rungs, 2)) {
    const core::Instant now = clock.now();
    const uint32_t m = watchers.mid_demand;
    bool demand_idle = gating.mid_demand_idle;
    if (m == kUnknownWatchers) {
      demand_idle = false;
    } else if (m > 0) {
      gating.mid_demand_seen_at = now;
      demand_idle = false;
    } else if (!gating.mid_demand_seen_at || elapsed_at_least(*gating.mid_demand_seen_at, now, kDemandIdleAfter)) {
      demand_idle = true;
    }
    if (demand_idle != gating.mid_demand_idle) {
      gating.mid_demand_idle = demand_idle;
      stats.mid_idle.store(demand_idle);
    }
    auto park = [&](const char* reasons) {
      gating.mid_parked = true;
      gating.mid_parked_at = now;
      LOG_INFO(kFrameOutputsLog, "[NativeCapture] Parking the mid rung ({}; audience {})", reasons, w);
    };
    if (gating.mid_demand_idle) {
      if (!gating.mid_parked) park(mid_pressure_park ? "no demand + sustained link pressure" : "no demand");
    } else if (mid_pressure_park != gating.mid_parked) {
      if (mid_pressure_park) {
        park("sustained link pressure");
      } else {
        wake(gating.mid_parked, gating.mid_parked_at, 2, "mid", m, now);
      }
    }
  }
}

bool prepare_rung_frame(RungPrepareContext& context, encode::SimRung& rung) {
  rung.encode_this_frame = false;
  const bool sits_out = rung.frame_phase;
  rung.frame_phase = !rung.frame_phase;
  if (rung.half_rate && sits_out) return true;
  if ((rung.layer == 1 && context.low_parked) || (rung.layer == 2 && context.mid_parked)) return true;

  if (context.keyframe_forced) encode::force_mf_keyframe(rung.encoder);
  if (encode::serve_rung_keyframe(rung.keyframe_budget, context.clock.now())) {
    encode::force_mf_keyframe(rung.encoder);
    context.stats.idr_switch.fetch_add(1);
  }

  auto converted = rung.converter.convert(context.converted_input);
  if (!converted) {
    LOG_WARN(kFrameOutputsLog, "[NativeCapture] Simulcast {} rung convert failed — dropping rung: {}", rung.label,
             converted.error().text());
    return false;
  }
  rung.encode_this_frame = true;
  return true;
}

bool encode_rung_frame(RungEncodeContext& context, encode::SimRung& rung) {
  if (!std::exchange(rung.encode_this_frame, false)) return true;
  rung.in_flight_captures.push(encode::next_input_stamp(rung.encoder), context.captured_at);
  auto packets =
      encode::encode_mf_frame(rung.encoder, rung.converter.output_texture, rung.width, rung.height, context.is_h264);
  if (!packets) {
    LOG_WARN(kFrameOutputsLog, "[NativeCapture] Simulcast {} rung encode failed — dropping rung: {}", rung.label,
             packets.error());
    return false;
  }
  for (auto& packet : *packets) {
    context.stats.bytes_sent.fetch_add(packet.data.size());
    const core::Instant captured_at = rung.in_flight_captures.take(packet.timestamp, context.fallback_captured_at);
    context.outputs.push_back(RungOutput{std::move(packet), rung.layer, captured_at});
  }
  return true;
}

void send_rung_outputs(FrameLink& link, const RungGating& gating, std::vector<RungOutput> outputs) {
  const std::optional<core::Instant> idled_at = gating.rungs_idled_at;
  const std::optional<core::Instant> low_parked_at = gating.low_parked_at;
  const std::optional<core::Instant> mid_parked_at = gating.mid_parked_at;
  for (auto& output : outputs) {
    if (link.frame_counts) link.frame_counts->encoded.fetch_add(1);
    const bool stopped_since = (idled_at && output.captured_at < *idled_at) ||
                               (output.layer == 1 && low_parked_at && output.captured_at < *low_parked_at) ||
                               (output.layer == 2 && mid_parked_at && output.captured_at < *mid_parked_at);
    if (stopped_since) {
      // The rung's next frames would build on it: the rung goes on from a keyframe, and holds
      // back what it made before that.
      if (output.layer < link.state.holds.size()) link.state.holds[output.layer].note_dropped(output.packet);
      force_layer_keyframes(link.rungs, output.layer);
      wire::count_frame_not_sent(link.frame_counts, wire::FrameNotSent::Unwatched);
      continue;
    }
    send_encoded_frame(link, output.layer, std::move(output.packet), output.captured_at);
  }
}

void prepare_sim_rungs(std::vector<encode::SimRung>& rungs, const RungGating& gating, bool keyframe_forced,
                       const os::gpu::Ref<os::gpu::Texture2D>& converted_input, core::Clock& clock,
                       OutputStats& stats) {
  if (gating.rungs_idle) {
    for (auto& rung : rungs) rung.encode_this_frame = false;
    return;
  }
  RungPrepareContext context{
      .mid_parked = gating.mid_parked,
      .low_parked = gating.low_parked,
      .keyframe_forced = keyframe_forced,
      .converted_input = converted_input,
      .clock = clock,
      .stats = stats,
  };
  keep_rungs(rungs, [&](encode::SimRung& rung) { return prepare_rung_frame(context, rung); });
}

void encode_sim_rungs(FrameLink& link, const RungGating& gating, core::Instant captured_at, bool is_h264,
                      core::Instant fallback_captured_at, OutputStats& stats) {
  if (link.rungs.empty()) return;
  std::vector<RungOutput> outputs;
  RungEncodeContext context{
      .captured_at = captured_at,
      .is_h264 = is_h264,
      .fallback_captured_at = fallback_captured_at,
      .outputs = outputs,
      .stats = stats,
  };
  keep_rungs(link.rungs, [&](encode::SimRung& rung) { return encode_rung_frame(context, rung); });
  send_rung_outputs(link, gating, std::move(outputs));
}

void drain_sim_rungs(FrameLink& link, const RungGating& gating, bool is_h264, core::Instant fallback_captured_at,
                     OutputStats& stats) {
  if (link.rungs.empty()) return;
  std::vector<RungOutput> outputs;
  for (auto& rung : link.rungs) {
    for (auto& packet : encode::drain_encoder(rung.encoder, link.clock.now(), is_h264)) {
      stats.bytes_sent.fetch_add(packet.data.size());
      const core::Instant captured_at = rung.in_flight_captures.take(packet.timestamp, fallback_captured_at);
      outputs.push_back(RungOutput{std::move(packet), rung.layer, captured_at});
    }
  }
  send_rung_outputs(link, gating, std::move(outputs));
}

// --- the preview ---------------------------------------------------------------------------------

std::vector<uint8_t> preview_frame(const wire::EncodedPacket& packet, bool is_h264, bool ten_bit,
                                   uint64_t timestamp_us) {
  std::vector<uint8_t> message(kPreviewHeaderSize + packet.data.size());
  message[0] = is_h264 ? 0 : 1;
  message[1] = packet.keyframe ? 1 : 0;
  message[2] = ten_bit ? 1 : 0;
  message[3] = 0;
  put_le64(&message[4], timestamp_us);
  std::copy(packet.data.begin(), packet.data.end(), message.begin() + kPreviewHeaderSize);
  return message;
}

void send_preview_frames(const std::vector<wire::EncodedPacket>& packets, bool is_h264, uint32_t fps,
                         bool ten_bit, uint64_t& counter) {
  if (packets.empty() || !preview_on.load()) return;
  const std::optional<os::shell::IpcChannel> channel = preview_channel().get();
  if (!channel) return;
  const uint64_t step_us = 1'000'000 / (fps == 0 ? 1 : fps);
  for (const auto& packet : packets) {
    auto message = preview_frame(packet, is_h264, ten_bit, counter * step_us);
    ++counter;
    if (!channel->send(os::shell::Bytes(std::move(message)))) {
      // Off until the web page enables the preview again.
      preview_on.store(false);
      return;
    }
  }
}

// --- the bitstream recording ------------------------------------------------------------------

void close_recording(RecordingOutput& output) {
  if (!output.recorder) return;
  encode::close_ivf_recording(*output.recorder);
  output.recorder.reset();
}

void update_recording(RecordingOutput& output, encode::KeyframeBudget& budget, bool is_h264, uint32_t encode_width,
                      uint32_t encode_height, uint32_t fps) {
  RecordingStep step = next_recording_step(output.recorder.has_value(), output.epoch);
  // A new arming since the open file was opened records into a file of its own.
  if (step.close) close_recording(output);
  if (!step.open) return;
  if (is_h264) {
    LOG_WARN(kFrameOutputsLog, "[NativeCapture] Recording ignored — AV1 only");
    recording_armed.store(false);
    return;
  }
  const std::string path = recording_file_for(step.open->path);
  auto recorder = encode::create_ivf_recording(path, encode_width, encode_height, fps);
  if (!recorder) {
    LOG_ERROR(kFrameOutputsLog, "[NativeCapture] IVF recorder create failed: {}", recorder.error());
    recording_armed.store(false);
    return;
  }
  LOG_INFO(kFrameOutputsLog, "[NativeCapture] Recording AV1 bitstream → {}", path);
  output.recorder = std::move(*recorder);
  output.epoch = step.open->epoch;
  encode::raise_join_request(budget);
}

void record_packet(RecordingOutput& output, const wire::EncodedPacket& packet) {
  if (output.recorder) encode::write_ivf_frame(*output.recorder, packet.data);
}

}  // namespace vedur::capture::session
