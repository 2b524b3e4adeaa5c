#pragma once
// Turning a target id into a target ready for capture, and holding back the start of a share
// while its window is minimised or too small to capture, for at most 120 seconds, taking the
// game proper's window instead when it comes up meanwhile.

#include <atomic>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "core/thread.h"
#include "os/capture/item.h"

namespace vedur::capture::platform {

// True while a share's set-up waits for its source; read by the page's poll.
inline std::atomic<bool> waiting_for_source{false};

// A target ready for capture: its id, the executables it moves to when one of them shows a
// window, and its capture item.
struct ResolvedTarget {
  std::string id;
  std::vector<std::string> upgrade;
  os::capture::Ref<os::capture::GraphicsCaptureItem> item;
};

namespace source_wait_outcome {
// Capture this target: the one waited for, or the upgrade companion that came up.
struct Ready {
  ResolvedTarget target;
};
// The share cannot start.
struct Lost {
  std::string error;
};
// The share was stopped during the wait.
struct Cancelled {};
}  // namespace source_wait_outcome

using SourceWaitOutcome =
    std::variant<source_wait_outcome::Ready, source_wait_outcome::Lost, source_wait_outcome::Cancelled>;

// The capture item of the id, with the target's upgrade companions; the error reads
// "Capture item: {}".
Result<ResolvedTarget> resolve_capture_target(std::string_view target_id);

// Waits until the target's item is at least 64 x 64, an upgrade companion's window qualifies,
// the window closes, 120 seconds pass or `stop` is raised. Blocks the calling thread; checks
// again every 250 ms of `clock` (by default the machine's clock, os::kernel::clock()).
SourceWaitOutcome source_wait(ResolvedTarget target, core::StopFlag stop, core::Clock& clock);
SourceWaitOutcome source_wait(ResolvedTarget target, core::StopFlag stop);

}  // namespace vedur::capture::platform
