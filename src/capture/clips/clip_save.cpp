#include "capture/clips/clip_save.h"

#include <utility>

#include "capture/clips/clips_folder_gate.h"
#include "capture/clips/replay_session.h"
#include "capture/clips/staged_access.h"
#include "capture/platform/process.h"
#include "core/log.h"
#include "os/fs/dir_handle.h"
#include "os/fs/tree.h"
#include "os/shell/exit_text.h"

namespace vedur::capture::clips {

namespace {

// A clash of clip names moves on by one millisecond at a time, this many times at most.
constexpr int kClipNameTries = 1000;

std::string clip_error_payload(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

namespace {

// Pieces smaller than this are gathered and written together.
constexpr size_t kStageWriteBytes = 1 << 20;
// A whole clip follows the clips folder to where it is in force at most this many times.
constexpr int kClipFolderChanges = 16;

FolderIdentity folder_identity(const os::fs::ItemStat& item) { return {item.device, item.inode}; }

// The clip's temporary file while it is written: made when the first piece comes, written in
// large pieces, removed unless it becomes the clip.
class StagingFile {
 public:
  StagingFile(const std::filesystem::path& clips_dir, std::string_view folder,
              const std::function<uint64_t()>& now_ms, const ClipsDirFn& clips_dir_now)
      : clips_dir_(clips_dir), folder_(folder), now_ms_(now_ms), clips_dir_now_(clips_dir_now) {}
  ~StagingFile() {
    if (file_.valid()) (void)file_.close();
    if (!temp_.empty()) (void)game_.remove_file(temp_);
  }
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  // The first failure's text, once there was one.
  const std::optional<std::string>& failed() const { return failed_; }

  Status add(std::span<const uint8_t> piece) {
    if (failed_) return Err(*failed_);
    if (!opened_) {
      if (auto opened = open(); !opened) return fail(opened.error());
    }
    size_ += piece.size();
    const std::string_view bytes(reinterpret_cast<const char*>(piece.data()), piece.size());
    if (pending_.size() + bytes.size() <= kStageWriteBytes) {
      pending_.append(bytes);
      return Ok();
    }
    if (auto w = write_pending(); !w) return w;
    if (bytes.size() < kStageWriteBytes) {
      pending_.append(bytes);
      return Ok();
    }
    if (auto w = file_.write_all(bytes); !w) return fail("write clip: " + w.error().text);
    return Ok();
  }

  // Flushes the whole file and gives it its clip name in the clips folder in force.
  Result<StagedClip> finish() {
    if (failed_) return Err(*failed_);
    if (!opened_) {
      if (auto opened = open(); !opened) return Err(fail(opened.error()).error());
    }
    auto failing = [&](const std::string& text) -> Result<StagedClip> { return Err(fail("write clip: " + text).error()); };
    if (auto w = write_pending(); !w) return Err(w.error());
    if (auto st = file_.sync(); !st) return failing(st.error().text);
    if (auto c = file_.close(); !c) return failing(c.error().text);
    if (auto st = game_.sync(); !st) return failing(st.error().text);
    // The name is given holding the clips folder's gate, in the folder in force then: a move that
    // began meanwhile takes the clip along, one that has ended has the clip follow it first.
    ClipsFolderGate& gate = ClipsFolderGate::global();
    for (int changes = 0;; ++changes) {
      ClipsFolderGate::Held held = gate.hold();
      auto elsewhere = folder_in_force_elsewhere();
      if (!elsewhere) return name_clip(held);
      held.unlock();
      if (changes == kClipFolderChanges) return failing("the clips folder kept changing while the clip was saved");
      if (auto followed = follow(*elsewhere); !followed) return Err(followed.error());
    }
  }

 private:
  Status fail(std::string text) {
    if (!failed_) failed_ = std::move(text);
    return Err(*failed_);
  }

  Status write_pending() {
    if (pending_.empty()) return Ok();
    auto w = file_.write_all(pending_);
    pending_.clear();
    if (!w) return fail("write clip: " + w.error().text);
    return Ok();
  }

  // The clip's name in its game folder, noted at the gate (whose hold `held` is).
  Result<StagedClip> name_clip(ClipsFolderGate::Held& held) {
    uint64_t created_ms = created_ms_;
    for (int i = 0; i < kClipNameTries; ++i, ++created_ms) {
      std::string name = fmt::format("clip-{}.mp4", created_ms);
      auto moved = game_.rename_noreplace(temp_, name);
      if (!moved) return Err(fail("write clip: " + moved.error().text).error());
      if (!*moved) continue;
      temp_.clear();
      ClipsFolderGate::global().saved(held, base_id_, std::string(folder_), name);
      held.unlock();
      if (auto st = game_.sync(); !st) {
        // The clip is whole and flushed under its name; only the folder entry may not be yet.
        LOG_WARN(kClipSaveLogTarget, "[Replay] clip folder not flushed: {}", st.error().text);
      }
      return StagedClip{game_.path() / name, created_ms, size_};
    }
    return Err(fail(fmt::format("write clip: no free clip name in {}", path_text(game_.path()))).error());
  }

  // The clips folder in force when it is another than the one the clip lies in; none when it is
  // the same, or when none can be had (the clip then stays where it is).
  std::optional<std::filesystem::path> folder_in_force_elsewhere() const {
    if (!clips_dir_now_) return std::nullopt;
    auto dir = clips_dir_now_();
    if (!dir) return std::nullopt;
    auto opened = os::fs::open_dir(*dir);
    auto id = opened ? os::fs::stat_dir(*opened) : tl::unexpected(opened.error());
    if (id && folder_identity(*id) == base_id_) return std::nullopt;
    return std::move(*dir);
  }

  // Moves the whole temporary file into its game folder in the clips folder `dir` (made when
  // missing): renamed, or across file systems copied whole and flushed before it has a name.
  Status follow(const std::filesystem::path& dir) {
    auto base = os::fs::open_or_create_dir(dir);
    if (!base) return fail(fmt::format("create clips dir: {}", base.error().text));
    auto id = os::fs::stat_dir(*base);
    if (!id) return fail("write clip: " + id.error().text);
    auto game = base->open_or_create_subdir(folder_);
    if (!game) return fail(fmt::format("create clips dir: {}", game.error().text));
    for (int i = 0;; ++i) {
      std::string temp = temp_name(i);
      auto moved = os::fs::rename_noreplace_between(game_, temp_, *game, temp);
      if (!moved && moved.error().code == EXDEV) {
        moved = os::fs::copy_to_new_file_between(game_, temp_, *game, temp);
        if (moved) (void)game_.remove_file(temp_);
      }
      if (moved) {
        game_ = std::move(*game);
        base_id_ = folder_identity(*id);
        temp_ = std::move(temp);
        return Ok();
      }
      if (moved.error().code != EEXIST || i + 1 >= kClipNameTries) return fail("write clip: " + moved.error().text);
    }
  }

  std::string temp_name(int i) const { return fmt::format(".clip-{}-{}.part", created_ms_, i); }

  // The game folder, the clip's millisecond (read once the folder exists) and the temporary
  // file, under a name no listing takes for a clip.
  Status open() {
    auto base = os::fs::open_or_create_dir(clips_dir_);
    if (!base) return Errf("create clips dir: {}", base.error().text);
    auto id = os::fs::stat_dir(*base);
    if (!id) return Errf("write clip: {}", id.error().text);
    base_id_ = folder_identity(*id);
    auto game = base->open_or_create_subdir(folder_);
    if (!game) return Errf("create clips dir: {}", game.error().text);
    game_ = std::move(*game);
    created_ms_ = now_ms_();
    for (int i = 0;; ++i) {
      std::string temp = temp_name(i);
      auto created = game_.create_new_file(temp);
      if (created) {
        file_ = std::move(*created);
        temp_ = std::move(temp);
        opened_ = true;
        pending_.reserve(kStageWriteBytes);
        return Ok();
      }
      if (created.error().code != EEXIST || i + 1 >= kClipNameTries) {
        return Errf("write clip: {}", created.error().text);
      }
    }
  }

  const std::filesystem::path& clips_dir_;
  std::string_view folder_;
  const std::function<uint64_t()>& now_ms_;
  const ClipsDirFn& clips_dir_now_;
  FolderIdentity base_id_;  // the clips folder the clip lies in
  os::fs::DirHandle game_;
  os::fs::FileHandle file_;
  bool opened_ = false;
  std::string temp_;  // empty once it has become the clip (or before it is made)
  uint64_t created_ms_ = 0;
  uint64_t size_ = 0;
  std::string pending_;
  std::optional<std::string> failed_;
};

}  // namespace

Result<StagedClip> stage_clip_file(const std::filesystem::path& clips_dir, std::string_view folder,
                                   const std::function<uint64_t()>& now_ms, const ClipMaker& make,
                                   const ClipsDirFn& clips_dir_now) {
  StagingFile staging(clips_dir, folder, now_ms, clips_dir_now);
  Status made = make([&staging](std::span<const uint8_t> piece) { return staging.add(piece); });
  // A failure of the file comes first: the maker may have passed it on in its own words.
  if (staging.failed()) return Err(*staging.failed());
  if (!made) return Err(made.error());
  return staging.finish();
}

Result<StagedClip> stage_clip_file(const std::filesystem::path& clips_dir, std::string_view folder,
                                   const std::function<uint64_t()>& now_ms, std::string_view bytes,
                                   const ClipsDirFn& clips_dir_now) {
  return stage_clip_file(
      clips_dir, folder, now_ms,
      [bytes](const ClipSink& sink) {
        return sink(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      },
      clips_dir_now);
}

ClipSaver::ClipSaver(ClipSaveDeps deps) : deps_(std::move(deps)) {}

std::shared_ptr<ClipSaver> ClipSaver::global() {
  static std::shared_ptr<ClipSaver>* saver =
      new std::shared_ptr<ClipSaver>(std::make_shared<ClipSaver>(ClipSaveDeps{}));
  return *saver;
}

void ClipSaver::set_deps(ClipSaveDeps deps) {
  std::lock_guard lock(deps_mutex_);
  deps_ = std::move(deps);
}

ClipSaveDeps ClipSaver::deps() const {
  std::lock_guard lock(deps_mutex_);
  return deps_;
}

core::Clock& ClipSaver::clock(const ClipSaveDeps& d) const {
  return d.clock ? *d.clock : core::system_clock();
}

void ClipSaver::request_clip_save(std::string_view source) {
  const ClipSaveDeps d = deps();
  const core::Instant now = clock(d).now();
  {
    std::lock_guard lock(last_press_mutex_);
    if (last_press_ && now - *last_press_ < kClipPressBounce) return;
    last_press_ = now;
  }
  {
    std::lock_guard lock(save_start_mutex_);
    if (save_start_) {
      const core::Duration running = now - *save_start_;
      if (running < kClipSaveBusy) return;
      LOG_WARN(kReplayLogTarget, "[Replay] previous clip never finished ({:.1f}s ago) — taking the press anyway",
               std::chrono::duration<double>(running).count());
    }
    save_start_ = now;
  }
  if (core::log::Logger::global().enabled(kReplayLogTarget, core::log::Level::Info)) {
    std::string label = d.foreground_label ? d.foreground_label() : std::string("unknown");
    LOG_INFO(kReplayLogTarget, "[Replay] clip bind pressed via {} (foreground: {})", source, label);
  }
  core::Runtime& runtime = d.runtime ? *d.runtime : core::Runtime::global();
  std::shared_ptr<ClipSaver> self = shared_from_this();
  Status spawned = runtime.run_blocking([self] { self->save_clip_task(); });
  if (!spawned) {
    LOG_WARN(kReplayLogTarget, "[Replay] hotkey clip failed: {}", spawned.error());
    std::lock_guard lock(save_start_mutex_);
    save_start_.reset();
  }
}

void ClipSaver::save_clip_task() {
  // The save reports to the application it started for, even when that one lets go of it
  // meanwhile (its exit).
  const ClipSaveDeps d = deps();
  Result<ClipRecord> saved = save_replay_clip_with(d);
  {
    std::lock_guard lock(save_start_mutex_);
    save_start_.reset();
  }
  if (saved) {
    Status emitted = d.emit ? d.emit(kClipStagedEvent, serialize_clip_record(*saved))
                            : Status(Err("no page to emit to"));
    if (!emitted) {
      LOG_ERROR(kReplayLogTarget,
                "[Replay] failed to emit replay-clip-staged: {} — clip is on disk but the nav card won't show it",
                emitted.error());
    }
    return;
  }
  std::string text = std::move(saved.error());
  LOG_WARN(kReplayLogTarget, "[Replay] hotkey clip failed: {}", text);
  // The window's focus is the event loop's to read: the toast and the event follow its answer.
  auto report = [post_toast = d.post_toast, emit = d.emit, text](bool focused) {
    if (!focused && post_toast) {
      post_toast(ClipToast{"Couldn't clip", text, std::nullopt, std::nullopt, std::nullopt,
                           std::string("vedur-clip"), false, 1});
    }
    if (emit) (void)emit(kClipErrorEvent, clip_error_payload(text));
  };
  if (d.with_main_window_focus) {
    d.with_main_window_focus(std::move(report));
  } else {
    report(false);
  }
}

Result<ClipRecord> ClipSaver::save_instant_replay_clip() {
  const ClipSaveDeps d = deps();
  if (core::log::Logger::global().enabled(kReplayLogTarget, core::log::Level::Info)) {
    std::string label = d.foreground_label ? d.foreground_label() : std::string("unknown");
    LOG_INFO(kReplayLogTarget, "[Replay] in-app clip request (foreground: {})", label);
  }
  return save_replay_clip_with(d);
}

Result<ClipRecord> ClipSaver::save_replay_clip() { return save_replay_clip_with(deps()); }

Result<ClipRecord> ClipSaver::save_replay_clip_with(const ClipSaveDeps& d) {
  std::optional<std::string> label = d.detect_game_exe ? d.detect_game_exe() : std::nullopt;
  if (!d.resolve_clips_dir) return Err("the clips folder is not known");
  auto dir = d.resolve_clips_dir();
  if (!dir) return Err(dir.error());
  // On the blocking pool already (the command, the bind's save): the clip is written here, with
  // the facilities the save started with, even when the application lets go of them meanwhile
  // (its exit).
  std::shared_ptr<ClipSaver> self = shared_from_this();
  auto done = core::run_caught([&self, &d, &dir, &label] { return self->write_clip_with(d, *dir, label); });
  if (!done) return Err(done.error());
  if (!*done) return Err(done->error());
  if (d.play_cue) d.play_cue();
  return std::move(**done);
}

Result<ClipRecord> ClipSaver::write_clip_task(const std::filesystem::path& clips_dir,
                                              const std::optional<std::string>& label) {
  return write_clip_with(deps(), clips_dir, label);
}

Result<ClipRecord> ClipSaver::write_clip_with(const ClipSaveDeps& d, const std::filesystem::path& clips_dir,
                                              const std::optional<std::string>& label) {
  if (!d.cut) return Err("instant replay is not running");
  const std::string folder = clip_folder_name(label ? *label : std::string(kDesktopFolderName));
  core::Clock& c = clock(d);
  // The cut's checks come before its first byte: a refused cut writes nothing.
  uint64_t duration_ms = 0;
  auto staged = stage_clip_file(
      clips_dir, folder, [&c] { return core::unix_millis(c.wall_now()); },
      [&](const ClipSink& sink) -> Status {
        auto cut = d.cut(sink);
        if (!cut) return Err(cut.error());
        duration_ms = cut->duration_ms;
        return Ok();
      },
      d.resolve_clips_dir);
  if (!staged) return Err(staged.error());
  ClipRecord record;
  record.path = path_text(staged->path);
  record.game = folder;
  record.duration_ms = duration_ms;
  record.created_ms = staged->created_ms;
  record.size_bytes = staged->size_bytes;
  record.audio_tracks = {"Game", "Friends", "Mic"};
  LOG_INFO(kClipSaveLogTarget, "[Replay] staged {} ms under {} → {}", record.duration_ms, folder,
           record.path);
  return record;
}

std::string foreground_window_label(std::optional<os::win::Hwnd> foreground) {
  if (!foreground || *foreground == os::win::Hwnd{}) return "none";
  auto name = platform::window_process_name(*foreground);
  return name ? *name : std::string("unknown");
}

void with_main_window_focus(const os::shell::AppHandle& app, std::function<void(bool focused)> then) {
  auto answer = std::make_shared<std::function<void(bool)>>(std::move(then));
  (void)app.run_on_main_thread_or(
      [app, answer] {
        auto window = app.window("main");
        (*answer)(window && window->state().focused);
      },
      [answer] { (*answer)(false); });
}

void wire_clip_save(const os::shell::AppHandle& app,
                    std::function<std::optional<platform::DetectedGame>()> detect_game,
                    std::function<void(ClipToast)> post_toast, std::function<void()> play_cue,
                    std::function<std::optional<os::win::Hwnd>()> foreground_window) {
  ClipSaveDeps d;
  if (detect_game) {
    d.detect_game_exe = [detect = std::move(detect_game)]() -> std::optional<std::string> {
      auto game = detect();
      if (!game) return std::nullopt;
      return game->exe;
    };
  }
  d.resolve_clips_dir = [app] { return resolve_clips_dir(app); };
  d.cut = [](const ClipSink& sink) { return cut_replay_clip_to(ReplayControl::global()->cut_sources(), sink); };
  d.play_cue = std::move(play_cue);
  d.post_toast = std::move(post_toast);
  d.with_main_window_focus = [app](std::function<void(bool)> then) { with_main_window_focus(app, std::move(then)); };
  d.emit = [app](std::string_view event, std::string payload) { return app.emit_raw(event, payload); };
  if (foreground_window) {
    d.foreground_label = [fg = std::move(foreground_window)] { return foreground_window_label(fg()); };
  }
  ClipSaver::global()->set_deps(std::move(d));
}

void on_clip_shortcut(std::string_view source) { ClipSaver::global()->request_clip_save(source); }

Result<command::Reply> save_instant_replay_clip_command(command::Call& call) {
  auto saver = ClipSaver::global();
  auto record = saver->save_instant_replay_clip();
  if (!record) return Err(record.error());
  if (call.request().responder.answered()) {
    // The application's exit stopped waiting for this save and answered that it is shutting
    // down: the clip it was not told of is not kept.
    auto checked = check_staged_clip(app_data_dir_fn(call.app()), record->path);
    Status removed = checked ? delete_clip_task(*checked) : Status(Err(checked.error()));
    LOG_WARN(kClipSaveLogTarget, "[Replay] clip {} finished after the exit answered its save: {}", record->path,
             removed ? std::string("removed") : removed.error());
    return Err(std::string(os::shell::kShuttingDownText));
  }
  return command::Reply::raw_json(serialize_clip_record(*record));
}

}  // namespace vedur::capture::clips
