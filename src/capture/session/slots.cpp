#include "capture/session/slots.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/log.h"

namespace vedur::capture::session {

namespace {

constexpr std::string_view kSlotsLog = "app_lib::capture::commands";

// A text slot whose writes carry the writer's share generation.
class ShareTextSlot {
 public:
  bool set(uint64_t generation, std::string text) {
    std::string old;
    {
      std::lock_guard lock(mutex_);
      // Checked under the slot's lock: a start advances the generation before it clears the
      // slot, so a write that passes here is either cleared by that start or not made at all.
      if (!is_current_share(generation)) return false;
      if (value_) old = std::move(*value_);
      value_ = std::move(text);
    }
    return true;
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void clear() {
    std::optional<std::string> old;
    std::lock_guard lock(mutex_);
    old.swap(value_);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

struct Slots {
  core::Slot<std::optional<platform::SessionHandle>> session;
  std::atomic<uint64_t> generation{0};
  ShareTextSlot error;
  ShareTextSlot stop_reason;
  core::Slot<std::optional<std::string>> pending_switch;
  core::Slot<std::optional<os::shell::IpcChannel>> preview_channel;
  core::Slot<std::optional<RecordingTarget>> recording;
  std::atomic<uint64_t> recording_epoch{0};
};

Slots& slots() {
  // Never destroyed: detached capture threads may still use the slots at exit.
  static auto* s = new Slots();
  return *s;
}

}  // namespace

core::Slot<std::optional<platform::SessionHandle>>& session_slot() { return slots().session; }

uint64_t current_share_generation() { return slots().generation.load(); }
bool is_current_share(uint64_t generation) { return slots().generation.load() == generation; }
uint64_t advance_share_generation() { return slots().generation.fetch_add(1) + 1; }
void withdraw_share_generation(uint64_t generation) {
  uint64_t expected = generation;
  slots().generation.compare_exchange_strong(expected, generation - 1);
}

bool set_capture_error(uint64_t generation, std::string text) {
  return slots().error.set(generation, std::move(text));
}
std::optional<std::string> capture_error() { return slots().error.get(); }
bool set_stop_reason(uint64_t generation, std::string text) {
  return slots().stop_reason.set(generation, std::move(text));
}
std::optional<std::string> stop_reason() { return slots().stop_reason.get(); }
void clear_share_reports() {
  slots().error.clear();
  slots().stop_reason.clear();
}

void set_pending_target_switch(std::string target_id) {
  slots().pending_switch.set(std::move(target_id));
}
std::optional<std::string> take_pending_target_switch() { return slots().pending_switch.take(); }
void clear_pending_target_switch() { slots().pending_switch.set(std::nullopt); }

core::Slot<std::optional<os::shell::IpcChannel>>& preview_channel() {
  return slots().preview_channel;
}

void turn_preview_off() {
  preview_on.store(false);
  preview_keyframe_request.store(false);
  preview_channel().set(std::nullopt);
}

uint64_t arm_recording(std::string path) {
  const uint64_t epoch = slots().recording_epoch.fetch_add(1) + 1;
  slots().recording.set(RecordingTarget{std::move(path), epoch});
  recording_armed.store(true);
  return epoch;
}

std::optional<RecordingTarget> recording_target() { return slots().recording.get(); }

RecordingStep next_recording_step(bool file_open, uint64_t open_epoch) {
  RecordingStep step;
  if (!recording_armed.load()) {
    step.close = file_open;
    return step;
  }
  auto target = recording_target();
  if (!target) {
    step.close = file_open;
    return step;
  }
  if (file_open && target->epoch == open_epoch) return step;
  step.close = file_open;
  step.open = std::move(*target);
  return step;
}

std::string recording_file_for(const std::string& path) {
  namespace fs = std::filesystem;
  const auto holds_data = [](const fs::path& p) {
    std::error_code ec;
    const auto status = fs::symlink_status(p, ec);
    if (ec || !fs::exists(status)) return false;
    if (!fs::is_regular_file(status)) return true;  // never write over anything else either
    return fs::file_size(p, ec) != 0 || ec;
  };
  const fs::path original(path);
  if (!holds_data(original)) return path;
  const fs::path stem = original.stem();
  const fs::path ext = original.extension();
  for (uint64_t n = 1;; ++n) {
    fs::path candidate = original.parent_path() / (stem.native() + "-" + std::to_string(n) + ext.native());
    if (!holds_data(candidate)) {
      LOG_WARN(kSlotsLog, "[NativeCapture] {} already holds data; recording into {} instead", path,
               candidate.native());
      return candidate.native();
    }
  }
}

}  // namespace vedur::capture::session
