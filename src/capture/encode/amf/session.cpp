// The AMF session: construction with its ring of input textures, the H.264 set-up, input slots,
// submission, output polling and draining, and rate updates.

#include "capture/encode/amf/session.h"

#include "capture/encode/bitstream.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/log.h"
#include "core/math.h"

namespace vedur::capture::encode {

namespace {

constexpr const char* kAmfSessionLog = "app_lib::capture::encode::amf::session";
constexpr auto kSlotWait = std::chrono::milliseconds(500);
constexpr auto kSubmitWait = std::chrono::milliseconds(500);
constexpr auto kPollSleep = std::chrono::microseconds(250);

std::vector<AmfProperty> avc_properties(int64_t usage, bool low_latency, bool baseline, uint32_t width,
                                        uint32_t height, uint32_t fps, uint32_t target, uint32_t peak,
                                        uint32_t vbv, uint32_t frame_cap) {
  return {
      {u"Usage", amf_int(usage)},
      {u"Profile", amf_int(baseline ? 256 : 100)},
      {u"CABACEnable", amf_int(baseline ? 2 : 1)},
      {u"FrameSize", amf_size(core::sat_cast<int32_t>(width), core::sat_cast<int32_t>(height))},
      {u"FrameRate", amf_rate(fps, 1)},
      {u"AspectRatio", amf_ratio(1, 1)},
      {u"QualityPreset", amf_int(2)},
      {u"LowLatencyInternal", amf_bool(low_latency)},
      {u"BPicturesPattern", amf_int(0)},
      {u"MaxConsecutiveBPictures", amf_int(0)},
      {u"AdaptiveMiniGOP", amf_bool(false)},
      {u"IDRPeriod", amf_int(0)},
      {u"IntraPeriod", amf_int(0)},
      {u"HeaderInsertionSpacing", amf_int(0)},
      {u"IntraRefreshMBsNumberPerSlot", amf_int(0)},
      {u"RateControlMethod", amf_int(3)},
      {u"TargetBitrate", amf_int(target)},
      {u"PeakBitrate", amf_int(peak)},
      {u"VBVBufferSize", amf_int(vbv)},
      {u"InitialVBVBufferFullness", amf_int(64)},
      {u"EnforceHRD", amf_bool(true)},
      {u"FillerDataEnable", amf_bool(false)},
      {u"RateControlSkipFrameEnable", amf_bool(false)},
      {u"MinQP", amf_int(17)},
      {u"MaxQP", amf_int(51)},
      {u"MaxAUSize", amf_int(frame_cap)},
      {u"EnableVBAQ", amf_bool(false)},
      {u"HighMotionQualityBoostEnable", amf_bool(false)},
      {u"EnablePreAnalysis", amf_bool(false)},
      {u"RateControlPreanalysisEnable", amf_int(0)},
      {u"InputQueueSize", amf_int(8)},
      {u"QueryTimeout", amf_int(0)},
      {u"InColorProfile", amf_int(1)},
      {u"InColorTransferChar", amf_int(1)},
      {u"InColorPrimaries", amf_int(1)},
      {u"InMatrixCoeff", amf_int(1)},
      {u"InputFullRangeColor", amf_bool(false)},
      {u"OutColorProfile", amf_int(1)},
      {u"OutColorTransferChar", amf_int(1)},
      {u"OutColorPrimaries", amf_int(1)},
      {u"OutMatrixCoeff", amf_int(1)},
      {u"FullRangeColor", amf_bool(false)},
  };
}

}  // namespace

AmfSession::~AmfSession() {
  component.reset();
  context.reset();
  ring.clear();
  device_context.reset();
}

Result<AmfSession> new_amf_session(const AmfCodecDescriptor& codec, AmfComponentRef component,
                                   AmfContextRef context, gpu::Ref<gpu::DeviceContext> device_context,
                                   const gpu::Ref<gpu::Device>& device, uint32_t width, uint32_t height,
                                   uint32_t fps, uint32_t target_bps, bool temporal_svc,
                                   std::string description) {
  AmfSession s;
  s.component = std::move(component);
  s.context = std::move(context);
  s.device_context = std::move(device_context);
  s.descriptor = codec;
  // allocate_amf_ring_textures
  gpu::TextureDesc desc;
  desc.width = width;
  desc.height = height;
  desc.mip_levels = 1;
  desc.array_size = 1;
  desc.format = gpu::Format::NV12;
  desc.sample = {1, 0};
  desc.usage = gpu::Usage::Default;
  desc.bind_flags = gpu::bind::kRenderTarget;
  for (size_t i = 0; i < kAmfRingSize; ++i) {
    auto tex = device->create_texture_2d(desc);
    if (!tex) return Errf("AMF ring CreateTexture2D failed: {}", tex.error().text());
    if (!*tex) return Err("CreateTexture2D returned no texture");
    s.ring.push_back(std::move(*tex));
  }
  s.description = std::move(description);
  s.frame_duration = 10'000'000 / std::max<uint32_t>(fps, 1);
  s.highest_target = target_bps;
  s.temporal_svc = temporal_svc;
  return s;
}

Result<AmfSession> create_amf_h264_encoder(uint32_t width, uint32_t height, uint32_t fps, uint32_t target_bps,
                                           const gpu::Ref<gpu::Device>& device, bool h264_baseline) {
  auto parts = create_amf_context(device);
  if (!parts) return Err(parts.error());
  const AmfCodecDescriptor& codec = kAmfAvc;
  const uint32_t peak = amf_peak_for(target_bps);
  const uint32_t vbv = target_bps / 10;
  const uint32_t frame_cap = target_bps / 10;
  struct Attempt {
    int64_t usage;
    bool low_latency;
  };
  static constexpr Attempt kAttempts[] = {{1, true}, {1, false}, {2, true}, {2, false}};
  std::vector<std::string> failures;
  AmfComponentRef component;
  AmfThroughput throughput;
  std::string usage_text;
  for (const Attempt& a : kAttempts) {
    const std::string usage_name = a.usage == 1 ? "ultra low latency" : "low latency";
    auto attempt = [&]() -> Status {
      VamfComponent* raw = nullptr;
      const VamfResult r =
          parts->runtime.factory->vtbl->create_component(parts->runtime.factory, parts->context.get(),
                                                         codec.component_id, &raw);
      component = AmfComponentRef(raw);
      if (auto e = amf_result_error(r, "CreateComponent"); !e) return e;
      if (auto e = require_amf_object(raw, "CreateComponent"); !e) return e;
      auto refused = apply_amf_properties(raw, avc_properties(a.usage, a.low_latency, h264_baseline, width, height,
                                                              fps, target_bps, peak, vbv, frame_cap));
      if (!refused.empty()) LOG_INFO(kAmfSessionLog, "[NativeCapture] AMF refused: {}", amf_join(refused, ", "));
      if (auto t = read_amf_throughput_caps(raw, codec); !t) return Err(t.error());
      fit_amf_preset_to_throughput(raw, codec, width, height, fps, 2);
      auto t = read_amf_throughput_caps(raw, codec);
      if (!t) return Err(t.error());
      throughput = *t;
      return amf_result_error(raw->vtbl->init(raw, VAMF_SURFACE_NV12, core::sat_cast<int32_t>(width),
                                              core::sat_cast<int32_t>(height)),
                              "Init");
    };
    auto ok = attempt();
    if (ok) {
      usage_text = a.low_latency ? usage_name : fmt::format("{}, no low-latency queue", usage_name);
      break;
    }
    component.reset();
    if (std::find(failures.begin(), failures.end(), ok.error()) == failures.end()) failures.push_back(ok.error());
  }
  if (!component) return Err(amf_join(failures, "; "));  // `parts` releases the context
  if (!failures.empty()) {
    LOG_INFO(kAmfSessionLog, "[NativeCapture] AMF opened as {} after: {}", usage_text, amf_join(failures, "; "));
  }
  VamfComponent* c = component.get();
  const int64_t preset = read_amf_int_property(c, codec.quality_preset).value_or(2);
  std::string description = fmt::format("AMF {} H.264, {}, {}", format_amf_version(parts->runtime.version),
                                        usage_text, codec.preset_name(preset));
  auto session = new_amf_session(codec, std::move(component), std::move(parts->context),
                                 std::move(parts->device_context), device, width, height, fps, target_bps, false,
                                 std::move(description));
  if (!session) return session;
  c = session->component.get();
  LOG_INFO(kAmfSessionLog,
           "[NativeCapture] AMF backend active: {} {}x{}@{}; rc {} target {} peak {} (asked {}) vbv {} (asked {}) "
           "hrd {} min_qp {} max_au {} idr_period {} vbaq {} intra_refresh_mbs {} low_latency {}; throughput {} of "
           "{} MB/s",
           session->description, width, height, fps, describe_amf_property(c, u"RateControlMethod"),
           describe_amf_property(c, u"TargetBitrate"), describe_amf_property(c, u"PeakBitrate"), peak,
           describe_amf_property(c, u"VBVBufferSize"), vbv, describe_amf_property(c, u"EnforceHRD"),
           describe_amf_property(c, u"MinQP"), describe_amf_property(c, u"MaxAUSize"),
           describe_amf_property(c, u"IDRPeriod"), describe_amf_property(c, u"EnableVBAQ"),
           describe_amf_property(c, u"IntraRefreshMBsNumberPerSlot"),
           describe_amf_property(c, u"LowLatencyInternal"), amf_throughput_text(throughput.requested),
           amf_throughput_text(throughput.maximum));
  return session;
}

Result<gpu::Ref<gpu::Texture2D>> next_amf_input_slot(AmfSession& s) {
  const core::Instant deadline = s.clock->now() + kSlotWait;
  while (s.submitted - s.completed >= kAmfRingSize) {
    auto out = poll_amf_output(s, amf_ms_left(deadline, s.clock->now()));
    if (!out) return Err(out.error());
    if (*out) {
      if (!(*out)->data.empty()) s.pending.push_back(std::move(**out));
      continue;
    }
    if (s.clock->now() >= deadline) {
      return Errf("AMF: all {} slots still encoding after {}ms", kAmfRingSize, kSlotWait.count());
    }
  }
  return s.ring[s.submitted % kAmfRingSize];
}

Result<std::optional<wire::EncodedPacket>> poll_amf_output(AmfSession& s, uint32_t timeout_ms) {
  const core::Instant deadline = s.clock->now() + std::chrono::milliseconds(timeout_ms);
  VamfComponent* c = s.component.get();
  VamfData* data = nullptr;
  for (;;) {
    data = nullptr;
    const VamfResult r = c->vtbl->query_output(c, &data);
    if (r == VAMF_OK && data) break;
    if (data) data->vtbl->release(data);
    if (r == VAMF_OK || r == VAMF_REPEAT || r == VAMF_NEED_MORE_INPUT) {
      if (s.clock->now() >= deadline) return std::optional<wire::EncodedPacket>{};
      s.clock->sleep_for(kPollSleep);
      continue;
    }
    if (r == VAMF_EOF) return std::optional<wire::EncodedPacket>{};
    // A picture that came out but cannot be read: the stream must restart from a keyframe,
    // and the picture counts as out so the ring does not wait for it.
    s.force_keyframe = true;
    s.completed = std::min(s.submitted, s.completed + 1);
    return Err(amf_result_error(r, "QueryOutput").error());
  }
  void* raw = nullptr;
  const VamfGuid iid = VAMF_IID_BUFFER;
  const VamfResult qr = data->vtbl->query_interface(data, &iid, &raw);
  data->vtbl->release(data);
  auto* buffer = static_cast<VamfBuffer*>(raw);
  auto unreadable = [&](Status e) -> Result<std::optional<wire::EncodedPacket>> {
    if (buffer) buffer->vtbl->release(buffer);
    s.force_keyframe = true;
    s.completed = std::min(s.submitted, s.completed + 1);
    return Err(e.error());
  };
  if (auto e = amf_result_error(qr, "QueryInterface(AMFBuffer)"); !e) return unreadable(e);
  if (auto e = require_amf_object(buffer, "QueryInterface(AMFBuffer)"); !e) return unreadable(e);
  wire::EncodedPacket p;
  const uint64_t size = buffer->vtbl->get_size(buffer);
  const auto* bytes = static_cast<const uint8_t*>(buffer->vtbl->get_native(buffer));
  if (size && bytes) p.data.assign(bytes, bytes + size);
  const int64_t dur = std::max<int64_t>(s.frame_duration, 1);
  const int64_t index = std::max<int64_t>(core::sat_add(buffer->vtbl->get_pts(buffer), dur / 2) / dur, 0);
  s.completed = std::min(s.submitted, std::max(s.completed + 1, uint64_t(index) + 1));
  VamfVariant v{};
  const std::u16string stat(s.descriptor.average_quantiser);
  std::optional<int64_t> qp;
  if (buffer->vtbl->get_property(buffer, stat.c_str(), &v) == VAMF_OK) {
    if (v.type == VAMF_VARIANT_BOOL) qp = v.bool_value ? 1 : 0;
    if (v.type == VAMF_VARIANT_INT64) qp = v.int64_value;
  }
  buffer->vtbl->release(buffer);
  if (qp && *qp >= 0) {
    const uint32_t q = uint32_t(std::min<int64_t>(*qp, s.descriptor.quantiser_ceiling));
    if (q != 0) {
      p.avg_qp = q;
      s.qp_average = s.qp_average ? 0.1 * q + 0.9 * *s.qp_average : double(q);
    }
  }
  p.temporal_id = s.temporal_svc ? av1_temporal_layer_id(p.data) : 0;
  p.timestamp = uint64_t(index);
  return std::optional<wire::EncodedPacket>(std::move(p));
}

Result<std::vector<wire::EncodedPacket>> drain_amf_outputs(AmfSession& s, std::optional<core::Instant> deadline) {
  std::vector<wire::EncodedPacket> list;
  if (auto st = drain_amf_into(s, deadline, list); !st) return Err(st.error());
  return list;
}

Status drain_amf_into(AmfSession& s, std::optional<core::Instant> deadline, std::vector<wire::EncodedPacket>& list) {
  if (!s.pending.empty()) {
    list.insert(list.end(), std::make_move_iterator(s.pending.begin()), std::make_move_iterator(s.pending.end()));
    s.pending.clear();
  }
  while (s.completed < s.submitted) {
    const uint32_t timeout = deadline && list.empty() ? amf_ms_left(*deadline, s.clock->now()) : 0;
    auto out = poll_amf_output(s, timeout);
    if (!out) {
      // What was already taken out stays for the next drain.
      s.pending = std::move(list);
      list.clear();
      return Err(out.error());
    }
    if (!*out) break;
    if (!(*out)->data.empty()) list.push_back(std::move(**out));
  }
  return Ok();
}

Result<std::vector<wire::EncodedPacket>> encode_amf_frame(AmfSession& s) {
  if (!s.staged) {
    if (!s.last_slot) return Err("AMF: no frame staged yet");
    auto slot = next_amf_input_slot(s);
    if (!slot) return Err(slot.error());
    s.device_context->copy_resource(*slot, s.ring[*s.last_slot]);
    s.staged = true;
  }
  const size_t slot = s.submitted % kAmfRingSize;
  VamfContext* ctx = s.context.get();
  VamfSurface* surface = nullptr;
  const VamfResult cr = ctx->vtbl->create_surface_from_dx11_native(ctx, s.ring[slot].get(), &surface);
  struct SurfaceRelease {
    VamfSurface*& p;
    ~SurfaceRelease() {
      if (p) p->vtbl->release(p);
    }
  } release{surface};
  if (auto e = amf_result_error(cr, "CreateSurfaceFromDX11Native"); !e) return Err(e.error());
  if (auto e = require_amf_object(surface, "CreateSurfaceFromDX11Native"); !e) return Err(e.error());
  surface->vtbl->set_pts(surface, core::sat_mul(core::sat_cast<int64_t>(s.submitted), s.frame_duration));
  surface->vtbl->set_duration(surface, s.frame_duration);
  const bool key = std::exchange(s.force_keyframe, false);
  if (key) s.descriptor.force_keyframe(surface);
  surface->vtbl->set_property(surface, s.descriptor.statistics_request, amf_bool(true));
  VamfComponent* c = s.component.get();
  const core::Instant deadline = s.clock->now() + kSubmitWait;
  VamfResult r = VAMF_OK;
  for (;;) {
    r = c->vtbl->submit_input(c, reinterpret_cast<VamfData*>(surface));
    if (r != VAMF_INPUT_FULL) break;
    const core::Instant now = s.clock->now();
    if (now >= deadline || s.completed >= s.submitted) break;
    auto out = poll_amf_output(s, std::min<uint32_t>(amf_ms_left(deadline, now), 2));
    if (!out) {
      if (key) s.force_keyframe = true;
      return Err(out.error());
    }
    if (*out && !(*out)->data.empty()) s.pending.push_back(std::move(**out));
  }
  if (r != VAMF_OK && r != VAMF_NEED_MORE_INPUT) {
    if (key) s.force_keyframe = true;
    return Err(amf_result_error(r, "SubmitInput").error());
  }
  s.submitted += 1;
  s.staged = false;
  s.last_slot = slot;
  return drain_amf_outputs(s, std::nullopt);
}

bool update_amf_rate(AmfSession& s, uint32_t target, uint32_t cap) {
  const uint32_t previous_highest = s.highest_target;
  s.highest_target = std::max(s.highest_target, target);
  const uint32_t reference = std::max(target, std::min(cap, s.highest_target));
  const uint32_t peak = amf_peak_for(reference);
  const uint32_t vbv = reference / 10;
  const uint32_t frame_cap = reference / 10;
  VamfComponent* c = s.component.get();
  const bool layered = s.temporal_svc;
  const int32_t results[4] = {
      set_amf_rate_property(c, layered, s.descriptor.peak, peak),
      set_amf_rate_property(c, layered, s.descriptor.target, target),
      set_amf_rate_property(c, layered, s.descriptor.vbv, vbv),
      set_amf_rate_property(c, layered, s.descriptor.frame_cap, frame_cap),
  };
  const bool all = std::all_of(std::begin(results), std::end(results), [](int32_t r) { return r == 0; });
  if (!all) {
    LOG_WARN(kAmfSessionLog, "[NativeCapture] AMF rejected a rate update (peak, target, vbv, frame cap: [{}, {}, {}, {}])",
             results[0], results[1], results[2], results[3]);
    // A refused update does not move the recorded configuration.
    s.highest_target = previous_highest;
  }
  return all;
}

AmfRateFigures read_amf_rate_figures(const AmfSession& s) {
  AmfRateFigures f;
  VamfComponent* c = s.component.get();
  if (!c) return f;
  const AmfCodecDescriptor& d = s.descriptor;
  f.rc_mode = d.rate_control_kind(read_amf_int_property(c, d.rate_control_method));
  f.peak_bps = read_amf_rate_property(c, s.temporal_svc, d.peak);
  f.vbv_bits = read_amf_rate_property(c, s.temporal_svc, d.vbv);
  auto clamp_u32 = [](std::optional<int64_t> v) { return v && *v > 0 ? core::sat_cast<uint32_t>(*v) : 0u; };
  f.min_qp = clamp_u32(read_amf_int_property(c, d.min_quantiser));
  f.gop_frames = clamp_u32(read_amf_int_property(c, d.gop));
  return f;
}

}  // namespace vedur::capture::encode
