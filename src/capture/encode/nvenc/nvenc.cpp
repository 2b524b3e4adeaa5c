#include "capture/encode/nvenc/nvenc.h"

#include "capture/encode/bitstream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/math.h"
#include "core/text.h"
#include "core/winerr.h"
#include "os/dynlib/dynlib.h"
#include "os/kernel/error.h"
#include "os/kernel/kernel.h"

namespace vedur::capture::encode {

namespace kernel = os::kernel;

namespace {

constexpr std::string_view kNvencLog = "app_lib::capture::encode::nvenc::session";
constexpr uint32_t kCloseWaitMs = 1000;
constexpr uint32_t kMaxHeadroomBps = 2'000'000;
constexpr uint32_t kMinRefFrames = 6;
constexpr uint32_t kTemporalRefFrames = 4;
constexpr uint32_t kColourBt709 = 1;
constexpr uint32_t kVideoFormatUnspecified = 5;
constexpr uint32_t kRcConstQp = 0, kRcVbr = 1, kRcCbr = 2;

// The text of the calling thread's last system error.
std::string last_system_error_text() {
  return core::WinError::from(static_cast<uint32_t>(kernel::hresult_from_win32(kernel::get_last_error()))).text();
}

struct LoadedRuntime {
  os::dynlib::Module module = nullptr;
  VnvFunctionList functions{};
};

std::mutex g_load_mutex;
std::optional<Result<LoadedRuntime*>> g_loaded;

Result<LoadedRuntime*> load_now() {
  auto module = os::dynlib::load_library(VNV_LIBRARY_NAME);
  if (!module) return Errf("nvEncodeAPI64.dll not found: {}", last_system_error_text());
  auto fail = [&](std::string text) -> Result<LoadedRuntime*> {
    os::dynlib::free_library(module);
    return Err(std::move(text));
  };
  auto max_version =
      reinterpret_cast<VnvGetMaxSupportedVersionFn>(os::dynlib::get_proc_address(module, VNV_GET_MAX_SUPPORTED_VERSION));
  if (!max_version) return fail("NvEncodeAPIGetMaxSupportedVersion missing");
  uint32_t version = 0;
  if (max_version(&version) != VNV_SUCCESS) return fail("NvEncodeAPIGetMaxSupportedVersion failed");
  if (version < kNvencRequiredVersion) {
    return fail(fmt::format("driver NVENC API {}.{} < required {}.{}", version >> 4, version & 0xF,
                            kNvencRequiredVersion >> 4, kNvencRequiredVersion & 0xF));
  }
  auto create = reinterpret_cast<VnvCreateInstanceFn>(os::dynlib::get_proc_address(module, VNV_CREATE_INSTANCE));
  if (!create) return fail("NvEncodeAPICreateInstance missing");
  auto loaded = std::make_unique<LoadedRuntime>();
  loaded->module = module;
  loaded->functions.version = VNV_FUNCTION_LIST_VERSION;
  if (const VnvStatus s = create(&loaded->functions); s != VNV_SUCCESS) {
    return fail(fmt::format("NvEncodeAPICreateInstance failed: {}", s));
  }
  return loaded.release();
}

void zero(auto& block) { std::memset(&block, 0, sizeof(block)); }

// target + min(target / 2, 2,000,000), saturating at the 32-bit limit.
uint32_t max_bitrate_for(uint32_t base) {
  const uint64_t headroom = std::min<uint64_t>(base / 2, kMaxHeadroomBps);
  return core::sat_cast<uint32_t>(uint64_t(base) + headroom);
}

void set_rate(VnvRcParams& rc, uint32_t average, uint32_t base) {
  rc.average_bit_rate = average;
  rc.max_bit_rate = max_bitrate_for(base);
  rc.vbv_buffer_size = rc.vbv_initial_delay = base / 20;
}

uint32_t intra_refresh_count(uint32_t fps) { return fps / 2 < 9 ? 8 : fps / 2; }

const VnvGuid& codec_guid(bool h264) { return h264 ? VNV_CODEC_H264_GUID : VNV_CODEC_AV1_GUID; }

void configure(VnvEncodeConfig& c, bool h264, uint32_t fps, uint32_t target, bool more_refs, bool ten_bit,
               bool temporal, bool baseline) {
  const uint32_t min_qp = h264 ? kNvencMinQpH264 : kNvencMinQpAv1;
  c.gop_length = 0xFFFFFFFFu;
  c.frame_interval_p = 1;
  set_rate(c.rc, target, target);
  c.rc.enable_min_qp = 1;
  c.rc.enable_aq = 1;
  c.rc.zero_reorder_delay = 1;
  c.rc.enable_lookahead = 0;
  c.rc.enable_temporal_aq = 0;
  c.rc.lookahead_depth = 0;
  c.rc.multi_pass = 0;
  c.rc.min_qp_p = c.rc.min_qp_b = c.rc.min_qp_i = min_qp;
  const uint32_t period = core::sat_mul<uint32_t>(fps, 8);
  if (h264) {
    auto& h = c.h264;
    c.profile_guid = baseline ? VNV_H264_PROFILE_BASELINE_GUID : VNV_H264_PROFILE_HIGH_GUID;
    h.idr_period = 0xFFFFFFFFu;
    h.enable_intra_refresh = h.repeat_sps_pps = h.single_slice_intra_refresh = 1;
    if (more_refs) h.max_num_ref_frames = std::max(h.max_num_ref_frames, kMinRefFrames);
    h.intra_refresh_period = period;
    h.intra_refresh_cnt = intra_refresh_count(fps);
    h.level = 0;
    h.entropy_coding_mode = baseline ? 2 : 1;
    h.chroma_format_idc = 1;
    h.input_bit_depth = h.output_bit_depth = 8;
    h.vui.video_signal_type_present = 1;
    h.vui.video_format = kVideoFormatUnspecified;
    h.vui.video_full_range = 0;
    h.vui.colour_description_present = 1;
    h.vui.colour_primaries = h.vui.transfer_characteristics = h.vui.colour_matrix = kColourBt709;
  } else {
    auto& a = c.av1;
    a.idr_period = 0xFFFFFFFFu;
    if (more_refs) a.max_num_ref_frames_in_dpb = std::max(a.max_num_ref_frames_in_dpb, kMinRefFrames);
    a.disable_seq_hdr = 0;
    a.repeat_seq_hdr = 1;
    a.enable_intra_refresh = 1;
    a.chroma_format_idc = 1;
    a.intra_refresh_period = period;
    a.intra_refresh_cnt = intra_refresh_count(fps);
    if (temporal) {
      a.enable_temporal_svc = 1;
      a.num_temporal_layers = 3;
      a.max_temporal_layers_minus1 = 2;
      a.max_num_ref_frames_in_dpb = std::max(a.max_num_ref_frames_in_dpb, kTemporalRefFrames);
    }
    a.colour_primaries = a.transfer_characteristics = a.matrix_coefficients = kColourBt709;
    a.colour_range = 0;
    a.chroma_sample_position = 0;
    a.input_bit_depth = a.output_bit_depth = ten_bit ? 10 : 8;
  }
}

struct SlotFormat {
  gpu::Format texture;
  uint32_t buffer;
};

SlotFormat slot_format(const NvencSession& s) {
  if (s.bgra_input) return {gpu::Format::B8G8R8A8Unorm, VNV_BUFFER_FORMAT_ARGB};
  if (s.ten_bit) return {gpu::Format::P010, VNV_BUFFER_FORMAT_YUV420_10BIT};
  return {gpu::Format::NV12, VNV_BUFFER_FORMAT_NV12};
}

Result<kernel::Handle> register_nvenc_async_event(NvencSession& s) {
  kernel::Handle event = kernel::create_event(nullptr, false, false, nullptr);
  if (event == nullptr || event == kernel::kInvalidHandle) return Errf("CreateEventW: {}", last_system_error_text());
  VnvEventParams p{VNV_EVENT_PARAMS_VER, 0, event};
  if (auto st = nvenc_status_error(s.functions, s.encoder, s.functions->register_async_event(s.encoder, &p),
                                   "NvEncRegisterAsyncEvent");
      !st) {
    kernel::close_handle(event);
    return tl::unexpected(st.error());
  }
  return event;
}

void unregister_nvenc_async_event(NvencSession& s, kernel::Handle& event) {
  if (!event) return;
  if (s.functions && s.functions->unregister_async_event && s.encoder) {
    VnvEventParams p{VNV_EVENT_PARAMS_VER, 0, event};
    s.functions->unregister_async_event(s.encoder, &p);
  }
  kernel::close_handle(event);
  event = nullptr;
}

bool wait_slot(const NvencSlot& slot, uint32_t ms) {
  return kernel::wait_for_single_object(slot.event, ms) == kernel::WaitResult::Signalled;
}

core::Clock& session_clock(const NvencSession& s) { return s.clock ? *s.clock : kernel::clock(); }

// Waits for the slot's picture until `deadline` on the session's clock. The completion event's
// wait runs on the machine's clock: when it ends before the session's clock has reached the
// deadline, what is left is waited for again.
bool wait_slot_until(const NvencSession& s, const NvencSlot& slot, core::Instant deadline) {
  core::Clock& clock = session_clock(s);
  for (;;) {
    const core::Duration left = deadline - clock.now();
    uint32_t ms = 0;
    if (left > core::Duration::zero()) {
      const auto whole = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      ms = whole >= int64_t(kernel::kInfinite) ? kernel::kInfinite : uint32_t(whole);
    }
    const kernel::WaitResult r = kernel::wait_for_single_object(slot.event, ms);
    if (r == kernel::WaitResult::Signalled) return true;
    if (r == kernel::WaitResult::Failed || ms == 0 || clock.now() >= deadline) return false;
  }
}

// The packets already taken out go back to the session, so that an error never loses them.
void keep_for_later(NvencSession& s, std::vector<wire::EncodedPacket>& gathered) {
  if (gathered.empty()) return;
  gathered.insert(gathered.end(), std::make_move_iterator(s.pending_packets.begin()),
                  std::make_move_iterator(s.pending_packets.end()));
  s.pending_packets = std::move(gathered);
  gathered.clear();
}

void unmap_slot(NvencSession& s, NvencSlot& slot) {
  if (slot.mapped && s.functions->unmap_input_resource) s.functions->unmap_input_resource(s.encoder, slot.mapped);
  slot.mapped = nullptr;
}

}  // namespace

Result<const VnvFunctionList*> load_nvenc_runtime() {
  std::lock_guard lock(g_load_mutex);
  if (!g_loaded) g_loaded = load_now();
  if (!*g_loaded) return Err(g_loaded->error());
  return &(**g_loaded)->functions;
}

void unload_nvenc_runtime() {
  std::lock_guard lock(g_load_mutex);
  if (g_loaded && *g_loaded) {
    os::dynlib::free_library((**g_loaded)->module);
    delete **g_loaded;
  }
  g_loaded.reset();
}

std::string_view nvenc_status_name(VnvStatus status) {
  static constexpr std::string_view kNames[] = {
      "NO_ENCODE_DEVICE",        "UNSUPPORTED_DEVICE", "INVALID_ENCODERDEVICE", "INVALID_DEVICE",
      "DEVICE_NOT_EXIST",        "INVALID_PTR",        "INVALID_EVENT",         "INVALID_PARAM",
      "INVALID_CALL",            "OUT_OF_MEMORY",      "ENCODER_NOT_INITIALIZED", "UNSUPPORTED_PARAM",
      "LOCK_BUSY",               "NOT_ENOUGH_BUFFER",  "INVALID_VERSION",       "MAP_FAILED",
      "NEED_MORE_INPUT",         "ENCODER_BUSY"};
  if (status < 1 || status > 18) return "UNKNOWN";
  return kNames[status - 1];
}

Status nvenc_status_error(const VnvFunctionList* functions, void* encoder, VnvStatus status,
                          std::string_view operation) {
  if (status == VNV_SUCCESS) return Ok();
  std::string last;
  if (functions && functions->get_last_error_string && encoder) {
    if (const char* text = functions->get_last_error_string(encoder)) {
      last = core::utf16_to_utf8_lossy(core::utf8_to_utf16_lossy(text));
    }
  }
  return Errf("{} failed: NVENCSTATUS {} ({}) {}", operation, status, nvenc_status_name(status), last);
}

NvencSession::NvencSession(NvencSession&& o) noexcept { *this = std::move(o); }

NvencSession& NvencSession::operator=(NvencSession&& o) noexcept {
  if (this == &o) return *this;
  close_nvenc_session(*this);
  last_encoded_slot = o.last_encoded_slot;
  average_qp = o.average_qp;
  slots = std::move(o.slots);
  o.slots.clear();
  pending_packets = std::move(o.pending_packets);
  functions = std::exchange(o.functions, nullptr);
  context = std::move(o.context);
  blocks = std::move(o.blocks);
  encoder = std::exchange(o.encoder, nullptr);
  eos_event = std::exchange(o.eos_event, nullptr);
  submitted = o.submitted;
  completed = o.completed;
  init = o.init;
  width = o.width;
  height = o.height;
  target_bps = o.target_bps;
  highest_target_bps = o.highest_target_bps;
  input_staged = o.input_staged;
  h264 = o.h264;
  ten_bit = o.ten_bit;
  bgra_input = o.bgra_input;
  keyframe_pending = o.keyframe_pending;
  temporal_svc = o.temporal_svc;
  clock = o.clock;
  return *this;
}

NvencSession::~NvencSession() { close_nvenc_session(*this); }

std::pair<bool, int32_t> query_nvenc_caps(const NvencSession& session, uint32_t capability) {
  auto loaded = load_nvenc_runtime();
  if (!loaded || !*loaded || !(*loaded)->get_encode_caps) return {false, 0};
  VnvCapsParam p{VNV_CAPS_PARAM_VER, capability};
  int32_t value = 0;
  const VnvStatus s = (*loaded)->get_encode_caps(session.encoder, codec_guid(session.h264), &p, &value);
  return {s == VNV_SUCCESS, value};
}

Result<NvencSession> open_nvenc_session(bool is_h264, uint32_t width, uint32_t height, uint32_t fps,
                                        uint32_t target_bps, const platform::D3dDevice& device,
                                        bool ten_bit, bool temporal_svc, bool h264_baseline,
                                        bool bgra_input) {
  auto loaded = load_nvenc_runtime();
  if (!loaded) return Err(loaded.error());
  const VnvFunctionList& f = **loaded;
  if (!f.open_encode_session_ex) return Err("open_encode_session_ex null");
  if (!f.get_encode_preset_config_ex) return Err("preset_config_ex null");
  if (!f.initialize_encoder) return Err("initialize_encoder null");
  if (!f.create_bitstream_buffer) return Err("create_bitstream_buffer null");
  const VnvGuid codec = codec_guid(is_h264);
  const uint32_t min_qp = is_h264 ? kNvencMinQpH264 : kNvencMinQpAv1;
  auto context = device.device ? device.device->immediate_context() : nullptr;
  if (!context) return Errf("GetImmediateContext failed: {}", "the device has no immediate context");

  VnvOpenSessionParams open{VNV_OPEN_SESSION_PARAMS_VER, VNV_DEVICE_TYPE_DIRECTX, device.device.get(),
                            VNV_API_VERSION, 0};
  void* encoder = nullptr;
  if (const VnvStatus s = f.open_encode_session_ex(&open, &encoder); s != VNV_SUCCESS) {
    return Errf("NvEncOpenEncodeSessionEx failed: NVENCSTATUS {}", s);
  }

  // From here on the session's drop closes whatever was built.
  NvencSession s;
  s.functions = &f;
  s.context = std::move(context);
  s.blocks = std::make_unique<NvencParamBlocks>();
  s.encoder = encoder;
  s.width = width;
  s.height = height;
  s.target_bps = s.highest_target_bps = target_bps;
  s.h264 = is_h264;
  s.ten_bit = ten_bit && !is_h264;
  s.temporal_svc = temporal_svc && !is_h264;
  s.bgra_input = bgra_input;
  s.slots.reserve(kNvencSlots);

  const auto [caps_ok, max_ltr] = query_nvenc_caps(s, VNV_CAPS_NUM_MAX_LTR_FRAMES);
  const bool more_refs = caps_ok && max_ltr >= 2;

  VnvPresetConfig& preset = s.blocks->preset;
  preset.version = VNV_PRESET_CONFIG_VER;
  preset.preset_cfg.version = VNV_CONFIG_VER;
  preset.preset_cfg.rc.version = VNV_RC_PARAMS_VER;
  if (auto st = nvenc_status_error(
          &f, encoder,
          f.get_encode_preset_config_ex(encoder, codec, VNV_PRESET_P4_GUID, VNV_TUNING_ULTRA_LOW_LATENCY, &preset),
          "NvEncGetEncodePresetConfigEx");
      !st) {
    return Err(st.error());
  }
  VnvEncodeConfig& c = preset.preset_cfg;
  LOG_DEBUG(kNvencLog, "[NativeCapture] NVENC preset RC defaults: mode={} vbv={} bits, initial_delay={} bits",
            c.rc.rate_control_mode, c.rc.vbv_buffer_size, c.rc.vbv_initial_delay);
  configure(c, is_h264, fps, target_bps, more_refs, s.ten_bit, s.temporal_svc, h264_baseline);

  VnvInitializeParams& init = s.init;
  init.version = VNV_INITIALIZE_PARAMS_VER;
  init.encode_guid = codec;
  init.preset_guid = VNV_PRESET_P4_GUID;
  init.encode_width = init.dar_width = init.max_encode_width = width;
  init.encode_height = init.dar_height = init.max_encode_height = height;
  init.frame_rate_num = fps;
  init.frame_rate_den = 1;
  init.enable_encode_async = 1;
  init.enable_ptd = 1;
  init.encode_config = &c;
  init.tuning_info = VNV_TUNING_ULTRA_LOW_LATENCY;
  if (auto st = nvenc_status_error(&f, encoder, f.initialize_encoder(encoder, &init), "NvEncInitializeEncoder"); !st) {
    return Err(st.error());
  }

  if (!f.register_async_event) return Err("register_async_event null");
  auto eos = register_nvenc_async_event(s);
  if (!eos) return Err(eos.error());
  s.eos_event = *eos;

  if (!f.register_resource) return Err("register_resource null");
  const SlotFormat format = slot_format(s);
  gpu::TextureDesc desc;
  desc.width = width;
  desc.height = height;
  desc.format = format.texture;
  desc.bind_flags = 0x20;  // render target
  for (size_t i = 0; i < kNvencSlots; ++i) {
    auto texture = device.device->create_texture_2d(desc);
    if (!texture) return Errf("ring CreateTexture2D failed: {}", texture.error().text());
    if (!*texture) return Err("CreateTexture2D returned no texture");
    NvencSlot slot;
    slot.texture = std::move(*texture);
    VnvRegisterResource r{};
    r.version = VNV_REGISTER_RESOURCE_VER;
    r.resource_type = VNV_RESOURCE_TYPE_DIRECTX;
    r.width = width;
    r.height = height;
    r.pitch = 0;
    r.buffer_format = format.buffer;
    r.resource_to_register = slot.texture.get();
    r.buffer_usage = VNV_BUFFER_USAGE_INPUT_IMAGE;
    if (auto st = nvenc_status_error(&f, encoder, f.register_resource(encoder, &r), "NvEncRegisterResource (ring)");
        !st) {
      return Err(st.error());
    }
    slot.registered = r.registered_resource;
    VnvCreateBitstreamBuffer b{VNV_CREATE_BITSTREAM_BUFFER_VER, 0, nullptr};
    if (auto st = nvenc_status_error(&f, encoder, f.create_bitstream_buffer(encoder, &b),
                                     "NvEncCreateBitstreamBuffer (ring)");
        !st) {
      if (f.unregister_resource) f.unregister_resource(encoder, slot.registered);
      return Err(st.error());
    }
    slot.buffer = b.bitstream_buffer;
    s.slots.push_back(std::move(slot));
    auto event = register_nvenc_async_event(s);
    if (!event) return Err(event.error());
    s.slots.back().event = *event;
  }

  LOG_INFO(kNvencLog,
           "[NativeCapture] NVENC SDK backend active: {} {}-bit, infinite GOP + intra refresh, min_qp={} "
           "temporal_svc={}",
           is_h264 ? "H.264" : "AV1", s.ten_bit ? 10 : 8, min_qp, temporal_svc);
  return s;
}

Status lock_nvenc_bitstream(NvencSession& s, std::vector<wire::EncodedPacket>& out) {
  const VnvFunctionList& f = *s.functions;
  if (!f.lock_bitstream) return Err("lock_bitstream null");
  if (!f.unlock_bitstream) return Err("unlock_bitstream null");
  if (!f.unmap_input_resource) return Err("unmap_input_resource null");
  NvencSlot& slot = s.slots[s.completed % kNvencSlots];
  VnvLockBitstream& lock = s.blocks->lock;
  zero(lock);
  lock.version = VNV_LOCK_BITSTREAM_VER;
  lock.output_bitstream = slot.buffer;
  auto st = nvenc_status_error(&f, s.encoder, f.lock_bitstream(s.encoder, &lock), "NvEncLockBitstream");
  if (st) {
    if (lock.bitstream_buffer_ptr && lock.bitstream_size_in_bytes) {
      wire::EncodedPacket p;
      const auto* bytes = static_cast<const uint8_t*>(lock.bitstream_buffer_ptr);
      p.data.assign(bytes, bytes + lock.bitstream_size_in_bytes);
      p.timestamp = lock.output_time_stamp;
      p.avg_qp = lock.frame_avg_qp;
      p.temporal_id = s.temporal_svc ? av1_temporal_layer_id(p.data) : 0;
      s.average_qp = s.average_qp ? 0.1 * lock.frame_avg_qp + 0.9 * *s.average_qp : double(lock.frame_avg_qp);
      out.push_back(std::move(p));
    }
    f.unlock_bitstream(s.encoder, slot.buffer);
  } else {
    // The picture is lost to the receiver while the encoder may still refer to it.
    s.keyframe_pending = true;
  }
  unmap_slot(s, slot);
  ++s.completed;
  return st;
}

Result<gpu::Ref<gpu::Texture2D>> next_nvenc_input_slot(NvencSession& s) {
  if (s.in_flight() >= kNvencSlots) {
    NvencSlot& oldest = s.slots[s.completed % kNvencSlots];
    if (!wait_slot_until(s, oldest, session_clock(s).now() + std::chrono::milliseconds(kNvencSlotWaitMs))) {
      return Errf("NVENC: all {} slots still encoding after {}ms", kNvencSlots, kNvencSlotWaitMs);
    }
    if (auto st = lock_nvenc_bitstream(s, s.pending_packets); !st) return Err(st.error());
  }
  return s.slots[s.submitted % kNvencSlots].texture;
}

Result<gpu::Ref<gpu::Texture2D>> restage_nvenc_input(NvencSession& s) {
  if (!s.input_staged) {
    if (!s.last_encoded_slot) return Err("NVENC: no frame staged yet");
    while (s.completed < s.submitted) {
      if (!wait_slot_until(s, s.slots[s.completed % kNvencSlots],
                           session_clock(s).now() + std::chrono::milliseconds(kNvencSlotWaitMs))) {
        return Errf("NVENC: frame still encoding after {}ms", kNvencSlotWaitMs);
      }
      if (auto st = lock_nvenc_bitstream(s, s.pending_packets); !st) return Err(st.error());
    }
    auto next = next_nvenc_input_slot(s);
    if (!next) return next;
    const auto& last = s.slots[*s.last_encoded_slot].texture;
    if (*next != last) {
      if (auto copied = platform::copy_texture(s.context, last, *next); !copied) return Err(copied.error().text());
    }
    s.input_staged = true;
  }
  return s.slots[s.submitted % kNvencSlots].texture;
}

Status stage_nvenc_texture(NvencSession& s, const gpu::Ref<gpu::Texture2D>& texture) {
  auto slot = next_nvenc_input_slot(s);
  if (!slot) return Err(slot.error());
  if (auto copied = platform::copy_texture(s.context, texture, *slot); !copied) return Err(copied.error().text());
  s.input_staged = true;
  return Ok();
}

Result<std::vector<wire::EncodedPacket>> drain_nvenc_outputs(NvencSession& s, std::optional<core::Instant> deadline) {
  std::vector<wire::EncodedPacket> out;
  if (auto st = drain_nvenc_into(s, deadline, out); !st) return Err(st.error());
  return out;
}

Status drain_nvenc_into(NvencSession& s, std::optional<core::Instant> deadline, std::vector<wire::EncodedPacket>& out) {
  if (!s.pending_packets.empty()) {
    out.insert(out.end(), std::make_move_iterator(s.pending_packets.begin()),
               std::make_move_iterator(s.pending_packets.end()));
    s.pending_packets.clear();
  }
  while (s.completed < s.submitted) {
    const NvencSlot& slot = s.slots[s.completed % kNvencSlots];
    const bool finished = deadline && out.empty() ? wait_slot_until(s, slot, *deadline) : wait_slot(slot, 0);
    if (!finished) break;
    if (auto st = lock_nvenc_bitstream(s, out); !st) {
      keep_for_later(s, out);
      return Err(st.error());
    }
  }
  return Ok();
}

Result<std::vector<wire::EncodedPacket>> encode_nvenc_frame(NvencSession& s) {
  const VnvFunctionList& f = *s.functions;
  if (!f.map_input_resource) return Err("map_input_resource null");
  if (!f.unmap_input_resource) return Err("unmap_input_resource null");
  if (!f.encode_picture) return Err("encode_picture null");
  if (!s.input_staged) {
    if (auto restaged = restage_nvenc_input(s); !restaged) return Err(restaged.error());
  }
  const size_t index = s.submitted % kNvencSlots;
  NvencSlot& slot = s.slots[index];
  VnvMapInputResource& map = s.blocks->map;
  zero(map);
  map.version = VNV_MAP_INPUT_RESOURCE_VER;
  map.registered_resource = slot.registered;
  if (auto st = nvenc_status_error(&f, s.encoder, f.map_input_resource(s.encoder, &map), "NvEncMapInputResource");
      !st) {
    return Err(st.error());
  }
  slot.mapped = map.mapped_resource;

  const bool keyframe = std::exchange(s.keyframe_pending, false);
  VnvPicParams& p = s.blocks->picture;
  zero(p);
  p.version = VNV_PIC_PARAMS_VER;
  p.input_width = s.width;
  p.input_height = s.height;
  p.input_pitch = s.width;
  p.encode_pic_flags = keyframe ? (VNV_PIC_FLAG_FORCEIDR | VNV_PIC_FLAG_OUTPUT_SPSPPS) : 0;
  p.frame_idx = static_cast<uint32_t>(s.submitted);
  p.input_time_stamp = s.submitted;
  p.input_buffer = slot.mapped;
  p.output_bitstream = slot.buffer;
  p.completion_event = slot.event;
  p.buffer_fmt = slot_format(s).buffer;
  p.picture_struct = VNV_PIC_STRUCT_FRAME;
  const VnvStatus status = f.encode_picture(s.encoder, &p);
  if (status != VNV_SUCCESS && status != VNV_ERR_NEED_MORE_INPUT) {
    unmap_slot(s, slot);
    // The picture was not taken: a keyframe asked for goes with the next one.
    s.keyframe_pending = s.keyframe_pending || keyframe;
    return Err(nvenc_status_error(&f, s.encoder, status, "NvEncEncodePicture").error());
  }
  ++s.submitted;
  s.input_staged = false;
  s.last_encoded_slot = index;
  return drain_nvenc_outputs(s);
}

void request_nvenc_keyframe(NvencSession& s) { s.keyframe_pending = true; }

bool reconfigure_nvenc_bitrate(NvencSession& s, uint32_t target_bps, uint32_t ceiling_bps) {
  const VnvFunctionList& f = *s.functions;
  if (!f.reconfigure_encoder) return false;
  const VnvRcParams previous = s.config().rc;
  const uint32_t previous_target = s.target_bps, previous_highest = s.highest_target_bps;
  s.target_bps = target_bps;
  s.highest_target_bps = std::max(s.highest_target_bps, target_bps);
  // The VBV basis: the highest target so far under the ceiling, but never below the target (a
  // ceiling under the target must not cross the bounds).
  const uint32_t base = std::max(std::min(s.highest_target_bps, ceiling_bps), target_bps);
  set_rate(s.config().rc, target_bps, base);
  VnvReconfigureParams r{};
  r.version = VNV_RECONFIGURE_PARAMS_VER;
  r.reinit_encode_params = s.init;
  r.reset_encoder = 0;
  r.force_idr = 0;
  const VnvStatus status = f.reconfigure_encoder(s.encoder, &r);
  if (status != VNV_SUCCESS) {
    LOG_WARN(kNvencLog, "[NativeCapture] NvEncReconfigureEncoder rejected bitrate update ({})", status);
    s.config().rc = previous;
    s.target_bps = previous_target;
    s.highest_target_bps = previous_highest;
    return false;
  }
  return true;
}

uint32_t invalidate_nvenc_references(NvencSession& s, std::span<const uint64_t> timestamps) {
  if (!s.functions || !s.functions->invalidate_ref_frames) return 0;
  uint32_t count = 0;
  for (uint64_t t : timestamps) {
    if (s.functions->invalidate_ref_frames(s.encoder, t) == VNV_SUCCESS) ++count;
  }
  return count;
}

void close_nvenc_session(NvencSession& s) {
  const VnvFunctionList* f = s.functions;
  if (!f) return;
  uint32_t per_slot_ms = kCloseWaitMs;
  // An end of stream submitted and not seen to finish: the encoder may still announce it.
  bool eos_pending = false;
  if (s.encoder && !s.slots.empty() && s.eos_event && f->encode_picture && f->lock_bitstream &&
      f->unlock_bitstream) {
    VnvPicParams& p = s.blocks->picture;
    zero(p);
    p.version = VNV_PIC_PARAMS_VER;
    p.encode_pic_flags = VNV_PIC_FLAG_EOS;
    p.completion_event = s.eos_event;
    if (f->encode_picture(s.encoder, &p) == VNV_SUCCESS) {
      eos_pending = kernel::wait_for_single_object(s.eos_event, kCloseWaitMs) != kernel::WaitResult::Signalled;
      per_slot_ms = eos_pending ? 0 : kCloseWaitMs;
    }
  }
  // Slots whose picture the encoder still holds once the bounded waits are over: it may still
  // read their input and announce it on their event, so they stay mapped and registered, and
  // their events and textures stay alive, until the encoder itself is destroyed, which waits
  // for its pictures and frees what they hold.
  std::vector<bool> held(s.slots.size(), false);
  while (s.completed < s.submitted && !s.slots.empty()) {
    const size_t index = s.completed % kNvencSlots;
    NvencSlot& slot = s.slots[index];
    if (!wait_slot(slot, per_slot_ms)) {
      per_slot_ms = 0;
      held[index] = true;
    } else if (f->lock_bitstream && f->unlock_bitstream) {
      VnvLockBitstream& lock = s.blocks->lock;
      zero(lock);
      lock.version = VNV_LOCK_BITSTREAM_VER;
      lock.output_bitstream = slot.buffer;
      if (f->lock_bitstream(s.encoder, &lock) == VNV_SUCCESS) f->unlock_bitstream(s.encoder, slot.buffer);
    }
    ++s.completed;
  }
  for (size_t i = 0; i < s.slots.size(); ++i) {
    if (!held[i]) unmap_slot(s, s.slots[i]);
  }
  for (size_t i = 0; i < s.slots.size(); ++i) {
    NvencSlot& slot = s.slots[i];
    if (held[i]) continue;
    if (slot.buffer && f->destroy_bitstream_buffer) f->destroy_bitstream_buffer(s.encoder, slot.buffer);
    slot.buffer = nullptr;
  }
  for (size_t i = 0; i < s.slots.size(); ++i) {
    NvencSlot& slot = s.slots[i];
    if (held[i]) continue;
    if (slot.registered && f->unregister_resource) f->unregister_resource(s.encoder, slot.registered);
    slot.registered = nullptr;
  }
  for (size_t i = 0; i < s.slots.size(); ++i) {
    if (!held[i]) unregister_nvenc_async_event(s, s.slots[i].event);
  }
  if (!eos_pending) unregister_nvenc_async_event(s, s.eos_event);
  // The encoder goes before the events and textures it still held, so nothing it was given is
  // freed while it can still use it; its destroy unregistered those events, whose handles are
  // closed after it.
  if (s.encoder && f->destroy_encoder) f->destroy_encoder(s.encoder);
  s.encoder = nullptr;
  for (auto& slot : s.slots) unregister_nvenc_async_event(s, slot.event);
  unregister_nvenc_async_event(s, s.eos_event);
  s.slots.clear();
  s.context.reset();
  s.functions = nullptr;
}

std::string_view nvenc_rate_control_name(const NvencSession& s) {
  switch (s.config().rc.rate_control_mode) {
    case kRcConstQp: return "NvConstQP";
    case kRcVbr: return "NvVBR";
    case kRcCbr: return "CBR";
    default: return "other";
  }
}

uint32_t nvenc_vbv_bits(const NvencSession& s) { return s.highest_target_bps / 20; }

uint32_t nvenc_min_qp(const NvencSession& s) { return s.h264 ? kNvencMinQpH264 : kNvencMinQpAv1; }

}  // namespace vedur::capture::encode
