// The Media Foundation backend: choosing and setting up a hardware encoder transform, the
// encode and output paths, keyframe requests, bitrate updates and the shutdown.

#include "capture/encode/mf/mf_encoder.h"

#include <algorithm>
#include <utility>

#include "capture/encode/bitstream.h"
#include "capture/platform/platform_error.h"
#include "core/log.h"
#include "core/math.h"
#include "core/text.h"

namespace vedur::capture::encode {
namespace {

namespace mf = os::mf;
namespace com = os::com;
namespace gpu = os::gpu;
using com::HResult;
using com::Ptr;
using Bytes = std::vector<uint8_t>;

constexpr const char* kTarget = "app_lib::capture::encode::mf";
constexpr uint32_t kEnumFlags = mf::enum_flag::kSyncMft | mf::enum_flag::kAsyncMft |
                                mf::enum_flag::kHardware | mf::enum_flag::kSortAndFilter;
constexpr uint32_t kProgressive = 2;
constexpr uint32_t kNominalRange16To235 = 2;
constexpr uint32_t kMatrixBt709 = 1;
constexpr uint32_t kPrimariesBt709 = 2;
constexpr uint32_t kTransferBt709 = 5;
constexpr uint32_t kRateModeLowDelayVbr = 4;
constexpr uint32_t kQualityVsSpeed = 85;
constexpr uint32_t kH264MinQp = 17;

std::atomic<uint64_t> g_extraction_failures{0};

std::string hr_text(HResult hr) { return platform::platform_error(hr); }
tl::unexpected<std::string> hr_err(HResult hr) { return Err(hr_text(hr)); }

bool thinned(uint64_t n) { return n == 1 || n % 300 == 0; }

uintptr_t message_param(com::Unknown* object) { return reinterpret_cast<uintptr_t>(object); }

// A codec-API value as VT_UI4; anything unreadable or of another type is none.
std::optional<uint32_t> read_ui4(mf::CodecApi& api, const com::Guid& key) {
  mf::Variant v;
  if (com::bad(api.get_value(key, &v)) || v.vt != mf::kVtUi4) return std::nullopt;
  return v.ui4;
}

// Polls an asynchronous transform's events without waiting until NeedInput arrives or the
// deadline passes; HaveOutput events go to `on_output` (or are dropped without one), every
// other event is discarded.
template <class OnOutput>
Status wait_need_input(mf::MediaEventGenerator& events, core::Clock& clock, core::Instant deadline,
                       const char* timeout_message, OnOutput&& on_output) {
  for (;;) {
    Ptr<mf::MediaEvent> event;
    const HResult hr = events.get_event(mf::kEventNoWait, event.put());
    if (hr == mf::kNoEventsAvailable) {
      if (clock.now() >= deadline) {
        return Err(core::WinError{com::hr_bits(mf::kNotAccepting), timeout_message}.text());
      }
      clock.sleep_for(core::milliseconds(1));
      continue;
    }
    if (com::bad(hr)) return hr_err(hr);
    if (!event) return Err(platform::no_interface().text());
    mf::EventType type{};
    if (HResult t = event->get_type(&type); com::bad(t)) return hr_err(t);
    if (type == mf::EventType::NeedInput) return Ok();
    if (type == mf::EventType::HaveOutput) {
      if (Status st = on_output(); !st) return st;
    }
  }
}

// The bytes of every buffer of a sample, in order.
Result<Bytes> read_mf_sample_bytes(mf::Sample& sample) {
  uint32_t count = 0;
  if (HResult hr = sample.get_buffer_count(&count); com::bad(hr)) return hr_err(hr);
  Bytes bytes;
  for (uint32_t i = 0; i < count; ++i) {
    Ptr<mf::MediaBuffer> buffer;
    if (HResult hr = sample.get_buffer_by_index(i, buffer.put()); com::bad(hr)) return hr_err(hr);
    if (!buffer) return Err(platform::no_interface().text());
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (HResult hr = buffer->lock(&data, nullptr, &length); com::bad(hr)) return hr_err(hr);
    if (data && length) bytes.insert(bytes.end(), data, data + length);
    buffer->unlock();
  }
  return bytes;
}

// One ProcessOutput call and what came of it.
struct Pass {
  HResult hr = com::kOk;  // ProcessOutput's answer, or the failure preparing for it
  Bytes bytes;
  std::optional<std::string> read_error;  // a sample came out but could not be read
};

// The program-allocated output sample: the cached one with its one buffer emptied, or a new
// one with a memory buffer of the output buffer size.
HResult prepare_mf_output_sample(MfEncoder& e) {
  if (e.cached_output_sample) {
    uint32_t count = 0;
    Ptr<mf::MediaBuffer> buffer;
    if (com::ok(e.cached_output_sample->get_buffer_count(&count)) && count == 1 &&
        com::ok(e.cached_output_sample->get_buffer_by_index(0, buffer.put())) && buffer) {
      buffer->set_current_length(0);
      return com::kOk;
    }
  }
  Ptr<mf::Sample> sample;
  if (HResult hr = mf::mf_create_sample(sample.put()); com::bad(hr)) return hr;
  Ptr<mf::MediaBuffer> buffer;
  if (HResult hr = mf::mf_create_memory_buffer(e.output_buffer_size, buffer.put()); com::bad(hr)) {
    return hr;
  }
  if (HResult hr = sample->add_buffer(buffer.get()); com::bad(hr)) return hr;
  e.cached_output_sample = std::move(sample);
  return com::kOk;
}

Pass output_pass(MfEncoder& e, bool with_sample = true) {
  Pass p;
  mf::OutputDataBuffer odb;
  odb.stream_id = 0;
  if (with_sample && e.output_alloc) {
    if (p.hr = prepare_mf_output_sample(e); com::bad(p.hr)) return p;
    odb.sample = e.cached_output_sample.get();
  }
  uint32_t status = 0;
  p.hr = e.transform->process_output(0, 1, &odb, &status);
  if (odb.events) odb.events->release();
  // A sample the transform provided is ours to release.
  Ptr<mf::Sample> provided;
  if (!(with_sample && e.output_alloc) && odb.sample) provided = Ptr<mf::Sample>::attach(odb.sample);
  if (com::bad(p.hr) || !with_sample) return p;
  mf::Sample* sample = e.output_alloc ? e.cached_output_sample.get() : provided.get();
  if (!sample) {
    p.read_error = platform::no_interface().text();
    return p;
  }
  auto bytes = read_mf_sample_bytes(*sample);
  if (bytes) {
    p.bytes = std::move(*bytes);
  } else {
    p.read_error = bytes.error();
  }
  return p;
}

// Adopts the output type a transform re-announced.
Status adopt_mf_output_type(MfEncoder& e) {
  Ptr<mf::MediaType> type;
  if (HResult hr = e.transform->get_output_available_type(0, 0, type.put()); com::bad(hr)) {
    return hr_err(hr);
  }
  if (!type) return Err(platform::no_interface().text());
  if (HResult hr = e.transform->set_output_type(0, type.get(), 0); com::bad(hr)) return hr_err(hr);
  mf::OutputStreamInfo info;
  if (HResult hr = e.transform->get_output_stream_info(0, &info); com::bad(hr)) return hr_err(hr);
  e.output_alloc = !(info.flags & mf::kOutputProvidesSamples);
  e.output_buffer_size = std::max(info.size, kMfMinOutputBuffer);
  e.cached_output_sample.reset();
  LOG_INFO(kTarget,
           "[NativeCapture] MF encoder re-announced its output type — adopted, pulling output again");
  return Ok();
}

// One output pass of an asynchronous transform, with one re-announced output type handled.
Status process_mf_output(MfEncoder& e, std::vector<Bytes>& outputs) {
  Pass p = output_pass(e);
  if (p.hr == mf::kStreamChange) {
    if (Status st = adopt_mf_output_type(e); !st) return st;
    p = output_pass(e);
  }
  if (p.hr == mf::kNeedMoreInput) return Ok();
  if (com::bad(p.hr)) return hr_err(p.hr);
  if (p.read_error) {
    // The picture is lost: the next one must not be predicted from it.
    e.keyframe_pending = true;
    return Err(*p.read_error);
  }
  if (!p.bytes.empty()) outputs.push_back(std::move(p.bytes));
  return Ok();
}

// The outputs of a synchronous transform after one input, until it asks for more input.
Status drain_sync_mf_output(MfEncoder& e, std::vector<Bytes>& outputs) {
  for (uint32_t i = 0; i < kMfSyncOutputPasses; ++i) {
    Pass p = output_pass(e);
    if (p.hr == mf::kNeedMoreInput) return Ok();
    if (com::bad(p.hr)) return hr_err(p.hr);
    if (p.read_error) {
      e.keyframe_pending = true;
      const uint64_t n = g_extraction_failures.fetch_add(1) + 1;
      if (thinned(n)) {
        LOG_WARN(kTarget, "[NativeCapture] sample extraction failed (#{}), encoded frame dropped: {}",
                 n, *p.read_error);
      }
      continue;
    }
    if (!p.bytes.empty()) outputs.push_back(std::move(p.bytes));
  }
  return Errf("encoder produced {} outputs for one frame without asking for more input",
              kMfSyncOutputPasses);
}

Status wait_for_mf_need_input(MfEncoder& e, std::vector<Bytes>& outputs) {
  return wait_need_input(*e.event_generator.get(), *e.clock, e.clock->now() + kMfNeedInputWait,
                         "encoder refused the frame and never signalled NeedInput",
                         [&] { return process_mf_output(e, outputs); });
}

Status encode_steps(MfEncoder& e, const gpu::Ref<gpu::Texture2D>& texture, uint32_t width,
                    uint32_t height, std::vector<Bytes>& outputs) {
  Ptr<mf::MediaBuffer> buffer;
  if (HResult hr = mf::mf_create_dxgi_surface_buffer(mf::kIidTexture2D, texture, 0, false, buffer.put());
      com::bad(hr)) {
    return hr_err(hr);
  }
  if (!buffer) return Err(platform::no_interface().text());
  const uint32_t nv12 = core::sat_cast<uint32_t>(uint64_t(width) * height * 3 / 2);
  if (HResult hr = buffer->set_current_length(nv12); com::bad(hr)) return hr_err(hr);
  Ptr<mf::Sample> sample;
  if (HResult hr = mf::mf_create_sample(sample.put()); com::bad(hr)) return hr_err(hr);
  if (!sample) return Err(platform::no_interface().text());
  if (HResult hr = sample->add_buffer(buffer.get()); com::bad(hr)) return hr_err(hr);

  const bool idr = e.keyframe_pending;
  if (idr) {
    e.keyframe_pending = false;
    sample->set_uint32(mf::guid::kPictureType, 0);
  }
  const MfSampleTime t = mf_sample_time(e.frame_counter, e.fps);
  sample->set_sample_time(t.time);
  sample->set_sample_duration(t.duration);
  ++e.frame_counter;

  // A sample the transform never took leaves its keyframe request pending.
  auto refused = [&](Status st) {
    if (idr) e.keyframe_pending = true;
    return st;
  };
  if (e.event_generator) {
    if (Status st = pull_mf_output(e, outputs); !st) return refused(std::move(st));
    HResult hr = e.transform->process_input(0, sample.get(), 0);
    if (hr == mf::kNotAccepting) {
      if (Status st = wait_for_mf_need_input(e, outputs); !st) return refused(std::move(st));
      hr = e.transform->process_input(0, sample.get(), 0);
    }
    if (com::bad(hr)) return refused(hr_err(hr));
    return Ok();
  }
  if (HResult hr = e.transform->process_input(0, sample.get(), 0); com::bad(hr)) {
    return refused(hr_err(hr));
  }
  return drain_sync_mf_output(e, outputs);
}

// ----- creation ---------------------------------------------------------------------------

// What one transform's set-up made; released as a whole when a step fails.
struct Attempt {
  Ptr<mf::Transform> transform;
  Ptr<mf::MediaEventGenerator> events;
  Ptr<mf::DxgiDeviceManager> manager;
  std::optional<uint32_t> net_period;
  MfReadback readback;
  bool output_alloc = true;
  uint32_t output_buffer_size = kMfMinOutputBuffer;
};

struct Asked {
  bool is_h264;
  uint32_t width, height, fps, target;
  MfRatePlan plan;
  const com::Guid* subtype;
};

void set_codec_value(mf::CodecApi& api, const com::Guid& key, uint32_t value, const char* what) {
  if (HResult hr = api.set_value(key, mf::Variant::u4(value)); com::bad(hr)) {
    LOG_WARN(kTarget, "[NativeCapture] {} rejected: {}", what, hr_text(hr));
  }
}

// Codec-API settings and their read-back; answers the GOP in effect.
uint32_t apply_codec_settings(mf::CodecApi& api, const Asked& a, Attempt& at) {
  const MfRatePlan& plan = a.plan;
  set_codec_value(api, mf::guid::kRateControlMode, kRateModeLowDelayVbr, "RateControlMode=LowDelayVBR");
  set_codec_value(api, mf::guid::kQualityVsSpeed, kQualityVsSpeed, "QualityVsSpeed");
  set_codec_value(api, mf::guid::kMaxBitRate, plan.peak_bps, "MaxBitRate (peak)");
  set_codec_value(api, mf::guid::kBufferSize, plan.buffer_bytes, "BufferSize (VBV)");
  if (a.is_h264) set_codec_value(api, mf::guid::kMinQp, kH264MinQp, "MinQP");

  bool held = false;
  if (com::ok(api.set_value(mf::guid::kGopSize, mf::Variant::u4(plan.gop)))) {
    held = read_ui4(api, mf::guid::kGopSize) == plan.gop;
  }
  uint32_t gop = plan.gop;
  if (!held) {
    (void)api.set_value(mf::guid::kGopSize, mf::Variant::u4(plan.refused_gop));
    at.net_period = plan.refused_gop;
    gop = plan.refused_gop;
  }
  if (a.is_h264) (void)api.set_value(mf::guid::kBPictureCount, mf::Variant::u4(0));

  MfReadback& r = at.readback;
  const auto mode = read_ui4(api, mf::guid::kRateControlMode);
  r.kind = mode ? mf_rate_control_kind(*mode) : RateControlKind::Unread;
  r.peak_bps = read_ui4(api, mf::guid::kMaxBitRate).value_or(0);
  r.vbv_bits = core::sat_cast<uint32_t>(uint64_t(read_ui4(api, mf::guid::kBufferSize).value_or(0)) * 8);
  r.min_qp = a.is_h264 ? read_ui4(api, mf::guid::kMinQp).value_or(0) : 0;
  r.gop = read_ui4(api, mf::guid::kGopSize).value_or(0);
  LOG_INFO(kTarget,
           "[NativeCapture] MF rate control readback: mode {} (asked LowDelayVBR), peak {} bps "
           "(asked {}), vbv {} bits (asked {}), min_qp {} (asked {}), gop {} frames (asked {}, {})",
           rate_control_kind_name(r.kind), r.peak_bps, plan.peak_bps, r.vbv_bits, plan.vbv_bits,
           r.min_qp, plan.min_qp, r.gop, plan.gop,
           held ? "held, no periodic keyframe" : "refused, 8s late-joiner net on");
  return gop;
}

// Sets a required key (its refusal fails the transform) or an optional one (ignored).
#define MF_REQUIRE(call)                           \
  do {                                             \
    if (HResult hr_ = (call); com::bad(hr_)) return hr_err(hr_); \
  } while (0)

Result<Ptr<mf::MediaType>> new_video_type(const com::Guid& subtype) {
  Ptr<mf::MediaType> t;
  MF_REQUIRE(mf::mf_create_media_type(t.put()));
  if (!t) return Err(platform::no_interface().text());
  MF_REQUIRE(t->set_guid(mf::guid::kMajorType, mf::guid::kMediaTypeVideo));
  MF_REQUIRE(t->set_guid(mf::guid::kSubtype, subtype));
  return t;
}

Status set_frame_keys(mf::MediaType& t, const Asked& a) {
  MF_REQUIRE(t.set_uint32(mf::guid::kInterlaceMode, kProgressive));
  MF_REQUIRE(t.set_uint64(mf::guid::kFrameSize, mf::pack_pair(a.width, a.height)));
  MF_REQUIRE(t.set_uint64(mf::guid::kFrameRate, mf::pack_pair(a.fps, 1)));
  MF_REQUIRE(t.set_uint64(mf::guid::kPixelAspectRatio, mf::pack_pair(1, 1)));
  return Ok();
}

Status set_media_types(mf::Transform& transform, const Asked& a, uint32_t gop) {
  auto out = new_video_type(*a.subtype);
  if (!out) return tl::unexpected(out.error());
  mf::MediaType& o = *out->get();
  MF_REQUIRE(o.set_uint32(mf::guid::kAvgBitrate, a.target));
  MF_REQUIRE(o.set_uint32(mf::guid::kPeakBitrate, a.plan.peak_bps));
  if (Status st = set_frame_keys(o, a); !st) return st;
  (void)o.set_uint32(mf::guid::kMaxKeyframeSpacing, gop);
  if (a.is_h264) (void)o.set_uint32(mf::guid::kMpeg2Profile, a.plan.profile);
  (void)o.set_uint32(mf::guid::kVideoNominalRange, kNominalRange16To235);
  (void)o.set_uint32(mf::guid::kYuvMatrix, kMatrixBt709);
  (void)o.set_uint32(mf::guid::kVideoPrimaries, kPrimariesBt709);
  (void)o.set_uint32(mf::guid::kTransferFunction, kTransferBt709);
  MF_REQUIRE(transform.set_output_type(0, &o, 0));

  auto in = new_video_type(mf::guid::kSubtypeNv12);
  if (!in) return tl::unexpected(in.error());
  mf::MediaType& i = *in->get();
  if (Status st = set_frame_keys(i, a); !st) return st;
  (void)i.set_uint32(mf::guid::kVideoNominalRange, kNominalRange16To235);
  (void)i.set_uint32(mf::guid::kYuvMatrix, kMatrixBt709);
  MF_REQUIRE(transform.set_input_type(0, &i, 0));
  return Ok();
}

Result<Attempt> try_mft(mf::Activate& activate, const Asked& a, const platform::D3dDevice& device,
                        core::Clock& clock) {
  Attempt at;
  MF_REQUIRE(activate.activate_object(mf::Transform::kIid, at.transform.put_void()));
  if (!at.transform) return Err(platform::no_interface().text());
  const bool async = com::ok(at.transform.query(at.events)) && at.events;

  Ptr<mf::Attributes> attributes;
  if (com::ok(at.transform->get_attributes(attributes.put())) && attributes) {
    if (async) MF_REQUIRE(attributes->set_uint32(mf::guid::kTransformAsyncUnlock, 1));
    (void)attributes->set_uint32(mf::guid::kLowLatency, 1);
  }

  uint32_t token = 0;
  MF_REQUIRE(mf::mf_create_dxgi_device_manager(&token, at.manager.put()));
  if (!at.manager) return Err("MFCreateDXGIDeviceManager returned None");
  MF_REQUIRE(at.manager->reset_device(device.device, token));
  MF_REQUIRE(at.transform->process_message(mf::Message::SetD3dManager, message_param(at.manager.get())));

  uint32_t gop = a.plan.refused_gop;
  Ptr<mf::CodecApi> api;
  if (com::ok(at.transform.query(api)) && api) {
    gop = apply_codec_settings(*api.get(), a, at);
  } else {
    LOG_WARN(kTarget, "[NativeCapture] Encoder MFT exposes no ICodecAPI — driver-default preset");
    at.net_period = a.plan.refused_gop;
  }

  if (Status st = set_media_types(*at.transform.get(), a, gop); !st) return tl::unexpected(st.error());

  MF_REQUIRE(at.transform->process_message(mf::Message::NotifyBeginStreaming, 0));
  MF_REQUIRE(at.transform->process_message(mf::Message::NotifyStartOfStream, 0));
  if (async) {
    Status st = wait_need_input(*at.events.get(), clock, clock.now() + kMfFirstInputWait,
                                "encoder never signalled NeedInput after the start of the stream",
                                [] { return Ok(); });
    if (!st) return tl::unexpected(st.error());
  }

  mf::OutputStreamInfo info;
  MF_REQUIRE(at.transform->get_output_stream_info(0, &info));
  at.output_alloc = !(info.flags & mf::kOutputProvidesSamples);
  at.output_buffer_size = std::max(info.size, kMfMinOutputBuffer);
  return at;
}

#undef MF_REQUIRE

}  // namespace

// ----- derived values -----------------------------------------------------------------------

MfRatePlan mf_rate_plan(bool is_h264, uint32_t fps, uint32_t target_bps, bool baseline) {
  MfRatePlan p;
  const uint64_t target = target_bps;
  p.peak_bps = core::sat_cast<uint32_t>(target + std::min<uint64_t>(target / 2, 2'000'000));
  p.buffer_bytes = target_bps / 80;
  p.vbv_bits = core::sat_cast<uint32_t>(uint64_t(p.buffer_bytes) * 8);
  p.min_qp = is_h264 ? kH264MinQp : 0;
  p.gop = core::sat_cast<uint32_t>(uint64_t(fps) * 600);
  p.refused_gop = core::sat_cast<uint32_t>(uint64_t(fps) * 8);
  p.profile = baseline ? 66 : 100;
  return p;
}

RateControlKind mf_rate_control_kind(uint32_t mode) {
  switch (mode) {
    case 0: return RateControlKind::Cbr;
    case 1: return RateControlKind::PeakConstrainedVbr;
    case 2: return RateControlKind::UnconstrainedVbr;
    case 3: return RateControlKind::Quality;
    case 4: return RateControlKind::LowDelayVbr;
    case 5: return RateControlKind::GlobalVbr;
    case 6: return RateControlKind::GlobalLowDelayVbr;
    default: return RateControlKind::Other;
  }
}

MfSampleTime mf_sample_time(uint64_t frame_counter, uint32_t fps) {
  const uint64_t rate = std::max<uint32_t>(fps, 1);
  const uint64_t ticks = core::sat_mul<uint64_t>(frame_counter, 10'000'000) / rate;
  return {core::sat_cast<int64_t>(ticks), int64_t(10'000'000 / rate)};
}

// ----- the encoder value --------------------------------------------------------------------

void swap(MfEncoder& a, MfEncoder& b) noexcept {
  using std::swap;
  swap(a.transform, b.transform);
  swap(a.event_generator, b.event_generator);
  swap(a.activation, b.activation);
  swap(a.device_manager, b.device_manager);
  swap(a.name, b.name);
  swap(a.output_alloc, b.output_alloc);
  swap(a.output_buffer_size, b.output_buffer_size);
  swap(a.cached_output_sample, b.cached_output_sample);
  swap(a.keyframe_net_period, b.keyframe_net_period);
  swap(a.frame_counter, b.frame_counter);
  swap(a.fps, b.fps);
  swap(a.readback, b.readback);
  swap(a.keyframe_pending, b.keyframe_pending);
  swap(a.force_keyframe_warned, b.force_keyframe_warned);
  swap(a.target_bps, b.target_bps);
  swap(a.pending_packets, b.pending_packets);
  swap(a.clock, b.clock);
}

MfEncoder::MfEncoder(MfEncoder&& other) noexcept { swap(*this, other); }

MfEncoder& MfEncoder::operator=(MfEncoder&& other) noexcept {
  MfEncoder old(std::move(other));
  swap(*this, old);
  return *this;
}

MfEncoder::~MfEncoder() { shutdown_mf_encoder(*this); }

Result<MfEncoder> create_mf_encoder(bool is_h264, uint32_t width, uint32_t height, uint32_t fps,
                                    uint32_t target_bps, const platform::D3dDevice& device,
                                    bool baseline, core::Clock& clock) {
  fps = std::max<uint32_t>(fps, 1);
  if (HResult hr = mf::mf_startup(mf::kVersion, mf::kStartupFull); com::bad(hr)) return hr_err(hr);
  const Asked asked{is_h264, width, height, fps, target_bps,
                    mf_rate_plan(is_h264, fps, target_bps, baseline),
                    is_h264 ? &mf::guid::kSubtypeH264 : &mf::guid::kSubtypeAv1};

  mf::Activate** array = nullptr;
  uint32_t count = 0;
  const mf::RegisterTypeInfo output{mf::guid::kMediaTypeVideo, *asked.subtype};
  const HResult enum_hr = mf::mft_enum_ex(mf::guid::kCategoryVideoEncoder, kEnumFlags, nullptr,
                                          &output, &array, &count);
  std::vector<Ptr<mf::Activate>> activations;
  for (uint32_t i = 0; array && i < count; ++i) activations.push_back(Ptr<mf::Activate>::attach(array[i]));
  com::co_task_mem_free(array);
  if (com::bad(enum_hr)) {
    mf::mf_shutdown();
    return hr_err(enum_hr);
  }
  if (activations.empty()) {
    mf::mf_shutdown();
    return Err("No hardware MFT encoders found");
  }

  std::string last_error = "No hardware encoders tried";
  for (auto& activation : activations) {
    if (!activation) continue;
    auto attempt = try_mft(*activation.get(), asked, device, clock);
    if (!attempt) {
      last_error = attempt.error();
      activation->shutdown_object();
      continue;
    }
    MfEncoder e;
    e.transform = std::move(attempt->transform);
    e.event_generator = std::move(attempt->events);
    e.activation = activation;
    e.device_manager = std::move(attempt->manager);
    e.output_alloc = attempt->output_alloc;
    e.output_buffer_size = attempt->output_buffer_size;
    e.keyframe_net_period = attempt->net_period;
    e.fps = fps;
    e.readback = attempt->readback;
    e.target_bps = target_bps;
    e.clock = &clock;
    std::u16string friendly;
    if (com::ok(activation->get_string(mf::guid::kFriendlyName, &friendly))) {
      e.name = core::utf16_to_utf8_lossy(friendly) + (e.event_generator ? " (async)" : " (sync)");
    }
    activations.clear();
    LOG_INFO(kTarget, "[NativeCapture] Using {} hardware encoder ({}-bit): {}",
             is_h264 ? "H.264" : "AV1", 8, e.name ? *e.name : std::string("unnamed MFT"));
    return e;
  }
  activations.clear();
  mf::mf_shutdown();
  return Err(last_error);
}

// ----- operations ---------------------------------------------------------------------------

std::vector<wire::EncodedPacket> mf_packets(std::vector<Bytes> outputs, bool is_h264) {
  std::vector<wire::EncodedPacket> packets;
  packets.reserve(outputs.size());
  for (auto& data : outputs) {
    wire::EncodedPacket p;
    p.keyframe = is_keyframe_access_unit(data, is_h264);
    p.data = std::move(data);
    packets.push_back(std::move(p));
  }
  return packets;
}

namespace {

// The pending packets and the new ones; on an error all of them stay pending.
Result<std::vector<wire::EncodedPacket>> hand_on(MfEncoder& e, std::vector<Bytes> outputs, bool is_h264,
                                           Status status) {
  auto packets = mf_packets(std::move(outputs), is_h264);
  e.pending_packets.insert(e.pending_packets.end(), std::make_move_iterator(packets.begin()),
                           std::make_move_iterator(packets.end()));
  if (!status) return tl::unexpected(std::move(status.error()));
  return std::exchange(e.pending_packets, {});
}

}  // namespace

Result<std::vector<wire::EncodedPacket>> encode_mf_frame(MfEncoder& encoder,
                                                   const gpu::Ref<gpu::Texture2D>& texture,
                                                   uint32_t width, uint32_t height, bool is_h264) {
  std::vector<Bytes> outputs;
  Status st = encoder.transform ? encode_steps(encoder, texture, width, height, outputs)
                                : Err(hr_text(mf::kShutdown));
  return hand_on(encoder, std::move(outputs), is_h264, std::move(st));
}

Status pull_mf_output(MfEncoder& e, std::vector<Bytes>& outputs) {
  if (!e.event_generator) return Ok();
  for (;;) {
    Ptr<mf::MediaEvent> event;
    const HResult hr = e.event_generator->get_event(mf::kEventNoWait, event.put());
    if (hr == mf::kNoEventsAvailable) return Ok();
    if (com::bad(hr)) return hr_err(hr);
    if (!event) return Err(platform::no_interface().text());
    mf::EventType type{};
    if (HResult t = event->get_type(&type); com::bad(t)) return hr_err(t);
    if (type == mf::EventType::HaveOutput) {
      if (Status st = process_mf_output(e, outputs); !st) return st;
    }
  }
}

Result<std::vector<wire::EncodedPacket>> drain_mf_encoder(MfEncoder& e, core::Instant deadline,
                                                    bool is_h264) {
  std::vector<Bytes> outputs;
  Status st = Ok();
  if (e.event_generator) {
    for (;;) {
      st = pull_mf_output(e, outputs);
      if (!st || !outputs.empty() || e.clock->now() >= deadline) break;
      e.clock->sleep_for(core::milliseconds(1));
    }
  }
  return hand_on(e, std::move(outputs), is_h264, std::move(st));
}

void force_mf_keyframe(MfEncoder& e) {
  e.keyframe_pending = true;
  Ptr<mf::CodecApi> api;
  HResult hr = e.transform.query(api);
  if (com::ok(hr) && api) hr = api->set_value(mf::guid::kForceKeyFrame, mf::Variant::u4(1));
  if ((com::bad(hr) || !api) && !e.force_keyframe_warned) {
    e.force_keyframe_warned = true;
    LOG_WARN(kTarget,
             "[NativeCapture] Encoder rejected ForceKeyFrame — relying on the sample-attribute / "
             "rebuild fallbacks");
  }
}

bool update_mf_bitrate(MfEncoder& e, uint32_t rate_bps) {
  Ptr<mf::CodecApi> api;
  if (com::bad(e.transform.query(api)) || !api) return false;
  if (com::bad(api->set_value(mf::guid::kMeanBitRate, mf::Variant::u4(rate_bps)))) return false;
  e.target_bps = rate_bps;
  return true;
}

Status stage_mf_frame(const gpu::Ref<gpu::DeviceContext>& context,
                      const gpu::Ref<gpu::Texture2D>& captured,
                      const gpu::Ref<gpu::Texture2D>& staging) {
  if (auto st = platform::copy_texture(context, captured, staging); !st) return Err(st.error().text());
  return Ok();
}

Status stage_mf_input_slot(MfEncoder&) {
  return Err("Media Foundation encodes from the texture it is given; it has no input slots");
}

Result<gpu::Ref<gpu::Texture2D>> convert_mf_input(platform::GpuConverter& converter,
                                                  const gpu::Ref<gpu::Texture2D>& source) {
  auto out = converter.convert(source);
  if (!out) return Err(out.error().text());
  return *out;
}

void shutdown_mf_encoder(MfEncoder& e) {
  if (!e.transform) return;
  (void)e.transform->process_message(mf::Message::NotifyEndOfStream, 0);
  (void)e.transform->process_message(mf::Message::CommandDrain, 0);
  if (e.event_generator) {
    for (uint32_t i = 0; i < kMfShutdownEventPolls; ++i) {
      Ptr<mf::MediaEvent> event;
      if (com::bad(e.event_generator->get_event(mf::kEventNoWait, event.put())) || !event) break;
      mf::EventType type{};
      if (com::bad(event->get_type(&type)) || type == mf::EventType::DrainComplete) break;
      if (type == mf::EventType::HaveOutput) {
        std::vector<Bytes> discarded;
        (void)process_mf_output(e, discarded);
      }
    }
  } else {
    for (uint32_t i = 0; i < kMfSyncOutputPasses; ++i) {
      if (com::bad(output_pass(e, false).hr)) break;
    }
  }
  (void)e.transform->process_message(mf::Message::CommandFlush, 0);
  if (e.activation) e.activation->shutdown_object();
  mf::mf_shutdown();
  e.cached_output_sample.reset();
  e.event_generator.reset();
  e.transform.reset();
  e.device_manager.reset();
  e.activation.reset();
}

uint64_t mf_extraction_failures() { return g_extraction_failures.load(); }

}  // namespace vedur::capture::encode
