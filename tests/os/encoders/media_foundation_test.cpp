// The Media Foundation-shaped platform: enumeration from the simulated GPU's transforms,
// synchronous and asynchronous encoder transforms driven on GPU textures with their output
// decoded by dav1d and libavcodec, keyframes where forced, codec-API and media-type refusals,
// the asynchronous event rules with misuse counted, faults, and nothing left alive.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "os/encoders/pictures.h"
#include "os/gpu/device.h"
#include "os/media_foundation/mf.h"
#include "os/sim/fault_plan.h"
#include "os/sim/world.h"
#include "support/wait.h"

using namespace enc_test;
using vedur::test::kPatience;
namespace mf = vedur::os::mf;
namespace com = vedur::os::com;
namespace sim = vedur::os::sim;
using mf::Ptr;

namespace {

using Codec = sim::MfEncoderProfile::Codec;
constexpr uint32_t kMfW = 160, kMfH = 96, kMfFps = 30;
constexpr uint32_t kAllHw = 0x47;  // sync, async, hardware, sort-and-filter

sim::MfEncoderProfile profile(std::string name, Codec codec, bool async, uint32_t vendor = 0) {
  return {std::move(name), codec, vendor, async};
}

const mf::Guid& subtype_of(Codec c) { return c == Codec::Av1 ? mf::guid::kSubtypeAv1 : mf::guid::kSubtypeH264; }

class MediaFoundation : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = sim::World::global().snapshot();
    const uint32_t level = gpu::kFeatureLevel11_0;
    device_ = gpu::create_device(nullptr, gpu::DriverType::Hardware, 0x820, {&level, 1}, 7)->device;
    ASSERT_TRUE(device_);
    vendor_ = device_->core()->adapter.vendor_id;
    misuse_before_ = mf::misuse_count();
    ASSERT_EQ(mf::mf_startup(mf::kVersion, mf::kStartupFull), com::kOk);
  }
  void TearDown() override {
    sim::FaultPlan::global().clear();
    EXPECT_EQ(mf::mf_shutdown(), com::kOk);
    EXPECT_EQ(mf::startup_count(), 0);
    sim::World::global().load(saved_);
    EXPECT_EQ(mf::live_objects(), 0u) << "a platform object was left alive";
    EXPECT_EQ(mf::misuse_count() - misuse_before_, expected_misuse_);
  }

  void install(std::vector<sim::MfEncoderProfile> encoders) {
    auto d = saved_;
    d.gpu.mf_encoders = std::move(encoders);
    sim::World::global().load(d);
  }

  std::vector<Ptr<mf::Activate>> enumerate(uint32_t flags, const mf::Guid* subtype,
                                           com::HResult want = com::kOk) {
    mf::Activate** array = nullptr;
    uint32_t count = 99;
    mf::RegisterTypeInfo out{mf::guid::kMediaTypeVideo, subtype ? *subtype : mf::Guid{}};
    EXPECT_EQ(mf::mft_enum_ex(mf::guid::kCategoryVideoEncoder, flags, nullptr,
                              subtype ? &out : nullptr, &array, &count),
              want);
    std::vector<Ptr<mf::Activate>> result;
    for (uint32_t i = 0; i < count && array; ++i) result.push_back(Ptr<mf::Activate>::attach(array[i]));
    com::co_task_mem_free(array);
    return result;
  }

  // An activated encoder of one profile, typed and streaming, with the device manager set.
  struct Encoder {
    Ptr<mf::Activate> activate;
    Ptr<mf::Transform> transform;
    Ptr<mf::MediaEventGenerator> events;  // asynchronous only
    Ptr<mf::CodecApi> codec;
    Ptr<mf::DxgiDeviceManager> manager;
    Codec kind = Codec::H264;
    ~Encoder() {
      events.reset();
      codec.reset();
      transform.reset();
      if (activate) activate->shutdown_object();
    }
  };

  static Ptr<mf::MediaType> video_type(const mf::Guid& subtype, uint32_t w, uint32_t h,
                                       uint32_t fps, uint32_t bps) {
    Ptr<mf::MediaType> t;
    EXPECT_EQ(mf::mf_create_media_type(t.put()), com::kOk);
    t->set_guid(mf::guid::kMajorType, mf::guid::kMediaTypeVideo);
    t->set_guid(mf::guid::kSubtype, subtype);
    if (bps) t->set_uint32(mf::guid::kAvgBitrate, bps);
    t->set_uint32(mf::guid::kInterlaceMode, 2);
    t->set_uint64(mf::guid::kFrameSize, mf::pack_pair(w, h));
    t->set_uint64(mf::guid::kFrameRate, mf::pack_pair(fps, 1));
    t->set_uint64(mf::guid::kPixelAspectRatio, mf::pack_pair(1, 1));
    return t;
  }

  std::unique_ptr<Encoder> open(Codec codec, bool async, uint32_t bps = 400'000,
                                uint32_t layers = 1) {
    const mf::Guid& input = ten_bit_ ? mf::guid::kSubtypeP010 : mf::guid::kSubtypeNv12;
    install({profile("Sim " + std::string(async ? "async" : "sync"), codec, async, vendor_)});
    auto list = enumerate(kAllHw, &subtype_of(codec));
    EXPECT_EQ(list.size(), 1u);
    if (list.size() != 1) return nullptr;
    auto e = std::make_unique<Encoder>();
    e->kind = codec;
    e->activate = list[0];
    EXPECT_EQ(e->activate->activate_object(mf::Transform::kIid, e->transform.put_void()), com::kOk);
    EXPECT_EQ(e->transform.query(e->events) == com::kOk, async);
    Ptr<mf::Attributes> attrs;
    EXPECT_EQ(e->transform->get_attributes(attrs.put()), com::kOk);
    if (async) attrs->set_uint32(mf::guid::kTransformAsyncUnlock, 1);
    attrs->set_uint32(mf::guid::kLowLatency, 1);
    uint32_t token = 0;
    EXPECT_EQ(mf::mf_create_dxgi_device_manager(&token, e->manager.put()), com::kOk);
    EXPECT_EQ(e->manager->reset_device(device_, token), com::kOk);
    EXPECT_EQ(e->transform->process_message(mf::Message::SetD3dManager,
                                            reinterpret_cast<uintptr_t>(e->manager.get())),
              com::kOk);
    EXPECT_EQ(e->transform.query(e->codec), com::kOk);
    if (layers != 1) {
      EXPECT_EQ(e->codec->set_value(mf::guid::kTemporalLayerCount, mf::Variant::u4(layers)), com::kOk);
    }
    EXPECT_EQ(e->transform->set_output_type(0, video_type(subtype_of(codec), kMfW, kMfH, kMfFps, bps).get(), 0),
              com::kOk);
    EXPECT_EQ(e->transform->set_input_type(0, video_type(input, kMfW, kMfH, kMfFps, 0).get(), 0),
              com::kOk);
    EXPECT_EQ(e->transform->process_message(mf::Message::NotifyBeginStreaming, 0), com::kOk);
    EXPECT_EQ(e->transform->process_message(mf::Message::NotifyStartOfStream, 0), com::kOk);
    return e;
  }

  Ptr<mf::Sample> frame_sample(int t, bool idr_attribute = false, uint32_t w = kMfW, uint32_t h = kMfH) {
    gpu::TextureDesc desc;
    desc.width = w;
    desc.height = h;
    desc.format = ten_bit_ ? gpu::Format::P010 : gpu::Format::NV12;
    desc.bind_flags = 0x20;
    auto texture = device_->create_texture_2d(desc);
    EXPECT_TRUE(texture);
    upload_picture(**texture, moving_picture(w, h, t, ten_bit_, detail_));
    Ptr<mf::MediaBuffer> buffer;
    EXPECT_EQ(mf::mf_create_dxgi_surface_buffer(mf::kIidTexture2D, *texture, 0, false, buffer.put()), com::kOk);
    buffer->set_current_length(w * h * 3 / 2);
    Ptr<mf::Sample> sample;
    EXPECT_EQ(mf::mf_create_sample(sample.put()), com::kOk);
    sample->add_buffer(buffer.get());
    sample->set_sample_time(int64_t(t) * 10'000'000 / kMfFps);
    sample->set_sample_duration(10'000'000 / kMfFps);
    if (idr_attribute) sample->set_uint32(mf::guid::kPictureType, 0);
    return sample;
  }

  struct Out {
    std::vector<uint8_t> data;
    bool clean_point = false;
    uint32_t temporal_id = 0;
    uint32_t qp = 0;
    int64_t time = -1;
  };

  // One output pass with a program-allocated sample; the code of ProcessOutput.
  com::HResult take_output(Encoder& e, std::vector<Out>& outs) {
    Ptr<mf::Sample> sample;
    Ptr<mf::MediaBuffer> buffer;
    mf::mf_create_sample(sample.put());
    mf::mf_create_memory_buffer(1 << 20, buffer.put());
    sample->add_buffer(buffer.get());
    mf::OutputDataBuffer odb;
    odb.sample = sample.get();
    uint32_t status = 0;
    const com::HResult hr = e.transform->process_output(0, 1, &odb, &status);
    if (com::ok(hr)) {
      Out o;
      uint8_t* data = nullptr;
      uint32_t len = 0;
      EXPECT_EQ(buffer->lock(&data, nullptr, &len), com::kOk);
      o.data.assign(data, data + len);
      buffer->unlock();
      uint32_t v = 0;
      EXPECT_EQ(sample->get_uint32(mf::guid::kCleanPoint, &v), com::kOk);
      o.clean_point = v != 0;
      sample->get_uint32(mf::guid::kTemporalId, &o.temporal_id);
      sample->get_uint32(mf::guid::kSampleQp, &o.qp);
      EXPECT_EQ(sample->get_sample_time(&o.time), com::kOk);
      outs.push_back(std::move(o));
    }
    return hr;
  }

  // Waits (bounded) for the next event of an asynchronous transform, taking the outputs it
  // announces; answers the event type that ended the wait, or none.
  std::optional<mf::EventType> pump_until(Encoder& e, mf::EventType stop, std::vector<Out>& outs) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      Ptr<mf::MediaEvent> ev;
      const com::HResult hr = e.events->get_event(mf::kEventNoWait, ev.put());
      if (hr == mf::kNoEventsAvailable) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      EXPECT_EQ(hr, com::kOk);
      if (com::bad(hr)) return std::nullopt;
      mf::EventType type{};
      ev->get_type(&type);
      if (type == mf::EventType::HaveOutput) {
        EXPECT_EQ(take_output(e, outs), com::kOk);
      }
      if (type == stop) return type;
      if (type == mf::EventType::Error) return type;
    }
    return std::nullopt;
  }

  // Submits frames [0, n), forcing keys through the codec API at `api_keys` and through the
  // sample attribute at `attr_keys`.
  std::vector<Out> encode(Encoder& e, int n, std::set<int> api_keys = {}, std::set<int> attr_keys = {},
                          std::function<void(int)> before = {}) {
    std::vector<Out> outs;
    if (e.events) {
      EXPECT_EQ(pump_until(e, mf::EventType::NeedInput, outs), mf::EventType::NeedInput);
    }
    for (int t = 0; t < n; ++t) {
      if (before) before(t);
      if (api_keys.count(t)) {
        EXPECT_EQ(e.codec->set_value(mf::guid::kForceKeyFrame, mf::Variant::u4(1)), com::kOk);
      }
      auto sample = frame_sample(t, attr_keys.count(t) > 0);
      EXPECT_EQ(e.transform->process_input(0, sample.get(), 0), com::kOk) << "frame " << t;
      if (e.events) {
        EXPECT_EQ(pump_until(e, mf::EventType::NeedInput, outs), mf::EventType::NeedInput) << t;
      } else {
        while (take_output(e, outs) == com::kOk) {
        }
        EXPECT_EQ(take_output(e, outs), mf::kNeedMoreInput);
      }
    }
    return outs;
  }

  static Units data(const std::vector<Out>& outs) {
    Units u;
    for (const auto& o : outs) u.push_back(o.data);
    return u;
  }

  sim::Desktop saved_;
  gpu::Ref<gpu::Device> device_;
  uint32_t vendor_ = 0;
  uint64_t misuse_before_ = 0;
  uint64_t expected_misuse_ = 0;
  bool detail_ = false;  // fine detail in the pictures, so the rate shows
  bool ten_bit_ = false;  // P010 textures and input type
};

TEST_F(MediaFoundation, EnumerationListsTheProfilesTransformsByCodecAndKind) {
  install({profile("H264 async", Codec::H264, true), profile("AV1 sync", Codec::Av1, false),
           profile("", Codec::H264, false), profile("AV1 async", Codec::Av1, true)});
  struct Case {
    uint32_t flags;
    Codec codec;
    std::vector<std::string> names;
  } cases[] = {
      {kAllHw, Codec::H264, {"H264 async", ""}},
      {kAllHw, Codec::Av1, {"AV1 sync", "AV1 async"}},
      {mf::enum_flag::kSyncMft | mf::enum_flag::kHardware, Codec::H264, {""}},
      {mf::enum_flag::kAsyncMft | mf::enum_flag::kHardware, Codec::Av1, {"AV1 async"}},
      {mf::enum_flag::kHardware, Codec::Av1, {"AV1 sync"}},  // no kind flag: synchronous only
      {mf::enum_flag::kSyncMft | mf::enum_flag::kAsyncMft, Codec::H264, {}},  // no hardware flag
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " av1 " << (c.codec == Codec::Av1));
    auto list = enumerate(c.flags, &subtype_of(c.codec));
    std::vector<std::string> names;
    for (auto& a : list) {
      std::u16string name;
      const com::HResult hr = a->get_string(mf::guid::kFriendlyName, &name);
      EXPECT_EQ(com::ok(hr), !name.empty()) << "an unnamed transform has no friendly name";
      names.emplace_back(name.begin(), name.end());
    }
    EXPECT_EQ(names, c.names);
  }
  install({});
  EXPECT_TRUE(enumerate(kAllHw, &subtype_of(Codec::H264)).empty());
  // Before start-up and when the platform fails.
  ASSERT_EQ(mf::mf_shutdown(), com::kOk);
  enumerate(kAllHw, nullptr, mf::kNotInitialized);
  ASSERT_EQ(mf::mf_startup(mf::kVersion, 0), com::kOk);
  sim::FaultPlan::global().add({.call = "MFTEnumEx", .code = 0x80004005});
  enumerate(kAllHw, nullptr, com::kFail);
}

TEST_F(MediaFoundation, SyncAndAsyncTransformsEncodeDecodableStreamsWithKeyframesWhereForced) {
  for (Codec codec : {Codec::H264, Codec::Av1}) {
    for (bool async : {false, true}) {
      SCOPED_TRACE(testing::Message() << (codec == Codec::Av1 ? "AV1 " : "H.264 ") << (async ? "async" : "sync"));
      auto e = open(codec, async);
      ASSERT_TRUE(e);
      const int n = 12;
      auto outs = encode(*e, n, {5}, {9});
      ASSERT_EQ(outs.size(), size_t(n));
      for (int i = 0; i < n; ++i) {
        const bool key = i == 0 || i == 5 || i == 9;
        EXPECT_EQ(outs[i].clean_point, key) << "frame " << i;
        EXPECT_EQ(outs[i].time, int64_t(i) * 10'000'000 / kMfFps);
        const bool headers = codec == Codec::Av1 ? has_obu(outs[i].data, kObuSequenceHeader)
                                                 : has_nal(outs[i].data, 7) && has_nal(outs[i].data, 8);
        EXPECT_EQ(headers, key) << "frame " << i;
      }
      auto decoded = codec == Codec::Av1 ? vedur_peers::decode_av1(data(outs)) : vedur_peers::decode_h264(data(outs));
      ASSERT_EQ(decoded.error, "");
      ASSERT_EQ(decoded.pictures.size(), size_t(n));
      for (int i = 0; i < n; ++i) {
        EXPECT_GT(luma_psnr(decoded.pictures[i], moving_picture(kMfW, kMfH, i)), 28.0) << "frame " << i;
      }
      // Joining at a forced keyframe decodes on its own.
      const Units all = data(outs);
      const Units tail(all.begin() + 5, all.end());
      auto joined = codec == Codec::Av1 ? vedur_peers::decode_av1(tail) : vedur_peers::decode_h264(tail);
      EXPECT_EQ(joined.error, "");
    }
  }
}

TEST_F(MediaFoundation, MeanBitrateChangesTakeEffectWhileEncoding) {
  detail_ = true;
  auto e = open(Codec::H264, false, 600'000);
  ASSERT_TRUE(e);
  auto outs = encode(*e, 20, {}, {}, [&](int t) {
    if (t == 10) {
      EXPECT_EQ(e->codec->set_value(mf::guid::kMeanBitRate, mf::Variant::u4(30'000)), com::kOk);
    }
  });
  ASSERT_EQ(outs.size(), 20u);
  size_t high = 0, low = 0;
  for (int i = 2; i < 10; ++i) high += outs[i].data.size();
  for (int i = 12; i < 20; ++i) low += outs[i].data.size();
  EXPECT_LT(low * 2, high) << "high " << high << " low " << low;
  mf::Variant v;
  EXPECT_EQ(e->codec->get_value(mf::guid::kMeanBitRate, &v), com::kOk);
  EXPECT_EQ(v.ui4, 30'000u);
  EXPECT_EQ(vedur_peers::decode_h264(data(outs)).error, "");
}

TEST_F(MediaFoundation, Av1TemporalLayersCycleInTheOutputSamples) {
  auto e = open(Codec::Av1, true, 400'000, 3);
  ASSERT_TRUE(e);
  auto outs = encode(*e, 8);
  ASSERT_EQ(outs.size(), 8u);
  const uint32_t cycle[] = {0, 2, 1, 2};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(outs[i].temporal_id, cycle[i % 4]) << i;
  EXPECT_EQ(vedur_peers::decode_av1(data(outs)).error, "");
}

TEST_F(MediaFoundation, Av1FromP010TexturesIsTenBitAndReportsTheDecodersQp) {
  ten_bit_ = true;
  auto e = open(Codec::Av1, false, 800'000);
  ASSERT_TRUE(e);
  auto outs = encode(*e, 5);
  ASSERT_EQ(outs.size(), 5u);
  auto decoded = vedur_peers::decode_av1_deep(data(outs));
  ASSERT_EQ(decoded.error, "");
  ASSERT_EQ(decoded.pictures.size(), 5u);
  for (size_t i = 0; i < outs.size(); ++i) {
    EXPECT_EQ(decoded.pictures[i].bit_depth, 10);
    EXPECT_GT(psnr(decoded.pictures[i].y, moving_picture(kMfW, kMfH, int(i), true).y, 1023.0), 30.0) << i;
    EXPECT_EQ(outs[i].qp, uint32_t(decoded.pictures[i].base_q_idx)) << i;
  }
}

TEST_F(MediaFoundation, CodecApiRefusesWhatTheEncoderCannotDo) {
  auto h264 = open(Codec::H264, false);
  ASSERT_TRUE(h264);
  auto av1 = std::make_unique<Encoder>();
  {
    auto list = enumerate(kAllHw, &subtype_of(Codec::H264));
    ASSERT_EQ(list.size(), 1u);
  }
  install({profile("a", Codec::Av1, false, vendor_)});
  auto list = enumerate(kAllHw, &subtype_of(Codec::Av1));
  ASSERT_EQ(list.size(), 1u);
  av1->activate = list[0];
  ASSERT_EQ(av1->activate->activate_object(mf::CodecApi::kIid, av1->codec.put_void()), com::kOk);
  const mf::Guid unknown{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  struct Case {
    const char* what;
    mf::CodecApi* api;
    mf::Guid key;
    mf::Variant value;
    com::HResult want;
  } cases[] = {
      {"low-delay VBR", h264->codec.get(), mf::guid::kRateControlMode, mf::Variant::u4(4), com::kOk},
      {"rate mode 9", h264->codec.get(), mf::guid::kRateControlMode, mf::Variant::u4(9), com::kInvalidArg},
      {"quality 85", h264->codec.get(), mf::guid::kQualityVsSpeed, mf::Variant::u4(85), com::kOk},
      {"quality 101", h264->codec.get(), mf::guid::kQualityVsSpeed, mf::Variant::u4(101), com::kInvalidArg},
      {"min QP 17", h264->codec.get(), mf::guid::kMinQp, mf::Variant::u4(17), com::kOk},
      {"min QP 60", h264->codec.get(), mf::guid::kMinQp, mf::Variant::u4(60), com::kInvalidArg},
      {"AV1 min QP", av1->codec.get(), mf::guid::kMinQp, mf::Variant::u4(17), com::kNotImplemented},
      {"B pictures 0", h264->codec.get(), mf::guid::kBPictureCount, mf::Variant::u4(0), com::kOk},
      {"B pictures 2", h264->codec.get(), mf::guid::kBPictureCount, mf::Variant::u4(2), com::kInvalidArg},
      {"AV1 B pictures", av1->codec.get(), mf::guid::kBPictureCount, mf::Variant::u4(0), com::kNotImplemented},
      {"H.264 three layers", h264->codec.get(), mf::guid::kTemporalLayerCount, mf::Variant::u4(3), com::kInvalidArg},
      {"AV1 three layers", av1->codec.get(), mf::guid::kTemporalLayerCount, mf::Variant::u4(3), com::kOk},
      {"mean bitrate 0", h264->codec.get(), mf::guid::kMeanBitRate, mf::Variant::u4(0), com::kInvalidArg},
      {"not a UI4", h264->codec.get(), mf::guid::kGopSize, mf::Variant{}, com::kInvalidArg},
      {"unknown property", h264->codec.get(), unknown, mf::Variant::u4(1), com::kNotImplemented},
      {"GOP 18000", h264->codec.get(), mf::guid::kGopSize, mf::Variant::u4(18000), com::kOk},
  };
  for (const auto& c : cases) EXPECT_EQ(c.api->set_value(c.key, c.value), c.want) << c.what;
  mf::Variant v;
  EXPECT_EQ(h264->codec->get_value(mf::guid::kGopSize, &v), com::kOk);
  EXPECT_EQ(v.ui4, 18000u);
  EXPECT_EQ(h264->codec->get_value(mf::guid::kRateControlMode, &v), com::kOk);
  EXPECT_EQ(v.ui4, 4u);
  EXPECT_EQ(av1->codec->get_value(mf::guid::kMinQp, &v), com::kNotImplemented);
  // A refused property keeps its value; the plan can refuse any of them.
  EXPECT_EQ(h264->codec->get_value(mf::guid::kQualityVsSpeed, &v), com::kOk);
  EXPECT_EQ(v.ui4, 85u);
  sim::FaultPlan::global().add({.call = "ICodecAPI::SetValue", .code = 0x80070057});
  EXPECT_EQ(h264->codec->set_value(mf::guid::kGopSize, mf::Variant::u4(240)), com::to_hr(0x80070057));
  // A GOP the encoder holds puts keyframes where it says.
  sim::FaultPlan::global().clear();
  EXPECT_EQ(h264->codec->set_value(mf::guid::kGopSize, mf::Variant::u4(4)), com::kOk);
  auto outs = encode(*h264, 9);
  ASSERT_EQ(outs.size(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(outs[i].clean_point, i % 4 == 0) << i;
}

TEST_F(MediaFoundation, MediaTypesAreCheckedOutputFirst) {
  install({profile("h", Codec::H264, false, vendor_)});
  auto list = enumerate(kAllHw, &subtype_of(Codec::H264));
  ASSERT_EQ(list.size(), 1u);
  Encoder e;
  e.activate = list[0];
  ASSERT_EQ(e.activate->activate_object(mf::Transform::kIid, e.transform.put_void()), com::kOk);
  auto& t = *e.transform.get();
  auto nv12 = video_type(mf::guid::kSubtypeNv12, kMfW, kMfH, kMfFps, 0);
  EXPECT_EQ(t.set_input_type(0, nv12.get(), 0), mf::kTypeNotSet) << "input before output";
  EXPECT_EQ(t.process_message(mf::Message::NotifyBeginStreaming, 0), mf::kTypeNotSet);
  struct Case {
    const char* what;
    Ptr<mf::MediaType> type;
  } bad_outputs[] = {
      {"AV1 on an H.264 encoder", video_type(mf::guid::kSubtypeAv1, kMfW, kMfH, kMfFps, 400'000)},
      {"odd width", video_type(mf::guid::kSubtypeH264, 161, kMfH, kMfFps, 400'000)},
      {"odd height", video_type(mf::guid::kSubtypeH264, kMfW, 95, kMfFps, 400'000)},
      {"no frame rate", video_type(mf::guid::kSubtypeH264, kMfW, kMfH, 0, 400'000)},
      {"no bitrate", video_type(mf::guid::kSubtypeH264, kMfW, kMfH, kMfFps, 0)},
  };
  for (const auto& c : bad_outputs) EXPECT_EQ(t.set_output_type(0, c.type.get(), 0), mf::kInvalidMediaType) << c.what;
  auto interlaced = video_type(mf::guid::kSubtypeH264, kMfW, kMfH, kMfFps, 400'000);
  interlaced->set_uint32(mf::guid::kInterlaceMode, 3);
  EXPECT_EQ(t.set_output_type(0, interlaced.get(), 0), mf::kInvalidMediaType);
  EXPECT_EQ(t.set_output_type(1, video_type(mf::guid::kSubtypeH264, kMfW, kMfH, kMfFps, 400'000).get(), 0),
            com::to_hr(0xC00D36B3));
  ASSERT_EQ(t.set_output_type(0, video_type(mf::guid::kSubtypeH264, kMfW, kMfH, kMfFps, 400'000).get(), 0), com::kOk);
  Case bad_inputs[] = {
      {"P010 to H.264", video_type(mf::guid::kSubtypeP010, kMfW, kMfH, kMfFps, 0)},
      {"another size", video_type(mf::guid::kSubtypeNv12, 320, 180, kMfFps, 0)},
      {"another rate", video_type(mf::guid::kSubtypeNv12, kMfW, kMfH, 60, 0)},
      {"not a picture format", video_type(mf::guid::kSubtypeH264, kMfW, kMfH, kMfFps, 0)},
  };
  for (const auto& c : bad_inputs) EXPECT_EQ(t.set_input_type(0, c.type.get(), 0), mf::kInvalidMediaType) << c.what;
  ASSERT_EQ(t.set_input_type(0, nv12.get(), 0), com::kOk);
  // A surface before the device manager is misuse; a texture of another size is refused.
  auto sample = frame_sample(0);
  EXPECT_EQ(t.process_input(0, sample.get(), 0), mf::kUnsupportedFormat);
  expected_misuse_ = 1;
  uint32_t token = 0;
  ASSERT_EQ(mf::mf_create_dxgi_device_manager(&token, e.manager.put()), com::kOk);
  EXPECT_EQ(t.process_message(mf::Message::SetD3dManager, reinterpret_cast<uintptr_t>(e.manager.get())),
            com::kInvalidArg) << "a manager without a device";
  ASSERT_EQ(e.manager->reset_device(device_, token), com::kOk);
  ASSERT_EQ(t.process_message(mf::Message::SetD3dManager, reinterpret_cast<uintptr_t>(e.manager.get())), com::kOk);
  auto big = frame_sample(0, false, 320, 180);
  EXPECT_EQ(t.process_input(0, big.get(), 0), mf::kInvalidMediaType);
  EXPECT_EQ(t.process_input(0, sample.get(), 0), com::kOk);
  EXPECT_EQ(t.process_input(0, sample.get(), 0), mf::kNotAccepting) << "output waiting";
}

TEST_F(MediaFoundation, PicturesInMemoryBuffersEncodeToo) {
  auto e = open(Codec::H264, false);
  ASSERT_TRUE(e);
  std::vector<Out> outs;
  for (int t = 0; t < 3; ++t) {
    auto pic = moving_picture(kMfW, kMfH, t);
    const uint32_t size = kMfW * kMfH * 3 / 2;
    Ptr<mf::MediaBuffer> buffer;
    ASSERT_EQ(mf::mf_create_memory_buffer(size, buffer.put()), com::kOk);
    uint8_t* p = nullptr;
    ASSERT_EQ(buffer->lock(&p, nullptr, nullptr), com::kOk);
    for (uint32_t r = 0; r < kMfH; ++r) std::memcpy(p + r * kMfW, &pic.luma[r * pic.stride], kMfW);
    for (uint32_t r = 0; r < kMfH / 2; ++r) std::memcpy(p + kMfW * kMfH + r * kMfW, &pic.chroma[r * pic.stride], kMfW);
    EXPECT_EQ(buffer->lock(&p, nullptr, nullptr), mf::kUnexpected) << "locked twice";
    ASSERT_EQ(buffer->unlock(), com::kOk);
    Ptr<mf::Sample> sample;
    ASSERT_EQ(mf::mf_create_sample(sample.put()), com::kOk);
    sample->add_buffer(buffer.get());
    sample->set_sample_time(t);
    EXPECT_EQ(e->transform->process_input(0, sample.get(), 0), com::kInvalidArg) << "length not set";
    ASSERT_EQ(buffer->set_current_length(size), com::kOk);
    ASSERT_EQ(e->transform->process_input(0, sample.get(), 0), com::kOk);
    ASSERT_EQ(take_output(*e, outs), com::kOk);
  }
  expected_misuse_ = 3;  // the three double locks
  auto decoded = vedur_peers::decode_h264(data(outs));
  ASSERT_EQ(decoded.error, "");
  ASSERT_EQ(decoded.pictures.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_GT(luma_psnr(decoded.pictures[i], moving_picture(kMfW, kMfH, i)), 28.0);
}

TEST_F(MediaFoundation, DeviceOfAnotherVendorIsRefused) {
  install({profile("other", Codec::H264, false, vendor_ + 1)});
  auto list = enumerate(kAllHw, &subtype_of(Codec::H264));
  ASSERT_EQ(list.size(), 1u);
  Encoder e;
  e.activate = list[0];
  ASSERT_EQ(e.activate->activate_object(mf::Transform::kIid, e.transform.put_void()), com::kOk);
  uint32_t token = 0;
  ASSERT_EQ(mf::mf_create_dxgi_device_manager(&token, e.manager.put()), com::kOk);
  ASSERT_EQ(e.manager->reset_device(device_, token), com::kOk);
  EXPECT_NE(e.transform->process_message(mf::Message::SetD3dManager, reinterpret_cast<uintptr_t>(e.manager.get())),
            com::kOk);
}

TEST_F(MediaFoundation, AsyncTransformEnforcesItsEventRulesAndDrains) {
  auto e = open(Codec::H264, true);
  ASSERT_TRUE(e);
  std::vector<Out> outs;
  ASSERT_EQ(pump_until(*e, mf::EventType::NeedInput, outs), mf::EventType::NeedInput);
  // Output before any is announced, and a second input on one request: both misuse.
  EXPECT_EQ(take_output(*e, outs), mf::kUnexpected);
  auto s0 = frame_sample(0), s1 = frame_sample(1);
  // The first picture's output (and the request that comes with it) is held back, so the
  // second input finds no request however the threads are scheduled.
  auto& plan = sim::FaultPlan::global();
  plan.add({.call = "MFT::EmitOutput", .kind = sim::FaultKind::Hang});
  ASSERT_EQ(e->transform->process_input(0, s0.get(), 0), com::kOk);
  EXPECT_EQ(e->transform->process_input(0, s1.get(), 0), mf::kNotAccepting);
  plan.clear();
  expected_misuse_ = 2;
  ASSERT_EQ(pump_until(*e, mf::EventType::NeedInput, outs), mf::EventType::NeedInput);
  ASSERT_EQ(e->transform->process_input(0, s1.get(), 0), com::kOk);
  EXPECT_EQ(e->transform->process_message(mf::Message::NotifyEndOfStream, 0), com::kOk);
  EXPECT_EQ(e->transform->process_message(mf::Message::CommandDrain, 0), com::kOk);
  ASSERT_EQ(pump_until(*e, mf::EventType::DrainComplete, outs), mf::EventType::DrainComplete);
  ASSERT_EQ(outs.size(), 2u) << "every output comes before the drain completes";
  EXPECT_EQ(vedur_peers::decode_h264(data(outs)).error, "");
  // After shutdown the transform answers nothing.
  e->activate->shutdown_object();
  Ptr<mf::MediaEvent> ev;
  EXPECT_EQ(e->events->get_event(mf::kEventNoWait, ev.put()), mf::kShutdown);
  EXPECT_EQ(e->transform->process_input(0, s1.get(), 0), mf::kShutdown);
}

TEST_F(MediaFoundation, AsyncTransformStaysLockedWithoutTheUnlockAttribute) {
  install({profile("a", Codec::Av1, true, vendor_)});
  auto list = enumerate(kAllHw, &subtype_of(Codec::Av1));
  ASSERT_EQ(list.size(), 1u);
  Encoder e;
  e.activate = list[0];
  ASSERT_EQ(e.activate->activate_object(mf::Transform::kIid, e.transform.put_void()), com::kOk);
  ASSERT_EQ(e.transform->set_output_type(0, video_type(mf::guid::kSubtypeAv1, kMfW, kMfH, kMfFps, 300'000).get(), 0), com::kOk);
  ASSERT_EQ(e.transform->set_input_type(0, video_type(mf::guid::kSubtypeP010, kMfW, kMfH, kMfFps, 0).get(), 0), com::kOk);
  EXPECT_EQ(e.transform->process_message(mf::Message::NotifyStartOfStream, 0), com::to_hr(0xC00D6D77));
}

TEST_F(MediaFoundation, FaultsMakeTheDriverMisbehave) {
  {
    SCOPED_TRACE("an encoder that never asks for input");
    sim::FaultPlan::global().add({.call = "MFT::RequestInput", .kind = sim::FaultKind::Empty});
    auto e = open(Codec::H264, true);
    ASSERT_TRUE(e);
    Ptr<mf::MediaEvent> ev;
    EXPECT_EQ(e->events->get_event(mf::kEventNoWait, ev.put()), mf::kNoEventsAvailable);
    sim::FaultPlan::global().clear();
  }
  {
    SCOPED_TRACE("an encoder that emits nothing");
    sim::FaultPlan::global().add({.call = "MFT::EmitOutput", .kind = sim::FaultKind::Empty});
    auto e = open(Codec::H264, false);
    ASSERT_TRUE(e);
    auto sample = frame_sample(0);
    std::vector<Out> outs;
    ASSERT_EQ(e->transform->process_input(0, sample.get(), 0), com::kOk);
    EXPECT_EQ(take_output(*e, outs), mf::kNeedMoreInput);
    sim::FaultPlan::global().clear();
  }
  {
    SCOPED_TRACE("a failing ProcessOutput, then recovery");
    auto e = open(Codec::Av1, false);
    ASSERT_TRUE(e);
    sim::FaultPlan::global().add({.call = "IMFTransform::ProcessOutput", .code = 0x887A0005, .nth = 0, .times = 1});
    auto sample = frame_sample(0);
    std::vector<Out> outs;
    ASSERT_EQ(e->transform->process_input(0, sample.get(), 0), com::kOk);
    EXPECT_EQ(take_output(*e, outs), com::to_hr(0x887A0005));
    EXPECT_EQ(take_output(*e, outs), com::kOk);
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_TRUE(outs[0].clean_point);
  }
  {
    SCOPED_TRACE("a stream change re-announces the output type");
    auto e = open(Codec::H264, false);
    ASSERT_TRUE(e);
    auto sample = frame_sample(0);
    std::vector<Out> outs;
    ASSERT_EQ(e->transform->process_input(0, sample.get(), 0), com::kOk);
    sim::FaultPlan::global().add({.call = "MFT::StreamChange", .kind = sim::FaultKind::Empty, .nth = 0, .times = 1});
    EXPECT_EQ(take_output(*e, outs), mf::kStreamChange);
    EXPECT_EQ(take_output(*e, outs), mf::kTypeNotSet) << "no output until the type is set again";
    Ptr<mf::MediaType> announced;
    ASSERT_EQ(e->transform->get_output_available_type(0, 0, announced.put()), com::kOk);
    ASSERT_EQ(e->transform->set_output_type(0, announced.get(), 0), com::kOk);
    EXPECT_EQ(take_output(*e, outs), com::kOk);
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(vedur_peers::decode_h264(data(outs)).error, "");
    sim::FaultPlan::global().clear();
  }
  {
    SCOPED_TRACE("activation and start-up refused");
    install({profile("h", Codec::H264, false, vendor_)});
    auto list = enumerate(kAllHw, &subtype_of(Codec::H264));
    ASSERT_EQ(list.size(), 1u);
    sim::FaultPlan::global().add({.call = "IMFActivate::ActivateObject", .code = 0x80004005});
    Ptr<mf::Transform> t;
    EXPECT_EQ(list[0]->activate_object(mf::Transform::kIid, t.put_void()), com::kFail);
    sim::FaultPlan::global().add({.call = "MFStartup", .code = 0xC00D36E3});
    EXPECT_EQ(mf::mf_startup(mf::kVersion, 0), com::to_hr(0xC00D36E3));
  }
}

TEST_F(MediaFoundation, SampleTimeAndDurationAreAbsentUntilSet) {
  Ptr<mf::Sample> sample;
  ASSERT_EQ(mf::mf_create_sample(sample.put()), com::kOk);
  int64_t v = 5;
  EXPECT_EQ(sample->get_sample_time(&v), mf::kAttributeNotFound);
  EXPECT_EQ(sample->get_sample_duration(&v), mf::kAttributeNotFound);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(sample->get_sample_time(nullptr), com::kPointer);
  EXPECT_EQ(sample->get_sample_duration(nullptr), com::kPointer);
  ASSERT_EQ(sample->set_sample_time(0), com::kOk);  // zero is a time like any other
  EXPECT_EQ(sample->get_sample_time(&v), com::kOk);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(sample->get_sample_duration(&v), mf::kAttributeNotFound);
  ASSERT_EQ(sample->set_sample_duration(333'333), com::kOk);
  EXPECT_EQ(sample->get_sample_duration(&v), com::kOk);
  EXPECT_EQ(v, 333'333);
}

}  // namespace
