#pragma once
// The "replay-video" thread: for the life of one replay session it captures the session's
// target, converts and encodes each captured frame at the replay rate and pushes the access
// units with their capture times into the session's ring, trimming it after every push. It is
// fed by no share and feeds none. Its failure text stays in the process-wide stop reason, from
// which the supervisor restarts the session and the clip cut refuses a clip.

#include <functional>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/clips/ring.h"
#include "capture/encode/encoder.h"
#include "capture/encode/pending_inputs.h"
#include "capture/platform/wgc.h"
#include "capture/wire/encoded_packet.h"
#include "core/clock.h"
#include "core/slot.h"
#include "core/thread.h"
#include "core/winerr.h"

namespace vedur::capture::clips {

// The text with which the replay video thread last ended; none at process start.
core::Slot<std::optional<std::string>>& replay_stop_reason();

// Frame-arrived events of every replay capture in the process (never reset).
platform::FrameCounter replay_delivered_frames();

// "Replay encoder: {}".
std::string replay_encoder_error(std::string_view creation_error);
// "Copy texture: {}" and "GpuConverter: {}" with the platform error's display text.
std::string copy_texture_error(const core::WinError& error);
std::string gpu_converter_error(const core::WinError& error);

// Logs the end of a stopped capture: how long it ran, what the source delivered meanwhile
// (the counter minus its value at the start) and how many samples reached the ring.
void log_replay_capture_end(std::string_view target_id, core::Instant started, uint64_t delivered_at_start,
                            uint64_t encoded, core::Clock& clock);

// The encoded size for a source of `width` x `height` within the maximum box; none when a side
// comes out 0 ("Capture target too small").
struct ReplaySize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ReplaySize&) const = default;
};
std::optional<ReplaySize> replay_output_size(uint32_t width, uint32_t height, uint32_t max_width,
                                             uint32_t max_height);

// The pacing interval: 1 s below 2 fps, else 1e9 / fps nanoseconds.
core::Duration replay_frame_interval(uint32_t fps);

// The resize tracker of the replay capture. This thread never sets `rebuilt`.
struct ReplaySizeTracker {
  uint32_t last_content_width = 0;
  uint32_t last_content_height = 0;
  std::optional<core::Instant> pending_since;
  bool rebuilt = false;
  uint32_t rebuilt_width = 0;
  uint32_t rebuilt_height = 0;
};
// 0: use the frame; 1: the source was resized; 2: ignore the frame.
inline constexpr uint8_t kReplayUseFrame = 0;
inline constexpr uint8_t kReplayResized = 1;
inline constexpr uint8_t kReplayIgnoreFrame = 2;
uint8_t track_target_size_replay(ReplaySizeTracker& tracker, uint32_t content_width, uint32_t content_height,
                                 uint32_t texture_width, uint32_t texture_height, uint32_t source_width,
                                 uint32_t source_height, core::Instant now);

// The ring-clock times (microseconds) of inputs handed to the encoder whose packets have not
// come out yet.
using PendingCaptureTimes = encode::PendingInputTimes<uint64_t>;
using encode::next_input_stamp;

struct ReplayVideoStart {
  std::string target_id;
  std::shared_ptr<ReplayRing> ring;
  core::StopFlag stop;
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  uint32_t fps = 0;
  uint32_t bitrate_bps = 0;
  bool is_h264 = false;
};

// The thread body. Ends cleanly when the stop flag is raised, otherwise logs its error and
// stores it as the stop reason. `clock` runs every wait and the ring clock.
// `set_stop_reason` receives the loop's error (none: the process-wide replay_stop_reason()).
void run_replay_video(ReplayVideoStart start, core::Clock& clock = core::system_clock(),
                      const std::function<void(const std::string&)>& set_stop_reason = {});

// Set-up, loop and teardown; the error text that ended it, or success for a stop.
Status replay_video_loop(const ReplayVideoStart& start, core::Clock& clock);

}  // namespace vedur::capture::clips
