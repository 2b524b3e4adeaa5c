#pragma once
// The window-state facility: remembers each window's size, position and maximized state (and,
// when asked, its visibility, decorations and full-screen state) in one JSON file in the
// application's configuration folder, and puts them back when the window is created.
//
// The file is a JSON object with one member per window label, each an object whose members
// are, in this order: "width", "height" (the inner size), "x", "y", "prev_x", "prev_y" (the
// outer frame's top-left corner on the desktop), "maximized", "visible", "decorated",
// "fullscreen"; sizes and positions are whole logical pixels. "x"/"y" is where the window
// stands when it is neither maximized, minimized nor full screen, and where a restore puts it;
// "prev_x"/"prev_y" is where it stood at the latest save whatever its state (for a maximized
// window, the corner of the monitor it was maximized on). The file is replaced whole on every
// save (a temporary file renamed over it). A damaged file, a damaged entry or a position that
// would put the window off every monitor is ignored with a warning.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "os/shell/app.h"

namespace vedur::os::shell::plugins {

// What is kept, as a bit set.
enum StateFlag : uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
};
inline constexpr uint32_t kAllStateFlags = 63;

inline constexpr const char* kWindowStateTarget = "window_state";

struct SavedWindow {
  int64_t width = 0, height = 0;
  int64_t x = 0, y = 0;
  int64_t prev_x = 0, prev_y = 0;
  bool maximized = false, visible = true, decorated = true, fullscreen = false;
  bool operator==(const SavedWindow&) const = default;
};

// The file's windows in their order, and what was wrong with entries that were left out.
struct WindowStateFile {
  std::vector<std::pair<std::string, SavedWindow>> windows;
  std::vector<std::string> problems;

  const SavedWindow* find(std::string_view label) const;
  void put(std::string label, SavedWindow saved);
};

// Reads the file's text. A text that is not a JSON object fails; an entry that is not an object
// with every member of the right type (sizes 0..2^31-1, positions within the 32-bit signed
// range, integers) is left out and named in `problems`.
Result<WindowStateFile> parse_window_state(std::string_view text);
std::string render_window_state(const WindowStateFile& file);

// What a save reads from a live window.
struct LiveWindow {
  double width = 0, height = 0, x = 0, y = 0;
  bool maximized = false, minimized = false, fullscreen = false;
  bool visible = true, decorated = true;
};

// The entry after a save with `flags`: the size only when both dimensions are non-zero, and
// size and position only while the window is neither maximized, minimized nor full screen;
// "prev_x"/"prev_y" follow the window unless it is minimized. A window without an entry starts
// from what it shows now.
SavedWindow apply_live(const std::optional<SavedWindow>& old, const LiveWindow& live, uint32_t flags);

// A monitor's area on the desktop.
struct MonitorArea {
  int64_t x = 0, y = 0, width = 0, height = 0;
};

// Whether a window of this size standing at (x, y) can be reached: a piece of its top band (the
// top 40 rows, 100 columns wide; the whole band of a smaller window) lies on one monitor.
bool reachable_on(std::span<const MonitorArea> monitors, int64_t x, int64_t y, int64_t width,
                  int64_t height);

// The most the state file holds. A larger one is no file of the program's: it is not read (the
// saved state is ignored, with a warning), and a save that would write more keeps only the
// windows open now, or fails.
inline constexpr uint64_t kLargestWindowStateFile = 1 << 20;

struct WindowStateSettings {
  uint32_t flags = kAllStateFlags;  // what is saved at exit and restored at creation
  std::string filename = ".window-state.json";
  std::vector<std::string> denylist;            // windows never saved or restored
  std::vector<std::string> skip_initial_state;  // windows not restored when created
};

// The facility. Set up, it is found by save_window_state and restore_window_state through the
// application's managed state. When the loop is ready it restores every window that exists
// (the configured ones); when the application ends it saves every window (a failure is
// dropped). Its page commands: "filename" (the file's name), "save_window_state"
// {"flags"} and "restore_state" {"label", "flags"}.
class WindowStatePlugin final : public Plugin {
 public:
  explicit WindowStatePlugin(WindowStateSettings settings) : settings_(std::move(settings)) {}
  std::string_view name() const override { return "window-state"; }
  Result<std::optional<int>> setup(AppCore& app) override;
  void on_ready(const AppHandle& app) override;
  void on_exit(const AppHandle& app) override;
  bool command(std::string_view command, CommandRequest& request) override;

 private:
  WindowStateSettings settings_;
};

// Saves the state of every window of `app` (but those on the deny list) with `flags`, on the
// event-loop thread: the file's other entries stay as they were. Fails when the application
// has no window-state facility, its folder cannot be resolved or the file cannot be written.
// The file is replaced whole (a reader sees the old one or the new one); a link, FIFO, folder or
// the like standing at its name is left alone, and a warning says so (once, until it changes).
Status save_window_state(const AppHandle& app, uint32_t flags);

// Puts back what the file holds for `window` with `flags`, on the event-loop thread: size,
// then position (unless it would leave the window off every monitor), then the maximized,
// visible, decorated and full-screen states. Nothing happens for a window without an entry;
// a damaged file or entry is skipped with a warning.
Status restore_window_state(const AppHandle& app, Window& window, uint32_t flags);

}  // namespace vedur::os::shell::plugins
