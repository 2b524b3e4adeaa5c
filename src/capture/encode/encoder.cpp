#include "capture/encode/encoder.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "capture/encode/amf/av1.h"
#include "capture/encode/av1_latch.h"
#include "capture/encode/bitstream.h"
#include "capture/encode/encoder_stats.h"
#include "capture/encode/rate_control_kind.h"
#include "core/log.h"

namespace vedur::capture::encode {

namespace {

constexpr std::string_view kEncoderLog = "app_lib::capture::encode::encoder";

// Warn on the first drain failure and on every 300th after it.
constexpr uint64_t kDrainFailureLogEvery = 300;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

struct PassedOver {
  std::mutex mutex;
  std::vector<std::string> entries;
};

PassedOver& passed_over() {
  static PassedOver list;
  return list;
}

std::atomic<uint64_t> g_drain_failures{0};

// Copies `texture` into the next input slot and marks it staged.
Status stage_slot(NvencSession& s, const gpu::Ref<gpu::Texture2D>& texture) {
  auto slot = next_nvenc_input_slot(s);
  if (!slot) return Err(slot.error());
  if (auto copied = platform::copy_texture(s.context, texture, *slot); !copied) return Err(copied.error().text());
  s.input_staged = true;
  return Ok();
}

Status stage_slot(AmfSession& s, const gpu::Ref<gpu::Texture2D>& texture) {
  auto slot = next_amf_input_slot(s);
  if (!slot) return Err(slot.error());
  if (auto copied = platform::copy_texture(s.device_context, texture, *slot); !copied) {
    return Err(copied.error().text());
  }
  s.staged = true;
  return Ok();
}

// The slot's texture converted into by the converter's video processor, through the cached
// output view of that texture.
Result<gpu::Ref<gpu::Texture2D>> convert_into(platform::GpuConverter& converter,
                                              const gpu::Ref<gpu::Texture2D>& source,
                                              Result<gpu::Ref<gpu::Texture2D>> slot, bool& staged) {
  if (!slot) return Err(slot.error());
  auto input = converter.input_view(source);
  if (!input) return Err(input.error().text());
  const gpu::TextureDesc& d = (*slot)->desc();
  if (d.width != converter.output_width || d.height != converter.output_height) {
    return Err(platform::converter_size_error("target", d.width, d.height, converter.output_width,
                                              converter.output_height)
                   .text());
  }
  if (static_cast<uint32_t>(d.format) != converter.output_format) {
    return Errf("target format {} is not the converter's {}", static_cast<uint32_t>(d.format),
                converter.output_format);
  }
  gpu::Ref<gpu::VideoProcessorOutputView> view;
  for (const auto& [texture, cached] : converter.output_views) {
    if (texture == *slot) {
      view = cached;
      break;
    }
  }
  if (!view) {
    if (converter.output_views.size() >= platform::GpuConverter::kViewCacheLimit) converter.output_views.clear();
    auto made = platform::create_output_view(converter.video_device, converter.enumerator, *slot);
    if (!made) return Err(made.error().text());
    view = *made;
    converter.output_views.emplace_back(*slot, std::move(*made));
  }
  gpu::VideoProcessorStream stream;
  stream.enable = true;
  stream.output_index = 0;
  stream.input_frame_or_field = 0;
  stream.input_surface = std::move(*input);
  if (auto blt = converter.video_context->video_processor_blt(converter.processor, view, 0, {&stream, 1}); !blt) {
    return Err(blt.error().text());
  }
  staged = true;
  return std::move(*slot);
}

Result<std::vector<wire::EncodedPacket>> marked(Result<std::vector<wire::EncodedPacket>> packets, bool is_h264) {
  if (packets) mark_keyframes(*packets, is_h264);
  return packets;
}

// The NVENC step of a creation: with ten_bit, a first attempt at 10 bits (for AV1; an H.264
// request opens once, in 8-bit, with BGRA input when the sizes match), and for AV1 a retry in
// 8-bit when it is refused; otherwise one 8-bit attempt, with BGRA input when the sizes match.
Result<EncoderBackend> open_nvenc_backend(bool is_h264, uint32_t width, uint32_t height, uint32_t fps,
                                          uint32_t target_bps, const platform::D3dDevice& device, bool ten_bit,
                                          bool temporal, bool baseline, bool same_size) {
  if (ten_bit) {
    auto first = open_nvenc_session(is_h264, width, height, fps, target_bps, device, !is_h264, temporal, baseline,
                                    same_size && is_h264);
    if (first) return EncoderBackend{std::move(*first), !is_h264};
    if (is_h264) return Err(std::move(first.error()));
    LOG_INFO(kEncoderLog, "[NativeCapture] NVENC 10-bit rejected ({}); retrying 8-bit", first.error());
  }
  auto session =
      open_nvenc_session(is_h264, width, height, fps, target_bps, device, false, temporal, baseline, same_size);
  if (!session) return Err(std::move(session.error()));
  return EncoderBackend{std::move(*session), false};
}

RateControlKind nvenc_rate_control_kind(const NvencSession& s) {
  const std::string_view name = nvenc_rate_control_name(s);
  if (name == "NvConstQP") return RateControlKind::NvConstQp;
  if (name == "NvVBR") return RateControlKind::NvVbr;
  if (name == "CBR") return RateControlKind::Cbr;
  return RateControlKind::Other;
}

}  // namespace

std::string_view backend_kind_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::Nvenc: return "NVENC";
    case BackendKind::Amf: return "AMF";
    case BackendKind::Mf: return "MF";
  }
  return "MF";
}

uint32_t backend_stats_code(BackendKind kind) {
  switch (kind) {
    case BackendKind::Nvenc: return kStatsBackendNvenc;
    case BackendKind::Amf: return kStatsBackendAmf;
    case BackendKind::Mf: return kStatsBackendMf;
  }
  return kStatsBackendNone;
}

// --- creation ----------------------------------------------------------------------------------

Result<EncoderBackend> create_video_encoder(bool is_h264, uint32_t width, uint32_t height, uint32_t fps,
                                            uint32_t target_bps, const platform::D3dDevice& device,
                                            bool ten_bit, BackendKind start_backend, bool temporal_svc,
                                            bool h264_baseline, uint32_t source_width,
                                            uint32_t source_height, bool report_passed_over,
                                            core::Clock& clock) {
  const bool baseline = h264_baseline && is_h264;
  const bool temporal = temporal_svc && !is_h264;
  const bool same_size = source_width == width && source_height == height;
  auto report = [&](BackendKind kind, std::string_view reason) {
    if (report_passed_over) record_passed_over_backend(kind, reason);
  };

  if (start_backend == BackendKind::Nvenc) {
    auto nvenc = open_nvenc_backend(is_h264, width, height, fps, target_bps, device, ten_bit, temporal, baseline,
                                    same_size);
    if (nvenc) {
      std::get<NvencSession>(nvenc->backend).clock = &clock;
      return nvenc;
    }
    LOG_INFO(kEncoderLog, "[NativeCapture] NVENC SDK unavailable ({})", nvenc.error());
    report(BackendKind::Nvenc, nvenc.error());
  }

  if (start_backend != BackendKind::Mf) {
    std::string amf_error;
    if (is_h264) {
      auto session = create_amf_h264_encoder(width, height, fps, target_bps, device.device, baseline);
      if (session) {
        session->clock = &clock;
        return EncoderBackend{std::move(*session), false};
      }
      amf_error = std::move(session.error());
    } else {
      auto session = create_amf_av1_encoder(width, height, fps, target_bps, device.device, temporal);
      if (session) {
        session->clock = &clock;
        return EncoderBackend{std::move(*session), false};
      }
      amf_error = std::move(session.error());
      if (is_amd_adapter(device.device)) {
        LOG_WARN(kEncoderLog, "[NativeCapture] AMF AV1 unavailable ({})", amf_error);
        if (report_passed_over) {
          record_passed_over_backend(BackendKind::Amf, amf_error);
          latch_av1();
        }
        return Errf("AMF AV1: {}", amf_error);
      }
    }
    LOG_INFO(kEncoderLog, "[NativeCapture] AMF unavailable ({}); using Media Foundation", amf_error);
    report(BackendKind::Amf, amf_error);
  }

  auto mf = create_mf_encoder(is_h264, width, height, fps, target_bps, device, baseline, clock);
  if (mf) return EncoderBackend{std::move(*mf), false};
  report(BackendKind::Mf, mf.error());
  return Err(std::move(mf.error()));
}

bool close_hardware_session(EncoderBackend& encoder) {
  if (auto* nvenc = std::get_if<NvencSession>(&encoder.backend)) {
    if (!nvenc->functions) return false;
    close_nvenc_session(*nvenc);
    return true;
  }
  if (auto* amf = std::get_if<AmfSession>(&encoder.backend)) {
    if (!amf->component) return false;
    *amf = AmfSession{};
    return true;
  }
  return false;
}

bool encoder_session_open(const EncoderBackend& encoder) {
  if (const auto* nvenc = std::get_if<NvencSession>(&encoder.backend)) return nvenc->functions != nullptr;
  if (const auto* amf = std::get_if<AmfSession>(&encoder.backend)) return static_cast<bool>(amf->component);
  return true;
}

// --- the passed-over list ----------------------------------------------------------------------

std::string_view first_chars(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // A continuation byte belongs to the character before it.
    if ((byte & 0xC0) == 0x80) continue;
    if (chars == max_chars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

void record_passed_over_backend(BackendKind kind, std::string_view reason) {
  std::string entry = fmt::format("{}: {}", backend_kind_name(kind), first_chars(reason, kPassedOverReasonChars));
  PassedOver& list = passed_over();
  std::lock_guard lock(list.mutex);
  if (list.entries.size() >= kPassedOverLimit) return;
  for (const auto& existing : list.entries) {
    if (existing == entry) return;
  }
  list.entries.push_back(std::move(entry));
}

std::vector<std::string> backends_passed_over() {
  PassedOver& list = passed_over();
  std::lock_guard lock(list.mutex);
  return list.entries;
}

void clear_backends_passed_over() {
  std::vector<std::string> old;
  {
    PassedOver& list = passed_over();
    std::lock_guard lock(list.mutex);
    old.swap(list.entries);
  }
}

// --- dispatch ---------------------------------------------------------------------------------

Status stage_frame(EncoderBackend& encoder, const gpu::Ref<gpu::DeviceContext>& context,
                   const gpu::Ref<gpu::Texture2D>& captured, const gpu::Ref<gpu::Texture2D>& staging) {
  if (auto* nvenc = std::get_if<NvencSession>(&encoder.backend); nvenc && nvenc->bgra_input) {
    return stage_into_input_slot(encoder, captured);
  }
  if (auto copied = platform::copy_texture(context, captured, staging); !copied) return Err(copied.error().text());
  return Ok();
}

Status stage_into_input_slot(EncoderBackend& encoder, const gpu::Ref<gpu::Texture2D>& texture) {
  return std::visit(Overloaded{
                        [&](NvencSession& s) { return stage_slot(s, texture); },
                        [&](AmfSession& s) { return stage_slot(s, texture); },
                        [&](MfEncoder& e) { return stage_mf_input_slot(e); },
                    },
                    encoder.backend);
}

Result<gpu::Ref<gpu::Texture2D>> convert_into_input_slot(EncoderBackend& encoder,
                                                         platform::GpuConverter& converter,
                                                         const gpu::Ref<gpu::Texture2D>& source) {
  return std::visit(Overloaded{
                        [&](NvencSession& s) -> Result<gpu::Ref<gpu::Texture2D>> {
                          if (s.bgra_input) return restage_nvenc_input(s);
                          return convert_into(converter, source, next_nvenc_input_slot(s), s.input_staged);
                        },
                        [&](AmfSession& s) -> Result<gpu::Ref<gpu::Texture2D>> {
                          return convert_into(converter, source, next_amf_input_slot(s), s.staged);
                        },
                        [&](MfEncoder&) { return convert_mf_input(converter, source); },
                    },
                    encoder.backend);
}

Result<std::vector<wire::EncodedPacket>> encode_with_backend(EncoderBackend& encoder,
                                                       const gpu::Ref<gpu::Texture2D>& texture,
                                                       uint32_t width, uint32_t height, bool is_h264) {
  return marked(std::visit(Overloaded{
                               [&](NvencSession& s) { return encode_nvenc_frame(s); },
                               [&](AmfSession& s) { return encode_amf_frame(s); },
                               [&](MfEncoder& e) { return encode_mf_frame(e, texture, width, height, is_h264); },
                           },
                           encoder.backend),
                is_h264);
}

Result<std::vector<wire::EncodedPacket>> encode_mf_frame(EncoderBackend& encoder,
                                                   const gpu::Ref<gpu::Texture2D>& texture,
                                                   uint32_t width, uint32_t height, bool is_h264) {
  if (std::holds_alternative<MfEncoder>(encoder.backend)) {
    return encode_mf_frame(std::get<MfEncoder>(encoder.backend), texture, width, height, is_h264);
  }
  if (auto staged = stage_into_input_slot(encoder, texture); !staged) return Err(staged.error());
  return encode_with_backend(encoder, texture, width, height, is_h264);
}

void force_mf_keyframe(EncoderBackend& encoder) {
  std::visit(Overloaded{
                 [](NvencSession& s) { request_nvenc_keyframe(s); },
                 [](AmfSession& s) { request_amf_keyframe(s); },
                 [](MfEncoder& e) { force_mf_keyframe(e); },
             },
             encoder.backend);
}

std::vector<wire::EncodedPacket> drain_encoder(EncoderBackend& encoder, core::Instant deadline, bool is_h264) {
  std::vector<wire::EncodedPacket> out;
  drain_encoder_into(encoder, deadline, is_h264, out);
  return out;
}

void drain_encoder_into(EncoderBackend& encoder, core::Instant deadline, bool is_h264,
                        std::vector<wire::EncodedPacket>& out) {
  out.clear();
  Status drained = std::visit(Overloaded{
                                  [&](NvencSession& s) { return drain_nvenc_into(s, deadline, out); },
                                  [&](AmfSession& s) { return drain_amf_into(s, deadline, out); },
                                  [&](MfEncoder& e) -> Status {
                                    auto packets = drain_mf_encoder(e, deadline, is_h264);
                                    if (!packets) return Err(packets.error());
                                    out = std::move(*packets);
                                    return Ok();
                                  },
                              },
                              encoder.backend);
  if (drained) {
    mark_keyframes(out, is_h264);
    return;
  }
  out.clear();
  const uint64_t count = g_drain_failures.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count == 1 || count % kDrainFailureLogEvery == 0) {
    LOG_WARN(kEncoderLog, "[NativeCapture] encoder drain failed (#{}): {}", count, drained.error());
  }
}

uint64_t encoder_drain_failures() { return g_drain_failures.load(std::memory_order_relaxed); }

void set_encoder_drain_failures_for_tests(uint64_t count) {
  g_drain_failures.store(count, std::memory_order_relaxed);
}

std::vector<wire::EncodedPacket>& mark_keyframes(std::vector<wire::EncodedPacket>& packets, bool is_h264) {
  for (auto& p : packets) p.keyframe = is_keyframe_access_unit(p.data, is_h264);
  return packets;
}

void publish_encoder_stats(const EncoderBackend& encoder) {
  EncoderStats& stats = encoder_stats();
  struct Figures {
    std::optional<std::string> name;
    uint32_t rc_mode = 0, peak = 0, vbv = 0, min_qp = 0, gop = 0;
  };
  const Figures f = std::visit(
      Overloaded{
          [](const NvencSession& s) {
            return Figures{std::nullopt, static_cast<uint32_t>(nvenc_rate_control_kind(s)),
                           s.blocks ? s.config().rc.max_bit_rate : 0u, nvenc_vbv_bits(s), nvenc_min_qp(s), 0};
          },
          [](const AmfSession& s) {
            const AmfRateFigures r = read_amf_rate_figures(s);
            return Figures{s.description, r.rc_mode, r.peak_bps, r.vbv_bits, r.min_qp, r.gop_frames};
          },
          [](const MfEncoder& e) {
            const MfReadback& r = e.readback;
            return Figures{e.name, static_cast<uint32_t>(r.kind), r.peak_bps, r.vbv_bits, r.min_qp, r.gop};
          },
      },
      encoder.backend);
  stats.encoder_name.set(f.name);
  stats.backend.store(backend_stats_code(encoder.kind()), std::memory_order_relaxed);
  stats.rc_mode.store(f.rc_mode, std::memory_order_relaxed);
  stats.rc_peak_bps.store(f.peak, std::memory_order_relaxed);
  stats.rc_vbv_bits.store(f.vbv, std::memory_order_relaxed);
  stats.rc_min_qp.store(f.min_qp, std::memory_order_relaxed);
  stats.rc_gop_frames.store(f.gop, std::memory_order_relaxed);
}

}  // namespace vedur::capture::encode
