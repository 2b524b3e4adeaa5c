#include "capture/platform/source_wait.h"

#include <algorithm>

#include "capture/platform/process.h"
#include "capture/platform/target_id.h"
#include "capture/platform/wgc.h"
#include "core/log.h"
#include "os/kernel/kernel.h"
#include "os/win/window.h"

namespace vedur::capture::platform {

namespace {

constexpr const char* kSourceWaitLog = "app_lib::capture::platform::source_wait";
constexpr int32_t kMinSide = 64;
constexpr auto kWaitLimit = std::chrono::seconds(120);
constexpr auto kPass = std::chrono::milliseconds(250);

struct Size {
  int32_t width;
  int32_t height;
  bool capturable() const { return width >= kMinSide && height >= kMinSide; }
};

// The item's size with negative sides counted as 0, or the "Capture item: {}" error.
Result<Size> item_size(const ResolvedTarget& target) {
  auto size = target.item->size();
  if (!size) return Errf("Capture item: {}", size.error().text());
  return Size{std::max(size->width, 0), std::max(size->height, 0)};
}

// Clears the flag however the wait ends.
struct WaitingFlag {
  WaitingFlag() { waiting_for_source.store(true); }
  ~WaitingFlag() { waiting_for_source.store(false); }
  WaitingFlag(const WaitingFlag&) = delete;
  WaitingFlag& operator=(const WaitingFlag&) = delete;
};

}  // namespace

Result<ResolvedTarget> resolve_capture_target(std::string_view target_id) {
  auto item = create_capture_item(target_id);
  if (!item) return Errf("Capture item: {}", item.error().text());
  ResolvedTarget target;
  target.id = std::string(target_id);
  target.upgrade = companions_for_target(target_id).upgrade;
  target.item = std::move(*item);
  return target;
}

SourceWaitOutcome source_wait(ResolvedTarget target, core::StopFlag stop) {
  return source_wait(std::move(target), std::move(stop), os::kernel::clock());
}

SourceWaitOutcome source_wait(ResolvedTarget target, core::StopFlag stop, core::Clock& clock) {
  using namespace source_wait_outcome;
  auto size = item_size(target);
  if (!size) return Lost{size.error()};
  if (size->capturable()) return Ready{std::move(target)};

  LOG_INFO(kSourceWaitLog, "[NativeCapture] Source is {}x{} (minimized?): waiting for it before capture starts",
           size->width, size->height);
  WaitingFlag waiting;
  const core::Instant deadline = clock.now() + kWaitLimit;
  for (;;) {
    if (core::stop_requested(stop)) return Cancelled{};

    if (auto companion = find_companion_window(target.upgrade)) {
      if (auto resolved = resolve_capture_target(window_target_id(os::win::value(*companion)))) {
        if (auto companion_size = item_size(*resolved); companion_size && companion_size->capturable()) {
          LOG_INFO(kSourceWaitLog, "[NativeCapture] Companion {} is up while {} is minimized: starting on it",
                   resolved->id, target.id);
          return Ready{std::move(*resolved)};
        }
      }
    }

    if (auto hwnd = read_window_id(target.id); hwnd && !os::win::IsWindow(os::win::Hwnd{*hwnd})) {
      return Lost{"source lost: the window closed before its first frame; rebind: not-started"};
    }
    if (clock.now() >= deadline) {
      return Lost{fmt::format("source lost: the window stayed minimized for {}s; rebind: not-started",
                              kWaitLimit.count())};
    }
    clock.sleep_for(kPass);

    size = item_size(target);
    if (!size) return Lost{size.error()};
    if (size->capturable()) {
      LOG_INFO(kSourceWaitLog, "[NativeCapture] Source is back at {}x{}: starting capture", size->width, size->height);
      return Ready{std::move(target)};
    }
  }
}

}  // namespace vedur::capture::platform
