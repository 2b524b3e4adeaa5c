#include "capture/clips/clip_save.h"

#include <utility>

#include "capture/clips/clips_folder_gate.h"
#include "capture/clips/clips_move_record.h"
#include "capture/clips/replay_session.h"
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
              const std::function<uint64_t()>& now_ms, const AppDataDirFn& app_data, const ClipClaim& claim)
      : clips_dir_(clips_dir), folder_(folder), now_ms_(now_ms), app_data_(app_data), claim_(claim) {}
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

  // Flushes the whole file and gives it its clip name in the clips folder in force. A whole clip
  // that cannot go there stays where it was cut, named, and noted to go there later.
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
    std::optional<std::string> unfollowed;  // why the clip could not follow the folder in force
    for (int changes = 0;; ++changes) {
      ClipsFolderGate::Held held = gate.hold();
      const InForce in_force = folder_in_force();
      if (in_force.here) return name_clip(held);
      if (in_force.unknown) return keep(held, in_force.dir, *in_force.unknown);
      if (unfollowed) return keep(held, in_force.dir, *unfollowed);
      held.unlock();
      if (changes == kClipFolderChanges) {
        unfollowed = "write clip: the clips folder kept changing while the clip was saved";
      } else if (auto followed = follow(in_force.dir); !followed) {
        unfollowed = followed.error();
      }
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

  // The clip's name in its game folder, noted at the gate (whose hold `held` is, and ends here).
  Result<StagedClip> name_clip(ClipsFolderGate::Held& held) {
    auto named = name_here(held);
    held.unlock();
    return named;
  }

  // The same, holding the gate still.
  Result<StagedClip> name_here(ClipsFolderGate::Held& held) {
    // Only a save whose answer is still its own names its clip: one the exit answered meanwhile
    // (that the application is shutting down) leaves none.
    if (claim_ && !claim_()) {
      LOG_WARN(kClipSaveLogTarget, "[Replay] the clip being saved in {} is removed unnamed: its save was answered "
               "that the application is shutting down", path_text(game_.path()));
      return Err(fail(std::string(os::shell::kShuttingDownText)).error());
    }
    uint64_t created_ms = created_ms_;
    for (int i = 0; i < kClipNameTries; ++i, ++created_ms) {
      std::string name = fmt::format("clip-{}.mp4", created_ms);
      auto moved = game_.rename_noreplace(temp_, name);
      if (!moved) return Err(fail("write clip: " + moved.error().text).error());
      if (!*moved) continue;
      temp_.clear();
      ClipsFolderGate::global().saved(held, base_id_, std::string(folder_), name);
      if (auto st = game_.sync(); !st) {
        // The clip is whole and flushed under its name; only the folder entry may not be yet.
        LOG_WARN(kClipSaveLogTarget, "[Replay] clip folder not flushed: {}", st.error().text);
      }
      name_ = std::move(name);
      return StagedClip{game_.path() / name_, created_ms, size_};
    }
    return Err(fail(fmt::format("write clip: no free clip name in {}", path_text(game_.path()))).error());
  }

  // The whole clip stays where it was cut, named, because it could not go to the folder in force
  // (`why`): a record of its move there, when that folder is known (`dir`), lets the next start
  // (or move) carry it there. Answers where it is, as a failure of the save.
  Result<StagedClip> keep(ClipsFolderGate::Held& held, const std::filesystem::path& dir, const std::string& why) {
    auto named = name_here(held);
    if (!named) return named;
    std::string text = fmt::format("{}; the clip is kept whole at {}", why, path_text(named->path));
    if (!dir.empty()) {
      // Written holding the gate: the folder in force cannot change meanwhile.
      auto data = app_data_ ? app_data_() : Result<std::filesystem::path>(Err("no application data folder"));
      auto recorded = data ? record_kept_clip(*data / kClipsDirSettingFile, base_, game_, folder_, name_, dir)
                           : Result<std::filesystem::path>(Err(data.error()));
      if (recorded) {
        text += fmt::format(", outside the clips folder in force {}, which it joins at the next start",
                            path_text(dir));
      } else {
        text += fmt::format(", outside the clips folder in force {} (its move there could not be recorded: {})",
                            path_text(dir), recorded.error());
      }
    }
    held.unlock();
    LOG_WARN(kClipSaveLogTarget, "[Replay] {}", text);
    return Err(text);
  }

  // The clips folder in force as the clip's end finds it.
  struct InForce {
    bool here = false;                   // the folder the clip lies in
    std::filesystem::path dir;           // otherwise the folder's path, where it is known
    std::optional<std::string> unknown;  // why it cannot be told whether the folder moved
  };
  InForce folder_in_force() const {
    // Without the application data folder (the application has gone) no other folder can be
    // known: the clip stays where it is.
    auto data = app_data_ ? app_data_() : Result<std::filesystem::path>(Err("no application data folder"));
    if (!data) return {.here = true};
    auto dir = resolve_clips_dir([&data]() -> Result<std::filesystem::path> { return *data; });
    if (!dir) return {.unknown = "write clip: the clips folder in force cannot be told: " + dir.error()};
    auto opened = os::fs::open_dir(*dir);
    if (opened) {
      auto id = os::fs::stat_dir(*opened);
      if (!id) return {.dir = *dir, .unknown = "write clip: the clips folder in force cannot be told: " + id.error().text};
      if (folder_identity(*id) == base_id_) return {.here = true};
      return {.dir = std::move(*dir)};
    }
    // No folder there: made there when the clip follows it.
    if (opened.error().code == ENOENT) return {.dir = std::move(*dir)};
    // A folder that cannot be opened (too many open files, permission, I/O) has not moved for
    // that: it is the clip's own when its path leads there.
    auto own = os::fs::final_path(base_);
    auto resolved = os::fs::canonical_path(*dir);
    if (own && *own == (resolved ? *resolved : *dir)) return {.here = true};
    return {.dir = std::move(*dir),
            .unknown = "write clip: the clips folder in force cannot be opened: " + opened.error().text};
  }

  // Moves the whole temporary file into its game folder in the clips folder `dir` (made when
  // missing): renamed, or across file systems copied whole and flushed before it has a name. On a
  // failure the file stays where it is, whole.
  Status follow(const std::filesystem::path& dir) {
    auto base = os::fs::open_or_create_dir(dir);
    if (!base) return Errf("create clips dir: {}", base.error().text);
    auto id = os::fs::stat_dir(*base);
    if (!id) return Errf("write clip: {}", id.error().text);
    auto game = base->open_or_create_subdir(folder_);
    if (!game) return Errf("create clips dir: {}", game.error().text);
    for (int i = 0;; ++i) {
      std::string temp = temp_name(i);
      auto moved = os::fs::rename_noreplace_between(game_, temp_, *game, temp);
      if (!moved && moved.error().code == EXDEV) {
        moved = os::fs::copy_to_new_file_between(game_, temp_, *game, temp);
        // The copy is the save's own before its source goes; one a removal of unfinished files
        // took first is left to it, and the copy is made again under the next name.
        if (moved && !own_copy(*game, temp)) {
          moved = tl::unexpected(os::fs::FsError{EEXIST, fmt::format("copy {}: taken away", temp)});
        }
        if (moved) (void)game_.remove_file(temp_);
      }
      if (moved) {
        base_ = std::move(*base);
        game_ = std::move(*game);
        base_id_ = folder_identity(*id);
        temp_ = std::move(temp);
        return Ok();
      }
      if (moved.error().code != EEXIST || i + 1 >= kClipNameTries) return Errf("write clip: {}", moved.error().text);
    }
  }

  std::string temp_name(int i) const { return staging_clip_name(created_ms_, i); }

  // Takes the lock that marks the file `name` of `dir`, open as `fd`, as this save's own, so that
  // the start's removal of unfinished clip files leaves it be. False when it cannot be the save's:
  // such a removal holds it, or removed it since it was made. Where the file system keeps no such
  // locks none is taken (and no removal can take one either).
  bool own(const os::fs::DirHandle& dir, int fd, const std::string& name) {
    auto lock = os::fs::lock_file(fd, name);
    if (!lock) return true;
    if (!*lock || !(*lock)->is_named(dir, name)) return false;
    lock_ = std::move(**lock);
    return true;
  }
  bool own_copy(const os::fs::DirHandle& dir, const std::string& name) {
    auto copy = os::fs::open_file_beneath(dir, name);
    return copy && own(dir, copy->fd(), name);
  }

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
    base_ = std::move(*base);
    game_ = std::move(*game);
    created_ms_ = now_ms_();
    for (int i = 0;; ++i) {
      std::string temp = temp_name(i);
      auto created = game_.create_new_file(temp);
      if (created && !own(game_, created->fd(), temp)) {
        // A removal of unfinished files took it between its making and the lock: it is that
        // removal's to remove.
        if (i + 1 >= kClipNameTries) return Errf("write clip: {} was taken away as it was made", temp);
        continue;
      }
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
  const AppDataDirFn& app_data_;  // the clips folder in force is read from its setting
  const ClipClaim& claim_;
  FolderIdentity base_id_;  // the clips folder the clip lies in
  os::fs::DirHandle base_;
  os::fs::DirHandle game_;
  std::string name_;  // the clip's name once it has one
  os::fs::FileHandle file_;
  os::fs::FileLock lock_;  // the temporary file's, held until it is the clip or removed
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
                                   const AppDataDirFn& app_data, const ClipClaim& claim) {
  StagingFile staging(clips_dir, folder, now_ms, app_data, claim);
  Status made = make([&staging](std::span<const uint8_t> piece) { return staging.add(piece); });
  // A failure of the file comes first: the maker may have passed it on in its own words.
  if (staging.failed()) return Err(*staging.failed());
  if (!made) return Err(made.error());
  return staging.finish();
}

Result<StagedClip> stage_clip_file(const std::filesystem::path& clips_dir, std::string_view folder,
                                   const std::function<uint64_t()>& now_ms, std::string_view bytes,
                                   const AppDataDirFn& app_data, const ClipClaim& claim) {
  return stage_clip_file(
      clips_dir, folder, now_ms,
      [bytes](const ClipSink& sink) {
        return sink(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      },
      app_data, claim);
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
  Status spawned = runtime.run_blocking([self] {
    const core::ThreadActivity doing("the clip bind's save");
    self->save_clip_task();
  });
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

Result<ClipRecord> ClipSaver::save_instant_replay_clip(const ClipClaim& claim) {
  const ClipSaveDeps d = deps();
  if (core::log::Logger::global().enabled(kReplayLogTarget, core::log::Level::Info)) {
    std::string label = d.foreground_label ? d.foreground_label() : std::string("unknown");
    LOG_INFO(kReplayLogTarget, "[Replay] in-app clip request (foreground: {})", label);
  }
  return save_replay_clip_with(d, claim);
}

Result<ClipRecord> ClipSaver::save_replay_clip() { return save_replay_clip_with(deps()); }

Result<ClipRecord> ClipSaver::save_replay_clip_with(const ClipSaveDeps& d, const ClipClaim& claim) {
  std::optional<std::string> label = d.detect_game_exe ? d.detect_game_exe() : std::nullopt;
  if (!d.resolve_clips_dir) return Err("the clips folder is not known");
  auto dir = d.resolve_clips_dir();
  if (!dir) return Err(dir.error());
  // On the blocking pool already (the command, the bind's save): the clip is written here, with
  // the facilities the save started with, even when the application lets go of them meanwhile
  // (its exit).
  std::shared_ptr<ClipSaver> self = shared_from_this();
  auto done = core::run_caught([&self, &d, &dir, &label, &claim] { return self->write_clip_with(d, *dir, label, claim); });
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
                                              const std::optional<std::string>& label, const ClipClaim& claim) {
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
      d.app_data, claim);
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
  d.app_data = app_data_dir_fn(app);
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
  // The clip is named only while the call's answer is its own: the application's exit, which
  // answers the calls still running at its point that they did not run, leaves no clip that its
  // call was not told of, and a clip named is answered (the exit waits for that answer).
  auto record = saver->save_instant_replay_clip(call.claim_answer());
  if (!record) return Err(record.error());
  return command::Reply::raw_json(serialize_clip_record(*record));
}

}  // namespace vedur::capture::clips
