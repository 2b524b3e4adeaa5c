// The per-frame encode step: keyframe budget, statistics, recording, conversion, capture
// timeline, rung gating, the main encode and its outputs, drains, and the encoder's health
// checks.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "capture/encode/av1_latch.h"
#include "capture/encode/bitstream.h"
#include "capture/session/capture_session.h"
#include "capture/session/slots.h"
#include "capture/session/stats.h"
#include "capture/wire/counters.h"
#include "core/log.h"

namespace vedur::capture::session {

namespace {

constexpr std::string_view kStepLog = "app_lib::capture::session::run";
constexpr std::string_view kChatterLog = "app_lib::capture::session::run::chatter";
constexpr std::string_view kBitstreamLog = "app_lib::capture::harness::bitstream_debug";

constexpr uint32_t kConvertFailureLimit = 300;
constexpr uint32_t kEncodeFailureLimit = 120;
constexpr auto kTimelineJump = std::chrono::milliseconds(500);
constexpr auto kKeyframeWatchdog = std::chrono::seconds(2);
// An encoder that has taken frames and answered none of them for this long has stopped: its
// slots never free again, so every later frame fails before it reaches the encoder.
constexpr auto kSilentEncoderWatchdog = std::chrono::seconds(2);
constexpr uint64_t kSilentEncoderFrames = 8;
constexpr std::string_view kNoOutputError =
    "Video encoder accepted frames but produced no output — likely a GPU driver issue (try updating graphics drivers)";

// Capture-time jumps of more than 500 ms, counted over the process.
std::atomic<uint64_t> timeline_jumps{0};

bool every_300(uint32_t n) { return n == 1 || n % 300 == 0; }

// Whole seconds between two instants (a negative span counts as zero).
int64_t whole_seconds(Instant from, Instant to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

OutputStats output_stats() {
  auto& st = capture_stats();
  return OutputStats{st.bytes_sent, st.idr_switch, st.rungs_idle, st.mid_idle};
}

std::optional<double> step_encoder_average_qp(const encode::EncoderBackend& encoder) {
  if (const auto* nv = std::get_if<encode::NvencSession>(&encoder.backend)) return nv->average_qp;
  if (const auto* amf = std::get_if<encode::AmfSession>(&encoder.backend)) return amf->qp_average;
  return std::nullopt;
}

uint32_t qp_times_ten(std::optional<double> qp) {
  if (!qp || !std::isfinite(*qp)) return 0;
  const double v = std::clamp(*qp * 10.0, 0.0, 4294967295.0);
  return static_cast<uint32_t>(v);
}

template <class T>
void atomic_min(std::atomic<T>& a, T v) {
  T cur = a.load();
  while (v < cur && !a.compare_exchange_weak(cur, v)) {
  }
}

// "nal types: [..]" or "obus: [..]" of the first output, at most 12 units.
std::string describe_units(const std::vector<uint8_t>& d, bool is_h264) {
  std::vector<std::string> units;
  if (is_h264) {
    if (d.size() >= 4) {
      for (size_t i = 0; i + 2 < d.size() && units.size() < 12; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
          if (i + 3 < d.size()) units.push_back(std::to_string(d[i + 3] & 0x1F));
          i += 2;
        }
      }
    }
    return fmt::format("nal types: [{}]", fmt::join(units, ", "));
  }
  size_t pos = 0;
  while (pos < d.size() && units.size() < 12) {
    const uint8_t h = d[pos];
    if (h & 0x80) {
      units.push_back(fmt::format("forbidden-bit@{}", pos));
      break;
    }
    const unsigned type = (h >> 3) & 0x0F;
    size_t at = pos + 1 + ((h & 0x04) ? 1 : 0);
    if (!(h & 0x02)) {
      units.push_back(fmt::format("type={} size={} NOSIZE", type, d.size() > at ? d.size() - at : 0));
      break;
    }
    uint64_t size = 0;
    bool done = false;
    for (int k = 0; k < 8 && at < d.size(); ++k, ++at) {
      size |= uint64_t(d[at] & 0x7F) << (7 * k);
      if (!(d[at] & 0x80)) {
        ++at;
        done = true;
        break;
      }
    }
    if (!done) {
      units.push_back("truncated-leb128");
      break;
    }
    units.push_back(fmt::format("type={} size={}", type, size));
    if (size > d.size() - std::min(at, d.size())) break;
    pos = at + size_t(size);
  }
  return fmt::format("obus: [{}]", fmt::join(units, ", "));
}

struct StepContext {
  CaptureSession& s;
  FrameLink link;
  Instant step_start;
  size_t packets = 0;
  std::optional<uint64_t> newest_answered;  // the highest picture number a packet carried
  std::optional<std::vector<uint8_t>> first_packet;
};

// Step 10: one main-encoder packet.
void handle_main_packet(StepContext& ctx, wire::EncodedPacket packet) {
  CaptureSession& s = ctx.s;
  auto& st = capture_stats();
  if (packet.timestamp < s.resume_mark) {
    s.in_flight_captures.take(packet.timestamp, ctx.step_start);
    LOG_INFO(kStepLog, "[NativeCapture] Dropped gated-era frame {} (stale pts) at ungate", packet.timestamp);
    return;
  }
  record_packet(s.recording, packet);
  const uint64_t size = packet.data.size();
  if (packet.keyframe) {
    st.keyframes_emitted.fetch_add(1);
    s.keyframe_watchdog_since.reset();
  }
  record_window_packet(size, packet.avg_qp, packet.keyframe);
  st.bytes_sent.fetch_add(size);
  st.frames_encoded.fetch_add(1);
  s.frame_counts->encoded.fetch_add(1);
  const Instant captured = s.in_flight_captures.take(packet.timestamp, ctx.step_start);
  const Instant now = s.clock->now();
  if (s.wire_idle && whole_seconds(s.last_wire_send_at, now) < 1) {
    wire::count_frame_not_sent(s.frame_counts.get(), wire::FrameNotSent::Unwatched);
    return;
  }
  s.last_wire_send_at = now;
  send_encoded_frame(ctx.link, 0, std::move(packet), captured);
}

// The success path of an encode or drain: first-packet copy, preview, then each packet.
void handle_main_packets(StepContext& ctx, std::vector<wire::EncodedPacket>& packets) {
  CaptureSession& s = ctx.s;
  if (packets.empty()) return;
  ctx.packets += packets.size();
  for (const auto& p : packets) {
    if (!ctx.newest_answered || p.timestamp > *ctx.newest_answered) ctx.newest_answered = p.timestamp;
  }
  s.last_output_at = s.clock->now();
  s.submits_unanswered = 0;
  if (s.blobs_emitted == 0 && !ctx.first_packet) ctx.first_packet = packets.front().data;
  send_preview_frames(packets, s.is_h264, s.fps, s.ten_bit, s.preview_blob_counter);
  for (auto& p : packets) handle_main_packet(ctx, std::move(p));
}

// Step 15's first answer to an encoder that takes frames and emits nothing.
Status retry_aligned_or_demote(CaptureSession& s) {
  const uint32_t w = std::max<uint32_t>(16, s.encode_width & ~15u);
  const uint32_t h = std::max<uint32_t>(16, s.encode_height & ~15u);
  if (w == s.encode_width && h == s.encode_height) {
    LOG_WARN(kStepLog, "[NativeCapture] Encoder emitted nothing — rebuilding");
    return demote_encoder_on_failure(s, "accepted frames and emitted nothing");
  }
  LOG_WARN(kStepLog, "[NativeCapture] Encoder emitted nothing — retrying with 16-aligned dimensions ({}x{} → {}x{})",
           s.encode_width, s.encode_height, w, h);
  s.encode_width = w;
  s.encode_height = h;
  auto encoder = encode::create_video_encoder(s.is_h264, w, h, s.fps, s.create_bitrate, s.device, s.ten_bit,
                                              s.backend_index, s.temporal_svc, s.h264_baseline, s.source_width,
                                              s.source_height, true, *s.clock);
  if (!encoder) {
    LOG_ERROR(kStepLog, "[NativeCapture] Aligned-dimension rebuild failed: {}", encoder.error());
    return Ok();
  }
  carry_last_frame(s, std::move(*encoder), true);
  s.ten_bit = s.encoder.ten_bit;
  auto converter = platform::GpuConverter::create(s.device, s.source_width, s.source_height, w, h, s.fps, s.ten_bit);
  if (converter) {
    s.converter = std::move(*converter);
  } else {
    LOG_ERROR(kStepLog, "[NativeCapture] GpuConverter rebuild failed: {}", converter.error().text());
  }
  if (!s.rungs.empty()) rebuild_sim_rungs(s);
  reset_encoder_control(s);
  encode::force_mf_keyframe(s.encoder);
  restart_encoder_health(s);
  return Ok();
}

// Step 15's answer: the first time a 16-aligned rebuild or a demotion, the second time the end.
Status answer_nothing_emitted(CaptureSession& s) {
  if (!s.nothing_emitted_handled) {
    s.nothing_emitted_handled = true;
    return retry_aligned_or_demote(s);
  }
  if (!s.is_h264 && s.encoder.kind() != encode::BackendKind::Nvenc) {
    const bool was = encode::av1_latched();
    encode::latch_av1();
    if (!was) {
      LOG_WARN(kStepLog, "[NativeCapture] {} AV1 encoder produced no output twice: AV1 disabled for auto picks this session",
               encode::backend_kind_name(s.encoder.kind()));
    }
  }
  return Err(std::string(kNoOutputError));
}

// The encoder has answered none of the frames it took for two seconds, and either its input can
// no longer be filled (its slots still hold those frames) or it holds a full ring of them.
bool silent_encoder(const CaptureSession& s, Instant now, bool input_failing) {
  const uint64_t held = input_failing ? 1 : kSilentEncoderFrames;
  return s.submits_unanswered >= held && now - s.last_output_at >= kSilentEncoderWatchdog;
}

// An encoder that never produced anything gets step 15's answer; one that worked and went
// silent is demoted like one whose encode calls fail.
Status answer_silent_encoder(CaptureSession& s) {
  if (s.blobs_emitted == 0) return answer_nothing_emitted(s);
  LOG_WARN(kStepLog, "[NativeCapture] Encoder took {} frames and answered none for 2s — rebuilding", s.submits_unanswered);
  return demote_encoder_on_failure(s, "took frames and answered none for 2s");
}

}  // namespace

Status encode_session_frame(CaptureSession& s) {
  core::Clock& clock = *s.clock;
  auto& st = capture_stats();
  OutputStats ostats = output_stats();

  // 1. Next frame due.
  {
    const Instant now = clock.now();
    const Instant d = s.next_frame_due + s.frame_interval;
    s.next_frame_due = d >= now ? d : now + s.frame_interval;
  }

  // 2. Keyframes the budget holds.
  bool keyframe_forced = false;
  {
    const Instant now = clock.now();
    if (encode::serve_keyframe_budget(s.keyframe_budget, now) != encode::ServedKeyframe::None) {
      encode::force_mf_keyframe(s.encoder);
      keyframe_forced = true;
      if (!s.keyframe_watchdog_since && s.encoder.kind() != encode::BackendKind::Nvenc) {
        s.keyframe_watchdog_since = now;
      }
    }
  }

  // 3. Step start and the per-frame statistics.
  const Instant step_start = clock.now();
  s.last_encode_at = step_start;
  st.width.store(s.encode_width);
  st.height.store(s.encode_height);
  st.src_width.store(s.source_width);
  st.src_height.store(s.source_height);
  st.kf_hold_ms.store(encode::pacing_ms(s.keyframe_budget));
  st.capture_fps.store(s.fps);
  const uint32_t target_kbps = s.controller.last_applied_rate / 1000;
  st.target_kbps.store(target_kbps);
  record_window_target(target_kbps);
  st.av1.store(!s.is_h264);
  st.ten_bit.store(s.ten_bit);
  st.avg_qp_x10.store(qp_times_ten(step_encoder_average_qp(s.encoder)));

  // 4. Recording.
  update_recording(s.recording, s.keyframe_budget, s.is_h264, s.encode_width, s.encode_height, s.fps);

  // 5-6. Conversion into the encoder's input.
  if (!s.first_convert_logged) {
    s.first_convert_logged = true;
    LOG_INFO(kStepLog, "[NativeCapture] First frame: converting (BGRA→NV12 blit)…");
  }
  auto input = encode::convert_into_input_slot(s.encoder, s.converter, s.staged_texture);
  if (!input) {
    ++s.convert_failures;
    if (every_300(s.convert_failures)) {
      LOG_ERROR(kStepLog, "[NativeCapture] GPU frame for encode failed (#{}): {}", s.convert_failures, input.error());
    }
    if (s.convert_failures >= kConvertFailureLimit) {
      return Errf("GPU colour conversion failing persistently ({}) — cannot encode", input.error());
    }
    // A stopped encoder keeps its input slots: the conversion into them fails from then on.
    if (silent_encoder(s, clock.now(), true)) {
      s.convert_failures = 0;
      return answer_silent_encoder(s);
    }
    return Ok();
  }
  s.convert_failures = 0;
  if (!s.first_convert_ok_logged) {
    s.first_convert_ok_logged = true;
    LOG_INFO(kStepLog, "[NativeCapture] First frame: convert OK, submitting to encoder…");
  }

  // 7. Capture time.
  const Instant captured = s.current_capture_instant.value_or(step_start);
  s.current_capture_instant.reset();
  if (s.previous_capture_instant) {
    const Duration gap = captured > *s.previous_capture_instant ? captured - *s.previous_capture_instant
                                                               : *s.previous_capture_instant - captured;
    if (gap > kTimelineJump) {
      const uint64_t n = timeline_jumps.fetch_add(1) + 1;
      if (n == 1 || n % 30 == 0) {
        LOG_WARN(kChatterLog, "[NativeCapture] RTP timeline jump: {}ms between consecutive frames (#{})",
                 std::chrono::duration_cast<std::chrono::milliseconds>(gap).count(), n);
      }
    }
  }
  s.previous_capture_instant = captured;

  // 8. Rung gating and preparation.
  StepContext ctx{s,
                  FrameLink{s.frames, clock, s.frame_interval, s.keyframe_budget, s.rungs, s.frame_channel,
                            s.frame_counts.get()},
                  step_start};
  if (!s.rungs.empty()) {
    WatcherCounts watchers{stream_watchers.count.load(), stream_watchers.mid_demand.load(),
                           stream_watchers.low_demand.load()};
    gate_sim_rungs(s.rung_gating, s.rungs, watchers, s.feedback.mid_pressure_park, clock, ostats);
    prepare_sim_rungs(s.rungs, s.rung_gating, keyframe_forced, *input, clock, ostats);
  }

  // 9. Main encode.
  const std::optional<uint64_t> input_stamp = encode::next_input_stamp(s.encoder);
  s.in_flight_captures.push(input_stamp, captured);
  const Instant encode_start = clock.now();
  auto packets = encode::encode_with_backend(s.encoder, *input, s.encode_width, s.encode_height, s.is_h264);
  if (!packets) {
    // A picture the encoder took (its number is used up) may still come out; a refused one
    // leaves no capture instant behind.
    if (encode::next_input_stamp(s.encoder) == input_stamp) s.in_flight_captures.withdraw_newest();
    ++s.encode_failures;
    if (every_300(s.encode_failures)) {
      LOG_WARN(kStepLog, "[NativeCapture] encode_frame failed (#{}): {}", s.encode_failures, packets.error());
    }
    if (s.encode_failures >= kEncodeFailureLimit) {
      s.encode_failures = 0;
      if (s.blobs_emitted > 0 || !s.nothing_emitted_handled) {
        // Only an encoder that never produced anything uses up the share's one answer to
        // silence; the encoder a working one is demoted to still gets its own.
        if (s.blobs_emitted == 0) s.nothing_emitted_handled = true;
        return demote_encoder_on_failure(s, fmt::format("encode failed for 2s: {}", packets.error()));
      }
      return Err(std::string(kNoOutputError));
    }
    return Ok();
  }
  const Duration encode_time = clock.now() - encode_start;
  st.encode_us.fetch_add(uint64_t(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(encode_time).count())));
  s.encode_failures = 0;
  handle_main_packets(ctx, *packets);

  // 11. Rungs.
  if (!s.rungs.empty()) encode_sim_rungs(ctx.link, s.rung_gating, captured, s.is_h264, step_start, ostats);

  // 12. Drains: the main encoder until 2 ms before the next frame is due, the rungs without waiting.
  encode::drain_encoder_into(s.encoder, s.next_frame_due - std::chrono::milliseconds(2), s.is_h264, s.drained);
  handle_main_packets(ctx, s.drained);
  if (!s.rungs.empty()) drain_sim_rungs(ctx.link, s.rung_gating, s.is_h264, step_start, ostats);

  // 13. First output line.
  if (ctx.first_packet && s.blobs_emitted == 0) {
    const auto& d = *ctx.first_packet;
    std::vector<std::string> head;
    for (size_t i = 0; i < std::min<size_t>(16, d.size()); ++i) head.push_back(fmt::format("{:02x}", d[i]));
    LOG_INFO(kBitstreamLog, "[NativeCapture] {}: {} bytes, is_keyframe={}, head [{}], {}", "First encoder output",
             d.size(), encode::is_keyframe_access_unit(d, s.is_h264), fmt::join(head, " "), describe_units(d, s.is_h264));
  }

  // 14. Counting.
  const uint64_t n = ctx.packets;
  if (s.submits == 0) {
    LOG_INFO(kStepLog, "[NativeCapture] First frame: encoder accepted it ({} blob(s) out immediately)", n);
  }
  s.submits += 1;
  s.blobs_emitted += n;
  // This step's picture is unanswered unless a packet of it (or of a later one) came: an answer
  // to an earlier picture leaves it in the encoder, which may hold it from then on. A backend
  // that numbers nothing answers it with any packet.
  const bool own_answered =
      input_stamp ? ctx.newest_answered && *ctx.newest_answered >= *input_stamp : n > 0;
  if (!own_answered) ++s.submits_unanswered;
  if (s.submits == 2ull * s.fps) {
    LOG_INFO(kStepLog, "[NativeCapture] Encoder health: {} submits → {} blobs emitted (backend {})", s.submits,
             s.blobs_emitted, encode::backend_kind_name(s.encoder.kind()));
  }

  // 15. An encoder that takes frames and emits nothing.
  if (s.blobs_emitted == 0 &&
      (s.submits >= 4ull * s.fps || (s.submits >= 30 && whole_seconds(s.encoder_started_at, clock.now()) > 4))) {
    if (auto done = answer_nothing_emitted(s); !done) return done;
  } else if (silent_encoder(s, clock.now(), false)) {
    if (auto done = answer_silent_encoder(s); !done) return done;
  } else if (s.keyframe_watchdog_since && clock.now() - *s.keyframe_watchdog_since >= kKeyframeWatchdog) {
    // 16. A forced keyframe that never came.
    s.keyframe_watchdog_since.reset();
    if (s.blobs_emitted > 0) {
      LOG_WARN(kStepLog, "[NativeCapture] Keyframe request unhonoured for 2s — rebuilding encoder to force an IDR");
      if (auto done = demote_encoder_on_failure(s, "keyframe request unhonoured for 2s"); !done) return done;
    }
  }

  // 17. Media Foundation's periodic keyframe when the transform refused a long GOP.
  s.frames_submitted += 1;
  if (const auto* mf = std::get_if<encode::MfEncoder>(&s.encoder.backend)) {
    if (mf->keyframe_net_period && *mf->keyframe_net_period != 0 &&
        s.frames_submitted % *mf->keyframe_net_period == 0) {
      encode::raise_join_request(s.keyframe_budget);
    }
  }
  return Ok();
}

}  // namespace vedur::capture::session
