#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/thread.h"
#include "os/audio/audio.h"
#include "os/audio/engine.h"
#include "os/sim/fault_plan.h"
#include "support/tone_detect.h"
#include "support/wait.h"

using namespace vedur;
using namespace vedur::os;
using namespace vedur::os::audio;
using namespace std::chrono_literals;
using com::Ptr;

namespace {

class AudioStack : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::FaultPlan::global().reset();
    Engine::global().reset();
    kernel::set_clock(&clock_);
    ASSERT_TRUE(com::ok(com::co_initialize_ex(nullptr, com::Concurrency::Multithreaded)));
    misuse_before_ = Engine::global().stats().misuse;
    Engine::global().add_endpoint({.id = "spk",
                                   .friendly_name = u"Speakers",
                                   .flow = DataFlow::Render,
                                   .mix_format = make_format(true, 2, 48000, true)});
    Engine::global().add_endpoint({.id = "mic",
                                   .friendly_name = u"Mic",
                                   .flow = DataFlow::Capture,
                                   .mix_format = make_format(false, 1, 44100, false),
                                   .tone_hz = 440,
                                   .level = 0.5f});
    Engine::global().set_default_all_roles(DataFlow::Render, "spk");
    Engine::global().set_default_all_roles(DataFlow::Capture, "mic");
  }
  void TearDown() override {
    sim::FaultPlan::global().reset();
    // Platform threads finish on their own; wait for them, then nothing may be left.
    (void)test::eventually([] { return !Engine::global().stats().live() && !core::running_threads(); });
    EXPECT_EQ(Engine::global().stats().live(), 0u);
    EXPECT_EQ(com::live_task_blocks(), 0u);
    EXPECT_EQ(kernel::live_handles(), 0u);
    com::co_uninitialize();
    kernel::set_clock(nullptr);
  }
  uint64_t misuse() const { return Engine::global().stats().misuse - misuse_before_; }

  Ptr<AudioDevice> default_device(DataFlow flow) {
    Ptr<DeviceEnumerator> e;
    EXPECT_EQ(com::co_create_instance(kClsidDeviceEnumerator, nullptr, com::kClsctxAll,
                                      DeviceEnumerator::kIid, e.put_void()),
              com::kOk);
    Ptr<AudioDevice> d;
    EXPECT_EQ(e->get_default_audio_endpoint(flow, Role::Console, d.put()), com::kOk);
    return d;
  }
  Ptr<AudioClient> client_on(DataFlow flow) {
    Ptr<AudioClient> c;
    EXPECT_EQ(default_device(flow)->activate(AudioClient::kIid, com::kClsctxAll, nullptr,
                                             c.put_void()),
              com::kOk);
    return c;
  }

  core::VirtualClock clock_;
  uint64_t misuse_before_ = 0;
};

// Reads every waiting packet; answers the frames and the flags seen.
struct Drained {
  std::vector<float> samples;  // channel 0 as float
  std::vector<uint64_t> positions;
  uint32_t flags = 0;
};
Drained drain(AudioCaptureClient* cap, uint16_t channels, bool is_float) {
  Drained d;
  uint32_t next = 0;
  while (cap->get_next_packet_size(&next) == com::kOk && next > 0) {
    uint8_t* data = nullptr;
    uint32_t frames = 0, flags = 0;
    uint64_t pos = 0;
    EXPECT_EQ(cap->get_buffer(&data, &frames, &flags, &pos, nullptr), com::kOk);
    d.flags |= flags;
    d.positions.push_back(pos);
    for (uint32_t i = 0; i < frames; ++i) {
      float v = 0;
      if (flags & kBufferFlagSilent) {
        v = 0;
      } else if (is_float) {
        std::memcpy(&v, data + (i * channels) * 4, 4);
      } else {
        int16_t s;
        std::memcpy(&s, data + (i * channels) * 2, 2);
        v = s / 32768.0f;
      }
      d.samples.push_back(v);
    }
    EXPECT_EQ(cap->release_buffer(frames), com::kOk);
  }
  return d;
}

class Handler final : public ActivationCompletionHandler, public com::AgileObject {
 public:
  HResult query_interface(const com::Guid& iid, void** out) override {
    if (!out) return com::kPointer;
    *out = nullptr;
    if (iid == com::Unknown::kIid || iid == ActivationCompletionHandler::kIid) {
      *out = static_cast<ActivationCompletionHandler*>(this);
    } else if (iid == com::AgileObject::kIid && agile) {
      *out = static_cast<com::AgileObject*>(this);
    } else {
      return com::kNoInterface;
    }
    add_ref();
    return com::kOk;
  }
  uint32_t add_ref() override { return ++refs; }
  uint32_t release() override { return --refs; }  // lives on the test's stack
  HResult activate_completed(ActivationOperation* op) override {
    thread = std::this_thread::get_id();
    HResult hr = com::kFail;
    com::Unknown* unk = nullptr;
    EXPECT_EQ(op->get_activate_result(&hr, &unk), com::kOk);
    result = hr;
    client = Ptr<com::Unknown>::attach(unk);
    done = true;
    return com::kOk;
  }
  bool agile = true;
  std::atomic<uint32_t> refs{1};
  std::atomic<bool> done{false};
  std::thread::id thread;
  HResult result = 0;
  Ptr<com::Unknown> client;
};

Ptr<ActivationOperation> activate(Handler& h, uint32_t pid, uint32_t mode, HResult* hr_out) {
  ActivationParams p{kActivationTypeProcessLoopback, pid, mode};
  com::PropVariant v;
  v.vt = com::kVtBlob;
  v.blob.size = sizeof p;
  v.blob.data = reinterpret_cast<uint8_t*>(&p);
  Ptr<ActivationOperation> op;
  *hr_out = activate_audio_interface_async(kProcessLoopbackPath, AudioClient::kIid, &v, &h, op.put());
  return op;
}

void wait_done(Handler& h) {
  ASSERT_TRUE(test::eventually([&] { return h.done.load(); }));
}

}  // namespace

TEST_F(AudioStack, EndpointClientRefusesWrongUseAndCountsIt) {
  auto mix = make_format(true, 2, 48000, true);
  auto other_rate = make_format(true, 2, 44100, true);
  auto c = client_on(DataFlow::Render);
  Ptr<AudioCaptureClient> cap;
  EXPECT_EQ(c->get_service(AudioCaptureClient::kIid, cap.put_void()), kNotInitialized);
  EXPECT_EQ(c->start(), kNotInitialized);
  EXPECT_EQ(c->initialize(ShareMode::Exclusive, 0, 2'000'000, 0, &mix.format, nullptr),
            kExclusiveModeNotAllowed);
  EXPECT_EQ(c->initialize(ShareMode::Shared, 0, 2'000'000, 100'000, &mix.format, nullptr),
            kInvalidDevicePeriod);
  EXPECT_EQ(c->initialize(ShareMode::Shared, 0, 2'000'000, 0, &other_rate.format, nullptr),
            kUnsupportedFormat);
  ASSERT_EQ(c->initialize(ShareMode::Shared, kStreamFlagEventCallback, 2'000'000, 0, &mix.format,
                          nullptr),
            com::kOk);
  EXPECT_EQ(c->initialize(ShareMode::Shared, 0, 2'000'000, 0, &mix.format, nullptr),
            kAlreadyInitialized);
  EXPECT_EQ(c->get_service(AudioCaptureClient::kIid, cap.put_void()), kWrongEndpointType)
      << "a render stream without loopback captures nothing";
  EXPECT_EQ(c->start(), kEventHandleNotSet);
  EXPECT_EQ(misuse(), 4u);

  // A 16-bit microphone: its capture service keeps one packet out at a time, whole or nothing.
  auto mic = client_on(DataFlow::Capture);
  auto mic_fmt = make_format(false, 1, 44100, false);
  EXPECT_EQ(mic->initialize(ShareMode::Shared, kStreamFlagLoopback, 2'000'000, 0,
                            &mic_fmt.format, nullptr),
            kWrongEndpointType);
  ASSERT_EQ(mic->initialize(ShareMode::Shared, 0, 2'000'000, 0, &mic_fmt.format, nullptr),
            com::kOk);
  ASSERT_EQ(mic->get_service(AudioCaptureClient::kIid, cap.put_void()), com::kOk);
  ASSERT_EQ(mic->start(), com::kOk);
  clock_.advance(30ms);
  uint8_t* data = nullptr;
  uint32_t frames = 0, flags = 0;
  ASSERT_EQ(cap->get_buffer(&data, &frames, &flags, nullptr, nullptr), com::kOk);
  EXPECT_EQ(frames, 441u);
  EXPECT_EQ(cap->get_buffer(&data, &frames, &flags, nullptr, nullptr), kOutOfOrder);
  EXPECT_EQ(cap->release_buffer(100), kInvalidSize);
  EXPECT_EQ(cap->release_buffer(441), com::kOk);
  EXPECT_EQ(cap->release_buffer(441), kOutOfOrder);
  // Nothing to read, by the clock or by a planned empty result: the "buffer empty" success
  // with zero frames and no data, as the platform answers, never a plain success.
  sim::FaultPlan::global().add({.call = "IAudioCaptureClient::GetBuffer", .kind = sim::FaultKind::Empty, .times = 1});
  clock_.advance(30ms);
  data = reinterpret_cast<uint8_t*>(&frames);
  EXPECT_EQ(cap->get_buffer(&data, &frames, &flags, nullptr, nullptr), kBufferEmpty);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(data, nullptr);
  EXPECT_TRUE(com::ok(kBufferEmpty)) << "a success code";
  EXPECT_EQ(mic->start(), kNotStopped);
  EXPECT_EQ(mic->reset(), kNotStopped);
  EXPECT_EQ(mic->stop(), com::kOk);
  EXPECT_EQ(mic->stop(), com::kFalse);
  EXPECT_EQ(misuse(), 9u);
}

TEST_F(AudioStack, CaptureIsPacedByTheClockAndLosesOnlyWhatOverflows) {
  auto mic = client_on(DataFlow::Capture);
  auto fmt = make_format(false, 1, 44100, false);
  ASSERT_EQ(mic->initialize(ShareMode::Shared, 0, 2'000'000, 0, &fmt.format, nullptr), com::kOk);
  uint32_t buffer = 0;
  ASSERT_EQ(mic->get_buffer_size(&buffer), com::kOk);
  EXPECT_EQ(buffer, 8820u);
  Ptr<AudioCaptureClient> cap;
  ASSERT_EQ(mic->get_service(AudioCaptureClient::kIid, cap.put_void()), com::kOk);
  ASSERT_EQ(mic->start(), com::kOk);
  const uint64_t captured_before = Engine::global().frames_captured();

  clock_.advance(105ms);
  Drained first = drain(cap.get(), 1, false);
  ASSERT_EQ(first.positions.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(first.positions[i], i * 441);
  EXPECT_EQ(first.flags, 0u);
  // Real PCM: the microphone's 440 Hz tone at half scale.
  EXPECT_NEAR(test::tone_amplitude(first.samples, 44100, 440), 0.5, 0.02);
  EXPECT_LT(test::tone_amplitude(first.samples, 44100, 1000), 0.01);

  // Stopped streams produce nothing.
  ASSERT_EQ(mic->stop(), com::kOk);
  clock_.advance(500ms);
  EXPECT_TRUE(drain(cap.get(), 1, false).positions.empty());
  ASSERT_EQ(mic->start(), com::kOk);

  // 300 ms unread with a 200 ms buffer: the oldest data is gone, the rest is flagged.
  clock_.advance(300ms);
  Drained late = drain(cap.get(), 1, false);
  ASSERT_FALSE(late.positions.empty());
  EXPECT_TRUE(late.flags & kBufferFlagDataDiscontinuity);
  EXPECT_GT(late.positions.front(), 4410u + 441u);
  EXPECT_LE(late.positions.size() * 441, buffer + 441);
  EXPECT_EQ(Engine::global().frames_captured() - captured_before, first.samples.size() + late.samples.size())
      << "the frames released are counted, those lost to the overflow not";
}

TEST_F(AudioStack, ProcessLoopbackMixesExactlyTheChosenTree) {
  auto& tones = Engine::global().use_tone_table();
  tones.set({.pid = 100, .parent_pid = 0, .tone_hz = 500, .level = 0.2f});    // game launcher
  tones.set({.pid = 101, .parent_pid = 100, .tone_hz = 700, .level = 0.2f});  // its child
  tones.set({.pid = 102, .parent_pid = 101, .tone_hz = 900, .level = 0.2f});  // grandchild
  tones.set({.pid = 200, .parent_pid = 0, .tone_hz = 1300, .level = 0.2f});   // browser
  tones.set({.pid = 201, .parent_pid = 200, .tone_hz = 1700, .level = 0.2f});
  tones.set({.pid = 300, .parent_pid = 0, .tone_hz = 0, .level = 0});  // silent

  struct Row {
    uint32_t pid, mode;
    std::vector<double> heard, not_heard;
    bool silent;
  };
  const Row rows[] = {
      {101, kLoopbackIncludeTree, {700, 900}, {500, 1300, 1700}, false},
      {200, kLoopbackExcludeTree, {500, 700, 900}, {1300, 1700}, false},
      {300, kLoopbackIncludeTree, {}, {500, 700, 900, 1300, 1700}, true},
      {999, kLoopbackExcludeTree, {500, 700, 900, 1300, 1700}, {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pid);
    Handler h;
    HResult hr = 0;
    auto op = activate(h, row.pid, row.mode, &hr);
    ASSERT_EQ(hr, com::kOk);
    wait_done(h);
    EXPECT_NE(h.thread, std::this_thread::get_id()) << "completion comes on a platform thread";
    ASSERT_EQ(h.result, com::kOk);
    Ptr<AudioClient> c;
    ASSERT_EQ(h.client.query(c), com::kOk);
    h.client.reset();
    WaveFormat* unused = nullptr;
    EXPECT_EQ(c->get_mix_format(&unused), com::kNotImplemented);
    auto fmt = make_format(true, 2, 48000, true);
    ASSERT_EQ(c->initialize(ShareMode::Shared, kStreamFlagLoopback | kStreamFlagEventCallback,
                            2'000'000, 0, &fmt.format, nullptr),
              com::kOk);
    Ptr<AudioCaptureClient> cap;
    ASSERT_EQ(c->get_service(AudioCaptureClient::kIid, cap.put_void()), com::kOk);
    kernel::Handle ev = kernel::create_event(nullptr, false, false, nullptr);
    ASSERT_EQ(c->set_event_handle(ev), com::kOk);
    ASSERT_EQ(c->start(), com::kOk);
    // The event wakes the reader once per 10 ms period.
    auto t0 = clock_.now();
    std::vector<float> all;
    uint32_t flags = 0;
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(kernel::wait_for_single_object(ev, 100), kernel::WaitResult::Signalled);
      Drained d = drain(cap.get(), 2, true);
      ASSERT_EQ(d.positions.size(), 1u);
      flags |= d.flags;
      all.insert(all.end(), d.samples.begin(), d.samples.end());
    }
    EXPECT_EQ(clock_.now() - t0, 200ms);
    EXPECT_EQ(bool(flags & kBufferFlagSilent), row.silent);
    for (double f : row.heard) EXPECT_NEAR(test::tone_amplitude(all, 48000, f), 0.2, 0.02) << f;
    for (double f : row.not_heard) EXPECT_LT(test::tone_amplitude(all, 48000, f), 0.01) << f;
    EXPECT_EQ(c->stop(), com::kOk);
    EXPECT_TRUE(kernel::close_handle(ev));
  }
}

TEST_F(AudioStack, ActivationChecksItsArgumentsAndFaultsReachTheHandler) {
  HResult hr = 0;
  {
    Handler h;
    h.agile = false;
    auto op = activate(h, 1, kLoopbackIncludeTree, &hr);
    EXPECT_EQ(hr, com::kIllegalMethodCall) << "a handler that is not agile is refused";
    EXPECT_EQ(h.refs.load(), 1u);
  }
  {
    Handler h;
    auto op = activate(h, 1, 7, &hr);
    EXPECT_EQ(hr, com::kInvalidArg);
  }
  {
    Handler h;
    sim::FaultPlan::global().add({.call = "ActivateAudioInterfaceAsync.result",
                                  .kind = sim::FaultKind::Fail,
                                  .code = 0x80070005});
    auto op = activate(h, 1, kLoopbackIncludeTree, &hr);
    ASSERT_EQ(hr, com::kOk);
    wait_done(h);
    EXPECT_EQ(com::hr_bits(h.result), 0x80070005u);
    EXPECT_FALSE(h.client);
    sim::FaultPlan::global().clear();
  }
  {
    // A dropped completion never calls the handler, and the platform lets go of it.
    Handler h;
    sim::FaultPlan::global().add({.call = "ActivateAudioInterfaceAsync.callback",
                                  .kind = sim::FaultKind::Empty});
    auto op = activate(h, 1, kLoopbackIncludeTree, &hr);
    ASSERT_EQ(hr, com::kOk);
    EXPECT_TRUE(test::eventually([&] { return h.refs.load() == 1; }));
    EXPECT_EQ(h.refs.load(), 1u);
    EXPECT_FALSE(h.done);
    HResult result = 0;
    com::Unknown* unk = nullptr;
    EXPECT_EQ(op->get_activate_result(&result, &unk), com::kIllegalMethodCall);
  }
  // Without an apartment the call is refused.
  std::thread([&] {
    Handler h;
    HResult r = 0;
    auto op = activate(h, 1, kLoopbackIncludeTree, &r);
    EXPECT_EQ(r, com::kNotInitialized);
  }).join();
}

TEST_F(AudioStack, DevicesEnumerateWithNamesAndStates) {
  Engine::global().add_endpoint({.id = "usb",
                                 .friendly_name = u"USB Mic",
                                 .flow = DataFlow::Capture,
                                 .state = kDeviceStateUnplugged});
  Ptr<DeviceEnumerator> e;
  ASSERT_EQ(com::co_create_instance(kClsidDeviceEnumerator, nullptr, com::kClsctxAll,
                                    DeviceEnumerator::kIid, e.put_void()),
            com::kOk);
  struct Row {
    DataFlow flow;
    uint32_t mask;
    std::vector<std::u16string> names;
  };
  const Row rows[] = {
      {DataFlow::Capture, kDeviceStateActive, {u"Mic"}},
      {DataFlow::Capture, kDeviceStateAll, {u"Mic", u"USB Mic"}},
      {DataFlow::All, kDeviceStateActive, {u"Speakers", u"Mic"}},
  };
  for (const auto& row : rows) {
    Ptr<DeviceCollection> col;
    ASSERT_EQ(e->enum_audio_endpoints(row.flow, row.mask, col.put()), com::kOk);
    uint32_t n = 0;
    ASSERT_EQ(col->get_count(&n), com::kOk);
    std::vector<std::u16string> names;
    for (uint32_t i = 0; i < n; ++i) {
      Ptr<AudioDevice> d;
      ASSERT_EQ(col->item(i, d.put()), com::kOk);
      Ptr<PropertyStore> ps;
      ASSERT_EQ(d->open_property_store(kStorageRead, ps.put()), com::kOk);
      com::PropVariant v;
      ASSERT_EQ(ps->get_value(kPropertyFriendlyName, &v), com::kOk);
      ASSERT_EQ(v.vt, com::kVtLpwstr);
      names.emplace_back(v.pwsz);
      com::prop_variant_clear(&v);
    }
    EXPECT_EQ(names, row.names);
  }
  // An unplugged default is not found; a device handed out earlier then refuses to activate.
  Ptr<AudioDevice> mic;
  ASSERT_EQ(e->get_default_audio_endpoint(DataFlow::Capture, Role::Console, mic.put()), com::kOk);
  Engine::global().set_state("mic", kDeviceStateUnplugged);
  Ptr<AudioDevice> none;
  EXPECT_EQ(e->get_default_audio_endpoint(DataFlow::Capture, Role::Console, none.put()), kNotFound);
  Ptr<AudioClient> c;
  EXPECT_EQ(mic->activate(AudioClient::kIid, com::kClsctxAll, nullptr, c.put_void()),
            kDeviceInvalidated);
  // The mix format comes in task memory.
  auto spk = client_on(DataFlow::Render);
  WaveFormat* f = nullptr;
  ASSERT_EQ(spk->get_mix_format(&f), com::kOk);
  EXPECT_EQ(f->format_tag, kFormatExtensible);
  EXPECT_EQ(reinterpret_cast<WaveFormatExtensible*>(f)->sub_format, kSubtypeIeeeFloat);
  EXPECT_EQ(com::live_task_blocks(), 1u);
  com::co_task_mem_free(f);
}
