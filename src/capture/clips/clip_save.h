#pragma once
// Clip save and clip trigger. A press of the clip bind (`request_clip_save`) passes a 400 ms
// bounce test and a 20 s test against a hotkey save still running, then saves on the async
// runtime and reports through "replay-clip-staged" / "replay-clip-error" (and a "Couldn't clip"
// toast when the main window lacks the focus). The page's `save_instant_replay_clip` runs the
// same save without the tests, events and toast.
//
// A clip is written to a temporary name in its game folder as the cut makes it (never whole in
// memory), flushed with the folder, then moved to "clip-{ms}.mp4" without replacing anything,
// all beneath the clips folder's handle and following no link; a name already taken moves on to
// the next free millisecond. The name is given in the clips folder in force once the clip is
// whole: a clip saved while the folder moves goes along with the move, or follows it. A whole
// clip is never removed because it could not follow: it keeps its name where it was cut, the
// move of it into the folder in force is recorded for the next start (clips_move_record.h), and
// the save fails with where the clip is.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "capture/clips/clip_cut.h"
#include "capture/clips/clip_record.h"
#include "capture/clips/clips_folder.h"
#include "capture/platform/detected_game.h"
#include "command/call.h"
#include "core/clock.h"
#include "core/result.h"
#include "core/runtime.h"
#include "os/shell/app.h"
#include "os/win/types.h"

namespace vedur::capture::clips {

inline constexpr std::string_view kClipSaveLogTarget = "app_lib::capture::clips::clip_save";
inline constexpr core::Duration kClipPressBounce = std::chrono::milliseconds(400);
inline constexpr core::Duration kClipSaveBusy = std::chrono::seconds(20);
inline constexpr std::string_view kClipStagedEvent = "replay-clip-staged";
inline constexpr std::string_view kClipErrorEvent = "replay-clip-error";

// A toast as the save posts it (the arguments of post_toast, in order).
struct ClipToast {
  std::string title;
  std::string body;
  std::optional<std::string> context;
  std::optional<std::string> icon_data;
  std::optional<std::string> icon_key;
  std::optional<std::string> tag;
  bool suppress_popup = false;
  uint32_t count = 0;
};

// What the save uses of the rest of the program. Empty members: see each.
struct ClipSaveDeps {
  core::Clock* clock = nullptr;      // null: the system clock (presses and file names)
  core::Runtime* runtime = nullptr;  // null: the process's runtime
  // The running game's executable name (game detection), or none.
  std::function<std::optional<std::string>()> detect_game_exe;
  // The clips folder in force when the save begins.
  std::function<Result<std::filesystem::path>()> resolve_clips_dir;
  // The application data folder: the clips folder in force once the clip is whole is read from
  // its setting (stage_clip_file), and a clip that cannot go there is recorded beside it. Empty:
  // the clip is named where it was written.
  AppDataDirFn app_data;
  // Cuts the ring into a clip handed to the sink as it is made (cut_replay_clip_to).
  std::function<Result<ClipCutWritten>(const ClipSink& sink)> cut;
  // The clip cue; empty: no cue is played.
  std::function<void()> play_cue;
  // The failure toast; empty: no toast is shown.
  std::function<void(ClipToast toast)> post_toast;
  // Hands `then` whether the window "main" has the keyboard focus, exactly once, from the
  // thread that may read it (the event loop); false when it cannot be read (no window, the loop
  // has ended). Returns without waiting for it. Empty: `then(false)` at once.
  std::function<void(std::function<void(bool focused)> then)> with_main_window_focus;
  // Emits an event with a JSON text payload; empty: fails.
  std::function<Status(std::string_view event, std::string payload_json)> emit;
  // The foreground window's label for the log ("none", "unknown" or the executable's name).
  std::function<std::string()> foreground_label;
};

// Asked just before a whole clip gets its name, by a save whose call someone else may answer
// first (the program's exit, os::shell::Responder::claim): false leaves the clip unnamed and
// removed, and the save fails with "the application is shutting down". Empty: always named.
using ClipClaim = std::function<bool()>;

class ClipSaver : public std::enable_shared_from_this<ClipSaver> {
 public:
  explicit ClipSaver(ClipSaveDeps deps);

  // The program's instance; its members are filled by wire_clip_save.
  static std::shared_ptr<ClipSaver> global();
  void set_deps(ClipSaveDeps deps);

  // A press of the clip bind from `source` ("raw-input" or "os-hotkey"). Returns at once.
  void request_clip_save(std::string_view source);
  // The hotkey save started by an accepted press (normally on the runtime). It reports with
  // the facilities it started with. On failure the toast and "replay-clip-error" follow the
  // focus answer, wherever and whenever that comes.
  void save_clip_task();
  // The page's save; `claim`: see ClipClaim.
  Result<ClipRecord> save_instant_replay_clip(const ClipClaim& claim = {});
  Result<ClipRecord> save_replay_clip();
  // The blocking part: cut, write, record.
  Result<ClipRecord> write_clip_task(const std::filesystem::path& clips_dir,
                                     const std::optional<std::string>& label);

 private:
  ClipSaveDeps deps() const;
  core::Clock& clock(const ClipSaveDeps& d) const;
  // save_replay_clip with the facilities `d`.
  Result<ClipRecord> save_replay_clip_with(const ClipSaveDeps& d, const ClipClaim& claim = {});
  // write_clip_task with the facilities `d`.
  Result<ClipRecord> write_clip_with(const ClipSaveDeps& d, const std::filesystem::path& clips_dir,
                                     const std::optional<std::string>& label, const ClipClaim& claim = {});

  mutable std::mutex deps_mutex_;
  ClipSaveDeps deps_;
  std::mutex last_press_mutex_;
  std::optional<core::Instant> last_press_;
  std::mutex save_start_mutex_;
  std::optional<core::Instant> save_start_;
};

// Writes a new clip in the game folder `folder` (created beneath `clips_dir` with no link
// followed), named "clip-{ms}.mp4" with ms from `now_ms` (read once the folder exists), moving
// on to the next free millisecond while a name is taken. `make` hands the clip's bytes to its
// sink piece by piece; the folder and the temporary file are made when the first piece comes,
// so a clip refused before it has any byte leaves nothing behind. Failure: `make`'s own text
// unchanged, "create clips dir: {}" or "write clip: {}", with the temporary file removed.
//
// `app_data`, when given, tells the clips folder in force once the clip is whole
// (resolve_clips_dir; without an application data folder the clip is named where it lies): the
// clip is named there (it follows a folder that was moved meanwhile, its game folder made
// there), at the clips folder's gate (clips_folder_gate.h), so that a move running then takes it
// along. A folder that cannot be opened (other than for its absence), or a setting file that
// cannot be read now, is not taken for a move. When the clip cannot go
// to the folder in force (the follow failed, the folder cannot be opened or told), it is named
// where it lies, the move of it there is recorded beside the setting file when that folder is
// known (record_kept_clip), and the save fails: "{why}; the clip is kept whole at {path}[,
// outside the clips folder in force {dir}, which it joins at the next start]". `claim`: see
// ClipClaim (asked holding the gate, before the clip is named where it is in force or where it
// is kept).
struct StagedClip {
  std::filesystem::path path;
  uint64_t created_ms = 0;
  uint64_t size_bytes = 0;
};
using ClipMaker = std::function<Status(const ClipSink& sink)>;
Result<StagedClip> stage_clip_file(const std::filesystem::path& clips_dir, std::string_view folder,
                                   const std::function<uint64_t()>& now_ms, const ClipMaker& make,
                                   const AppDataDirFn& app_data = {}, const ClipClaim& claim = {});
// The same for bytes already whole.
Result<StagedClip> stage_clip_file(const std::filesystem::path& clips_dir, std::string_view folder,
                                   const std::function<uint64_t()>& now_ms, std::string_view bytes,
                                   const AppDataDirFn& app_data = {}, const ClipClaim& claim = {});

// The clip bind's entry: `request_clip_save` on the program's saver.
void on_clip_shortcut(std::string_view source);

// "none" without a foreground window, "unknown" when its process name cannot be read, else
// the executable's name as the system reports it.
std::string foreground_window_label(std::optional<os::win::Hwnd> foreground);

// Hands `then` whether the application's window "main" has the keyboard focus, read on the
// event loop (the window's thread); false without the window. When the loop cannot read it,
// false too: at once on the calling thread when the loop has ended, or on the loop's thread
// when it ends before reading it. Never waits.
void with_main_window_focus(const os::shell::AppHandle& app, std::function<void(bool focused)> then);

// Fills the program's saver from the application: the clips folder, the cut of the program's
// replay, the main window's focus and the page events. Game detection (the save keeps the
// answer's executable name), the toast, the cue and the foreground window are given separately
// (empty: none).
void wire_clip_save(const os::shell::AppHandle& app,
                    std::function<std::optional<platform::DetectedGame>()> detect_game,
                    std::function<void(ClipToast)> post_toast, std::function<void()> play_cue,
                    std::function<std::optional<os::win::Hwnd>()> foreground_window);

// Command `save_instant_replay_clip`.
Result<command::Reply> save_instant_replay_clip_command(command::Call& call);

}  // namespace vedur::capture::clips
