#include "capture/session/stats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capture/encode/amf/av1.h"
#include "capture/encode/encoder_stats.h"
#include "capture/encode/rate_control_kind.h"
#include "capture/encode/share_stats.h"
#include "capture/session/slots.h"
#include "capture/session/stream_watchers.h"
#include "capture/wire/counters.h"
#include "core/math.h"

namespace vedur::capture::session {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Claims, begins and ends of shares one at a time, so an older share's end cannot interleave
// with a newer share's begin. Never held by a writer of a field.
std::mutex& lifecycle_mutex() {
  static std::mutex m;
  return m;
}

template <class T>
void store_max(std::atomic<T>& a, T v) {
  T cur = a.load(kRelaxed);
  while (cur < v && !a.compare_exchange_weak(cur, v, kRelaxed)) {
  }
}

template <class T>
void store_min(std::atomic<T>& a, T v) {
  T cur = a.load(kRelaxed);
  while (cur > v && !a.compare_exchange_weak(cur, v, kRelaxed)) {
  }
}

template <class T>
void add_saturating(std::atomic<T>& a, T v) {
  T cur = a.load(kRelaxed);
  while (!a.compare_exchange_weak(cur, core::sat_add(cur, v), kRelaxed)) {
  }
}

uint32_t average(uint64_t sum, uint32_t count) {
  return count == 0 ? 0 : core::sat_cast<uint32_t>(sum / count);
}

uint32_t average_x10(uint32_t qp_sum, uint32_t count) {
  return count == 0 ? 0 : core::sat_mul<uint32_t>(qp_sum, 10) / count;
}

void append_json_string(std::string& out, std::string_view v) {
  out += nlohmann::json(std::string(v)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A JSON object written member by member, keys in call order.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  void finish() { out_ += '}'; }

  std::string& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    append_string(k);
    out_ += ':';
    return out_;
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    append_string(v);
  }
  void opt_text(std::string_view k, const std::optional<std::string>& v) {
    key(k);
    if (v) {
      append_string(*v);
    } else {
      out_ += "null";
    }
  }
  void boolean(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
  void number(std::string_view k, uint64_t v) {
    key(k);
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  // The shortest text that reads back as this float; null when it is not finite.
  void real(std::string_view k, float v) {
    key(k);
    if (!std::isfinite(v)) {
      out_ += "null";
      return;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }

 private:
  void append_string(std::string_view v) { append_json_string(out_, v); }

  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string share_end_summary(const wire::ShareFrameCounts& frames, std::string_view rest_cause) {
  // The outcomes first: a frame is counted encoded before it has one, so the encoded count read
  // last is never below them while the share's threads still count.
  const uint64_t sent = frames.sent.load(), late = frames.late.load(), full = frames.behind_full_queue.load(),
                 held = frames.held_back.load(), unwatched = frames.unwatched.load();
  const uint64_t encoded = frames.encoded.load();
  const uint64_t accounted = sent + late + full + held + unwatched;
  const uint64_t rest = encoded > accounted ? encoded - accounted : 0;
  std::string causes = fmt::format("{} late, {} behind a full queue, {} held back after a lost reference", late,
                                   full, held);
  if (unwatched != 0) causes += fmt::format(", {} kept off the wire with no one watching", unwatched);
  if (rest != 0) causes += fmt::format(", {} {}", rest, rest_cause);
  return fmt::format("{} frames encoded, {} sent, {} not sent ({})", encoded, sent,
                     late + full + held + unwatched + rest, causes);
}

CaptureStats& capture_stats() {
  static CaptureStats stats;
  return stats;
}

void reset_capture_stats() {
  auto& s = capture_stats();
  for (auto* c : {&s.bytes_sent, &s.frames_encoded, &s.encode_us, &s.keyframes_emitted, &s.idle_refreshes,
                  &s.idr_switch, &s.invalidations, &s.skipped_passes}) {
    c->store(0);
  }
  encode::share_stats().reset_counters();
  wire::capture_counters().reset();
  s.kf_hold_ms.store(0);
  for (auto* f : {&s.audience_gated, &s.rungs_idle, &s.mid_idle, &s.mid_pressure_idled}) f->store(false);
  s.win_tgt_min.store(kWindowTargetUnset);
  for (auto* w : {&s.win_tgt_max, &s.win_kf_count, &s.win_kf_max, &s.win_kf_qp_sum, &s.win_p_count,
                  &s.win_p_qp_sum}) {
    w->store(0);
  }
  s.win_kf_bytes.store(0);
  s.win_p_bytes.store(0);
}

bool claim_capture_stats(uint64_t generation) {
  std::lock_guard lock(lifecycle_mutex());
  auto& s = capture_stats();
  if (generation < s.owner.load()) return false;
  s.owner.store(generation);
  return true;
}

bool begin_capture_stats(uint64_t generation) {
  std::lock_guard lock(lifecycle_mutex());
  auto& s = capture_stats();
  if (s.owner.load() != generation) return false;
  reset_capture_stats();
  s.live.store(true);
  return true;
}

bool end_capture_stats(uint64_t generation) {
  std::lock_guard lock(lifecycle_mutex());
  auto& s = capture_stats();
  if (s.owner.load() != generation) return false;
  s.live.store(false);
  encode::encoder_stats().sim_rung.store(encode::kStatsBackendNone);
  s.audience_gated.store(false);
  stream_watchers.reset();
  return true;
}

bool capture_stats_owned_by(uint64_t generation) { return capture_stats().owner.load(kRelaxed) == generation; }

void record_window_packet(uint64_t bytes, uint32_t qp, bool keyframe) {
  auto& s = capture_stats();
  if (keyframe) {
    s.win_kf_count.fetch_add(1, kRelaxed);
    s.win_kf_bytes.fetch_add(bytes, kRelaxed);
    store_max(s.win_kf_max, core::sat_cast<uint32_t>(bytes));
    add_saturating(s.win_kf_qp_sum, qp);
  } else {
    s.win_p_count.fetch_add(1, kRelaxed);
    s.win_p_bytes.fetch_add(bytes, kRelaxed);
    add_saturating(s.win_p_qp_sum, qp);
  }
}

void record_window_target(uint32_t target_kbps) {
  auto& s = capture_stats();
  store_min(s.win_tgt_min, target_kbps);
  store_max(s.win_tgt_max, target_kbps);
}

std::string_view backend_code_name(uint32_t code) { return encode::stats_backend_name(code); }

std::string_view adapt_reason_name(uint32_t code) {
  switch (code) {
    case kAdaptLoss: return "loss";
    case kAdaptDelay: return "delay";
    case kAdaptContent: return "content";
    case kAdaptRamp: return "ramp";
    default: return "cap";
  }
}

std::string_view rate_control_code_name(uint32_t code) {
  if (code > static_cast<uint32_t>(encode::RateControlKind::Other)) return "unread";
  return encode::rate_control_kind_name(static_cast<encode::RateControlKind>(code));
}

std::optional<std::string> amf_av1_field(const encode::AmfPickOutcome* outcome) {
  if (!outcome) return std::nullopt;
  switch (outcome->kind) {
    case encode::AmfPickOutcome::Kind::Proved: return std::string("L1T3");
    case encode::AmfPickOutcome::Kind::NotUsed: return outcome->reason;
    case encode::AmfPickOutcome::Kind::NotApplicable: break;
  }
  return std::nullopt;
}

std::optional<CaptureStatsSnapshot> snapshot_capture_stats() {
  const auto& s = capture_stats();
  if (!s.live.load()) return std::nullopt;
  const auto& enc = encode::encoder_stats();
  const auto& share = encode::share_stats();
  const auto& net = wire::capture_counters();

  CaptureStatsSnapshot out;
  out.backend = backend_code_name(enc.backend.load(kRelaxed));
  const bool av1 = s.av1.load(kRelaxed);
  out.codec = av1 ? "AV1" : "H264";
  out.ten_bit = s.ten_bit.load(kRelaxed);
  out.sim_rung = backend_code_name(enc.sim_rung.load(kRelaxed));
  out.capture_fps = s.capture_fps.load(kRelaxed);
  out.adapt_reason = adapt_reason_name(s.adapt_reason.load(kRelaxed));
  out.profile = av1 ? "Main" : share_h264_baseline.load(kRelaxed) ? "ConstrainedBaseline" : "High";
  out.bframes = 0;
  out.width = s.width.load(kRelaxed);
  out.height = s.height.load(kRelaxed);
  out.target_kbps = s.target_kbps.load(kRelaxed);
  out.cap_kbps = s.cap_kbps.load(kRelaxed);
  out.loss_pct = static_cast<float>(s.loss_x10000.load(kRelaxed)) / 100.0f;
  out.avg_qp = static_cast<float>(s.avg_qp_x10.load(kRelaxed)) / 10.0f;
  out.bytes_sent = s.bytes_sent.load(kRelaxed);
  out.frames_encoded = s.frames_encoded.load(kRelaxed);
  out.wgc_frames = net.wgc_frames.load(kRelaxed);
  out.encode_us = s.encode_us.load(kRelaxed);
  out.pli = net.pli.load(kRelaxed);
  out.nack = net.nack.load(kRelaxed);
  out.keyframes_emitted = s.keyframes_emitted.load(kRelaxed);
  out.kf_deferred = share.kf_deferred.load(kRelaxed);
  out.kf_hold_ms = s.kf_hold_ms.load(kRelaxed);
  out.idle_refreshes = s.idle_refreshes.load(kRelaxed);
  out.src_width = s.src_width.load(kRelaxed);
  out.src_height = s.src_height.load(kRelaxed);
  out.rtx_bytes = net.rtx_bytes.load(kRelaxed);
  out.rtx_pkts = net.rtx_pkts.load(kRelaxed);
  out.idr_join = share.idr_join.load(kRelaxed);
  out.idr_switch = s.idr_switch.load(kRelaxed);
  out.idr_repair = share.idr_repair.load(kRelaxed);
  out.invalidations = s.invalidations.load(kRelaxed);
  out.srtp_on = share_srtp_enabled.load(kRelaxed);
  out.srtp_drop = net.srtp_drop.load(kRelaxed);
  out.audience_gated = s.audience_gated.load(kRelaxed);
  out.rungs_idle = s.rungs_idle.load(kRelaxed);
  out.mid_idle = s.mid_idle.load(kRelaxed);
  out.mid_pressure_idled = s.mid_pressure_idled.load(kRelaxed);
  // The sum reads each counter once for itself, apart from the reads of the two keys after it.
  out.net_dropped_frames = net.net_dropped_stale.load(kRelaxed) + net.net_dropped_backlog.load(kRelaxed);
  out.net_dropped_stale = net.net_dropped_stale.load(kRelaxed);
  out.net_dropped_backlog = net.net_dropped_backlog.load(kRelaxed);
  out.encoder_name = enc.encoder_name.get();
  out.adapter = s.adapter.get();
  const auto pick = encode::amf_pick_outcome();
  out.amf_av1 = amf_av1_field(pick ? &*pick : nullptr);
  out.rc_mode = rate_control_code_name(enc.rc_mode.load(kRelaxed));
  out.rc_peak_bps = enc.rc_peak_bps.load(kRelaxed);
  out.rc_vbv_bits = enc.rc_vbv_bits.load(kRelaxed);
  out.rc_min_qp = enc.rc_min_qp.load(kRelaxed);
  out.rc_gop_frames = enc.rc_gop_frames.load(kRelaxed);
  out.skipped_passes = s.skipped_passes.load(kRelaxed);
  out.stream_watchers = stream_watchers.count.load(kRelaxed);
  out.mid_demand = stream_watchers.mid_demand.load(kRelaxed);
  return out;
}

void serialize_rc_mode_field(std::string& out, std::string_view rc_mode_name) {
  out += "\"rc_mode\":";
  append_json_string(out, rc_mode_name);
}

std::string capture_stats_json(const CaptureStatsSnapshot& s) {
  std::string out;
  out.reserve(1400);
  ObjectWriter w(out);
  w.text("backend", s.backend);
  w.text("codec", s.codec);
  w.boolean("ten_bit", s.ten_bit);
  w.text("sim_rung", s.sim_rung);
  w.number("capture_fps", s.capture_fps);
  w.text("adapt_reason", s.adapt_reason);
  w.text("profile", s.profile);
  w.number("bframes", s.bframes);
  w.number("width", s.width);
  w.number("height", s.height);
  w.number("target_kbps", s.target_kbps);
  w.number("cap_kbps", s.cap_kbps);
  w.real("loss_pct", s.loss_pct);
  w.real("avg_qp", s.avg_qp);
  w.number("bytes_sent", s.bytes_sent);
  w.number("frames_encoded", s.frames_encoded);
  w.number("wgc_frames", s.wgc_frames);
  w.number("encode_us", s.encode_us);
  w.number("pli", s.pli);
  w.number("nack", s.nack);
  w.number("keyframes_emitted", s.keyframes_emitted);
  w.number("kf_deferred", s.kf_deferred);
  w.number("kf_hold_ms", s.kf_hold_ms);
  w.number("idle_refreshes", s.idle_refreshes);
  w.number("src_width", s.src_width);
  w.number("src_height", s.src_height);
  w.number("rtx_bytes", s.rtx_bytes);
  w.number("rtx_pkts", s.rtx_pkts);
  w.number("idr_join", s.idr_join);
  w.number("idr_switch", s.idr_switch);
  w.number("idr_repair", s.idr_repair);
  w.number("invalidations", s.invalidations);
  w.boolean("srtp_on", s.srtp_on);
  w.number("srtp_drop", s.srtp_drop);
  w.boolean("audience_gated", s.audience_gated);
  w.boolean("rungs_idle", s.rungs_idle);
  w.boolean("mid_idle", s.mid_idle);
  w.boolean("mid_pressure_idled", s.mid_pressure_idled);
  w.number("net_dropped_frames", s.net_dropped_frames);
  w.number("net_dropped_stale", s.net_dropped_stale);
  w.number("net_dropped_backlog", s.net_dropped_backlog);
  w.opt_text("encoder_name", s.encoder_name);
  w.opt_text("adapter", s.adapter);
  w.opt_text("amf_av1", s.amf_av1);
  out += ',';
  serialize_rc_mode_field(out, s.rc_mode);
  w.number("rc_peak_bps", s.rc_peak_bps);
  w.number("rc_vbv_bits", s.rc_vbv_bits);
  w.number("rc_min_qp", s.rc_min_qp);
  w.number("rc_gop_frames", s.rc_gop_frames);
  w.number("skipped_passes", s.skipped_passes);
  w.number("stream_watchers", s.stream_watchers);
  w.number("mid_demand", s.mid_demand);
  w.finish();
  return out;
}

std::optional<EncodeWindowStats> take_encode_window_stats() {
  auto& s = capture_stats();
  if (!s.live.load()) return std::nullopt;
  const uint32_t t = s.target_kbps.load(kRelaxed);
  const uint32_t tgt_min = s.win_tgt_min.exchange(t);
  const uint32_t tgt_max = s.win_tgt_max.exchange(t);
  const uint32_t kf_count = s.win_kf_count.exchange(0);
  const uint64_t kf_bytes = s.win_kf_bytes.exchange(0);
  const uint32_t kf_max = s.win_kf_max.exchange(0);
  const uint32_t kf_qp_sum = s.win_kf_qp_sum.exchange(0);
  const uint32_t p_count = s.win_p_count.exchange(0);
  const uint64_t p_bytes = s.win_p_bytes.exchange(0);
  const uint32_t p_qp_sum = s.win_p_qp_sum.exchange(0);

  EncodeWindowStats w;
  w.tgt_min_kbps = tgt_min == kWindowTargetUnset ? t : tgt_min;
  w.tgt_max_kbps = tgt_max == 0 ? t : tgt_max;
  w.kf_bytes_avg = average(kf_bytes, kf_count);
  w.kf_bytes_max = kf_max;
  w.kf_qp_avg_x10 = average_x10(kf_qp_sum, kf_count);
  w.p_bytes_avg = average(p_bytes, p_count);
  w.p_qp_avg_x10 = average_x10(p_qp_sum, p_count);
  return w;
}

std::string encode_window_json(const EncodeWindowStats& w) {
  std::string out;
  ObjectWriter o(out);
  o.number("tgt_min_kbps", w.tgt_min_kbps);
  o.number("tgt_max_kbps", w.tgt_max_kbps);
  o.number("kf_bytes_avg", w.kf_bytes_avg);
  o.number("kf_bytes_max", w.kf_bytes_max);
  o.number("kf_qp_avg_x10", w.kf_qp_avg_x10);
  o.number("p_bytes_avg", w.p_bytes_avg);
  o.number("p_qp_avg_x10", w.p_qp_avg_x10);
  o.finish();
  return out;
}

}  // namespace vedur::capture::session
