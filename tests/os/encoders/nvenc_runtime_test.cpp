// The NVENC-shaped runtime stand-in as the program will drive it: loaded by name through the
// loader, a session opened on a D3D11 device of the GPU stand-in, NV12/P010 textures
// registered, mapped and encoded asynchronously with completion events, and the output decoded
// by independent decoders (dav1d, libavcodec).

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include "av1_deep_decoder.h"
#include "h264_qp_probe.h"
#include "os/dynlib/dynlib.h"
#include "os/dynlib/fixture.h"
#include "os/encoders/nvenc_api.h"
#include "os/encoders/pictures.h"
#include "os/gpu/device.h"
#include "os/gpu/texture.h"
#include "os/kernel/kernel.h"
#include "support/quiet.h"
#include "support/wait.h"
#include "video_decoders.h"

namespace vedur::test {
namespace {

using namespace enc_test;
namespace kernel = os::kernel;
using VnvCountersFn = void (*)(uint64_t*, uint64_t*);

constexpr uint32_t kNvencW = 160, kNvencH = 96;

// The runtime loaded as the program loads it, with its function list.
class NvencTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    load();
  }
  void TearDown() override {
    if (module_) {
      uint64_t live = 1, misuse = 0;
      counters_(&live, &misuse);
      EXPECT_EQ(live, 0u) << "session objects left alive";
      EXPECT_EQ(misuse, misuse_before_ + expected_nvenc_misuse_);
      os::dynlib::free_library(module_);
    }
    LoaderTest::TearDown();
  }

  void load() {
    module_ = os::dynlib::load_library(VNV_LIBRARY_NAME);
    ASSERT_NE(module_, nullptr) << last_error_text();
    auto create = reinterpret_cast<VnvCreateInstanceFn>(os::dynlib::get_proc_address(module_, VNV_CREATE_INSTANCE));
    counters_ = reinterpret_cast<VnvCountersFn>(os::dynlib::get_proc_address(module_, "VedurNvencCounters"));
    ASSERT_TRUE(create && counters_);
    fn.version = VNV_FUNCTION_LIST_VERSION;
    ASSERT_EQ(create(&fn), VNV_SUCCESS);
    counters_(nullptr, &misuse_before_);
  }

  uint64_t misuse() const {
    uint64_t m = 0;
    counters_(nullptr, &m);
    return m - misuse_before_;
  }

  VnvFunctionList fn{};
  uint64_t expected_nvenc_misuse_ = 0;

 private:
  os::dynlib::Module module_ = nullptr;
  VnvCountersFn counters_ = nullptr;
  uint64_t misuse_before_ = 0;
};

gpu::Ref<gpu::Device> make_device() {
  const uint32_t level = gpu::kFeatureLevel11_0;
  auto created = gpu::create_device(nullptr, gpu::DriverType::Hardware, 0x20, {&level, 1}, gpu::kSdkVersion);
  return created ? created->device : nullptr;
}

struct Options {
  bool h264 = false;
  bool ten_bit = false;
  bool bgra = false;  // the captured BGRA picture as input
  bool temporal = false;
  bool baseline = true;
  uint32_t bitrate = 150'000;
};

struct Output {
  std::vector<uint8_t> data;
  uint32_t picture_type = 0;
  uint32_t qp = 0;
  uint32_t temporal_id = 0;
  uint64_t timestamp = 0;
};

// One session, set up and torn down in the order the program follows, over a ring of slots:
// texture, registered resource, bitstream buffer and completion event each.
class Session {
 public:
  static constexpr int kSlots = 4;

  struct Slot {
    gpu::Ref<gpu::Texture2D> texture;
    void* registered = nullptr;
    void* buffer = nullptr;
    void* mapped = nullptr;
    kernel::Handle event = nullptr;
  };


  Session(const VnvFunctionList& fn, Options o) : fn_(fn), o_(o) {}
  ~Session() { close(); }

  VnvStatus open() {
    device_ = make_device();
    if (!device_) return -1;
    VnvOpenSessionParams p{VNV_OPEN_SESSION_PARAMS_VER, VNV_DEVICE_TYPE_DIRECTX, device_.get(), VNV_API_VERSION, 0};
    return fn_.open_encode_session_ex(&p, &encoder_);
  }

  const VnvGuid& codec() const { return o_.h264 ? VNV_CODEC_H264_GUID : VNV_CODEC_AV1_GUID; }
  uint32_t buffer_format() const {
    return o_.bgra ? VNV_BUFFER_FORMAT_ARGB : o_.ten_bit ? VNV_BUFFER_FORMAT_YUV420_10BIT : VNV_BUFFER_FORMAT_NV12;
  }

  VnvStatus initialize() {
    preset_.version = VNV_PRESET_CONFIG_VER;
    preset_.preset_cfg.version = VNV_CONFIG_VER;
    if (auto s = fn_.get_encode_preset_config_ex(encoder_, codec(), VNV_PRESET_P4_GUID, VNV_TUNING_ULTRA_LOW_LATENCY,
                                                 &preset_);
        s != VNV_SUCCESS) {
      return s;
    }
    VnvEncodeConfig& c = preset_.preset_cfg;
    c.gop_length = 0xFFFFFFFFu;
    c.rc.average_bit_rate = o_.bitrate;
    c.rc.max_bit_rate = o_.bitrate + o_.bitrate / 2;
    if (o_.h264) {
      c.profile_guid = o_.baseline ? VNV_H264_PROFILE_BASELINE_GUID : VNV_H264_PROFILE_HIGH_GUID;
      c.h264.idr_period = 0xFFFFFFFFu;
      c.h264.repeat_sps_pps = 1;
    } else {
      c.av1.idr_period = 0xFFFFFFFFu;
      c.av1.repeat_seq_hdr = 1;
      c.av1.enable_temporal_svc = o_.temporal;
      c.av1.num_temporal_layers = o_.temporal ? 3 : 1;
      c.av1.max_temporal_layers_minus1 = o_.temporal ? 2 : 0;
      c.av1.input_bit_depth = c.av1.output_bit_depth = o_.ten_bit ? 10 : 8;
    }
    init_ = VnvInitializeParams{};
    init_.version = VNV_INITIALIZE_PARAMS_VER;
    init_.encode_guid = codec();
    init_.preset_guid = VNV_PRESET_P4_GUID;
    init_.encode_width = init_.dar_width = init_.max_encode_width = kNvencW;
    init_.encode_height = init_.dar_height = init_.max_encode_height = kNvencH;
    init_.frame_rate_num = 30;
    init_.frame_rate_den = 1;
    init_.enable_encode_async = 1;
    init_.enable_ptd = 1;
    init_.encode_config = &c;
    init_.tuning_info = VNV_TUNING_ULTRA_LOW_LATENCY;
    return fn_.initialize_encoder(encoder_, &init_);
  }

  // The ring: every call must succeed.
  void make_ring() {
    for (int i = 0; i < kSlots; ++i) {
      Slot s;
      gpu::TextureDesc d;
      d.width = kNvencW;
      d.height = kNvencH;
      d.format = o_.bgra ? gpu::Format::B8G8R8A8Unorm : o_.ten_bit ? gpu::Format::P010 : gpu::Format::NV12;
      d.bind_flags = 0x20;  // render target
      auto t = device_->create_texture_2d(d);
      ASSERT_TRUE(t);
      s.texture = *t;
      VnvRegisterResource r{};
      r.version = VNV_REGISTER_RESOURCE_VER;
      r.resource_type = VNV_RESOURCE_TYPE_DIRECTX;
      r.width = kNvencW;
      r.height = kNvencH;
      r.buffer_format = buffer_format();
      r.resource_to_register = s.texture.get();
      ASSERT_EQ(fn_.register_resource(encoder_, &r), VNV_SUCCESS);
      s.registered = r.registered_resource;
      VnvCreateBitstreamBuffer b{VNV_CREATE_BITSTREAM_BUFFER_VER, 0, nullptr};
      ASSERT_EQ(fn_.create_bitstream_buffer(encoder_, &b), VNV_SUCCESS);
      s.buffer = b.bitstream_buffer;
      s.event = kernel::create_event(nullptr, false, false, nullptr);
      ASSERT_NE(s.event, nullptr);
      VnvEventParams e{VNV_EVENT_PARAMS_VER, 0, s.event};
      ASSERT_EQ(fn_.register_async_event(encoder_, &e), VNV_SUCCESS);
      slots_.push_back(s);
    }
  }

  void open_all() {
    ASSERT_EQ(open(), VNV_SUCCESS);
    ASSERT_EQ(initialize(), VNV_SUCCESS);
    make_ring();
  }

  // Stages frame `t` of the moving picture into slot `slot`, maps it and submits it.
  VnvStatus submit(int slot, int t, uint32_t flags) {
    Slot& s = slots_[slot];
    if (o_.bgra) upload_moving_bgra(*s.texture, kNvencW, kNvencH, t);
    else upload_picture(*s.texture, moving_picture(kNvencW, kNvencH, t, o_.ten_bit));
    VnvMapInputResource m{};
    m.version = VNV_MAP_INPUT_RESOURCE_VER;
    m.registered_resource = s.registered;
    if (auto st = fn_.map_input_resource(encoder_, &m); st != VNV_SUCCESS) return st;
    s.mapped = m.mapped_resource;
    EXPECT_EQ(m.mapped_buffer_fmt, buffer_format());
    VnvPicParams p = pic_params(s, uint64_t(t), flags);
    const VnvStatus st = fn_.encode_picture(encoder_, &p);
    if (st != VNV_SUCCESS) unmap(slot);
    return st;
  }

  VnvPicParams pic_params(const Slot& s, uint64_t t, uint32_t flags) const {
    VnvPicParams p{};
    p.version = VNV_PIC_PARAMS_VER;
    p.input_width = kNvencW;
    p.input_height = kNvencH;
    p.input_pitch = kNvencW;
    p.encode_pic_flags = flags;
    p.frame_idx = uint32_t(t);
    p.input_time_stamp = t;
    p.input_buffer = s.mapped;
    p.output_bitstream = s.buffer;
    p.completion_event = s.event;
    p.buffer_fmt = buffer_format();
    p.picture_struct = VNV_PIC_STRUCT_FRAME;
    return p;
  }

  bool wait(int slot, uint32_t ms = uint32_t(std::chrono::milliseconds(kPatience).count())) {
    return kernel::wait_for_single_object(slots_[slot].event, ms) == kernel::WaitResult::Signalled;
  }

  // Locks the slot's output, copies it, unlocks and unmaps.
  std::optional<Output> take(int slot, VnvStatus* status = nullptr) {
    Slot& s = slots_[slot];
    VnvLockBitstream l{};
    l.version = VNV_LOCK_BITSTREAM_VER;
    l.output_bitstream = s.buffer;
    const VnvStatus st = fn_.lock_bitstream(encoder_, &l);
    if (status) *status = st;
    std::optional<Output> out;
    if (st == VNV_SUCCESS) {
      out.emplace();
      if (l.bitstream_buffer_ptr) {
        auto* p = static_cast<const uint8_t*>(l.bitstream_buffer_ptr);
        out->data.assign(p, p + l.bitstream_size_in_bytes);
      }
      out->picture_type = l.picture_type;
      out->qp = l.frame_avg_qp;
      out->temporal_id = l.temporal_id;
      out->timestamp = l.output_time_stamp;
      EXPECT_EQ(fn_.unlock_bitstream(encoder_, s.buffer), VNV_SUCCESS);
    }
    unmap(slot);
    return out;
  }

  void unmap(int slot) {
    if (slots_[slot].mapped) {
      EXPECT_EQ(fn_.unmap_input_resource(encoder_, slots_[slot].mapped), VNV_SUCCESS);
    }
    slots_[slot].mapped = nullptr;
  }

  // Encodes frames [from, to), keeping up to kSlots in flight, key frames forced at `keys`.
  std::vector<Output> run(int from, int to, const std::set<int>& keys = {}) {
    std::vector<Output> out;
    int next_take = from;
    for (int t = from; t < to; ++t) {
      if (t - next_take == kSlots) collect(next_take++, out);
      const uint32_t flags = keys.count(t) ? (VNV_PIC_FLAG_FORCEIDR | VNV_PIC_FLAG_OUTPUT_SPSPPS) : 0;
      EXPECT_EQ(submit(t % kSlots, t, flags), VNV_SUCCESS) << "frame " << t;
    }
    while (next_take < to) collect(next_take++, out);
    return out;
  }

  void collect(int t, std::vector<Output>& out) {
    EXPECT_TRUE(wait(t % kSlots)) << "frame " << t;
    auto o = take(t % kSlots);
    EXPECT_TRUE(o) << "frame " << t;
    if (o) out.push_back(std::move(*o));
  }

  // The program's close: end of stream, then every slot's buffer, registration and event.
  void close() {
    if (!encoder_) return;
    if (!slots_.empty()) {
      kernel::UniqueHandle eos(kernel::create_event(nullptr, false, false, nullptr));
      VnvEventParams e{VNV_EVENT_PARAMS_VER, 0, eos.get()};
      EXPECT_EQ(fn_.register_async_event(encoder_, &e), VNV_SUCCESS);
      VnvPicParams p{};
      p.version = VNV_PIC_PARAMS_VER;
      p.encode_pic_flags = VNV_PIC_FLAG_EOS;
      p.completion_event = eos.get();
      EXPECT_EQ(fn_.encode_picture(encoder_, &p), VNV_SUCCESS);
      EXPECT_EQ(kernel::wait_for_single_object(eos.get(), uint32_t(std::chrono::milliseconds(kPatience).count())),
                kernel::WaitResult::Signalled);
      EXPECT_EQ(fn_.unregister_async_event(encoder_, &e), VNV_SUCCESS);
    }
    for (auto& s : slots_) {
      if (s.mapped) unmap(int(&s - slots_.data()));
      EXPECT_EQ(fn_.destroy_bitstream_buffer(encoder_, s.buffer), VNV_SUCCESS);
      EXPECT_EQ(fn_.unregister_resource(encoder_, s.registered), VNV_SUCCESS);
      VnvEventParams e{VNV_EVENT_PARAMS_VER, 0, s.event};
      EXPECT_EQ(fn_.unregister_async_event(encoder_, &e), VNV_SUCCESS);
      kernel::close_handle(s.event);
    }
    slots_.clear();
    EXPECT_EQ(fn_.destroy_encoder(encoder_), VNV_SUCCESS);
    encoder_ = nullptr;
  }

  const VnvFunctionList& fn_;
  Options o_;
  gpu::Ref<gpu::Device> device_;
  void* encoder_ = nullptr;
  VnvPresetConfig preset_{};
  VnvInitializeParams init_{};
  std::vector<Slot> slots_;
};

Units data_of(const std::vector<Output>& outs, std::set<uint32_t> only_tids = {}) {
  Units u;
  for (const auto& o : outs) {
    if (only_tids.empty() || only_tids.count(o.temporal_id)) u.push_back(o.data);
  }
  return u;
}

bool has_parameter_sets(const Output& o, bool h264) {
  return h264 ? has_nal(o.data, 7) && has_nal(o.data, 8) : has_obu(o.data, kObuSequenceHeader);
}

TEST_F(NvencTest, FrameCycleGivesDecodableStreamsWithKeyFramesWhereAsked) {
  struct Case {
    const char* what;
    Options o;
  };
  const Case cases[] = {
      {"AV1 8-bit", {}},
      {"AV1 10-bit", {.ten_bit = true}},
      {"AV1 L1T3", {.temporal = true}},
      {"AV1 from BGRA", {.bgra = true}},
      {"H.264 baseline", {.h264 = true}},
      {"H.264 high", {.h264 = true, .baseline = false}},
      {"H.264 from BGRA", {.h264 = true, .bgra = true}},
  };
  const std::set<int> keys = {0, 8};
  constexpr int kFrames = 14;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(fn, c.o);
    s.open_all();
    const auto out = s.run(0, kFrames, keys);
    ASSERT_EQ(out.size(), size_t(kFrames));
    for (int t = 0; t < kFrames; ++t) {
      const Output& o = out[t];
      SCOPED_TRACE(t);
      EXPECT_EQ(o.timestamp, uint64_t(t));
      EXPECT_FALSE(o.data.empty());
      const bool key = keys.count(t) != 0;
      EXPECT_EQ(o.picture_type, key ? uint32_t(VNV_PIC_TYPE_IDR) : uint32_t(VNV_PIC_TYPE_P));
      EXPECT_EQ(has_parameter_sets(o, c.o.h264), key);
      if (c.o.temporal) {
        static constexpr uint32_t kCycle[] = {0, 2, 1, 2};
        EXPECT_EQ(o.temporal_id, kCycle[t % 4]);
      } else {
        EXPECT_EQ(o.temporal_id, 0u);
      }
    }
    // The lock's QP is the one the decoders read from each picture's headers.
    if (c.o.h264) {
      auto probe = vedur_peers::probe_h264_qp(data_of(out));
      ASSERT_EQ(probe.pictures.size(), size_t(kFrames));
      for (int t = 0; t < kFrames; ++t) EXPECT_EQ(int(out[t].qp), probe.pictures[t].first_block_qp) << t;
    } else {
      auto deep = vedur_peers::decode_av1_deep(data_of(out));
      ASSERT_EQ(deep.pictures.size(), size_t(kFrames));
      for (int t = 0; t < kFrames; ++t) {
        EXPECT_EQ(int(out[t].qp), deep.pictures[t].base_q_idx) << t;
        EXPECT_GT(out[t].qp, 0u) << t;
      }
    }
    if (c.o.h264) {
      auto d = vedur_peers::decode_h264(data_of(out));
      EXPECT_EQ(d.error, "");
      ASSERT_EQ(d.pictures.size(), size_t(kFrames));
      if (!c.o.bgra) {
        EXPECT_GT(luma_psnr(d.pictures[5], moving_picture(kNvencW, kNvencH, 5)), 28.0);
      }
    } else if (c.o.ten_bit) {
      auto d = vedur_peers::decode_av1_deep(data_of(out));
      ASSERT_EQ(d.pictures.size(), size_t(kFrames));
      for (const auto& p : d.pictures) EXPECT_EQ(p.bit_depth, 10);
      EXPECT_GT(psnr(d.pictures[5].y, moving_picture(kNvencW, kNvencH, 5, true).y, 1023.0), 28.0);
    } else {
      auto d = vedur_peers::decode_av1(data_of(out));
      EXPECT_EQ(d.error, "");
      ASSERT_EQ(d.pictures.size(), size_t(kFrames));
      EXPECT_EQ(d.pictures[0].width, int(kNvencW));
      if (!c.o.bgra) {
        EXPECT_GT(luma_psnr(d.pictures[5], moving_picture(kNvencW, kNvencH, 5)), 28.0);
      }
      if (c.o.temporal) {
        auto base = vedur_peers::decode_av1(data_of(out, {0}));
        EXPECT_EQ(base.error, "");
        EXPECT_EQ(base.pictures.size(), size_t(kFrames + 3) / 4);
      }
    }
  }
}

TEST_F(NvencTest, ReconfigureAndInvalidationReachTheCore) {
  for (bool h264 : {false, true}) {
    SCOPED_TRACE(h264 ? "H.264" : "AV1");
    Session s(fn, {.h264 = h264});
    s.open_all();
    auto out = s.run(0, 8, {0});
    // A lost picture is invalidated; one never encoded is not known.
    EXPECT_EQ(fn.invalidate_ref_frames(s.encoder_, 7), VNV_SUCCESS);
    EXPECT_EQ(fn.invalidate_ref_frames(s.encoder_, 999), VNV_ERR_INVALID_PARAM);
    VnvReconfigureParams r{};
    r.version = VNV_RECONFIGURE_PARAMS_VER;
    r.reinit_encode_params = s.init_;
    s.preset_.preset_cfg.rc.average_bit_rate = 1'500'000;
    EXPECT_EQ(fn.reconfigure_encoder(s.encoder_, &r), VNV_SUCCESS);
    auto after = s.run(8, 16);
    // The receiver lost picture 7: the stream without it still decodes.
    Units kept = data_of(out);
    kept.pop_back();
    for (auto& u : data_of(after)) kept.push_back(u);
    auto d = h264 ? vedur_peers::decode_h264(kept) : vedur_peers::decode_av1(kept);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.pictures.size(), kept.size());
  }
}

TEST_F(NvencTest, ProfileDecidesWhatIsOffered) {
  struct Case {
    const char* what;
    const char* gpu;
    Options o;
    VnvStatus open, init;
    int32_t ten_bit_cap, svc_cap, invalidation_cap, layers_cap;  // -1: the query is refused
    VnvStatus invalidate;  // of a picture never encoded, after a successful initialise
  };
  const Case cases[] = {
      {"built-in adapter", nullptr, {.ten_bit = true, .temporal = true}, VNV_SUCCESS, VNV_SUCCESS, 1, 1, 1, 3,
       VNV_ERR_INVALID_PARAM},
      {"AMD adapter", R"({"vendorId": 4098, "description": "AMD Radeon", "nvenc": {}})", {},
       VNV_ERR_UNSUPPORTED_DEVICE, 0, 0, 0, 0, 0, 0},
      {"no AV1", R"({"vendorId": 4318, "nvenc": {"codecs": ["h264"]}})", {}, VNV_SUCCESS, VNV_ERR_INVALID_PARAM,
       -1, -1, -1, -1, 0},
      {"no 10-bit", R"({"vendorId": 4318, "nvenc": {"tenBit": false}})", {.ten_bit = true}, VNV_SUCCESS,
       VNV_ERR_UNSUPPORTED_PARAM, 0, 1, 1, 3, 0},
      {"one layer", R"({"vendorId": 4318, "nvenc": {"temporalLayers": 1}})", {.temporal = true}, VNV_SUCCESS,
       VNV_ERR_UNSUPPORTED_PARAM, 1, 0, 1, 1, 0},
      // Two layers are temporal SVC, but not the three layers the program asks for.
      {"two layers", R"({"vendorId": 4318, "nvenc": {"temporalLayers": 2}})", {.temporal = true}, VNV_SUCCESS,
       VNV_ERR_UNSUPPORTED_PARAM, 1, 1, 1, 2, 0},
      // A driver that encodes three layers but reports two.
      {"reports fewer layers", R"({"vendorId": 4318, "nvenc": {"reportedTemporalLayers": 2}})", {.temporal = true},
       VNV_SUCCESS, VNV_SUCCESS, 1, 1, 1, 2, VNV_ERR_INVALID_PARAM},
      {"reports one layer", R"({"vendorId": 4318, "nvenc": {"reportedTemporalLayers": 1}})", {.temporal = true},
       VNV_SUCCESS, VNV_SUCCESS, 1, 0, 1, 1, VNV_ERR_INVALID_PARAM},
      {"no invalidation", R"({"vendorId": 4318, "nvenc": {"referenceInvalidation": false}})", {}, VNV_SUCCESS,
       VNV_SUCCESS, 1, 1, 0, 3, VNV_ERR_UNSUPPORTED_PARAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.gpu) {
      load_scenario(std::string(R"({"gpu": )") + c.gpu + "}");
    } else {
      os::sim::World::global().load(os::sim::default_desktop());
    }
    Session s(fn, c.o);
    ASSERT_EQ(s.open(), c.open);
    if (c.open != VNV_SUCCESS) continue;
    for (auto [cap, want] : {std::pair{VNV_CAPS_SUPPORT_10BIT_ENCODE, c.ten_bit_cap},
                             std::pair{VNV_CAPS_SUPPORT_TEMPORAL_SVC, c.svc_cap},
                             std::pair{VNV_CAPS_SUPPORT_REF_PIC_INVALIDATION, c.invalidation_cap},
                             std::pair{VNV_CAPS_NUM_MAX_TEMPORAL_LAYERS, c.layers_cap}}) {
      VnvCapsParam q{VNV_CAPS_PARAM_VER, uint32_t(cap)};
      int32_t value = -7;
      const VnvStatus st = fn.get_encode_caps(s.encoder_, VNV_CODEC_AV1_GUID, &q, &value);
      if (want < 0) {
        EXPECT_EQ(st, VNV_ERR_INVALID_PARAM);
      } else {
        EXPECT_EQ(st, VNV_SUCCESS);
        EXPECT_EQ(value, want) << "capability " << cap;
      }
    }
    ASSERT_EQ(s.initialize(), c.init);
    if (c.init == VNV_SUCCESS) {
      EXPECT_EQ(fn.invalidate_ref_frames(s.encoder_, 0), c.invalidate);
    }
  }
  EXPECT_EQ(misuse(), 0u) << "refusing what the hardware lacks is no misuse";
}

TEST_F(NvencTest, SessionsOverTheLimitAreRefused) {
  load_scenario(R"({"gpu": {"vendorId": 4318, "nvenc": {"maxSessions": 2}}})");
  Session a(fn, {}), b(fn, {}), c(fn, {});
  ASSERT_EQ(a.open(), VNV_SUCCESS);
  ASSERT_EQ(b.open(), VNV_SUCCESS);
  EXPECT_EQ(c.open(), VNV_ERR_OUT_OF_MEMORY);
  a.close();
  EXPECT_EQ(c.open(), VNV_SUCCESS);
}

TEST_F(NvencTest, WrongCallsAreRefusedAndCountedAsMisuse) {
  Session s(fn, {});
  ASSERT_EQ(s.open(), VNV_SUCCESS);
  VnvCreateBitstreamBuffer b{VNV_CREATE_BITSTREAM_BUFFER_VER, 0, nullptr};
  EXPECT_EQ(fn.create_bitstream_buffer(s.encoder_, &b), VNV_ERR_ENCODER_NOT_INITIALIZED);
  {
    // An initialise record of another version.
    VnvInitializeParams bad{};
    VnvEncodeConfig cfg{};
    cfg.version = VNV_CONFIG_VER;
    bad.version = VNV_STRUCT_VERSION(7);  // without the high bit
    bad.encode_config = &cfg;
    EXPECT_EQ(fn.initialize_encoder(s.encoder_, &bad), VNV_ERR_INVALID_VERSION);
  }
  ASSERT_EQ(s.initialize(), VNV_SUCCESS);
  EXPECT_EQ(s.initialize(), VNV_ERR_INVALID_CALL) << "initialised twice";
  s.make_ring();
  uint64_t expected = 3;
  ASSERT_EQ(misuse(), expected);

  // Registers the texture of slot 2 again, as a buffer of `format`.
  auto register_again_as = [&](uint32_t format) {
    VnvRegisterResource r{};
    r.version = VNV_REGISTER_RESOURCE_VER;
    r.width = kNvencW;
    r.height = kNvencH;
    r.buffer_format = format;
    r.resource_to_register = s.slots_[2].texture.get();
    return fn.register_resource(s.encoder_, &r);
  };
  struct Case {
    const char* what;
    std::function<VnvStatus()> call;
    VnvStatus status;
  };
  const Case cases[] = {
      {"lock of a buffer nothing was encoded into",
       [&] {
         VnvLockBitstream l{};
         l.version = VNV_LOCK_BITSTREAM_VER;
         l.output_bitstream = s.slots_[1].buffer;
         return fn.lock_bitstream(s.encoder_, &l);
       },
       VNV_ERR_INVALID_CALL},
      {"unlock of a buffer not locked", [&] { return fn.unlock_bitstream(s.encoder_, s.slots_[1].buffer); },
       VNV_ERR_INVALID_CALL},
      {"map of a mapped resource",
       [&] {
         VnvMapInputResource m{};
         m.version = VNV_MAP_INPUT_RESOURCE_VER;
         m.registered_resource = s.slots_[0].registered;
         return fn.map_input_resource(s.encoder_, &m);
       },
       VNV_ERR_MAP_FAILED},
      {"unregister of a mapped resource",
       [&] { return fn.unregister_resource(s.encoder_, s.slots_[0].registered); }, VNV_ERR_INVALID_CALL},
      {"picture record of another version",
       [&] {
         auto p = s.pic_params(s.slots_[0], 0, 0);
         p.version = VNV_STRUCT_VERSION(7);
         return fn.encode_picture(s.encoder_, &p);
       },
       VNV_ERR_INVALID_VERSION},
      {"picture of another size",
       [&] {
         auto p = s.pic_params(s.slots_[0], 0, 0);
         p.input_width = kNvencW / 2;
         return fn.encode_picture(s.encoder_, &p);
       },
       VNV_ERR_INVALID_PARAM},
      {"completion event not registered",
       [&] {
         auto p = s.pic_params(s.slots_[0], 0, 0);
         p.completion_event = s.slots_[0].texture.get();
         return fn.encode_picture(s.encoder_, &p);
       },
       VNV_ERR_INVALID_EVENT},
      {"registration of a P010 buffer in an 8-bit session",
       [&] { return register_again_as(VNV_BUFFER_FORMAT_YUV420_10BIT); },
       VNV_ERR_INVALID_PARAM},
      {"registration whose format differs from the texture's",
       [&] { return register_again_as(VNV_BUFFER_FORMAT_ARGB); },
       VNV_ERR_INVALID_PARAM},
      {"unknown encoder", [&] { return fn.destroy_encoder(&expected); }, VNV_ERR_INVALID_ENCODERDEVICE},
  };
  // Slot 0 mapped but not submitted.
  VnvMapInputResource m{};
  m.version = VNV_MAP_INPUT_RESOURCE_VER;
  m.registered_resource = s.slots_[0].registered;
  ASSERT_EQ(fn.map_input_resource(s.encoder_, &m), VNV_SUCCESS);
  s.slots_[0].mapped = m.mapped_resource;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.status);
    EXPECT_EQ(misuse(), ++expected);
    EXPECT_STRNE(fn.get_last_error_string(s.encoder_), "");
  }
  s.unmap(0);

  // A picture still encoding cannot be locked, its input cannot be unmapped, and the event that
  // is to announce it stays registered.
  auto& plan = os::sim::FaultPlan::global();
  plan.add({.call = "NvEncEncodePicture:completion", .kind = os::sim::FaultKind::Hang});
  ASSERT_EQ(s.submit(0, 0, VNV_PIC_FLAG_FORCEIDR), VNV_SUCCESS);
  VnvLockBitstream l{};
  l.version = VNV_LOCK_BITSTREAM_VER;
  l.output_bitstream = s.slots_[0].buffer;
  EXPECT_EQ(fn.lock_bitstream(s.encoder_, &l), VNV_ERR_LOCK_BUSY);
  EXPECT_EQ(fn.unmap_input_resource(s.encoder_, s.slots_[0].mapped), VNV_ERR_ENCODER_BUSY);
  VnvEventParams in_use{VNV_EVENT_PARAMS_VER, 0, s.slots_[0].event};
  EXPECT_EQ(fn.unregister_async_event(s.encoder_, &in_use), VNV_ERR_ENCODER_BUSY);
  EXPECT_FALSE(s.wait(0, 50)) << "the completion is held";
  plan.clear();
  ASSERT_TRUE(s.wait(0)) << "announced on the event that stayed registered";
  EXPECT_TRUE(s.take(0));
  expected += 3;
  EXPECT_EQ(misuse(), expected);

  // Destroying a session with a buffer left behind is misuse too.
  VnvCreateBitstreamBuffer extra{VNV_CREATE_BITSTREAM_BUFFER_VER, 0, nullptr};
  ASSERT_EQ(fn.create_bitstream_buffer(s.encoder_, &extra), VNV_SUCCESS);
  s.close();
  EXPECT_EQ(misuse(), ++expected);
  expected_nvenc_misuse_ = expected;
}

// A driver reads an input texture when it encodes the picture, not when it is submitted: the
// caller keeps the texture alive until then. One released before its picture was read is never
// read (the read would be of freed memory): the picture fails, and the release is misuse.
TEST_F(NvencTest, AnInputTextureReleasedBeforeItsPictureWasReadIsMisuse) {
  auto& plan = os::sim::FaultPlan::global();
  Session s(fn, {});
  s.open_all();
  plan.add({.call = "NvEncEncodePicture:completion", .kind = os::sim::FaultKind::Hang});
  ASSERT_EQ(s.submit(0, 0, VNV_PIC_FLAG_FORCEIDR), VNV_SUCCESS);
  s.slots_[0].texture.reset();  // its last reference: the texture is freed
  plan.clear();
  ASSERT_TRUE(s.wait(0));
  VnvStatus status = VNV_SUCCESS;
  EXPECT_FALSE(s.take(0, &status));
  EXPECT_EQ(status, VNV_ERR_ENCODER_BUSY);
  EXPECT_STREQ(fn.get_last_error_string(s.encoder_), "the input texture was released before the encoder read it");
  EXPECT_EQ(misuse(), 1u);
  expected_nvenc_misuse_ = 1;
  // A texture kept alive is read as before.
  ASSERT_EQ(s.submit(1, 1, VNV_PIC_FLAG_FORCEIDR), VNV_SUCCESS);
  ASSERT_TRUE(s.wait(1));
  auto kept = s.take(1);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->data.empty());
}

TEST_F(NvencTest, PlannedFaultsFailTheWayADriverFails) {
  auto& plan = os::sim::FaultPlan::global();
  Session s(fn, {});
  s.open_all();

  // An encode that fails twice: the picture is not taken, the caller unmaps and tries again.
  plan.add({.call = "NvEncEncodePicture", .code = VNV_ERR_ENCODER_BUSY, .times = 2});
  EXPECT_EQ(s.submit(0, 0, VNV_PIC_FLAG_FORCEIDR), VNV_ERR_ENCODER_BUSY);
  EXPECT_EQ(s.submit(0, 0, VNV_PIC_FLAG_FORCEIDR), VNV_ERR_ENCODER_BUSY);
  ASSERT_EQ(s.submit(0, 0, VNV_PIC_FLAG_FORCEIDR), VNV_SUCCESS);
  ASSERT_TRUE(s.wait(0));
  auto first = s.take(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->picture_type, uint32_t(VNV_PIC_TYPE_IDR));

  // An encoder that emits nothing: the lock succeeds with no bytes.
  plan.add({.call = "NvEncLockBitstream", .kind = os::sim::FaultKind::Empty, .times = 1});
  ASSERT_EQ(s.submit(1, 1, 0), VNV_SUCCESS);
  ASSERT_TRUE(s.wait(1));
  auto empty = s.take(1);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.empty());

  // A late key frame: asked for on picture 2, it comes on picture 3.
  plan.add({.call = "NvEncEncodePicture:forceidr", .kind = os::sim::FaultKind::Empty, .times = 1});
  auto out = s.run(2, 5, {2});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].picture_type, uint32_t(VNV_PIC_TYPE_P));
  EXPECT_EQ(out[1].picture_type, uint32_t(VNV_PIC_TYPE_IDR));
  EXPECT_TRUE(has_obu(out[1].data, kObuSequenceHeader));

  // A picture that never finishes: its event stays unset and its buffer busy; the session
  // still closes.
  plan.add({.call = "NvEncEncodePicture:completion", .code = 1, .times = 1});
  const uint64_t completions = plan.calls("NvEncEncodePicture:completion");
  ASSERT_EQ(s.submit(1, 5, 0), VNV_SUCCESS);
  // The worker has taken the picture and gone back to waiting for the next.
  ASSERT_TRUE(eventually([&] { return plan.calls("NvEncEncodePicture:completion") > completions; }));
  ASSERT_TRUE(settle());
  EXPECT_FALSE(s.wait(1, 100));
  VnvStatus lock_status = VNV_SUCCESS;
  EXPECT_FALSE(s.take(1, &lock_status));
  EXPECT_EQ(lock_status, VNV_ERR_LOCK_BUSY);
  expected_nvenc_misuse_ = 1;  // the lock of the unfinished picture

  // A hung completion: the event stays unsignalled until the plan lets go.
  plan.add({.call = "NvEncEncodePicture:completion", .kind = os::sim::FaultKind::Hang});
  ASSERT_EQ(s.submit(0, 6, 0), VNV_SUCCESS);
  EXPECT_FALSE(s.wait(0, 100));
  plan.clear();
  EXPECT_TRUE(s.wait(0));
  EXPECT_TRUE(s.take(0));
}

TEST_F(NvencTest, PlannedEntryFaultsComeAfterTheSessionChecks) {
  auto& plan = os::sim::FaultPlan::global();
  Session s(fn, {});
  ASSERT_EQ(s.open(), VNV_SUCCESS);
  VnvCreateBitstreamBuffer b{VNV_CREATE_BITSTREAM_BUFFER_VER, 0, nullptr};

  // An encoder not initialised yet is refused as such, and the planned fault stays for later.
  plan.add({.call = "NvEncCreateBitstreamBuffer", .kind = os::sim::FaultKind::Empty, .times = 1});
  EXPECT_EQ(fn.create_bitstream_buffer(s.encoder_, &b), VNV_ERR_ENCODER_NOT_INITIALIZED);
  expected_nvenc_misuse_ = 1;
  ASSERT_EQ(s.initialize(), VNV_SUCCESS);

  // An empty answer fails with the entry's own error; a planned code is answered as it is.
  EXPECT_EQ(fn.create_bitstream_buffer(s.encoder_, &b), VNV_ERR_OUT_OF_MEMORY);
  plan.add({.call = "NvEncCreateBitstreamBuffer", .code = VNV_ERR_ENCODER_BUSY, .times = 1});
  EXPECT_EQ(fn.create_bitstream_buffer(s.encoder_, &b), VNV_ERR_ENCODER_BUSY);
  EXPECT_EQ(b.bitstream_buffer, nullptr);

  s.make_ring();
  plan.add({.call = "NvEncMapInputResource", .kind = os::sim::FaultKind::Empty, .times = 1});
  EXPECT_EQ(s.submit(0, 0, VNV_PIC_FLAG_FORCEIDR), VNV_ERR_MAP_FAILED);
  plan.add({.call = "NvEncEncodePicture", .kind = os::sim::FaultKind::Empty, .times = 1});
  EXPECT_EQ(s.submit(0, 0, VNV_PIC_FLAG_FORCEIDR), VNV_ERR_NEED_MORE_INPUT);
  ASSERT_EQ(s.submit(0, 0, VNV_PIC_FLAG_FORCEIDR), VNV_SUCCESS);
  ASSERT_TRUE(s.wait(0));
  EXPECT_TRUE(s.take(0));
}

}  // namespace
}  // namespace vedur::test
