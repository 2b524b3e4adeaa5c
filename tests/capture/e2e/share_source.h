#pragma once
// What the end-to-end tests send: a simulated desktop whose window shows a counter picture,
// encoded by the product's encoder value exactly as a share encodes it (stage, convert into the
// encoder's input slot, encode, drain), on a clean machine that every test leaves clean.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "capture/encode/amf/session.h"
#include "capture/encode/encoder.h"
#include "capture/encode/nvenc/nvenc.h"
#include "capture/platform/device.h"
#include "os/dynlib/fixture.h"
#include "os/gpu/texture.h"
#include "os/kernel/kernel.h"
#include "os/sim/world.h"
#include "support/quiet_real_clock.h"
#include "support/wait.h"

namespace vedur::test {

// A machine with an NVIDIA adapter (NVENC for H.264 and AV1 with three temporal layers) and one
// 320 x 180 window showing the counter picture.
inline constexpr uint64_t kCounterWindow = 0xC0010;
inline const std::string kCounterDesktop = R"({
  "monitors": [{"handle": 65537, "device": "\\\\.\\DISPLAY1", "rect": [0, 0, 1280, 720],
                "refreshHz": 60, "primary": true}],
  "processes": [{"pid": 4100, "parent": 4, "image": "C:\\Tools\\counter.exe"}],
  "windows": [{"handle": 786448, "pid": 4100, "class": "CounterWindow", "title": "Counter",
               "rect": [40, 40, 360, 220], "picture": {"kind": "counter"}}],
  "gpu": {"vendorId": 4318, "nvenc": {"temporalLayers": 3}}
})";

// Encodes frames of the counter window at chosen picture times.
class CounterSource {
 public:
  static constexpr uint32_t kWidth = 320;
  static constexpr uint32_t kHeight = 180;

  CounterSource(const capture::platform::D3dDevice& device, bool h264, bool temporal_layers,
                uint32_t bps = 1'500'000)
      : device_(device), h264_(h264) {
    auto e = capture::encode::create_video_encoder(h264, kWidth, kHeight, 30, bps, device, false,
                                                   capture::encode::BackendKind::Nvenc, temporal_layers,
                                                   false, kWidth, kHeight, false);
    EXPECT_TRUE(e) << (e ? "" : e.error());
    if (!e) return;
    encoder_.emplace(std::move(*e));
    auto c = capture::platform::GpuConverter::create(device, kWidth, kHeight, kWidth, kHeight, 30, false);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    if (c) converter_.emplace(std::move(*c));
    auto s = capture::platform::create_copy_texture(device.device, kWidth, kHeight);
    auto f = capture::platform::create_copy_texture(device.device, kWidth, kHeight);
    EXPECT_TRUE(s && f);
    if (s) staging_ = *s;
    if (f) frame_ = *f;
  }

  bool ready() const { return encoder_ && converter_ && staging_ && frame_; }
  capture::encode::EncoderBackend& encoder() { return *encoder_; }

  // The encoded frame of the window at picture time `t_ms`; a keyframe when `keyframe`.
  capture::wire::EncodedPacket encode(uint32_t t_ms, bool keyframe = false) {
    capture::wire::EncodedPacket none;
    std::vector<uint8_t> bgra(size_t{kWidth} * kHeight * 4);
    auto drawn = os::sim::World::global().render_window(kCounterWindow, std::chrono::milliseconds(t_ms),
                                                        {0, 0, int32_t(kWidth), int32_t(kHeight)},
                                                        bgra.data(), size_t{kWidth} * 4);
    EXPECT_TRUE(drawn) << (drawn ? "" : drawn.error());
    os::gpu::upload_packed(*frame_, bgra.data());
    if (keyframe) capture::encode::force_mf_keyframe(*encoder_);
    auto staged = capture::encode::stage_frame(*encoder_, device_.context, frame_, staging_);
    EXPECT_TRUE(staged) << (staged ? "" : staged.error());
    auto input = capture::encode::convert_into_input_slot(*encoder_, *converter_, staging_);
    EXPECT_TRUE(input) << (input ? "" : input.error());
    if (!staged || !input) return none;
    auto packets = capture::encode::encode_with_backend(*encoder_, *input, kWidth, kHeight, h264_);
    EXPECT_TRUE(packets) << (packets ? "" : packets.error());
    if (!packets) return none;
    const core::Instant give_up = core::system_clock().now() + kPatience;
    while (packets->empty() && core::system_clock().now() < give_up) {
      *packets = capture::encode::drain_encoder(
          *encoder_, core::system_clock().now() + std::chrono::milliseconds(200), h264_);
    }
    EXPECT_EQ(packets->size(), 1u);
    return packets->empty() ? none : std::move(packets->front());
  }

 private:
  const capture::platform::D3dDevice& device_;
  bool h264_;
  std::optional<capture::encode::EncoderBackend> encoder_;
  std::optional<capture::platform::GpuConverter> converter_;
  os::gpu::Ref<os::gpu::Texture2D> staging_;
  os::gpu::Ref<os::gpu::Texture2D> frame_;
};

// The clean machine of the end-to-end tests: the counter desktop, runtimes loaded afresh, a
// device on its adapter. Its clock is the machine's time, but a wait on it that is due ends only
// once the rest of the process is blocked: an encoder's wait for the picture its runtime's
// worker is encoding never ends while that worker, ready to run, waits for a core of a loaded
// machine (a share's rung that failed that way would be dropped for good), while a worker that
// has had its turn and still has not finished (a hung encoder) is waited for only as long as
// the program's bound.
class CounterMachine : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    os::kernel::set_clock(&machine_clock_);
    capture::encode::unload_nvenc_runtime();
    capture::encode::forget_amf_runtime();
    load_scenario(kCounterDesktop);
    auto d = capture::platform::create_d3d_device();
    ASSERT_TRUE(d) << d.error().text();
    device_ = std::move(*d);
  }
  void TearDown() override {
    device_ = {};
    capture::encode::unload_nvenc_runtime();
    capture::encode::forget_amf_runtime();
    LoaderTest::TearDown();
    os::kernel::set_clock(nullptr);
  }

  // Goes last: whatever the tests start waits on it.
  QuietRealClock machine_clock_;
  capture::platform::D3dDevice device_;
};

}  // namespace vedur::test
