#include "os/win/taskbar.h"

#include <atomic>
#include <map>
#include <mutex>

#include "core/text.h"
#include "os/kernel/kernel.h"
#include "os/sim/fault_plan.h"
#include "os/sim/world.h"

namespace vedur::os::win {

namespace {

struct TaskbarBooks {
  std::mutex mutex;
  std::map<uint64_t, TaskbarOverlay> overlays;
  std::map<uint64_t, Hicon> icons;  // the desktop's copies
  std::map<std::string, uint64_t, std::less<>> own_windows;
  uint64_t next_own = 0x7E0010;
  OverlaySink sink;
  std::atomic<uint64_t> created{0};
  std::atomic<uint64_t> alive{0};
};

TaskbarBooks& taskbar_books() {
  static auto* b = new TaskbarBooks();
  return *b;
}

bool taskbar_window_exists(Hwnd w) {
  {
    auto& b = taskbar_books();
    std::lock_guard lock(b.mutex);
    for (const auto& [label, h] : b.own_windows)
      if (h == value(w)) return true;
  }
  return sim::World::global().is_window(value(w));
}

class TaskbarListObject final : public TaskbarList3 {
 public:
  TaskbarListObject() {
    ++taskbar_books().created;
    ++taskbar_books().alive;
  }
  ~TaskbarListObject() { --taskbar_books().alive; }

  com::HResult query_interface(const com::Guid& iid, void** out) override {
    if (!out) return com::kPointer;
    *out = nullptr;
    if (!(iid == com::Unknown::kIid || iid == TaskbarList3::kIid)) return com::kNoInterface;
    *out = static_cast<TaskbarList3*>(this);
    add_ref();
    return com::kOk;
  }
  uint32_t add_ref() override { return ++refs_; }
  uint32_t release() override {
    const uint32_t n = --refs_;
    if (n == 0) delete this;
    if (n == UINT32_MAX) com::count_misuse();
    return n;
  }

  com::HResult set_overlay_icon(Hwnd window, Hicon icon, const char16_t* description) override {
    if (auto f = sim::planned("ITaskbarList3::SetOverlayIcon")) {
      if (f.empty) return com::kOk;
      com::set_error_info(com::to_hr(f.code), f.message);
      return com::to_hr(f.code);
    }
    if (!taskbar_window_exists(window)) return com::kInvalidArg;
    std::optional<TaskbarOverlay> now;
    Hicon copy{};
    if (value(icon) != 0) {
      auto picture = icon_picture(icon);
      if (!picture) return com::kInvalidArg;
      now = TaskbarOverlay{std::move(*picture), description ? description : u""};
      copy = desktop_icon_copy(icon);
    }
    auto& b = taskbar_books();
    OverlaySink sink;
    Hicon dropped{};
    {
      std::lock_guard lock(b.mutex);
      if (auto it = b.icons.find(value(window)); it != b.icons.end()) {
        dropped = it->second;
        b.icons.erase(it);
      }
      if (now) {
        b.overlays[value(window)] = *now;
        b.icons[value(window)] = copy;
      } else {
        b.overlays.erase(value(window));
      }
      sink = b.sink;
    }
    if (value(dropped) != 0) desktop_icon_release(dropped);
    if (sink) sink(window, now);
    return com::kOk;
  }

 private:
  std::atomic<uint32_t> refs_{1};
};

}  // namespace

void register_taskbar_class() {
  static std::once_flag once;
  std::call_once(once, [] {
    com::register_class(kClsidTaskbarList, [](const com::Guid& iid, void** out) -> com::HResult {
      auto* o = new TaskbarListObject();
      const com::HResult hr = o->query_interface(iid, out);
      o->release();
      return hr;
    });
  });
}

namespace {
// The class is known from process start, as on a real desktop.
[[maybe_unused]] const bool g_taskbar_registered = (register_taskbar_class(), true);
}  // namespace

std::optional<TaskbarOverlay> taskbar_overlay(Hwnd window) {
  auto& b = taskbar_books();
  std::lock_guard lock(b.mutex);
  auto it = b.overlays.find(value(window));
  if (it == b.overlays.end()) return std::nullopt;
  return it->second;
}

std::optional<Hicon> taskbar_overlay_icon(Hwnd window) {
  auto& b = taskbar_books();
  std::lock_guard lock(b.mutex);
  auto it = b.icons.find(value(window));
  if (it == b.icons.end()) return std::nullopt;
  return it->second;
}

uint64_t taskbar_objects_created() { return taskbar_books().created.load(); }
uint64_t taskbar_objects_alive() { return taskbar_books().alive.load(); }

void set_overlay_sink(OverlaySink sink) {
  auto& b = taskbar_books();
  std::lock_guard lock(b.mutex);
  b.sink = std::move(sink);
}

Hwnd own_window_handle(std::string_view label) {
  auto& b = taskbar_books();
  std::lock_guard lock(b.mutex);
  if (auto it = b.own_windows.find(label); it != b.own_windows.end()) return static_cast<Hwnd>(it->second);
  const uint64_t h = b.next_own;
  b.next_own += 0x10;
  b.own_windows.emplace(std::string(label), h);
  return static_cast<Hwnd>(h);
}

void own_window_made(std::string_view label, std::string_view title) {
  sim::World::global().add_own_window(value(own_window_handle(label)), kernel::current_process_id(),
                                      core::utf8_to_utf16_lossy(title));
}

void own_window_ended(std::string_view label) { sim::World::global().remove_own_window(value(own_window_handle(label))); }

std::optional<std::string> own_window_label(Hwnd window) {
  auto& b = taskbar_books();
  std::lock_guard lock(b.mutex);
  for (const auto& [label, h] : b.own_windows)
    if (h == value(window)) return label;
  return std::nullopt;
}

}  // namespace vedur::os::win
