// The NVENC-shaped driver library's stand-in ("nvEncodeAPI64.dll" through the loader's name
// map). It answers the driver's highest API version from the hardware profile, fills the
// function list and runs encode sessions on the software cores compiled into it: AV1 (libaom)
// and H.264 (openh264), fed from the GPU stand-in's NV12, P010 or BGRA textures, whose pixels
// it reads through the host table.
//
// Like a driver it is strict: struct version words, sizes, formats and call order are checked,
// handles are looked up before use, and every refused call that a correct caller never makes
// counts as misuse (VedurNvencCounters). What the profile does not offer (a codec, 10-bit,
// temporal layers, a session over the limit) is refused without counting.
//
// Each session encodes on a worker thread of its own: a submitted picture is read from its
// texture, encoded, left in its bitstream buffer and announced by setting the completion event
// the caller registered. Destroying a session first lets its worker finish every picture queued
// before, so an input is never read after the destroy returned; what those pictures still hold
// is freed then. Until then the caller must keep what they use: an input texture released
// before its picture was read, and a completion event unregistered while its picture (or end of
// stream) is still queued, count as misuse.
//
// Faults (by call name): every entry by its own name ("NvEncEncodePicture", ...), plus
// "NvEncEncodePicture:completion" (asked by the worker before it signals: a hang holds the
// completion back until the plan is cleared, a failure makes that picture never finish), "NvEncEncodePicture:forceidr" (empty: a forced
// key frame comes one picture late) and "NvEncLockBitstream" empty (the lock succeeds with no
// bytes: an encoder that emits nothing).

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/encoders/nvenc_api.h"
#include "os/encoders/runtimes/host_link.h"
#include "os/encoders/soft/av1_core.h"
#include "os/encoders/soft/h264_core.h"

namespace {

namespace enc = vedur::os::encoders;
using vedur_runtime::fault;

constexpr uint32_t kNvidiaVendor = 0x10de;
constexpr uint32_t kDxgiBgra = 87, kDxgiNv12 = 103, kDxgiP010 = 104;

std::atomic<uint64_t> g_misuse{0};
std::atomic<uint64_t> g_live_objects{0};  // buffers, registrations, mappings, events

// What a failed or emptied call answers: the fault's code as the status, or success with
// nothing done.
bool faulted(const char* call, VnvStatus& status) {
  const auto f = fault(call);
  if (f.kind == VEDUR_FAULT_FAIL) status = static_cast<VnvStatus>(f.code);
  else if (f.kind == VEDUR_FAULT_EMPTY) status = VNV_SUCCESS;
  else return false;
  return true;
}

// The driver's profile; false when the runtime is not installed (or nobody attached a host).
bool driver(VedurRuntimeProfile& p) { return vedur_runtime::profile("nvenc", p) && p.present; }

const VedurHost* host() { return vedur_runtime::g_host.load(std::memory_order_acquire); }

bool same_guid(const VnvGuid& a, const VnvGuid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A live object of a session; counted while it exists.
struct Counted {
  Counted() { g_live_objects.fetch_add(1); }
  ~Counted() { g_live_objects.fetch_sub(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

struct Buffer : Counted {
  enum class State { Idle, Pending, Ready, Locked };
  State state = State::Idle;
  std::vector<uint8_t> data;
  bool failed = false;  // the encode of its picture failed
  bool lost = false;    // its picture never finishes (a hung encoder)
  uint64_t pts = 0;
  uint32_t frame_idx = 0;
  bool keyframe = false;
  uint32_t qp = 0;
  uint8_t temporal_id = 0;
  // The input and the completion event of the picture last submitted into it.
  const void* input = nullptr;
  const void* registered = nullptr;
  void* event = nullptr;
};

struct Registered : Counted {
  void* texture = nullptr;
  uint64_t identity = 0;  // of the texture registered (the host's, distinct for every texture)
  uint32_t buffer_format = 0;
  bool mapped = false;
};

struct Mapped : Counted {
  Registered* registered = nullptr;
  bool in_flight = false;  // submitted, pixels not read yet
};

struct Event : Counted {
  // It announced an end of stream: a caller that gave up waiting for that cannot know when it
  // finished, and keeps the event registered until the destroy.
  bool end_of_stream = false;
};

struct Job {
  Mapped* input = nullptr;  // null for an end-of-stream picture
  Buffer* output = nullptr;
  void* event = nullptr;
  uint64_t pts = 0;
  uint32_t frame_idx = 0;
  bool force_key = false;
};

template <class T>
using Owned = std::map<void*, std::unique_ptr<T>>;

struct Session {
  std::mutex mu;  // everything below
  std::condition_variable cv;
  bool initialized = false;
  bool stopping = false;
  bool h264 = false;
  bool ten_bit = false;
  uint32_t width = 0, height = 0, fps = 0;
  bool key_next = false;  // a late or reconfigured key frame for the next picture
  std::string last_error;
  std::string last_error_shown;  // what get_last_error_string handed out, kept until the next ask
  Owned<Buffer> buffers;
  Owned<Registered> registered;
  Owned<Mapped> mapped;
  Owned<Event> events;
  std::deque<Job> jobs;
  std::thread worker;
  // The cores are used by the worker and by reconfigure and invalidate: their own lock.
  std::mutex core_mu;
  std::unique_ptr<enc::Av1Core> av1;
  std::unique_ptr<enc::H264Core> avc;
};

std::mutex g_sessions_mu;
std::set<Session*> g_sessions;

Session* session_of(void* encoder) {
  std::lock_guard lock(g_sessions_mu);
  auto* s = static_cast<Session*>(encoder);
  return g_sessions.count(s) ? s : nullptr;
}

// A refusal a correct caller never meets: counted as misuse, with the reason kept as the
// session's last error.
VnvStatus misuse(Session* s, VnvStatus status, const char* why) {
  g_misuse.fetch_add(1);
  if (s) s->last_error = why;
  return status;
}

// A refusal of what the hardware does not offer (not misuse).
VnvStatus refuse(Session* s, VnvStatus status, const std::string& why) {
  if (s) s->last_error = why;
  return status;
}

template <class T>
T* find(Owned<T>& owned, void* handle) {
  auto it = owned.find(handle);
  return it == owned.end() ? nullptr : it->second.get();
}

template <class T>
T* add(Owned<T>& owned) {
  auto obj = std::make_unique<T>();
  T* raw = obj.get();
  owned.emplace(raw, std::move(obj));
  return raw;
}

bool codec_offered(const VedurRuntimeProfile& p, const VnvGuid& codec, bool& h264) {
  if (same_guid(codec, VNV_CODEC_H264_GUID)) {
    h264 = true;
    return p.h264 != 0;
  }
  if (same_guid(codec, VNV_CODEC_AV1_GUID)) {
    h264 = false;
    return p.av1 != 0;
  }
  return false;
}

uint32_t dxgi_of(uint32_t buffer_format) {
  switch (buffer_format) {
    case VNV_BUFFER_FORMAT_NV12: return kDxgiNv12;
    case VNV_BUFFER_FORMAT_YUV420_10BIT: return kDxgiP010;
    case VNV_BUFFER_FORMAT_ARGB: return kDxgiBgra;
    default: return 0;
  }
}

// --- the worker -------------------------------------------------------------------------------

struct PlaneCopy {
  VedurTexturePlanes planes{};
  std::vector<uint8_t> luma, chroma;
};

void copy_planes(void* context, const VedurTexturePlanes* planes) {
  auto* copy = static_cast<PlaneCopy*>(context);
  copy->planes = *planes;
  copy->luma.assign(planes->luma, planes->luma + planes->luma_size);
  if (planes->chroma) copy->chroma.assign(planes->chroma, planes->chroma + planes->chroma_size);
}

// Encodes one submitted picture into its buffer; false with the reason when it cannot.
struct Output {
  std::vector<uint8_t> data;
  bool keyframe = false;
  uint32_t qp = 0;
  uint8_t temporal_id = 0;
};

bool encode_job(Session& s, const Job& job, Output& out, std::string& error) {
  PlaneCopy copy;
  const VedurHost* h = host();
  const Registered& input = *job.input->registered;
  const int32_t read = h->read_texture(input.texture, copy_planes, &copy);
  {
    std::lock_guard lock(s.mu);
    job.input->in_flight = false;
  }
  if (read == VEDUR_TEXTURE_GONE || (read == 0 && copy.planes.identity != input.identity)) {
    // The caller released the texture while its picture still waited to be read.
    g_misuse.fetch_add(1);
    error = "the input texture was released before the encoder read it";
    return false;
  }
  if (read != 0) {
    error = "the input texture cannot be read (mapped elsewhere)";
    return false;
  }
  enc::FrameView frame;
  frame.format = static_cast<vedur::os::gpu::Format>(copy.planes.format);
  frame.width = copy.planes.width;
  frame.height = copy.planes.height;
  frame.luma = copy.luma;
  frame.luma_stride = copy.planes.luma_stride;
  frame.chroma = copy.chroma;
  frame.chroma_stride = copy.planes.chroma_stride;
  std::lock_guard core_lock(s.core_mu);
  auto unit = s.av1 ? s.av1->encode(frame, job.pts, job.force_key)
                    : s.avc->encode(frame, job.pts, job.force_key);
  if (!unit) {
    error = unit.error();
    return false;
  }
  out.data = std::move(unit->data);
  out.keyframe = unit->keyframe;
  out.qp = unit->qp;
  out.temporal_id = unit->temporal_id;
  return true;
}

void run_worker(Session* s) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->stopping || !s->jobs.empty(); });
      if (s->jobs.empty()) return;
      job = s->jobs.front();
    }
    // A hung completion holds the picture here until the plan lets go; a failed one never
    // finishes: its buffer stays busy, its event unset, and the worker goes on.
    const bool announce = fault("NvEncEncodePicture:completion").kind != VEDUR_FAULT_FAIL;
    if (!announce && job.input) {
      std::lock_guard lock(s->mu);
      job.input->in_flight = false;
      job.output->lost = true;
    }
    try {
      if (job.input && announce) {
        Output result;
        std::string error;
        const bool ok = encode_job(*s, job, result, error);
        std::lock_guard lock(s->mu);
        job.output->failed = !ok;
        job.output->data = std::move(result.data);
        job.output->keyframe = result.keyframe;
        job.output->qp = result.qp;
        job.output->temporal_id = result.temporal_id;
        job.output->pts = job.pts;
        job.output->frame_idx = job.frame_idx;
        job.output->state = Buffer::State::Ready;
        if (!ok) s->last_error = error;
      }
    } catch (...) {
      std::lock_guard lock(s->mu);
      if (job.output) {
        job.output->failed = true;
        job.output->state = Buffer::State::Ready;
      }
      s->last_error = "the encoder failed";
    }
    {
      // Done with the job before the caller hears of it: once woken it may unregister the event.
      std::lock_guard lock(s->mu);
      s->jobs.pop_front();
      s->cv.notify_all();
    }
    if (announce) host()->event(job.event, 1);
  }
}

// --- the entries ------------------------------------------------------------------------------

VnvStatus open_encode_session_ex(VnvOpenSessionParams* params, void** encoder) {
  VnvStatus status = VNV_SUCCESS;
  if (faulted("NvEncOpenEncodeSessionEx", status)) return status == VNV_SUCCESS ? VNV_ERR_NO_ENCODE_DEVICE : status;
  if (!params || !encoder) return misuse(nullptr, VNV_ERR_INVALID_PTR, "no parameters");
  VedurRuntimeProfile p;
  if (!driver(p)) return VNV_ERR_NO_ENCODE_DEVICE;
  if (params->version != VNV_OPEN_SESSION_PARAMS_VER) return misuse(nullptr, VNV_ERR_INVALID_VERSION, "version");
  if (params->api_version > p.version || params->api_version < VNV_API_VERSION) {
    return misuse(nullptr, VNV_ERR_INVALID_VERSION, "API version");
  }
  if (params->device_type != VNV_DEVICE_TYPE_DIRECTX) return misuse(nullptr, VNV_ERR_INVALID_PARAM, "device type");
  if (!params->device) return misuse(nullptr, VNV_ERR_INVALID_PTR, "no device");
  const int64_t vendor = host()->device_vendor(params->device);
  if (vendor < 0) return misuse(nullptr, VNV_ERR_INVALID_DEVICE, "not a device");
  if (vendor != kNvidiaVendor || p.adapter_vendor_id != kNvidiaVendor) return VNV_ERR_UNSUPPORTED_DEVICE;
  auto s = std::make_unique<Session>();
  {
    std::lock_guard lock(g_sessions_mu);
    // Over the limit the driver answers out of memory.
    if (p.max_sessions != 0 && g_sessions.size() >= p.max_sessions) return VNV_ERR_OUT_OF_MEMORY;
    g_sessions.insert(s.get());
  }
  *encoder = s.release();
  return VNV_SUCCESS;
}

VnvStatus get_encode_caps(void* encoder, VnvGuid codec, VnvCapsParam* caps, int32_t* value) {
  Session* s = session_of(encoder);
  if (!s) return misuse(nullptr, VNV_ERR_INVALID_ENCODERDEVICE, "unknown encoder");
  VnvStatus status = VNV_SUCCESS;
  if (faulted("NvEncGetEncodeCaps", status)) {
    if (status == VNV_SUCCESS && value) *value = 0;
    return status;
  }
  std::lock_guard lock(s->mu);
  if (!caps || !value) return misuse(s, VNV_ERR_INVALID_PTR, "no caps record");
  if (caps->version != VNV_CAPS_PARAM_VER) return misuse(s, VNV_ERR_INVALID_VERSION, "caps version");
  VedurRuntimeProfile p;
  if (!driver(p)) return VNV_ERR_NO_ENCODE_DEVICE;
  bool h264 = false;
  if (!codec_offered(p, codec, h264)) return refuse(s, VNV_ERR_INVALID_PARAM, "codec not supported");
  const bool av1 = !h264;
  // The driver reports its layer count as the profile says, which may be below what it encodes.
  const uint32_t layers =
      std::max<uint32_t>(1, p.reported_temporal_layers ? p.reported_temporal_layers : p.temporal_layers);
  switch (caps->caps_to_query) {
    case VNV_CAPS_NUM_MAX_TEMPORAL_LAYERS: *value = av1 ? static_cast<int32_t>(layers) : 1; break;
    case VNV_CAPS_SUPPORT_TEMPORAL_SVC: *value = av1 && layers > 1; break;
    case VNV_CAPS_SUPPORT_REF_PIC_INVALIDATION: *value = p.reference_invalidation != 0; break;
    case VNV_CAPS_SUPPORT_10BIT_ENCODE: *value = av1 && p.ten_bit; break;
    case VNV_CAPS_NUM_MAX_LTR_FRAMES: *value = 2; break;
    default: return refuse(s, VNV_ERR_UNSUPPORTED_PARAM, "capability not known");
  }
  return VNV_SUCCESS;
}

VnvStatus get_encode_preset_config_ex(void* encoder, VnvGuid codec, VnvGuid preset, uint32_t tuning,
                                      VnvPresetConfig* config) {
  Session* s = session_of(encoder);
  if (!s) return misuse(nullptr, VNV_ERR_INVALID_ENCODERDEVICE, "unknown encoder");
  VnvStatus status = VNV_SUCCESS;
  if (faulted("NvEncGetEncodePresetConfigEx", status)) return status;
  std::lock_guard lock(s->mu);
  if (!config) return misuse(s, VNV_ERR_INVALID_PTR, "no preset record");
  if (config->version != VNV_PRESET_CONFIG_VER || config->preset_cfg.version != VNV_CONFIG_VER) {
    return misuse(s, VNV_ERR_INVALID_VERSION, "preset or config version");
  }
  VedurRuntimeProfile p;
  if (!driver(p)) return VNV_ERR_NO_ENCODE_DEVICE;
  bool h264 = false;
  if (!codec_offered(p, codec, h264)) return refuse(s, VNV_ERR_INVALID_PARAM, "codec not supported");
  if (!same_guid(preset, VNV_PRESET_P4_GUID)) return refuse(s, VNV_ERR_INVALID_PARAM, "preset not known");
  if (tuning < 1 || tuning > 4) return misuse(s, VNV_ERR_INVALID_PARAM, "tuning");
  const uint32_t version = config->preset_cfg.version;
  std::memset(&config->preset_cfg, 0, sizeof(config->preset_cfg));
  VnvEncodeConfig& c = config->preset_cfg;
  c.version = version;
  c.profile_guid = h264 ? VNV_H264_PROFILE_HIGH_GUID : VnvGuid{};
  c.gop_length = 250;
  c.frame_interval_p = 1;
  c.rc.version = VNV_RC_PARAMS_VER;
  c.rc.rate_control_mode = 2;  // constant bitrate
  c.rc.average_bit_rate = 4'000'000;
  c.rc.max_bit_rate = 4'000'000;
  c.rc.vbv_buffer_size = 4'000'000 / 30;
  c.rc.vbv_initial_delay = 4'000'000 / 30;
  c.h264.idr_period = 250;
  c.h264.max_num_ref_frames = 1;
  c.h264.entropy_coding_mode = 1;
  c.h264.chroma_format_idc = 1;
  c.h264.input_bit_depth = c.h264.output_bit_depth = 8;
  c.av1.idr_period = 250;
  c.av1.max_num_ref_frames_in_dpb = 1;
  c.av1.chroma_format_idc = 1;
  c.av1.num_temporal_layers = 1;
  c.av1.input_bit_depth = c.av1.output_bit_depth = 8;
  return VNV_SUCCESS;
}

VnvStatus initialize_encoder(void* encoder, VnvInitializeParams* params) {
  Session* s = session_of(encoder);
  if (!s) return misuse(nullptr, VNV_ERR_INVALID_ENCODERDEVICE, "unknown encoder");
  VnvStatus status = VNV_SUCCESS;
  if (faulted("NvEncInitializeEncoder", status)) return status;
  std::lock_guard lock(s->mu);
  if (s->initialized) return misuse(s, VNV_ERR_INVALID_CALL, "already initialised");
  if (!params || !params->encode_config) return misuse(s, VNV_ERR_INVALID_PTR, "no parameters");
  if (params->version != VNV_INITIALIZE_PARAMS_VER || params->encode_config->version != VNV_CONFIG_VER ||
      params->encode_config->rc.version != VNV_RC_PARAMS_VER) {
    return misuse(s, VNV_ERR_INVALID_VERSION, "initialise, config or rate-control version");
  }
  VedurRuntimeProfile p;
  if (!driver(p)) return VNV_ERR_NO_ENCODE_DEVICE;
  bool h264 = false;
  if (!codec_offered(p, params->encode_guid, h264)) return refuse(s, VNV_ERR_INVALID_PARAM, "codec not supported");
  const VnvEncodeConfig& c = *params->encode_config;
  const uint32_t w = params->encode_width, h = params->encode_height;
  if (w == 0 || h == 0 || params->max_encode_width < w || params->max_encode_height < h) {
    return misuse(s, VNV_ERR_INVALID_PARAM, "encode size");
  }
  if (params->frame_rate_num == 0 || params->frame_rate_den == 0) return misuse(s, VNV_ERR_INVALID_PARAM, "frame rate");
  if (!params->enable_encode_async) return refuse(s, VNV_ERR_UNSUPPORTED_PARAM, "only asynchronous encoding");
  if (!params->enable_ptd) return refuse(s, VNV_ERR_UNSUPPORTED_PARAM, "picture types are the encoder's");
  if (c.rc.average_bit_rate == 0) return misuse(s, VNV_ERR_INVALID_PARAM, "bitrate");
  const uint32_t fps = std::max<uint32_t>(1, params->frame_rate_num / params->frame_rate_den);
  const uint32_t depth = h264 ? c.h264.output_bit_depth : c.av1.output_bit_depth;
  if (depth != 8 && depth != 10) return misuse(s, VNV_ERR_INVALID_PARAM, "bit depth");
  const bool ten_bit = depth == 10;
  if (ten_bit && (h264 || !p.ten_bit)) return refuse(s, VNV_ERR_UNSUPPORTED_PARAM, "10-bit encoding not supported");
  const bool temporal = !h264 && c.av1.enable_temporal_svc;
  if (temporal && (c.av1.num_temporal_layers != 3 || p.temporal_layers < 3)) {
    return refuse(s, VNV_ERR_UNSUPPORTED_PARAM, "temporal layers not supported");
  }
  {
    std::lock_guard core_lock(s->core_mu);
    if (h264) {
      enc::H264Config hc{w, h, fps, c.rc.average_bit_rate, same_guid(c.profile_guid, VNV_H264_PROFILE_BASELINE_GUID)};
      auto core = enc::H264Core::create(hc);
      if (!core) return misuse(s, VNV_ERR_INVALID_PARAM, "H.264 settings refused");
      s->avc = std::move(*core);
    } else {
      enc::Av1Config ac{w, h, fps, c.rc.average_bit_rate, ten_bit, temporal};
      auto core = enc::Av1Core::create(ac);
      if (!core) return misuse(s, VNV_ERR_INVALID_PARAM, "AV1 settings refused");
      s->av1 = std::move(*core);
    }
  }
  s->h264 = h264;
  s->ten_bit = ten_bit;
  s->width = w;
  s->height = h;
  s->fps = fps;
  s->initialized = true;
  s->worker = std::thread(run_worker, s);
  return VNV_SUCCESS;
}

// The session of an entry that needs an initialised encoder, or null and the status to answer.
// With `call`, the fault plan may then fail the entry: with the code it names, or with
// `empty_as` for an empty answer.
Session* ready_session(void* encoder, VnvStatus& status, const char* call = nullptr,
                       VnvStatus empty_as = VNV_SUCCESS) {
  Session* s = session_of(encoder);
  if (!s) {
    status = misuse(nullptr, VNV_ERR_INVALID_ENCODERDEVICE, "unknown encoder");
    return nullptr;
  }
  {
    std::lock_guard lock(s->mu);
    if (!s->initialized) {
      status = misuse(s, VNV_ERR_ENCODER_NOT_INITIALIZED, "encoder not initialised");
      return nullptr;
    }
  }
  if (call && faulted(call, status)) {
    if (status == VNV_SUCCESS) status = empty_as;
    return nullptr;
  }
  return s;
}

VnvStatus create_bitstream_buffer(void* encoder, VnvCreateBitstreamBuffer* params) {
  VnvStatus status = VNV_SUCCESS;
  Session* s = ready_session(encoder, status, "NvEncCreateBitstreamBuffer", VNV_ERR_OUT_OF_MEMORY);
  if (!s) return status;
  std::lock_guard lock(s->mu);
  if (!params) return misuse(s, VNV_ERR_INVALID_PTR, "no parameters");
  if (params->version != VNV_CREATE_BITSTREAM_BUFFER_VER) return misuse(s, VNV_ERR_INVALID_VERSION, "version");
  params->bitstream_buffer = add(s->buffers);
  return VNV_SUCCESS;
}

VnvStatus destroy_bitstream_buffer(void* encoder, void* buffer) {
  VnvStatus status = VNV_SUCCESS;
  Session* s = ready_session(encoder, status);
  if (!s) return status;
  std::lock_guard lock(s->mu);
  Buffer* b = find(s->buffers, buffer);
  if (!b) return misuse(s, VNV_ERR_INVALID_PARAM, "unknown bitstream buffer");
  if ((b->state == Buffer::State::Pending && !b->lost) || b->state == Buffer::State::Locked) {
    return misuse(s, VNV_ERR_ENCODER_BUSY, "bitstream buffer in use");
  }
  s->buffers.erase(buffer);
  return VNV_SUCCESS;
}

struct FormatCheck {
  uint32_t width = 0, height = 0, format = 0;
  uint64_t identity = 0;
  bool seen = false;
};

void note_format(void* context, const VedurTexturePlanes* planes) {
  auto* check = static_cast<FormatCheck*>(context);
  check->seen = true;
  check->width = planes->width;
  check->height = planes->height;
  check->format = planes->format;
  check->identity = planes->identity;
}

VnvStatus register_resource(void* encoder, VnvRegisterResource* params) {
  VnvStatus status = VNV_SUCCESS;
  Session* s = ready_session(encoder, status, "NvEncRegisterResource", VNV_ERR_OUT_OF_MEMORY);
  if (!s) return status;
  std::lock_guard lock(s->mu);
  if (!params || !params->resource_to_register) return misuse(s, VNV_ERR_INVALID_PTR, "no resource");
  if (params->version != VNV_REGISTER_RESOURCE_VER) return misuse(s, VNV_ERR_INVALID_VERSION, "version");
  if (params->resource_type != VNV_RESOURCE_TYPE_DIRECTX || params->buffer_usage != VNV_BUFFER_USAGE_INPUT_IMAGE) {
    return misuse(s, VNV_ERR_INVALID_PARAM, "resource type or usage");
  }
  const uint32_t dxgi = dxgi_of(params->buffer_format);
  const bool format_fits = s->ten_bit ? params->buffer_format == VNV_BUFFER_FORMAT_YUV420_10BIT
                                      : params->buffer_format != VNV_BUFFER_FORMAT_YUV420_10BIT;
  if (dxgi == 0 || !format_fits) return misuse(s, VNV_ERR_INVALID_PARAM, "buffer format");
  if (params->width != s->width || params->height != s->height) return misuse(s, VNV_ERR_INVALID_PARAM, "resource size");
  FormatCheck check;
  if (host()->read_texture(params->resource_to_register, note_format, &check) != 0 || !check.seen) {
    return misuse(s, VNV_ERR_INVALID_PARAM, "not a readable texture");
  }
  if (check.format != dxgi || check.width != s->width || check.height != s->height) {
    return misuse(s, VNV_ERR_INVALID_PARAM, "texture size or format differs from the registration");
  }
  Registered* r = add(s->registered);
  r->texture = params->resource_to_register;
  r->identity = check.identity;
  r->buffer_format = params->buffer_format;
  params->registered_resource = r;
  return VNV_SUCCESS;
}

VnvStatus unregister_resource(void* encoder, void* registered) {
  VnvStatus status = VNV_SUCCESS;
  Session* s = ready_session(encoder, status);
  if (!s) return status;
  std::lock_guard lock(s->mu);
  Registered* r = find(s->registered, registered);
  if (!r) return misuse(s, VNV_ERR_INVALID_PARAM, "unknown registered resource");
  if (r->mapped) return misuse(s, VNV_ERR_INVALID_CALL, "resource still mapped");
  s->registered.erase(registered);
  return VNV_SUCCESS;
}

VnvStatus register_async_event(void* encoder, VnvEventParams* params) {
  Session* s = session_of(encoder);
  if (!s) return misuse(nullptr, VNV_ERR_INVALID_ENCODERDEVICE, "unknown encoder");
  VnvStatus status = VNV_SUCCESS;
  if (faulted("NvEncRegisterAsyncEvent", status)) return status == VNV_SUCCESS ? VNV_ERR_INVALID_EVENT : status;
  std::lock_guard lock(s->mu);
  if (!params) return misuse(s, VNV_ERR_INVALID_PTR, "no parameters");
  if (params->version != VNV_EVENT_PARAMS_VER) return misuse(s, VNV_ERR_INVALID_VERSION, "version");
  if (host()->event(params->completion_event, 0) != 0) return misuse(s, VNV_ERR_INVALID_EVENT, "not an event");
  if (find(s->events, params->completion_event)) return misuse(s, VNV_ERR_INVALID_PARAM, "event registered twice");
  s->events.emplace(params->completion_event, std::make_unique<Event>());
  return VNV_SUCCESS;
}

VnvStatus unregister_async_event(void* encoder, VnvEventParams* params) {
  Session* s = session_of(encoder);
  if (!s) return misuse(nullptr, VNV_ERR_INVALID_ENCODERDEVICE, "unknown encoder");
  std::lock_guard lock(s->mu);
  if (!params) return misuse(s, VNV_ERR_INVALID_PTR, "no parameters");
  if (params->version != VNV_EVENT_PARAMS_VER) return misuse(s, VNV_ERR_INVALID_VERSION, "version");
  if (!find(s->events, params->completion_event)) return misuse(s, VNV_ERR_INVALID_EVENT, "event not registered");
  if (std::any_of(s->jobs.begin(), s->jobs.end(), [&](const Job& j) { return j.event == params->completion_event; })) {
    return misuse(s, VNV_ERR_ENCODER_BUSY, "event still to announce a picture being encoded");
  }
  s->events.erase(params->completion_event);
  return VNV_SUCCESS;
}

VnvStatus map_input_resource(void* encoder, VnvMapInputResource* params) {
  VnvStatus status = VNV_SUCCESS;
  Session* s = ready_session(encoder, status, "NvEncMapInputResource", VNV_ERR_MAP_FAILED);
  if (!s) return status;
  std::lock_guard lock(s->mu);
  if (!params) return misuse(s, VNV_ERR_INVALID_PTR, "no parameters");
  if (params->version != VNV_MAP_INPUT_RESOURCE_VER) return misuse(s, VNV_ERR_INVALID_VERSION, "version");
  Registered* r = find(s->registered, params->registered_resource);
  if (!r) return misuse(s, VNV_ERR_INVALID_PARAM, "unknown registered resource");
  if (r->mapped) return misuse(s, VNV_ERR_MAP_FAILED, "resource mapped already");
  Mapped* m = add(s->mapped);
  m->registered = r;
  r->mapped = true;
  params->mapped_resource = m;
  params->mapped_buffer_fmt = r->buffer_format;
  return VNV_SUCCESS;
}

VnvStatus unmap_input_resource(void* encoder, void* mapped) {
  VnvStatus status = VNV_SUCCESS;
  Session* s = ready_session(encoder, status);
  if (!s) return status;
  std::lock_guard lock(s->mu);
  Mapped* m = find(s->mapped, mapped);
  if (!m) return misuse(s, VNV_ERR_INVALID_PARAM, "unknown mapped resource");
  if (m->in_flight) return misuse(s, VNV_ERR_ENCODER_BUSY, "input still being read");
  m->registered->mapped = false;
  s->mapped.erase(mapped);
  return VNV_SUCCESS;
}

VnvStatus encode_picture(void* encoder, VnvPicParams* params) {
  VnvStatus status = VNV_SUCCESS;
  Session* s = ready_session(encoder, status, "NvEncEncodePicture", VNV_ERR_NEED_MORE_INPUT);
  if (!s) return status;
  const bool late_key = fault("NvEncEncodePicture:forceidr").kind == VEDUR_FAULT_EMPTY;
  std::lock_guard lock(s->mu);
  if (!params) return misuse(s, VNV_ERR_INVALID_PTR, "no parameters");
  if (params->version != VNV_PIC_PARAMS_VER) return misuse(s, VNV_ERR_INVALID_VERSION, "version");
  if (!find(s->events, params->completion_event)) return misuse(s, VNV_ERR_INVALID_EVENT, "completion event not registered");
  Job job;
  job.event = params->completion_event;
  if (params->encode_pic_flags & VNV_PIC_FLAG_EOS) {
    // End of stream: announced once every picture before it is done.
    find(s->events, params->completion_event)->end_of_stream = true;
    s->jobs.push_back(job);
    s->cv.notify_all();
    return VNV_SUCCESS;
  }
  Mapped* m = find(s->mapped, params->input_buffer);
  if (!m) return misuse(s, VNV_ERR_INVALID_PARAM, "input is not a mapped resource");
  if (m->in_flight) return misuse(s, VNV_ERR_ENCODER_BUSY, "input submitted already");
  Buffer* b = find(s->buffers, params->output_bitstream);
  if (!b) return misuse(s, VNV_ERR_INVALID_PARAM, "unknown bitstream buffer");
  if (b->state != Buffer::State::Idle) return misuse(s, VNV_ERR_ENCODER_BUSY, "bitstream buffer not yet taken");
  if (params->input_width != s->width || params->input_height != s->height || params->input_pitch < s->width) {
    return misuse(s, VNV_ERR_INVALID_PARAM, "input size");
  }
  if (params->buffer_fmt != m->registered->buffer_format) return misuse(s, VNV_ERR_INVALID_PARAM, "buffer format");
  if (params->picture_struct != VNV_PIC_STRUCT_FRAME) return misuse(s, VNV_ERR_INVALID_PARAM, "picture structure");
  const bool forced = (params->encode_pic_flags & VNV_PIC_FLAG_FORCEIDR) != 0;
  job.force_key = s->key_next || (forced && !late_key);
  s->key_next = forced && late_key;
  job.input = m;
  job.output = b;
  job.pts = params->input_time_stamp;
  job.frame_idx = params->frame_idx;
  m->in_flight = true;
  b->state = Buffer::State::Pending;
  b->data.clear();
  b->input = m;
  b->registered = m->registered;
  b->event = params->completion_event;
  s->jobs.push_back(job);
  s->cv.notify_all();
  return VNV_SUCCESS;
}

VnvStatus lock_bitstream(void* encoder, VnvLockBitstream* params) {
  VnvStatus status = VNV_SUCCESS;
  Session* s = ready_session(encoder, status);
  if (!s) return status;
  const auto f = fault("NvEncLockBitstream");
  if (f.kind == VEDUR_FAULT_FAIL) return static_cast<VnvStatus>(f.code);
  std::lock_guard lock(s->mu);
  if (!params) return misuse(s, VNV_ERR_INVALID_PTR, "no parameters");
  if (params->version != VNV_LOCK_BITSTREAM_VER) return misuse(s, VNV_ERR_INVALID_VERSION, "version");
  Buffer* b = find(s->buffers, params->output_bitstream);
  if (!b) return misuse(s, VNV_ERR_INVALID_PARAM, "unknown bitstream buffer");
  switch (b->state) {
    case Buffer::State::Idle: return misuse(s, VNV_ERR_INVALID_CALL, "nothing encoded into the buffer");
    case Buffer::State::Pending: return misuse(s, VNV_ERR_LOCK_BUSY, "picture still encoding");
    case Buffer::State::Locked: return misuse(s, VNV_ERR_INVALID_CALL, "buffer locked already");
    case Buffer::State::Ready: break;
  }
  if (b->failed) {
    b->state = Buffer::State::Idle;
    return VNV_ERR_ENCODER_BUSY;  // last error says why
  }
  if (f.kind == VEDUR_FAULT_EMPTY) b->data.clear();
  b->state = Buffer::State::Locked;
  params->bitstream_buffer_ptr = b->data.empty() ? nullptr : b->data.data();
  params->bitstream_size_in_bytes = static_cast<uint32_t>(b->data.size());
  params->frame_idx = b->frame_idx;
  params->output_time_stamp = b->pts;
  params->picture_type = b->keyframe ? VNV_PIC_TYPE_IDR : VNV_PIC_TYPE_P;
  params->frame_avg_qp = b->qp;
  params->temporal_id = b->temporal_id;
  return VNV_SUCCESS;
}

VnvStatus unlock_bitstream(void* encoder, void* buffer) {
  VnvStatus status = VNV_SUCCESS;
  Session* s = ready_session(encoder, status);
  if (!s) return status;
  std::lock_guard lock(s->mu);
  Buffer* b = find(s->buffers, buffer);
  if (!b) return misuse(s, VNV_ERR_INVALID_PARAM, "unknown bitstream buffer");
  if (b->state != Buffer::State::Locked) return misuse(s, VNV_ERR_INVALID_CALL, "buffer not locked");
  b->state = Buffer::State::Idle;
  b->data.clear();
  return VNV_SUCCESS;
}

VnvStatus reconfigure_encoder(void* encoder, VnvReconfigureParams* params) {
  VnvStatus status = VNV_SUCCESS;
  Session* s = ready_session(encoder, status, "NvEncReconfigureEncoder");
  if (!s) return status;
  std::lock_guard lock(s->mu);
  if (!params || !params->reinit_encode_params.encode_config) return misuse(s, VNV_ERR_INVALID_PTR, "no parameters");
  const VnvInitializeParams& init = params->reinit_encode_params;
  if (params->version != VNV_RECONFIGURE_PARAMS_VER || init.version != VNV_INITIALIZE_PARAMS_VER ||
      init.encode_config->version != VNV_CONFIG_VER) {
    return misuse(s, VNV_ERR_INVALID_VERSION, "reconfigure, initialise or config version");
  }
  if (!same_guid(init.encode_guid, s->h264 ? VNV_CODEC_H264_GUID : VNV_CODEC_AV1_GUID) ||
      init.encode_width != s->width || init.encode_height != s->height) {
    return misuse(s, VNV_ERR_INVALID_PARAM, "codec or size changed");
  }
  const uint32_t bitrate = init.encode_config->rc.average_bit_rate;
  if (bitrate == 0) return misuse(s, VNV_ERR_INVALID_PARAM, "bitrate");
  {
    std::lock_guard core_lock(s->core_mu);
    auto ok = s->av1 ? s->av1->reconfigure(bitrate, s->fps) : s->avc->reconfigure(bitrate, s->fps);
    if (!ok) return refuse(s, VNV_ERR_INVALID_PARAM, ok.error());
  }
  if (params->force_idr || params->reset_encoder) s->key_next = true;
  return VNV_SUCCESS;
}

VnvStatus invalidate_ref_frames(void* encoder, uint64_t timestamp) {
  VnvStatus status = VNV_SUCCESS;
  Session* s = ready_session(encoder, status, "NvEncInvalidateRefFrames");
  if (!s) return status;
  VedurRuntimeProfile p;
  if (!driver(p) || !p.reference_invalidation) return refuse(s, VNV_ERR_UNSUPPORTED_PARAM, "not supported");
  std::lock_guard core_lock(s->core_mu);
  const uint64_t one[] = {timestamp};
  const uint32_t n = s->av1 ? s->av1->invalidate(one) : s->avc->invalidate(one);
  return n == 1 ? VNV_SUCCESS : VNV_ERR_INVALID_PARAM;
}

const char* get_last_error_string(void* encoder) {
  Session* s = session_of(encoder);
  if (!s) return "";
  std::lock_guard lock(s->mu);
  s->last_error_shown = s->last_error;
  return s->last_error_shown.c_str();
}

VnvStatus destroy_encoder(void* encoder) {
  Session* s = session_of(encoder);
  if (!s) return misuse(nullptr, VNV_ERR_INVALID_ENCODERDEVICE, "unknown encoder");
  {
    std::lock_guard lock(g_sessions_mu);
    g_sessions.erase(s);
  }
  // What the pictures submitted and not yet taken out still hold (their bitstream buffer, the
  // input mapped for them and its registration, their completion event), and an end of stream's
  // event: a caller that gave up waiting for them cannot release those, so the driver does,
  // once its worker is done with them.
  std::set<const void*> held;
  {
    std::lock_guard lock(s->mu);
    for (const auto& [handle, b] : s->buffers) {
      if (b->state != Buffer::State::Pending && b->state != Buffer::State::Ready) continue;
      held.insert(handle);
      if (find(s->mapped, const_cast<void*>(b->input))) held.insert(b->input);
      if (find(s->registered, const_cast<void*>(b->registered))) held.insert(b->registered);
      held.insert(b->event);
    }
    for (const Job& job : s->jobs) held.insert(job.event);
    for (const auto& [handle, e] : s->events) {
      if (e->end_of_stream) held.insert(handle);
    }
    s->stopping = true;
    s->cv.notify_all();
  }
  // Every picture queued before the destroy is finished first: its input is read while the
  // caller still holds it.
  if (s->worker.joinable()) s->worker.join();
  // Anything else left behind a well-behaved caller would have released.
  size_t left = 0;
  auto count_left = [&](const auto& owned) {
    for (const auto& entry : owned) left += held.count(entry.first) ? 0 : 1;
  };
  count_left(s->events);
  count_left(s->buffers);
  count_left(s->registered);
  count_left(s->mapped);
  if (left != 0) g_misuse.fetch_add(left);
  delete s;
  return VNV_SUCCESS;
}

}  // namespace

VEDUR_RUNTIME_EXPORT int32_t VedurRuntimeAttach(const VedurHost* host) {
  if (!host || host->size < sizeof(VedurHost) || !host->device_vendor || !host->read_texture || !host->event) {
    return -1;
  }
  return vedur_runtime::attach(host);
}

// What a test asks of the stand-in: sessions and session objects alive now, and refused
// calls a correct caller never makes.
VEDUR_RUNTIME_EXPORT void VedurNvencCounters(uint64_t* live, uint64_t* misuse_count) {
  if (live) {
    std::lock_guard lock(g_sessions_mu);
    *live = g_sessions.size() + g_live_objects.load();
  }
  if (misuse_count) *misuse_count = g_misuse.load();
}

VEDUR_RUNTIME_EXPORT VnvStatus NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
  VnvStatus status = VNV_SUCCESS;
  if (faulted(VNV_GET_MAX_SUPPORTED_VERSION, status)) {
    if (status == VNV_SUCCESS && version) *version = 0;
    return status;
  }
  if (!version) return VNV_ERR_INVALID_PTR;
  VedurRuntimeProfile p;
  if (!driver(p)) return VNV_ERR_NO_ENCODE_DEVICE;
  *version = static_cast<uint32_t>(p.version);
  return VNV_SUCCESS;
}

VEDUR_RUNTIME_EXPORT VnvStatus NvEncodeAPICreateInstance(VnvFunctionList* functions) {
  VnvStatus status = VNV_SUCCESS;
  if (faulted(VNV_CREATE_INSTANCE, status)) return status;
  if (!functions) return VNV_ERR_INVALID_PTR;
  VedurRuntimeProfile p;
  if (!driver(p)) return VNV_ERR_NO_ENCODE_DEVICE;
  // A list of another layout, or of an API newer than the driver, is refused.
  if (VNV_VERSION_STRUCT(functions->version) != VNV_VERSION_STRUCT(VNV_FUNCTION_LIST_VERSION) ||
      VNV_VERSION_API(functions->version) > p.version) {
    return VNV_ERR_INVALID_VERSION;
  }
  const uint32_t version = functions->version;
  std::memset(functions, 0, sizeof(*functions));
  functions->version = version;
  functions->open_encode_session_ex = open_encode_session_ex;
  functions->get_encode_caps = get_encode_caps;
  functions->get_encode_preset_config_ex = get_encode_preset_config_ex;
  functions->initialize_encoder = initialize_encoder;
  functions->create_bitstream_buffer = create_bitstream_buffer;
  functions->destroy_bitstream_buffer = destroy_bitstream_buffer;
  functions->register_resource = register_resource;
  functions->unregister_resource = unregister_resource;
  functions->register_async_event = register_async_event;
  functions->unregister_async_event = unregister_async_event;
  functions->map_input_resource = map_input_resource;
  functions->unmap_input_resource = unmap_input_resource;
  functions->encode_picture = encode_picture;
  functions->lock_bitstream = lock_bitstream;
  functions->unlock_bitstream = unlock_bitstream;
  functions->reconfigure_encoder = reconfigure_encoder;
  functions->invalidate_ref_frames = invalidate_ref_frames;
  functions->get_last_error_string = get_last_error_string;
  functions->destroy_encoder = destroy_encoder;
  return VNV_SUCCESS;
}
