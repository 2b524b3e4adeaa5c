#pragma once
// The taskbar's button list of the program's windows as COM hands it out (class TaskbarList,
// interface ITaskbarList3, in-process): here only the overlay icon a window's button shows.
// The taskbar keeps a copy of the icon's picture per window, so the caller may destroy its
// icon at once; tests and the control socket read it back. A desktop that draws overlays
// itself (the GTK shell puts it on the window icon) installs a sink that hears every change.
//
// The program's own top-level windows get their native handles here too (`own_window_handle`):
// a handle per window label, stable for the process; the desktop learns of each window by it as
// the shell makes the window (`own_window_made`).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "os/com/com.h"
#include "os/win/gdi.h"
#include "os/win/types.h"

namespace vedur::os::win {

struct TaskbarList3 : com::Unknown {
  static constexpr com::Guid kIid{0x5d1e2a31, 0x7c40, 0x4b2f, {0x91, 0x3a, 0x0e, 0x62, 0x44, 0x7d, 0x18, 0x03}};
  // Shows `icon` over the window's button, or removes the overlay when `icon` is null.
  // kInvalidArg for a window or icon that does not exist; fault "ITaskbarList3::SetOverlayIcon".
  virtual com::HResult set_overlay_icon(Hwnd window, Hicon icon, const char16_t* description) = 0;

 protected:
  ~TaskbarList3() = default;
};
inline constexpr com::Guid kClsidTaskbarList{0x5d1e2a31, 0x7c40, 0x4b2f, {0x91, 0x3a, 0x0e, 0x62, 0x44, 0x7d, 0x18, 0x10}};

// Registers the class with os/com (idempotent; done before the first use of this module).
void register_taskbar_class();

struct TaskbarOverlay {
  IconPicture picture;
  std::u16string description;
};
std::optional<TaskbarOverlay> taskbar_overlay(Hwnd window);
// The taskbar's own copy of the overlay icon (read it with GetIconInfo; do not destroy it).
std::optional<Hicon> taskbar_overlay_icon(Hwnd window);
// Taskbar objects created, and alive now.
uint64_t taskbar_objects_created();
uint64_t taskbar_objects_alive();

using OverlaySink = std::function<void(Hwnd window, const std::optional<TaskbarOverlay>& overlay)>;
void set_overlay_sink(OverlaySink sink);

// The native handle of the program's own window with this label.
Hwnd own_window_handle(std::string_view label);
// The shell tells the desktop of the program's own window `label` as it makes it (titled
// `title`) and as it ends it: the desktop knows it by own_window_handle(label) as a window of the
// program's process (sim::World::add_own_window), one that can be put in front.
void own_window_made(std::string_view label, std::string_view title);
void own_window_ended(std::string_view label);
// The label of one of the program's own windows, by handle.
std::optional<std::string> own_window_label(Hwnd window);

}  // namespace vedur::os::win
