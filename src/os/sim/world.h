#pragma once
// The simulated desktop that the platform stand-ins share: top-level windows in Z order,
// processes with their image paths and trees, monitors, the GPU adapter, and what each process
// plays. One World serves the whole process (World::global()); tests build their own desktops
// with World::load or construct a World of their own to test it alone.
//
// A World holds state and answers questions about it; it makes no decision that belongs to the
// code above the stand-ins (no filters, no thresholds, no texts). Every mutation bumps the
// generation counter and tells the listeners, so capture sessions can notice a closed or
// resized window.
//
// Threads: every method may be called from any thread. Listeners run on the mutating thread
// after the World's lock is released.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.h"
#include "core/result.h"
#include "os/sim/keyboard.h"

namespace vedur::os::sim {

struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  int64_t width() const { return int64_t{right} - left; }
  int64_t height() const { return int64_t{bottom} - top; }
  bool empty() const { return width() <= 0 || height() <= 0; }
  bool operator==(const Rect&) const = default;
};

Rect intersect(const Rect& a, const Rect& b);

// Where a minimised top-level window is parked, and its size there (a caption stub).
inline constexpr int32_t kParkedLeft = -32000;
inline constexpr int32_t kParkedTop = -32000;
inline constexpr int32_t kParkedWidth = 160;
inline constexpr int32_t kParkedHeight = 28;

// The longest edge of a whole picture of one window or monitor (window_picture,
// monitor_picture); larger ones fail rather than allocate gigabytes.
inline constexpr int64_t kMaxPictureEdge = 32768;

// A picture of BGRA pixels, rows top to bottom without padding.
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> bgra;
};

// What a window shows. Static pictures depend on the seed and colour only; moving pictures
// change with time (a scrolling gradient and a bouncing block) and carry the picture time in
// milliseconds, big-endian, as grey levels in the first four pixels of the top row. A window
// showing None draws nothing on screen (the desktop's own windows) and reads back black.
// Counter pictures change with time too: they show the picture time in milliseconds as a code
// of big black and white blocks (laid out in SCENARIO.md) that survives lossy encoding, so a
// receiver can tell which captured frame it decoded.
// A stretch of picture time during which a picture shows plain white instead of itself.
struct Flash {
  core::Duration at{};
  core::Duration length{};
  bool covers(core::Duration t) const { return t >= at && t < at + length; }
};

struct Picture {
  enum class Kind { Static, Moving, None, Counter };
  Kind kind = Kind::Static;
  uint32_t color = 0x3A6EA5;  // 0xRRGGBB, the body colour
  uint32_t seed = 1;
  std::vector<Flash> flashes;  // white at these picture times
};

// Whether the picture changes with the picture time (a compositor draws it at every refresh).
inline bool changes_with_time(const Picture& p) {
  return p.kind == Picture::Kind::Moving || p.kind == Picture::Kind::Counter || !p.flashes.empty();
}

// An icon resource: a square colour bitmap with or without alpha, or a mask-only (monochrome)
// icon.
struct IconSpec {
  enum class Kind { Alpha, Opaque, MaskOnly };
  Kind kind = Kind::Alpha;
  int32_t size = 32;
  uint32_t color = 0xE07020;  // 0xRRGGBB
  uint32_t seed = 1;
};

// What a process plays: a sine tone of the given frequency and peak level (0..1).
struct AudioTone {
  double frequency_hz = 440.0;
  double level = 0.25;
  bool operator==(const AudioTone&) const = default;
};

// A tone a process plays only for a stretch of picture time (on top of its steady tone).
struct ToneBurst {
  core::Duration at{};
  core::Duration length{};
  double frequency_hz = 1000.0;
  double level = 0.5;
  bool operator==(const ToneBurst&) const = default;
};

struct Window {
  uint64_t handle = 0;
  std::string key;  // the scenario's name for it, if any
  uint32_t pid = 0;
  uint32_t tid = 0;
  std::u16string class_name;
  std::u16string title;
  uint32_t style = 0;
  uint32_t ex_style = 0;
  uint64_t owner = 0;
  bool visible = true;
  bool minimized = false;
  bool cloaked = false;
  Rect rect;  // the restored frame on the virtual screen
  Picture picture;
  std::optional<IconSpec> class_icon;
  std::optional<IconSpec> class_icon_small;
};

// The window's frame as the system reports it: the parked caption stub while minimised.
Rect frame_rect(const Window& w);
// Whether the window shows on screen: visible, not minimised, not cloaked, not empty, and it
// has a picture.
bool shows_on_screen(const Window& w);

struct Process {
  uint32_t pid = 0;
  uint32_t parent_pid = 0;
  std::u16string image_path;  // empty: the path cannot be read
  std::u16string exe_file;    // the snapshot's file name; empty: taken from image_path
  bool query_denied = false;  // opening it for a query is refused (a protected process)
  uint32_t threads = 1;
  std::optional<AudioTone> audio;      // none: silent
  std::vector<ToneBurst> bursts;       // short tones at given picture times
  std::optional<IconSpec> file_icon;   // the first icon of its image file, if it has one
};

struct Monitor {
  uint64_t handle = 0;
  std::u16string device;  // the display device name, such as \\.\DISPLAY1
  Rect rect;
  Rect work;
  uint32_t refresh_hz = 60;
  uint32_t bits_per_pixel = 32;
  bool primary = false;
};

// What one hardware encoder runtime of the adapter's driver can do (the NVENC-shaped and the
// AMF-shaped runtime alike). An absent runtime is not installed: loading its library fails as
// a missing module.
struct EncoderRuntimeProfile {
  bool present = false;
  // The runtime's version: for NVENC the highest API version the driver supports,
  // (major << 4) | minor; for AMF the runtime version packed as major in bits 48-63, minor
  // 32-47, release 16-31 and build 0-15.
  uint64_t version = 0;
  bool av1 = true;
  bool h264 = true;
  bool ten_bit = true;               // AV1 at 10 bits per sample
  uint32_t temporal_layers = 3;      // the most temporal layers an AV1 stream may have (1: none)
  bool reference_invalidation = true;
  uint32_t max_sessions = 8;         // concurrent encoder sessions; 0: no limit
  // The most temporal layers a capability query reports (NVENC), which a driver may put below
  // what it encodes; 0: temporal_layers.
  uint32_t reported_temporal_layers = 0;
  bool operator==(const EncoderRuntimeProfile&) const = default;
};

// One hardware encoder transform the Media Foundation platform lists.
struct MfEncoderProfile {
  std::string name;  // the friendly name; empty: the transform has none
  enum class Codec { Av1, H264 };
  Codec codec = Codec::H264;
  uint32_t vendor_id = 0;
  bool async = true;  // an asynchronous transform (it has an event generator)
  bool operator==(const MfEncoderProfile&) const = default;
};

// The GPU the stand-ins pretend to have, with its driver's encoder runtimes. The GPU
// stand-in's further abilities (hardware driver, video processor, feature level) live in the
// scenario's "gpu" section and are read by the GPU stand-in itself.
struct GpuAdapter {
  std::string description = "Vedur Simulated GPU";
  uint32_t vendor_id = 0x1D1D;
  uint32_t device_id = 0x0001;
  uint64_t dedicated_video_memory = 8ull << 30;
  // The user-mode driver version, four 16-bit parts most significant first; none when the
  // adapter does not answer it.
  std::optional<uint64_t> driver_version = (uint64_t{31} << 48) | (uint64_t{15} << 16) | 5123;
  EncoderRuntimeProfile nvenc;
  EncoderRuntimeProfile amf;
  std::vector<MfEncoderProfile> mf_encoders;  // in the order the platform lists them
};

// One variable of the process environment the program sees. Names compare as the system
// compares them (ASCII letters without regard to case); the value is UTF-16 and may hold
// unpaired surrogates.
struct EnvironmentVariable {
  std::u16string name;
  std::u16string value;
  bool operator==(const EnvironmentVariable&) const = default;
};

// Where a Windows path of the simulated machine lies on the real file system: every path at
// or below `windows_path` (a drive-rooted path, a folder or a single file) is the same path
// below `real_path` (absolute).
struct DriveMapping {
  std::u16string windows_path;
  std::string real_path;
  bool operator==(const DriveMapping&) const = default;
};

// One value of the simulated registry: its type (REG_SZ is 1, REG_DWORD 4, ...) and its bytes
// as stored. A text value is UTF-16 little-endian; it need not end in a NUL, and it may hold
// unpaired surrogates or an odd number of bytes, as values written by other programs may.
struct RegistryValue {
  std::u16string name;  // empty: the key's default value
  uint32_t type = 0;
  std::vector<uint8_t> data;
  bool operator==(const RegistryValue&) const = default;
};

// One key with its values: `path` is the full path from the root key, such as
// HKEY_CURRENT_USER\Software\Vendor. Keys and value names compare without regard to case.
struct RegistryKey {
  std::u16string path;
  std::vector<RegistryValue> values;
  bool operator==(const RegistryKey&) const = default;
};

// A whole desktop: what a scenario describes and what World::load installs.
struct Desktop {
  std::vector<Monitor> monitors;         // in the system's enumeration order
  std::vector<Process> processes;        // in the snapshot's order
  std::vector<Window> windows;           // top-level windows in Z order, topmost first
  uint32_t self_pid = 0;                 // the process id the program itself runs as
  uint32_t webview_browser_pid = 0;      // the web view's browser process (0: none)
  GpuAdapter gpu;
  std::vector<EnvironmentVariable> environment;  // the program's environment
  std::vector<DriveMapping> drives;              // the drive map
  std::vector<RegistryKey> registry;             // the registry's keys that hold values
  // Sections of the scenario that other stand-ins read for themselves ("gpu", "audio",
  // "encoders", ...), each kept as written, as its JSON text.
  std::map<std::string, std::string> sections;
};

struct Change {
  enum class Kind {
    Reset,          // the whole desktop was replaced
    WindowAdded,
    WindowChanged,  // moved, resized, minimised, restored, shown, hidden, retitled, raised
    WindowClosed,
    ProcessStarted,
    ProcessEnded,
    ProcessChanged,  // its audio changed
    MonitorChanged,  // a monitor was added, removed or changed
  };
  Kind kind = Kind::Reset;
  uint64_t handle = 0;  // the window or monitor handle, or the process id
};

class World {
 public:
  World();
  explicit World(Desktop desktop);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The process's world. It starts with the built-in desktop; the program loads its scenario
  // into it from main (see scenario.h), and tests load their own desktops. It reads no
  // environment variable.
  static World& global();

  // Replaces the whole desktop. Handles and process ids of the new desktop that are 0 are
  // assigned; handles that are given are kept.
  void load(Desktop desktop);
  Desktop snapshot() const;

  // --- questions ---------------------------------------------------------------------------
  std::optional<Window> window(uint64_t handle) const;
  bool is_window(uint64_t handle) const;
  // Live top-level windows, topmost first.
  std::vector<uint64_t> window_order() const;
  std::vector<Window> windows() const;
  std::optional<Rect> window_frame(uint64_t handle) const;

  std::optional<Process> process(uint32_t pid) const;
  std::vector<Process> processes() const;
  // The process and all its descendants, the root first, then breadth first.
  std::vector<uint32_t> process_tree(uint32_t root) const;
  // The live top-level windows of a process, topmost first.
  std::vector<uint64_t> windows_of_process(uint32_t pid) const;

  std::vector<Monitor> monitors() const;
  std::optional<Monitor> monitor(uint64_t handle) const;
  // The monitor that a rectangle overlaps most; with no overlap, the nearest one (or none
  // when `nearest` is false, or when there are no monitors).
  std::optional<Monitor> monitor_for_rect(const Rect& r, bool nearest) const;
  // The bounding box of all monitors.
  Rect virtual_screen() const;

  uint32_t self_pid() const;
  uint32_t webview_browser_pid() const;
  GpuAdapter gpu() const;
  std::vector<EnvironmentVariable> environment() const;
  std::vector<DriveMapping> drives() const;
  // Sets (or with none, removes) one variable of the program's environment.
  void set_environment_variable(std::u16string name, std::optional<std::u16string> value);
  std::vector<RegistryKey> registry() const;
  // Sets (or with none, removes) one value of a key; a key is made when missing.
  void set_registry_value(std::u16string key, std::u16string name, std::optional<RegistryValue> value);
  // Makes a key (with no values) when missing; true when it was made now.
  bool create_registry_key(std::u16string key);
  // A section of the scenario for another stand-in; null when absent.
  nlohmann::json section(const std::string& name) const;
  // What a process plays right now: none when it is silent or gone.
  std::optional<AudioTone> audio_of(uint32_t pid) const;

  // --- pictures ----------------------------------------------------------------------------
  // The clock that drives moving pictures (null: the system clock). Picture time counts from
  // the moment the clock was set (or the World was made).
  void set_clock(core::Clock* clock);
  core::Clock& clock() const;
  core::Duration picture_time() const;
  // The instant at which picture time 0 lies on the clock.
  core::Instant picture_epoch() const;

  // The window's own content at its current frame size, at picture time `t`. Fails for a
  // closed window or an empty frame.
  Result<Image> window_picture(uint64_t handle, core::Duration t) const;
  // Draws the window's content into `dst` (BGRA, `stride` bytes a row) for the part of the
  // window given by `area` in window coordinates; `dst` receives area.width() x area.height().
  Status render_window(uint64_t handle, core::Duration t, const Rect& area, uint8_t* dst,
                       size_t stride) const;
  // What the screen shows over `area` (virtual-screen coordinates): each monitor's desktop
  // background with the on-screen windows drawn bottom to top; black outside the monitors.
  void render_screen(const Rect& area, core::Duration t, uint8_t* dst, size_t stride) const;
  Result<Image> monitor_picture(uint64_t handle, core::Duration t) const;

  // --- changes -----------------------------------------------------------------------------
  uint64_t add_window(Window w);
  Status close_window(uint64_t handle);
  Status minimize(uint64_t handle);
  Status restore(uint64_t handle);
  Status resize(uint64_t handle, int32_t width, int32_t height);
  Status move(uint64_t handle, const Rect& rect);
  Status set_visible(uint64_t handle, bool visible);
  Status set_cloaked(uint64_t handle, bool cloaked);
  Status set_title(uint64_t handle, std::u16string title);
  // Brings the window to the top of the Z order.
  Status raise(uint64_t handle);

  // --- keyboard and focus ------------------------------------------------------------------
  // The keyboard of the machine (see keyboard.h); it lives as long as the World.
  Keyboard& keyboard() { return keyboard_; }
  // The window in front, which has the keyboard focus: the one set last while it lives; 0
  // when none is (at start, after a clear, or once it closed).
  uint64_t foreground_window() const;
  // The process owning the window in front; 0 when no window is in front.
  uint32_t foreground_pid() const;
  // Puts a window in front (0: none). Fails for a handle that names no window.
  Status set_foreground_window(uint64_t handle);

  // --- the program's own windows -------------------------------------------------------------
  // The program's own top-level windows are its shell's, which tells the desktop of each as it
  // makes and ends it (os/win/taskbar.h). The desktop knows such a window by its handle, as a
  // window of the program's process `pid` with its title (window, is_window; it can be put in
  // front), but neither lists it among its windows (window_order, windows) nor draws it: its
  // picture is the shell's. A scenario's desktop loaded later keeps them; telling of a handle
  // again replaces what was told.
  void add_own_window(uint64_t handle, uint32_t pid, std::u16string title);
  void remove_own_window(uint64_t handle);

  uint32_t start_process(Process p);
  // Ends the process and closes its windows.
  Status end_process(uint32_t pid);
  Status set_audio(uint32_t pid, std::optional<AudioTone> tone);

  uint64_t add_monitor(Monitor m);
  Status remove_monitor(uint64_t handle);

  // Counts every change; starts at 0 for an empty World.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Listeners run on the thread that made the change, after the World's lock is released. A
  // call may still be running on another thread when unsubscribe returns, so a listener holds
  // what it uses by shared or weak ownership, never by a raw pointer to its subscriber.
  using Listener = std::function<void(const Change&)>;
  uint64_t subscribe(Listener listener);
  void unsubscribe(uint64_t id);

 private:
  struct State;

  template <class Fn>
  Status mutate_window(uint64_t handle, Fn&& fn);
  void changed(const Change& change);
  void render_window_locked(const Window& w, core::Duration t, const Rect& area, uint8_t* dst,
                            size_t stride) const;

  // With mutex_ held: the window of that handle, the desktop's or one of the program's own.
  const Window* find_any_window_locked(uint64_t handle) const;

  mutable std::shared_mutex mutex_;
  std::unique_ptr<State> state_;
  std::vector<Window> own_windows_;  // the program's own, as its shell told them (under mutex_)
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> foreground_{0};
  Keyboard keyboard_;

  mutable std::mutex clock_mutex_;
  core::Clock* clock_ = nullptr;
  core::Instant epoch_;

  std::mutex listeners_mutex_;
  std::map<uint64_t, std::shared_ptr<Listener>> listeners_;
  uint64_t next_listener_ = 1;
};

}  // namespace vedur::os::sim
