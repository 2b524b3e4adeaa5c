// The AMD AV1 encoder: its property table, the layer checks, per-layer rates, the alignment and
// coded size, and its session; and the once-per-process pick probe that proves it for shares.

#include "capture/encode/amf/av1.h"

#include <atomic>

#include <fmt/format.h>

#include "capture/encode/bitstream.h"
#include "capture/platform/device.h"

#include "core/log.h"
#include "core/math.h"
#include "core/once_value.h"

namespace vedur::capture::encode {

namespace {

constexpr const char* kLog = "app_lib::capture::encode::amf::av1";

// Rows 42-48 of the table: applied once plainly and, with temporal layers, per layer.
std::vector<AmfProperty> av1_layer_rows() {
  return {
      {u"Av1EnforceHRD", amf_bool(true)},         {u"Av1FillerData", amf_bool(false)},
      {u"Av1RateControlSkipFrameEnable", amf_bool(false)}, {u"Av1MinQIndex_Intra", amf_int(56)},
      {u"Av1MinQIndex_Inter", amf_int(56)},       {u"Av1MaxQIndex_Intra", amf_int(255)},
      {u"Av1MaxQIndex_Inter", amf_int(255)},
  };
}

std::vector<AmfProperty> av1_properties(uint32_t width, uint32_t height, uint32_t fps, uint32_t target, uint32_t peak,
                                        uint32_t vbv, uint32_t frame_cap, int64_t layers) {
  std::vector<AmfProperty> rows = {
      {u"Av1Usage", amf_int(2)},
      {u"Av1Profile", amf_int(1)},
      {u"Av1ColorBitDepth", amf_int(8)},
      {u"Av1FrameSize", amf_size(core::sat_cast<int32_t>(width), core::sat_cast<int32_t>(height))},
      {u"Av1FrameRate", amf_rate(fps, 1)},
      {u"Av1QualityPreset", amf_int(30)},
      {u"Av1EncodingLatencyMode", amf_int(3)},
      {u"Av1AlignmentMode", amf_int(3)},
      {u"Av1BPicturesPattern", amf_int(0)},
      {u"Av1MaxConsecutiveBPictures", amf_int(0)},
      {u"Av1AdaptiveMiniGop", amf_bool(false)},
      {u"Av1GOPSize", amf_int(0)},
      {u"Av1IntraPeriod", amf_int(0)},
      {u"Av1HeaderInsertionMode", amf_int(2)},
      {u"Av1IntraRefreshMode", amf_int(0)},
      {u"Av1MaxNumOfTemporalLayers", amf_int(layers)},
      {u"Av1NumTemporalLayers", amf_int(layers)},
      {u"Av1RateControlMethod", amf_int(1)},
      {u"Av1TargetBitrate", amf_int(target)},
      {u"Av1PeakBitrate", amf_int(peak)},
      {u"Av1VBVBufferSize", amf_int(vbv)},
      {u"Av1InitialVBVBufferFullness", amf_int(64)},
      {u"Av1MaxCompressedFrameSize", amf_int(frame_cap)},
      {u"Av1ScreenContentTools", amf_bool(true)},
      {u"Av1PaletteMode", amf_bool(true)},
      {u"Av1AQMode", amf_int(0)},
      {u"Av1HighMotionQualityBoost", amf_bool(false)},
      {u"Av1EnablePreAnalysis", amf_bool(false)},
      {u"Av1RateControlPreEncode", amf_bool(false)},
      {u"Av1InputQueueSize", amf_int(8)},
      {u"Av1QueryTimeout", amf_int(0)},
      {u"Av1InputColorProfile", amf_int(1)},
      {u"Av1InputColorTransferChar", amf_int(1)},
      {u"Av1InputColorPrimaries", amf_int(1)},
      {u"Av1InMatrixCoeff", amf_int(1)},
      {u"Av1InputFullRangeColor", amf_bool(false)},
      {u"Av1OutputColorProfile", amf_int(1)},
      {u"Av1OutputColorTransferChar", amf_int(1)},
      {u"Av1OutputColorPrimaries", amf_int(1)},
      {u"Av1OutMatrixCoeff", amf_int(1)},
      {u"Av1NominalRange", amf_bool(false)},
  };
  for (auto& row : av1_layer_rows()) rows.push_back(std::move(row));
  return rows;
}

// A factor from the component, else from the caps; 1..4,294,967,295 is used, else `fallback`.
uint32_t alignment_factor(VamfComponent* component, VamfCaps* caps, const char16_t* name, uint32_t fallback) {
  auto v = read_amf_int_property(component, name);
  if (!v && caps) v = read_amf_int_property(caps, name);
  if (v && *v >= 1 && *v <= int64_t(UINT32_MAX)) return uint32_t(*v);
  return fallback;
}

Status apply_amf_layer_rates(VamfComponent* c, uint32_t fps, uint32_t peak, uint32_t target, uint32_t vbv,
                             uint32_t frame_cap) {
  static constexpr uint32_t kRateDen[3] = {4, 4, 2};
  for (uint32_t l = 0; l < 3; ++l) {
    std::vector<AmfProperty> rows = {{u"Av1FrameRate", amf_rate(fps, kRateDen[l])}};
    for (auto& row : av1_layer_rows()) rows.push_back(std::move(row));
    for (const auto& row : rows) {
      const std::u16string name = amf_layer_property_name(l, row.name);
      const VamfResult r = c->vtbl->set_property(c, name.c_str(), row.value);
      if (r != VAMF_OK) {
        return Errf("{} layer {} refuses {} ({})", "AV1", l, amf_narrow(row.name), amf_result_name(r));
      }
    }
  }
  const int32_t results[4] = {
      set_amf_rate_property(c, true, u"Av1PeakBitrate", peak),
      set_amf_rate_property(c, true, u"Av1TargetBitrate", target),
      set_amf_rate_property(c, true, u"Av1VBVBufferSize", vbv),
      set_amf_rate_property(c, true, u"Av1MaxCompressedFrameSize", frame_cap),
  };
  for (int32_t r : results) {
    if (r != 0) {
      return Errf("{} layers take no rates of their own (peak, target, vbv, frame cap: [{}, {}, {}, {}])", "AV1",
                  results[0], results[1], results[2], results[3]);
    }
  }
  return Ok();
}

}  // namespace

std::pair<uint64_t, uint64_t> amf_av1_coded_size(uint32_t width, uint32_t height, uint32_t width_factor,
                                                 uint32_t height_factor) {
  const uint64_t wf = std::max<uint32_t>(width_factor, 1), hf = std::max<uint32_t>(height_factor, 1);
  const uint64_t coded_width = (uint64_t(width) + wf - 1) / wf * wf;
  uint64_t padding = (hf - height % hf) % hf;
  if (padding == 8) padding = 2;
  return {coded_width, uint64_t(height) + padding};
}

Result<AmfSession> create_amf_av1_encoder(uint32_t width, uint32_t height, uint32_t fps, uint32_t target,
                                          const gpu::Ref<gpu::Device>& device, bool temporal_svc) {
  const int64_t layers = temporal_svc ? 3 : 1;
  const uint32_t peak = amf_peak_for(target);
  const uint32_t vbv = target / 10;
  const uint32_t frame_cap = target / 10;
  const AmfCodecDescriptor& codec = kAmfAv1;

  // Whatever is made below is released by these owners when set-up fails.
  auto parts = create_amf_context(device);
  if (!parts) return Err(parts.error());
  VamfComponent* raw = nullptr;
  const VamfResult cr = parts->runtime.factory->vtbl->create_component(parts->runtime.factory, parts->context.get(),
                                                                       codec.component_id, &raw);
  AmfComponentRef component(raw);
  if (auto e = amf_result_error(cr, "CreateComponent"); !e) return Err(e.error());
  if (auto e = require_amf_object(raw, "CreateComponent"); !e) return Err(e.error());

  const auto refused = apply_amf_properties(raw, av1_properties(width, height, fps, target, peak, vbv, frame_cap, layers));
  if (!refused.empty()) LOG_INFO(kLog, "[NativeCapture] AMF refused: {}", amf_join(refused, ", "));

  auto caps = check_amf_hardware_caps(raw, codec);
  if (!caps) return Err(caps.error());
  if (auto n = read_amf_int_property(caps->p, u"Av1CapMaxNumTemporalLayers"); n && *n < layers) {
    return Errf("AV1 here codes {} temporal layers, and the share declared {}", *n, layers);
  }
  fit_amf_preset_to_throughput(raw, codec, width, height, fps, 30);
  auto throughput = read_amf_throughput_caps(raw, codec);
  if (!throughput) return Err(throughput.error());
  const VamfResult ir =
      raw->vtbl->init(raw, VAMF_SURFACE_NV12, core::sat_cast<int32_t>(width), core::sat_cast<int32_t>(height));
  if (auto e = amf_result_error(ir, "Init"); !e) {
    return Errf("{} at {}x{}@{}{}", e.error(), width, height, fps,
                refused.empty() ? std::string() : fmt::format("; refused {}", amf_join(refused, ", ")));
  }
  if (auto n = read_amf_int_property(raw, u"Av1NumTemporalLayers"); n && *n != layers) {
    return Errf("AV1 opened with {} temporal layers, and the share declared {}", *n, layers);
  }
  if (temporal_svc) {
    if (auto r = apply_amf_layer_rates(raw, fps, peak, target, vbv, frame_cap); !r) return Err(r.error());
  }
  const uint32_t width_factor = alignment_factor(raw, caps->p, u"Av1WidthAlignmentFactor", 64);
  const uint32_t height_factor = alignment_factor(raw, caps->p, u"Av1HeightAlignmentFactor", 16);
  const auto [coded_width, coded_height] = amf_av1_coded_size(width, height, width_factor, height_factor);
  const int64_t preset = read_amf_int_property(raw, codec.quality_preset).value_or(30);
  std::string description =
      fmt::format("AMF {} AV1, ultra low latency, {}{}{}", format_amf_version(parts->runtime.version),
                  codec.preset_name(preset), temporal_svc ? ", L1T3" : "",
                  coded_width != width || coded_height != height
                      ? fmt::format(", coded {}x{}", coded_width, coded_height)
                      : std::string());
  LOG_INFO(kLog,
           "[NativeCapture] AMF backend active: {} {}x{}@{}; rc {} target {} peak {} (asked {}) vbv {} (asked {}) "
           "hrd {} min_q {} max_frame {} gop {} layers {} alignment {} (grid {}x{}) latency {} screen_tools {} "
           "palette {}; throughput {} of {} MB/s",
           description, width, height, fps, describe_amf_property(raw, u"Av1RateControlMethod"),
           describe_amf_property(raw, u"Av1TargetBitrate"), describe_amf_property(raw, u"Av1PeakBitrate"), peak,
           describe_amf_property(raw, u"Av1VBVBufferSize"), vbv, describe_amf_property(raw, u"Av1EnforceHRD"),
           describe_amf_property(raw, u"Av1MinQIndex_Inter"), describe_amf_property(raw, u"Av1MaxCompressedFrameSize"),
           describe_amf_property(raw, u"Av1GOPSize"), describe_amf_property(raw, u"Av1NumTemporalLayers"),
           describe_amf_property(raw, u"Av1AlignmentMode"), width_factor, height_factor,
           describe_amf_property(raw, u"Av1EncodingLatencyMode"), describe_amf_property(raw, u"Av1ScreenContentTools"),
           describe_amf_property(raw, u"Av1PaletteMode"), amf_throughput_text(throughput->requested),
           amf_throughput_text(throughput->maximum));
  return new_amf_session(codec, std::move(component), std::move(parts->context), std::move(parts->device_context),
                         device, width, height, fps, target, temporal_svc, std::move(description));
}

}  // namespace vedur::capture::encode

// --- the pick probe ------------------------------------------------------------------------------

namespace vedur::capture::encode {

namespace {

constexpr uint32_t kPickWidth = 1280, kPickHeight = 720, kPickFps = 60, kPickBps = 8'000'000;
constexpr size_t kPickKeyAsked = 9;

std::string layer_list(const std::vector<wire::EncodedPacket>& packets, size_t from, size_t to) {
  std::string out = "[";
  for (size_t i = from; i <= to && i < packets.size(); ++i) {
    if (i > from) out += ", ";
    out += std::to_string(packets[i].temporal_id);
  }
  return out + "]";
}

AmfPickOutcome not_used(std::string reason) { return {AmfPickOutcome::Kind::NotUsed, std::move(reason)}; }

// Encodes the probe's frames; the packets in arrival order, or the first error.
Result<std::vector<wire::EncodedPacket>> encode_pick_frames(AmfSession& s) {
  const std::vector<uint8_t> noise = av1_pick_noise();
  std::vector<wire::EncodedPacket> packets;
  auto append = [&](std::vector<wire::EncodedPacket>& more) {
    for (auto& p : more) packets.push_back(std::move(p));
  };
  for (uint32_t i = 0; i < kAmfPickFrames; ++i) {
    if (i == kPickKeyAsked) request_amf_keyframe(s);
    if (i == 32) update_amf_rate(s, 500'000, 500'000);
    std::vector<uint8_t> picture = noise;
    const uint64_t first = 7ull * i;
    for (uint32_t row = 0; row < kPickHeight; ++row) {
      for (uint64_t col = first; col < first + 64 && col < kPickWidth; ++col) {
        picture[size_t(row) * kPickWidth + size_t(col)] = 0xEB;
      }
    }
    auto slot = next_amf_input_slot(s);
    if (!slot) return Err(slot.error());
    const auto& desc = (*slot)->desc();
    const uint64_t nv12 = uint64_t(desc.width) * desc.height * 3 / 2;
    if (nv12 != picture.size()) {
      return Errf("{} bytes is not an NV12 frame of {}x{}", picture.size(), desc.width, desc.height);
    }
    s.device_context->update_subresource(*slot, 0, nullptr, picture.data(), desc.width, 0);
    s.staged = true;
    auto encoded = encode_amf_frame(s);
    if (!encoded) return Err(encoded.error());
    append(*encoded);
    auto drained = drain_amf_outputs(s, s.clock->now() + std::chrono::milliseconds(200));
    if (!drained) return Err(drained.error());
    append(*drained);
  }
  while (packets.size() < kAmfPickFrames) {
    auto drained = drain_amf_outputs(s, s.clock->now() + std::chrono::milliseconds(300));
    if (!drained) return Err(drained.error());
    if (drained->empty()) break;
    append(*drained);
  }
  return packets;
}

struct PickState {
  core::OnceValue<AmfPickOutcome> outcome;
  std::atomic<core::Clock*> clock{&core::system_clock()};
};

PickState& pick_state() {
  static PickState* state = new PickState();
  return *state;
}

}  // namespace

std::vector<uint8_t> av1_pick_noise() {
  std::vector<uint8_t> out(size_t(kPickWidth) * kPickHeight * 3 / 2);
  uint32_t x = 0x9e3779b9;
  for (auto& byte : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = uint8_t(x >> 24);
  }
  return out;
}

std::optional<std::string> check_av1_pick_packets(const std::vector<wire::EncodedPacket>& packets) {
  if (packets.size() != kAmfPickFrames) {
    return fmt::format("{} of {} probe frames came out", packets.size(), kAmfPickFrames);
  }
  std::vector<bool> key(packets.size());
  for (size_t k = 0; k < packets.size(); ++k) key[k] = is_av1_keyframe(packets[k].data);
  if (!key[0]) return std::string("the first probe frame is not a keyframe");
  for (size_t k = 0; k < packets.size(); ++k) {
    if (key[k] && !has_av1_sequence_header(packets[k].data)) {
      return fmt::format("the keyframe at probe frame {} carries no sequence header", k);
    }
  }
  static constexpr uint8_t kCycle[4] = {0, 2, 1, 2};
  size_t phase = 0, started = 0;
  for (size_t k = 0; k < packets.size(); ++k) {
    if (key[k]) {
      phase = 0;
      started = k;
    } else {
      ++phase;
    }
    if (packets[k].temporal_id != kCycle[phase % 4]) {
      return fmt::format("from the keyframe at {} the layers came out as {}, not the cycle T0, T2, T1, T2", started,
                         layer_list(packets, started, std::min<size_t>(k, 60) + 3));
    }
  }
  bool asked_came = false;
  for (size_t k = kPickKeyAsked; k <= kPickKeyAsked + 3; ++k) asked_came = asked_came || key[k];
  if (!asked_came) {
    return fmt::format("the keyframe asked for at probe frame {} did not come within a cycle", kPickKeyAsked);
  }
  return std::nullopt;
}

AmfPickOutcome run_av1_pick_probe(core::Clock& clock) {
  AmfPickOutcome outcome;
  {
    auto device = platform::create_d3d_device();
    if (!device || !is_amd_adapter(device->device)) return {AmfPickOutcome::Kind::NotApplicable, {}};
    auto session = create_amf_av1_encoder(kPickWidth, kPickHeight, kPickFps, kPickBps, device->device, true);
    if (!session) {
      outcome = not_used(session.error());
    } else {
      session->clock = &clock;
      auto packets = encode_pick_frames(*session);
      if (!packets) {
        outcome = not_used(packets.error());
      } else if (auto reason = check_av1_pick_packets(*packets)) {
        outcome = not_used(std::move(*reason));
      } else {
        outcome = {AmfPickOutcome::Kind::Proved, {}};
      }
    }
  }  // the session, then the device, are released here
  if (outcome.kind == AmfPickOutcome::Kind::Proved) {
    LOG_INFO(kLog, "[NativeCapture] AV1 pick: AMF proved L1T3: shares go out in AV1");
  } else {
    LOG_INFO(kLog, "[NativeCapture] AV1 pick: AMF AV1 not used ({}): sharing H264", outcome.reason);
  }
  return outcome;
}

AmfPickOutcome pick_av1_encoder() {
  auto& s = pick_state();
  return s.outcome.get_or_init([&] { return run_av1_pick_probe(*s.clock.load()); });
}

std::optional<AmfPickOutcome> amf_pick_outcome() { return pick_state().outcome.peek(); }

void reset_av1_pick_for_tests(core::Clock& clock) {
  auto& s = pick_state();
  s.outcome.reset_for_tests();
  s.clock.store(&clock);
}

}  // namespace vedur::capture::encode
