#pragma once
// One check that a test left the simulated machine as it found it: every stand-in's live
// objects (GDI objects, kernel and process handles, component objects and task memory, audio
// objects, GPU objects and texture bytes, capture objects) are back to where they were, and no
// stand-in counted a misuse meanwhile. Take the counts at the start, check at the end:
//
//   const auto before = test::machine_counts();
//   ...
//   test::expect_left_clean(before);

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "os/audio/engine.h"
#include "os/capture/types.h"
#include "os/com/com.h"
#include "os/gpu/stats.h"
#include "os/kernel/kernel.h"
#include "os/win/gdi.h"
#include "os/win/process.h"

namespace vedur::test {

struct MachineCounts {
  // Live objects.
  uint64_t gdi_objects = 0;
  uint64_t win_handles = 0;
  uint64_t kernel_handles = 0;
  uint64_t kernel_objects = 0;
  uint64_t com_objects = 0;
  uint64_t com_task_blocks = 0;
  uint64_t audio_objects = 0;
  std::array<int64_t, static_cast<size_t>(os::gpu::Kind::Count)> gpu{};
  int64_t gpu_texture_bytes = 0;
  std::array<int64_t, static_cast<size_t>(os::capture::Kind::Count)> capture{};
  // Misuse counted so far.
  uint64_t gdi_misuse = 0;
  uint64_t win_handle_misuse = 0;
  uint64_t kernel_misuse = 0;
  uint64_t com_misuse = 0;
  uint64_t audio_misuse = 0;
  uint64_t gpu_misuse = 0;
  uint64_t capture_misuse = 0;
};

inline MachineCounts machine_counts() {
  MachineCounts c;
  const auto gdi = os::win::gdi_stats();
  const auto handles = os::win::handle_stats();
  const auto audio = os::audio::Engine::global().stats();
  c.gdi_objects = gdi.live();
  c.win_handles = handles.live;
  c.kernel_handles = os::kernel::live_handles();
  c.kernel_objects = os::kernel::live_objects();
  c.com_objects = os::com::live_objects();
  c.com_task_blocks = os::com::live_task_blocks();
  c.audio_objects = audio.live();
  for (size_t k = 0; k < c.gpu.size(); ++k) c.gpu[k] = os::gpu::live(static_cast<os::gpu::Kind>(k));
  c.gpu_texture_bytes = os::gpu::live_texture_bytes();
  for (size_t k = 0; k < c.capture.size(); ++k) {
    c.capture[k] = os::capture::live(static_cast<os::capture::Kind>(k));
  }
  c.gdi_misuse = gdi.misuse;
  c.win_handle_misuse = handles.misuse;
  c.kernel_misuse = os::kernel::misuse_count();
  c.com_misuse = os::com::misuse_count();
  c.audio_misuse = audio.misuse;
  c.gpu_misuse = os::gpu::misuse_count();
  c.capture_misuse = os::capture::misuse_count();
  return c;
}

// Fails the running test once for every counter that is not as it was, naming it.
inline void expect_left_clean(const MachineCounts& before) {
  const MachineCounts now = machine_counts();
  EXPECT_EQ(now.gdi_objects, before.gdi_objects) << "GDI objects left alive";
  EXPECT_EQ(now.win_handles, before.win_handles) << "process or snapshot handles left open";
  EXPECT_EQ(now.kernel_handles, before.kernel_handles) << "kernel handles left open";
  EXPECT_EQ(now.kernel_objects, before.kernel_objects) << "kernel objects left alive";
  EXPECT_EQ(now.com_objects, before.com_objects) << "component objects left alive";
  EXPECT_EQ(now.com_task_blocks, before.com_task_blocks) << "task memory left";
  EXPECT_EQ(now.audio_objects, before.audio_objects) << "audio objects left alive";
  for (size_t k = 0; k < now.gpu.size(); ++k) {
    EXPECT_EQ(now.gpu[k], before.gpu[k]) << "GPU objects of kind " << k << " left alive";
  }
  EXPECT_EQ(now.gpu_texture_bytes, before.gpu_texture_bytes) << "texture memory left";
  for (size_t k = 0; k < now.capture.size(); ++k) {
    EXPECT_EQ(now.capture[k], before.capture[k]) << "capture objects of kind " << k << " left alive";
  }
  EXPECT_EQ(now.gdi_misuse, before.gdi_misuse)
      << "GDI misused: " << (os::win::gdi_misuse_log().empty() ? "" : os::win::gdi_misuse_log().back());
  EXPECT_EQ(now.win_handle_misuse, before.win_handle_misuse) << "process handles misused";
  EXPECT_EQ(now.kernel_misuse, before.kernel_misuse) << "kernel handles misused";
  EXPECT_EQ(now.com_misuse, before.com_misuse) << "component model misused";
  EXPECT_EQ(now.audio_misuse, before.audio_misuse) << "audio stand-in misused";
  EXPECT_EQ(now.gpu_misuse, before.gpu_misuse) << "GPU misused: " << os::gpu::last_misuse();
  EXPECT_EQ(now.capture_misuse, before.capture_misuse) << "capture misused: " << os::capture::last_misuse();
}

}  // namespace vedur::test
