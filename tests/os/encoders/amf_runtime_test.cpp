// The AMF-shaped runtime as the program drives it: loaded by name through the loader, a context
// on the D3D11 device of an AMD adapter, AV1 and H.264 encoder components configured through
// typed properties, surfaces over the GPU stand-in's textures, and real output that dav1d and
// libavcodec decode: key pictures where asked, headers on them, the L1T3 layer cycle, 10-bit
// AV1, rate changes, the input queue, drain and flush, refusals, the session limit and faults.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <set>
#include <thread>

#include "os/dynlib/fixture.h"
#include "os/dynlib/host_abi.h"
#include "os/encoders/amf_api.h"
#include "os/encoders/pictures.h"
#include "os/gpu/device.h"
#include "support/wait.h"
#include "support/joined_thread.h"

using namespace enc_test;

namespace vedur::test {
namespace {

namespace sim = os::sim;
using Ref = gpu::Ref<gpu::Texture2D>;

constexpr uint32_t kW = 160, kH = 96;
constexpr const char* kAmd = R"({"gpu": {"vendorId": 4098, "amf": {}}})";

VamfVariant int_value(int64_t v) {
  VamfVariant x{};
  x.type = VAMF_VARIANT_INT64;
  x.int64_value = v;
  return x;
}
VamfVariant bool_value(bool v) {
  VamfVariant x{};
  x.type = VAMF_VARIANT_BOOL;
  x.bool_value = v;
  return x;
}
VamfVariant rate_value(uint32_t num, uint32_t den) {
  VamfVariant x{};
  x.type = VAMF_VARIANT_RATE;
  x.rate_value = {num, den};
  return x;
}

std::u16string layer(int l, const char16_t* name) {
  return u"TL" + std::u16string(1, char16_t(u'0' + l)) + u".QL0." + name;
}

// One encoded picture as a test reads it back.
struct Out {
  std::vector<uint8_t> data;
  int64_t pts = 0;
  int64_t picture_type = -1;
  int64_t qp = -1;  // -1: no statistics on the buffer
  int64_t temporal_id = -1;
};

int64_t read_int(VamfBuffer* b, const char16_t* name) {
  VamfVariant v{};
  if (b->vtbl->get_property(b, name, &v) != VAMF_OK || v.type != VAMF_VARIANT_INT64) return -1;
  return v.int64_value;
}

class AmfRuntimeTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    textures_ = gpu::live(gpu::Kind::Texture);
  }
  void TearDown() override {
    if (module_) {
      auto counters = reinterpret_cast<VedurRuntimeCountersFn>(
          os::dynlib::get_proc_address(module_, VEDUR_RUNTIME_READ_COUNTERS));
      ASSERT_NE(counters, nullptr);
      VedurRuntimeCounters c{};
      c.size = sizeof c;
      ASSERT_EQ(counters(&c), 0);
      EXPECT_EQ(c.live_objects, 0u) << "objects left live";
      EXPECT_EQ(c.sessions, 0u);
      EXPECT_EQ(c.misuse, misuse_at_start_ + expected_runtime_misuse_) << c.last_misuse;
      os::dynlib::free_library(module_);
    }
    device_.reset();
    EXPECT_EQ(gpu::live(gpu::Kind::Texture), textures_);
    LoaderTest::TearDown();
  }

  // Loads the machine of `scenario`, a device on its adapter and the runtime's factory.
  void start(const std::string& scenario = kAmd) {
    load_scenario(scenario);
    const uint32_t level = gpu::kFeatureLevel11_0;
    auto d = gpu::create_device(nullptr, gpu::DriverType::Hardware, 0, {&level, 1}, gpu::kSdkVersion);
    ASSERT_TRUE(d && d->device);
    device_ = d->device;
    module_ = os::dynlib::load_library(VAMF_LIBRARY_NAME);
    ASSERT_NE(module_, nullptr) << last_error_text();
    auto init = reinterpret_cast<VamfInitFn>(os::dynlib::get_proc_address(module_, VAMF_INIT));
    ASSERT_NE(init, nullptr);
    ASSERT_EQ(init(VAMF_VERSION(1, 4, 0, 0), &factory_), VAMF_OK);
    // The library may stay mapped between tests (the loader's unload is the platform's).
    misuse_at_start_ = runtime_misuse();
  }

  VamfContext* context() {
    VamfContext* c = nullptr;
    EXPECT_EQ(factory_->vtbl->create_context(factory_, &c), VAMF_OK);
    if (c) {
      EXPECT_EQ(c->vtbl->init_dx11(c, device_.get(), VAMF_DX11_0), VAMF_OK);
    }
    return c;
  }

  static void release(VamfContext* c) {
    c->vtbl->terminate(c);
    c->vtbl->release(c);
  }
  static void release(VamfComponent* e) {
    e->vtbl->terminate(e);
    e->vtbl->release(e);
  }

  VamfComponent* component(VamfContext* c, const char16_t* id, VamfResult want = VAMF_OK) {
    VamfComponent* e = nullptr;
    EXPECT_EQ(factory_->vtbl->create_component(factory_, c, id, &e), want);
    return e;
  }

  // An encoder at kW x kH, 30 fps, with `extra` properties, initialised for `format`.
  VamfComponent* encoder(VamfContext* c, bool av1, uint32_t bps,
                         std::vector<std::pair<std::u16string, VamfVariant>> extra = {},
                         int32_t format = VAMF_SURFACE_NV12) {
    VamfComponent* e = component(c, av1 ? VAMF_ENCODER_AV1 : VAMF_ENCODER_AVC);
    if (!e) return nullptr;
    set(e, av1 ? u"Av1TargetBitrate" : u"TargetBitrate", int_value(bps));
    set(e, av1 ? u"Av1FrameRate" : u"FrameRate", rate_value(30, 1));
    set(e, av1 ? u"Av1InputQueueSize" : u"InputQueueSize", int_value(8));
    if (!av1) set(e, u"IDRPeriod", int_value(0));
    for (auto& [name, value] : extra) set(e, name, value);
    EXPECT_EQ(e->vtbl->init(e, format, kW, kH), VAMF_OK);
    return e;
  }

  static void set(VamfComponent* e, const std::u16string& name, VamfVariant v, VamfResult want = VAMF_OK) {
    EXPECT_EQ(e->vtbl->set_property(e, name.c_str(), v), want) << std::string(name.begin(), name.end());
  }

  // Frame `t` of the moving picture in a new default-usage texture.
  Ref texture(int t, bool ten_bit = false, uint32_t w = kW, uint32_t h = kH, bool detail = false) {
    gpu::TextureDesc desc;
    desc.width = w;
    desc.height = h;
    desc.format = ten_bit ? gpu::Format::P010 : gpu::Format::NV12;
    desc.bind_flags = gpu::bind::kRenderTarget;
    auto tex = device_->create_texture_2d(desc);
    EXPECT_TRUE(tex);
    if (!tex) return nullptr;
    upload_picture(**tex, moving_picture(w, h, t, ten_bit, detail));
    return *tex;
  }

  // Submits a surface over `tex` with the given per-picture properties.
  VamfResult submit(VamfContext* c, VamfComponent* e, const Ref& tex, int64_t pts, bool key = false,
                    bool av1 = true) {
    VamfSurface* s = nullptr;
    EXPECT_EQ(c->vtbl->create_surface_from_dx11_native(c, tex.get(), &s), VAMF_OK);
    if (!s) return VAMF_FAIL;
    s->vtbl->set_pts(s, pts);
    s->vtbl->set_duration(s, 333'333);
    EXPECT_EQ(s->vtbl->set_property(s, av1 ? u"Av1StatisticsFeedback" : u"StatisticsFeedback", bool_value(true)),
              VAMF_OK);
    if (key) {
      EXPECT_EQ(s->vtbl->set_property(s, av1 ? u"Av1ForceFrameType" : u"ForcePictureType", int_value(av1 ? 1 : 2)),
                VAMF_OK);
    }
    const VamfResult r = e->vtbl->submit_input(e, reinterpret_cast<VamfData*>(s));
    s->vtbl->release(s);
    return r;
  }

  // Queries until an answer other than REPEAT comes (bounded generously).
  static VamfResult query(VamfComponent* e, std::optional<Out>& out, bool av1 = true) {
    out.reset();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      VamfData* d = nullptr;
      const VamfResult r = e->vtbl->query_output(e, &d);
      if (r == VAMF_REPEAT && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(250));
        continue;
      }
      if (r != VAMF_OK || !d) return r;
      void* b = nullptr;
      const VamfGuid iid = VAMF_IID_BUFFER;
      EXPECT_EQ(d->vtbl->query_interface(d, &iid, &b), VAMF_OK);
      d->vtbl->release(d);
      auto* buffer = static_cast<VamfBuffer*>(b);
      Out o;
      const auto* bytes = static_cast<const uint8_t*>(buffer->vtbl->get_native(buffer));
      o.data.assign(bytes, bytes + buffer->vtbl->get_size(buffer));
      o.pts = buffer->vtbl->get_pts(buffer);
      o.picture_type = read_int(buffer, av1 ? VAMF_AV1_OUTPUT_PICTURE_TYPE : VAMF_OUTPUT_PICTURE_TYPE);
      o.qp = read_int(buffer, av1 ? u"Av1StatisticsFeedbackAvgQIndex" : u"StatisticsFeedbackAvgQP");
      o.temporal_id = read_int(buffer, VAMF_AV1_OUTPUT_TEMPORAL_ID);
      EXPECT_EQ(buffer->vtbl->release(buffer), 0);
      out = std::move(o);
      return VAMF_OK;
    }
  }

  // Encodes frames [from, to), one submit and one output each, keys forced at `keys`.
  std::vector<Out> run(VamfContext* c, VamfComponent* e, bool av1, int from, int to, std::set<int> keys = {},
                       bool ten_bit = false, bool detail = false) {
    std::vector<Out> outs;
    for (int t = from; t < to; ++t) {
      auto tex = texture(t, ten_bit, kW, kH, detail);
      EXPECT_EQ(submit(c, e, tex, t * 333'333, keys.count(t) > 0, av1), VAMF_OK) << "frame " << t;
      std::optional<Out> o;
      EXPECT_EQ(query(e, o, av1), VAMF_OK) << "frame " << t;
      if (!o) break;
      outs.push_back(std::move(*o));
    }
    return outs;
  }

  static Units data(const std::vector<Out>& outs) {
    Units u;
    for (const auto& o : outs) u.push_back(o.data);
    return u;
  }

  uint64_t runtime_misuse() {
    auto counters = reinterpret_cast<VedurRuntimeCountersFn>(
        os::dynlib::get_proc_address(module_, VEDUR_RUNTIME_READ_COUNTERS));
    VedurRuntimeCounters c{};
    c.size = sizeof c;
    counters(&c);
    return c.misuse;
  }

  gpu::Ref<gpu::Device> device_;
  os::dynlib::Module module_ = nullptr;
  VamfFactory* factory_ = nullptr;
  uint64_t expected_runtime_misuse_ = 0;
  uint64_t misuse_at_start_ = 0;
  int64_t textures_ = 0;
};

TEST_F(AmfRuntimeTest, KeyPicturesWhereAskedWithHeadersAndDecodableOutput) {
  start();
  struct Case {
    const char* what;
    bool av1;
    bool layers;
  };
  for (const Case& k : {Case{"AV1", true, false}, Case{"AV1 L1T3", true, true}, Case{"H.264", false, false}}) {
    SCOPED_TRACE(k.what);
    VamfContext* c = context();
    std::vector<std::pair<std::u16string, VamfVariant>> extra;
    if (k.layers) {
      extra = {{u"Av1MaxNumOfTemporalLayers", int_value(3)}, {u"Av1NumTemporalLayers", int_value(3)}};
    }
    VamfComponent* e = encoder(c, k.av1, 400'000, extra);
    ASSERT_NE(e, nullptr);
    const std::set<int> keys = {5, 9};
    auto outs = run(c, e, k.av1, 0, 12, keys);
    ASSERT_EQ(outs.size(), 12u);
    for (size_t i = 0; i < outs.size(); ++i) {
      const bool key = i == 0 || keys.count(int(i));  // the first picture is a key picture unasked
      EXPECT_EQ(outs[i].pts, int64_t(i) * 333'333) << i;
      EXPECT_EQ(outs[i].picture_type, key ? VAMF_PICTURE_KEY : VAMF_PICTURE_INTER) << i;
      if (k.av1) {
        EXPECT_EQ(has_obu(outs[i].data, kObuSequenceHeader), key) << i;
      } else {
        EXPECT_EQ(has_nal(outs[i].data, 5), key) << i;  // IDR slice
        EXPECT_EQ(has_nal(outs[i].data, 7) && has_nal(outs[i].data, 8), key) << i;  // SPS, PPS
        EXPECT_GE(outs[i].qp, 0) << i;
        EXPECT_LE(outs[i].qp, 51) << i;
      }
    }
    if (k.av1) {
      auto deep = vedur_peers::decode_av1_deep(data(outs));
      ASSERT_EQ(deep.error, "");
      ASSERT_EQ(deep.pictures.size(), outs.size());
      for (size_t i = 0; i < outs.size(); ++i) EXPECT_EQ(outs[i].qp, deep.pictures[i].base_q_idx) << i;
      const Units all = data(outs);
      EXPECT_EQ(vedur_peers::decode_av1(Units(all.begin() + 5, all.end())).error, "");
    }
    auto decoded = k.av1 ? vedur_peers::decode_av1(data(outs)) : vedur_peers::decode_h264(data(outs));
    ASSERT_EQ(decoded.error, "");
    ASSERT_EQ(decoded.pictures.size(), outs.size());
    for (size_t i = 0; i < outs.size(); ++i) {
      EXPECT_GT(luma_psnr(decoded.pictures[i], moving_picture(kW, kH, int(i))), 28.0) << i;
    }
    release(e);
    release(c);
  }
}

TEST_F(AmfRuntimeTest, ThreeTemporalLayersCycleAndTheBaseLayerDecodesAlone) {
  start();
  VamfContext* c = context();
  VamfComponent* e = encoder(c, true, 400'000,
                             {{u"Av1MaxNumOfTemporalLayers", int_value(3)}, {u"Av1NumTemporalLayers", int_value(3)}});
  ASSERT_NE(e, nullptr);
  VamfVariant n{};
  ASSERT_EQ(e->vtbl->get_property(e, u"Av1NumTemporalLayers", &n), VAMF_OK);
  EXPECT_EQ(n.int64_value, 3);
  // Each layer takes rates of its own; a fourth layer does not exist.
  for (int l = 0; l < 3; ++l) set(e, layer(l, u"Av1TargetBitrate"), int_value(100'000));
  set(e, layer(3, u"Av1TargetBitrate"), int_value(100'000), VAMF_NOT_FOUND);
  auto outs = run(c, e, true, 0, 14, {7});
  ASSERT_EQ(outs.size(), 14u);
  const std::vector<int> want = {0, 2, 1, 2, 0, 2, 1, 0, 2, 1, 2, 0, 2, 1};
  Units base;
  for (size_t i = 0; i < outs.size(); ++i) {
    EXPECT_EQ(outs[i].temporal_id, want[i]) << i;
    for (const auto& o : parse_obus(outs[i].data)) {
      if (o.has_extension) {
        EXPECT_EQ(o.temporal_id, want[i]) << i;
      }
    }
    if (want[i] == 0) base.push_back(outs[i].data);
  }
  auto decoded = vedur_peers::decode_av1(base);
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.pictures.size(), base.size());
  release(e);
  release(c);
}

TEST_F(AmfRuntimeTest, TemporalLayersFollowTheProfile) {
  // Hardware with one layer answers so in its caps and codes one layer when three are asked.
  start(R"({"gpu": {"vendorId": 4098, "amf": {"temporalLayers": 1}}})");
  VamfContext* c = context();
  VamfComponent* e = encoder(c, true, 400'000,
                             {{u"Av1MaxNumOfTemporalLayers", int_value(3)}, {u"Av1NumTemporalLayers", int_value(3)}});
  ASSERT_NE(e, nullptr);
  VamfCaps* caps = nullptr;
  ASSERT_EQ(e->vtbl->get_caps(e, &caps), VAMF_OK);
  EXPECT_EQ(caps->vtbl->get_acceleration_type(caps), VAMF_ACCEL_HARDWARE);
  VamfVariant v{};
  ASSERT_EQ(caps->vtbl->get_property(caps, u"Av1CapMaxNumTemporalLayers", &v), VAMF_OK);
  EXPECT_EQ(v.int64_value, 1);
  // The session's 160x96 at 30 fps is what is asked of the hardware now.
  ASSERT_EQ(caps->vtbl->get_property(caps, u"Av1CapRequestedThroughput", &v), VAMF_OK);
  EXPECT_EQ(v.int64_value, 10 * 6 * 30);
  caps->vtbl->release(caps);
  ASSERT_EQ(e->vtbl->get_property(e, u"Av1NumTemporalLayers", &v), VAMF_OK);
  EXPECT_EQ(v.int64_value, 1);
  auto outs = run(c, e, true, 0, 4);
  for (const auto& o : outs) EXPECT_EQ(o.temporal_id, 0);
  release(e);
  release(c);
}

TEST_F(AmfRuntimeTest, TenBitAv1FromP010) {
  start();
  VamfContext* c = context();
  VamfComponent* e = encoder(c, true, 600'000, {{u"Av1ColorBitDepth", int_value(10)}}, VAMF_SURFACE_P010);
  ASSERT_NE(e, nullptr);
  auto outs = run(c, e, true, 0, 10, {}, true);
  ASSERT_EQ(outs.size(), 10u);
  auto deep = vedur_peers::decode_av1_deep(data(outs));
  ASSERT_EQ(deep.error, "");
  ASSERT_EQ(deep.pictures.size(), 10u);
  for (size_t i = 0; i < deep.pictures.size(); ++i) {
    EXPECT_EQ(deep.pictures[i].bit_depth, 10);
    EXPECT_GT(psnr(deep.pictures[i].y, moving_picture(kW, kH, int(i), true).y, 1023.0), 28.0) << i;
  }
  // An 8-bit texture does not go into a 10-bit session.
  auto nv12 = texture(0);
  EXPECT_EQ(submit(c, e, nv12, 0), VAMF_INVALID_FORMAT);
  release(e);
  release(c);
}

TEST_F(AmfRuntimeTest, BitrateChangesWhileEncoding) {
  start();
  for (bool av1 : {true, false}) {
    SCOPED_TRACE(av1 ? "AV1" : "H.264");
    VamfContext* c = context();
    VamfComponent* e = encoder(c, av1, 600'000);
    ASSERT_NE(e, nullptr);
    auto high = run(c, e, av1, 0, 30, {}, false, true);
    set(e, av1 ? u"Av1TargetBitrate" : u"TargetBitrate", int_value(60'000));
    auto low = run(c, e, av1, 30, 60, {}, false, true);
    ASSERT_EQ(high.size(), 30u);
    ASSERT_EQ(low.size(), 30u);
    size_t hi = 0, lo = 0;
    for (size_t i = 20; i < 30; ++i) {
      hi += high[i].data.size();
      lo += low[i].data.size();
    }
    // Once each rate has settled, the lower one gives clearly smaller pictures.
    EXPECT_GT(hi, lo * 3) << hi << " vs " << lo;
    high.insert(high.end(), low.begin(), low.end());
    auto decoded = av1 ? vedur_peers::decode_av1(data(high)) : vedur_peers::decode_h264(data(high));
    EXPECT_EQ(decoded.error, "");
    release(e);
    release(c);
  }
}

TEST_F(AmfRuntimeTest, QueueFillsRepeatsDrainsAndFlushes) {
  start();
  auto& plan = sim::FaultPlan::global();
  VamfContext* c = context();
  VamfComponent* e = encoder(c, false, 400'000);
  ASSERT_NE(e, nullptr);
  auto tex = texture(0);
  // An encoder held on its first picture: nothing comes out, and the queue of eight fills.
  plan.add({.call = "AMFComponent::Encode", .kind = sim::FaultKind::Hang});
  for (int i = 0; i < 8; ++i) EXPECT_EQ(submit(c, e, tex, i, false, false), VAMF_OK) << i;
  EXPECT_EQ(submit(c, e, tex, 8, false, false), VAMF_INPUT_FULL);
  VamfData* d = nullptr;
  EXPECT_EQ(e->vtbl->query_output(e, &d), VAMF_REPEAT);
  EXPECT_EQ(d, nullptr);
  plan.clear();
  std::optional<Out> o;
  ASSERT_EQ(query(e, o, false), VAMF_OK);
  EXPECT_EQ(o->pts, 0);
  // One picture out makes room for one more.
  EXPECT_EQ(submit(c, e, tex, 8, false, false), VAMF_OK);
  EXPECT_EQ(submit(c, e, tex, 9, false, false), VAMF_INPUT_FULL);
  // Drain: input ends, every picture comes out in order, then EOF.
  ASSERT_EQ(e->vtbl->drain(e), VAMF_OK);
  EXPECT_EQ(submit(c, e, tex, 10, false, false), VAMF_EOF);
  std::vector<int64_t> pts;
  while (query(e, o, false) == VAMF_OK) pts.push_back(o->pts);
  EXPECT_EQ(pts, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(query(e, o, false), VAMF_EOF);
  // Flush: queued pictures are dropped, input is taken again, and it starts from an IDR.
  ASSERT_EQ(e->vtbl->flush(e), VAMF_OK);
  plan.add({.call = "AMFComponent::Encode", .kind = sim::FaultKind::Hang});
  EXPECT_EQ(submit(c, e, tex, 20, false, false), VAMF_OK);
  EXPECT_EQ(submit(c, e, tex, 21, false, false), VAMF_OK);
  vedur::test::JoinedThread release_later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    plan.clear();
  });
  ASSERT_EQ(e->vtbl->flush(e), VAMF_OK);  // waits out the picture in the encoder
  release_later.join();
  EXPECT_EQ(e->vtbl->query_output(e, &d), VAMF_REPEAT);
  EXPECT_EQ(submit(c, e, tex, 30, false, false), VAMF_OK);
  ASSERT_EQ(query(e, o, false), VAMF_OK);
  EXPECT_EQ(o->pts, 30);
  EXPECT_EQ(o->picture_type, VAMF_PICTURE_KEY);
  release(e);
  release(c);
}

// The set-up the program's encoders do, row for row: every property is taken, Init succeeds,
// and (AV1 with three layers) every layer takes its own rows and rates afterwards.
TEST_F(AmfRuntimeTest, TakesTheProgramsPropertyTablesWhole) {
  start();
  using Rows = std::vector<std::pair<std::u16string, VamfVariant>>;
  VamfVariant size{}, ratio{};
  size.type = VAMF_VARIANT_SIZE;
  size.size_value = {int32_t(kW), int32_t(kH)};
  ratio.type = VAMF_VARIANT_RATIO;
  ratio.ratio_value = {1, 1};
  const int64_t target = 2'000'000, peak = 3'000'000, tenth = 200'000;
  auto I = int_value;
  auto B = bool_value;
  const Rows avc = {
      {u"Usage", I(1)}, {u"Profile", I(100)}, {u"CABACEnable", I(1)}, {u"FrameSize", size},
      {u"FrameRate", rate_value(60, 1)}, {u"AspectRatio", ratio}, {u"QualityPreset", I(2)},
      {u"LowLatencyInternal", B(true)}, {u"BPicturesPattern", I(0)}, {u"MaxConsecutiveBPictures", I(0)},
      {u"AdaptiveMiniGOP", B(false)}, {u"IDRPeriod", I(0)}, {u"IntraPeriod", I(0)}, {u"HeaderInsertionSpacing", I(0)},
      {u"IntraRefreshMBsNumberPerSlot", I(0)}, {u"RateControlMethod", I(3)}, {u"TargetBitrate", I(target)},
      {u"PeakBitrate", I(peak)}, {u"VBVBufferSize", I(tenth)}, {u"InitialVBVBufferFullness", I(64)},
      {u"EnforceHRD", B(true)}, {u"FillerDataEnable", B(false)}, {u"RateControlSkipFrameEnable", B(false)},
      {u"MinQP", I(17)}, {u"MaxQP", I(51)}, {u"MaxAUSize", I(tenth)}, {u"EnableVBAQ", B(false)},
      {u"HighMotionQualityBoostEnable", B(false)}, {u"EnablePreAnalysis", B(false)},
      {u"RateControlPreanalysisEnable", I(0)}, {u"InputQueueSize", I(8)}, {u"QueryTimeout", I(0)},
      {u"InColorProfile", I(1)}, {u"InColorTransferChar", I(1)}, {u"InColorPrimaries", I(1)}, {u"InMatrixCoeff", I(1)},
      {u"InputFullRangeColor", B(false)}, {u"OutColorProfile", I(1)}, {u"OutColorTransferChar", I(1)},
      {u"OutColorPrimaries", I(1)}, {u"OutMatrixCoeff", I(1)}, {u"FullRangeColor", B(false)},
  };
  const Rows av1_layered = {
      {u"Av1EnforceHRD", B(true)},          {u"Av1FillerData", B(false)},      {u"Av1RateControlSkipFrameEnable", B(false)},
      {u"Av1MinQIndex_Intra", I(56)},       {u"Av1MinQIndex_Inter", I(56)},    {u"Av1MaxQIndex_Intra", I(255)},
      {u"Av1MaxQIndex_Inter", I(255)},
  };
  Rows av1 = {
      {u"Av1Usage", I(2)}, {u"Av1Profile", I(1)}, {u"Av1ColorBitDepth", I(8)}, {u"Av1FrameSize", size},
      {u"Av1FrameRate", rate_value(60, 1)}, {u"Av1QualityPreset", I(30)}, {u"Av1EncodingLatencyMode", I(3)},
      {u"Av1AlignmentMode", I(3)}, {u"Av1BPicturesPattern", I(0)}, {u"Av1MaxConsecutiveBPictures", I(0)},
      {u"Av1AdaptiveMiniGop", B(false)}, {u"Av1GOPSize", I(0)}, {u"Av1IntraPeriod", I(0)},
      {u"Av1HeaderInsertionMode", I(2)}, {u"Av1IntraRefreshMode", I(0)}, {u"Av1MaxNumOfTemporalLayers", I(3)},
      {u"Av1NumTemporalLayers", I(3)}, {u"Av1RateControlMethod", I(1)}, {u"Av1TargetBitrate", I(target)},
      {u"Av1PeakBitrate", I(peak)}, {u"Av1VBVBufferSize", I(tenth)}, {u"Av1InitialVBVBufferFullness", I(64)},
      {u"Av1MaxCompressedFrameSize", I(tenth)}, {u"Av1ScreenContentTools", B(true)}, {u"Av1PaletteMode", B(true)},
      {u"Av1AQMode", I(0)}, {u"Av1HighMotionQualityBoost", B(false)}, {u"Av1EnablePreAnalysis", B(false)},
      {u"Av1RateControlPreEncode", B(false)}, {u"Av1InputQueueSize", I(8)}, {u"Av1QueryTimeout", I(0)},
      {u"Av1InputColorProfile", I(1)}, {u"Av1InputColorTransferChar", I(1)}, {u"Av1InputColorPrimaries", I(1)},
      {u"Av1InMatrixCoeff", I(1)}, {u"Av1InputFullRangeColor", B(false)}, {u"Av1OutputColorProfile", I(1)},
      {u"Av1OutputColorTransferChar", I(1)}, {u"Av1OutputColorPrimaries", I(1)}, {u"Av1OutMatrixCoeff", I(1)},
      {u"Av1NominalRange", B(false)},
  };
  av1.insert(av1.end(), av1_layered.begin(), av1_layered.end());

  VamfContext* c = context();
  for (bool is_av1 : {false, true}) {
    SCOPED_TRACE(is_av1 ? "AV1" : "H.264");
    VamfComponent* e = component(c, is_av1 ? VAMF_ENCODER_AV1 : VAMF_ENCODER_AVC);
    ASSERT_NE(e, nullptr);
    for (const auto& [name, value] : is_av1 ? av1 : avc) set(e, name, value);
    ASSERT_EQ(e->vtbl->init(e, VAMF_SURFACE_NV12, kW, kH), VAMF_OK);
    if (is_av1) {
      const uint32_t den[] = {4, 4, 2};
      for (int l = 0; l < 3; ++l) {
        set(e, layer(l, u"Av1FrameRate"), rate_value(60, den[l]));
        for (const auto& [name, value] : av1_layered) set(e, layer(l, name.c_str()), value);
      }
      const int64_t share[] = {2, 6, 3};
      for (const char16_t* name : {u"Av1PeakBitrate", u"Av1TargetBitrate", u"Av1VBVBufferSize", u"Av1MaxCompressedFrameSize"}) {
        for (int l = 0; l < 3; ++l) set(e, layer(l, name), int_value(tenth / share[l]));
      }
    }
    auto outs = run(c, e, is_av1, 0, 4);
    ASSERT_EQ(outs.size(), 4u);
    EXPECT_EQ(outs[1].temporal_id, is_av1 ? 2 : -1);  // H.264 buffers carry no layer
    release(e);
  }
  release(c);
}

TEST_F(AmfRuntimeTest, ReInitChangesTheSizeAndStartsWithAKeyPicture) {
  start();
  VamfContext* c = context();
  VamfComponent* e = encoder(c, true, 400'000);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(run(c, e, true, 0, 3).size(), 3u);
  ASSERT_EQ(e->vtbl->reinit(e, 128, 64), VAMF_OK);
  auto small = texture(3, false, 128, 64);
  auto big = texture(3);
  EXPECT_EQ(submit(c, e, big, 3), VAMF_INVALID_RESOLUTION);
  ASSERT_EQ(submit(c, e, small, 3), VAMF_OK);
  std::optional<Out> o;
  ASSERT_EQ(query(e, o), VAMF_OK);
  EXPECT_EQ(o->picture_type, VAMF_PICTURE_KEY);
  auto decoded = vedur_peers::decode_av1({o->data});
  ASSERT_EQ(decoded.error, "");
  ASSERT_EQ(decoded.pictures.size(), 1u);
  EXPECT_EQ(decoded.pictures[0].width, 128);
  EXPECT_EQ(decoded.pictures[0].height, 64);
  release(e);
  release(c);
}

TEST_F(AmfRuntimeTest, RefusesWhatTheHardwareRefuses) {
  start(R"({"gpu": {"vendorId": 4098, "amf": {"codecs": ["h264"]}}})");
  VamfContext* c = context();
  // A codec the hardware lacks, and a component that does not exist.
  EXPECT_EQ(component(c, VAMF_ENCODER_AV1, VAMF_ENCODER_NOT_PRESENT), nullptr);
  EXPECT_EQ(component(c, u"AMFVideoDecoder", VAMF_CODEC_NOT_SUPPORTED), nullptr);

  VamfComponent* e = component(c, VAMF_ENCODER_AVC);
  ASSERT_NE(e, nullptr);
  VamfVariant size{};
  size.type = VAMF_VARIANT_SIZE;
  size.size_value = {int32_t(kW), int32_t(kH)};
  struct Row {
    std::u16string name;
    VamfVariant value;
    VamfResult want;
  };
  const Row rows[] = {
      {u"TargetBitrate", int_value(500'000), VAMF_OK},
      {u"TargetBitrate", bool_value(true), VAMF_INVALID_DATA_TYPE},
      {u"TargetBitrate", int_value(0), VAMF_OUT_OF_RANGE},
      {u"FrameSize", size, VAMF_OK},
      {u"FrameSize", int_value(kW), VAMF_INVALID_DATA_TYPE},
      {u"FrameRate", rate_value(30, 0), VAMF_OUT_OF_RANGE},
      {u"EnableVBAQ", bool_value(false), VAMF_OK},
      {u"NoSuchProperty", int_value(1), VAMF_NOT_FOUND},
      {u"Av1TargetBitrate", int_value(500'000), VAMF_NOT_FOUND},
      {layer(0, u"Av1TargetBitrate"), int_value(500'000), VAMF_NOT_FOUND},
  };
  for (const Row& r : rows) set(e, r.name, r.value, r.want);
  VamfVariant v{};
  ASSERT_EQ(e->vtbl->get_property(e, u"TargetBitrate", &v), VAMF_OK);
  EXPECT_EQ(v.int64_value, 500'000);  // refused values left the stored one alone
  EXPECT_EQ(e->vtbl->init(e, VAMF_SURFACE_P010, kW, kH), VAMF_SURFACE_FORMAT_NOT_SUPPORTED);
  EXPECT_EQ(e->vtbl->init(e, VAMF_SURFACE_NV12, 161, 96), VAMF_INVALID_RESOLUTION);
  ASSERT_EQ(e->vtbl->init(e, VAMF_SURFACE_NV12, kW, kH), VAMF_OK);
  // Set-up values stay as Init found them; rates change at run time.
  set(e, u"Usage", int_value(1), VAMF_WRONG_STATE);
  set(e, u"TargetBitrate", int_value(300'000));
  // A picture of another size.
  auto small = texture(0, false, 128, 96);
  EXPECT_EQ(submit(c, e, small, 0, false, false), VAMF_INVALID_RESOLUTION);
  release(e);
  release(c);

  // A context on a device of another vendor.
  load_scenario(R"({"gpu": {"vendorId": 4318, "amf": {}}})");
  const uint32_t level = gpu::kFeatureLevel11_0;
  auto nv = gpu::create_device(nullptr, gpu::DriverType::Hardware, 0, {&level, 1}, gpu::kSdkVersion);
  ASSERT_TRUE(nv && nv->device);
  VamfContext* other = nullptr;
  ASSERT_EQ(factory_->vtbl->create_context(factory_, &other), VAMF_OK);
  EXPECT_EQ(other->vtbl->init_dx11(other, nv->device.get(), VAMF_DX11_0), VAMF_NO_DEVICE);
  EXPECT_EQ(other->vtbl->init_dx11(other, device_.get(), 90), VAMF_INVALID_ARG);
  release(other);
}

TEST_F(AmfRuntimeTest, TenBitIsRefusedWithoutIt) {
  start(R"({"gpu": {"vendorId": 4098, "amf": {"tenBit": false}}})");
  VamfContext* c = context();
  VamfComponent* e = component(c, VAMF_ENCODER_AV1);
  ASSERT_NE(e, nullptr);
  set(e, u"Av1ColorBitDepth", int_value(10), VAMF_OUT_OF_RANGE);
  EXPECT_EQ(e->vtbl->init(e, VAMF_SURFACE_P010, kW, kH), VAMF_INVALID_FORMAT);
  release(e);
  release(c);
}

TEST_F(AmfRuntimeTest, SessionLimitFromTheProfile) {
  start(R"({"gpu": {"vendorId": 4098, "amf": {"maxSessions": 2}}})");
  VamfContext* c = context();
  VamfComponent* a = encoder(c, false, 400'000);
  VamfComponent* b = encoder(c, true, 400'000);
  ASSERT_TRUE(a && b);
  VamfComponent* third = component(c, VAMF_ENCODER_AVC);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->vtbl->init(third, VAMF_SURFACE_NV12, kW, kH), VAMF_ACCESS_DENIED);
  // A session that ends gives its place back.
  release(a);
  EXPECT_EQ(third->vtbl->init(third, VAMF_SURFACE_NV12, kW, kH), VAMF_OK);
  // So does one released without a terminate.
  b->vtbl->release(b);
  VamfComponent* fourth = encoder(c, true, 400'000);
  ASSERT_NE(fourth, nullptr);
  release(third);
  release(fourth);
  release(c);
}

TEST_F(AmfRuntimeTest, CallsOutOfOrderAreRefusedAndCounted) {
  start();
  VamfContext* bare = nullptr;
  ASSERT_EQ(factory_->vtbl->create_context(factory_, &bare), VAMF_OK);
  auto tex = texture(0);
  VamfSurface* s = nullptr;
  VamfComponent* e = nullptr;
  struct Step {
    const char* what;
    std::function<VamfResult()> call;
    VamfResult want;
  };
  VamfContext* c = context();
  VamfComponent* idle = component(c, VAMF_ENCODER_AVC);
  VamfComponent* live = encoder(c, false, 400'000);
  VamfContext* c2 = context();
  ASSERT_TRUE(idle && live && c2);
  const Step steps[] = {
      {"surface before InitDX11", [&] { return bare->vtbl->create_surface_from_dx11_native(bare, tex.get(), &s); },
       VAMF_NOT_INITIALIZED},
      {"component before InitDX11", [&] { return factory_->vtbl->create_component(factory_, bare, VAMF_ENCODER_AVC, &e); },
       VAMF_NOT_INITIALIZED},
      {"InitDX11 twice", [&] { return c->vtbl->init_dx11(c, device_.get(), VAMF_DX11_0); }, VAMF_ALREADY_INITIALIZED},
      {"submit before Init", [&] { return submit(c, idle, tex, 0, false, false); }, VAMF_NOT_INITIALIZED},
      {"query before Init",
       [&] {
         VamfData* d = nullptr;
         return idle->vtbl->query_output(idle, &d);
       },
       VAMF_NOT_INITIALIZED},
      {"drain before Init", [&] { return idle->vtbl->drain(idle); }, VAMF_NOT_INITIALIZED},
      {"Init twice", [&] { return live->vtbl->init(live, VAMF_SURFACE_NV12, kW, kH); }, VAMF_ALREADY_INITIALIZED},
      {"surface of another context", [&] { return submit(c2, live, tex, 0, false, false); }, VAMF_INVALID_ARG},
      {"context terminated under a live encoder", [&] { return c->vtbl->terminate(c); }, VAMF_WRONG_STATE},
  };
  uint64_t misuse = runtime_misuse();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.call(), step.want);
    EXPECT_EQ(runtime_misuse(), ++misuse);
  }
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(e, nullptr);
  expected_runtime_misuse_ = misuse - misuse_at_start_;
  release(live);
  release(idle);
  release(c2);
  release(c);
  release(bare);
}

TEST_F(AmfRuntimeTest, FaultsByCallName) {
  start();
  auto& plan = sim::FaultPlan::global();
  VamfContext* c = context();
  VamfComponent* e = encoder(c, true, 400'000);
  ASSERT_NE(e, nullptr);
  auto tex = texture(0);
  // Two pictures fail in the encoder: their places in the output are the failure.
  plan.add({.call = "AMFComponent::Encode", .code = VAMF_FAIL, .times = 2});
  std::optional<Out> o;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(submit(c, e, tex, i), VAMF_OK);
    EXPECT_EQ(query(e, o), VAMF_FAIL);
  }
  ASSERT_EQ(submit(c, e, tex, 2), VAMF_OK);
  ASSERT_EQ(query(e, o), VAMF_OK);
  EXPECT_EQ(o->pts, 2);
  // An encoder that emits nothing for a picture.
  plan.add({.call = "AMFComponent::Encode", .kind = sim::FaultKind::Empty, .times = 1});
  ASSERT_EQ(submit(c, e, tex, 3), VAMF_OK);
  ASSERT_EQ(submit(c, e, tex, 4), VAMF_OK);
  ASSERT_EQ(query(e, o), VAMF_OK);
  EXPECT_EQ(o->pts, 4);
  // Calls fail by name, a property by its own name.
  plan.add({.call = "AMFComponent::SubmitInput", .code = VAMF_DIRECTX_FAILED, .times = 1});
  EXPECT_EQ(submit(c, e, tex, 5), VAMF_DIRECTX_FAILED);
  plan.add({.call = "AMFComponent::SetProperty(Av1PeakBitrate)", .code = VAMF_NOT_SUPPORTED});
  set(e, u"Av1PeakBitrate", int_value(800'000), VAMF_NOT_SUPPORTED);
  set(e, u"Av1TargetBitrate", int_value(800'000));
  // A key picture asked for at picture 10 comes four pictures late.
  plan.add({.call = "AMFComponent::KeyFrame", .kind = sim::FaultKind::Empty, .times = 4});
  std::vector<int64_t> keys;
  for (int i = 10; i < 17; ++i) {
    ASSERT_EQ(submit(c, e, tex, i, i == 10), VAMF_OK);
    ASSERT_EQ(query(e, o), VAMF_OK);
    if (o->picture_type == VAMF_PICTURE_KEY) keys.push_back(o->pts);
  }
  EXPECT_EQ(keys, (std::vector<int64_t>{14}));
  plan.add({.call = "AMFFactory::CreateComponent", .kind = sim::FaultKind::Empty, .times = 1});
  EXPECT_EQ(component(c, VAMF_ENCODER_AV1, VAMF_OK), nullptr);
  release(e);
  release(c);
}

}  // namespace
}  // namespace vedur::test
