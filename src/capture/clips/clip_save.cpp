#include "capture/clips/clip_save.h"

#include <utility>

#include "capture/clips/replay_session.h"
#include "capture/platform/process.h"
#include "core/log.h"
#include "os/fs/dir_handle.h"

namespace vedur::capture::clips {

namespace {

// A clash of clip names moves on by one millisecond at a time, this many times at most.
constexpr int kClipNameTries = 1000;

std::string clip_error_payload(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<StagedClip> stage_clip_file(const std::filesystem::path& clips_dir, std::string_view folder,
                                   const std::function<uint64_t()>& now_ms, std::string_view bytes) {
  auto base = os::fs::open_or_create_dir(clips_dir);
  if (!base) return Errf("create clips dir: {}", base.error().text);
  auto game = base->open_or_create_subdir(folder);
  if (!game) return Errf("create clips dir: {}", game.error().text);
  uint64_t created_ms = now_ms();

  // The bytes go to a name no listing takes for a clip, and only a whole, flushed file is
  // moved to its clip name.
  std::string temp;
  os::fs::FileHandle file;
  for (int i = 0;; ++i) {
    temp = fmt::format(".clip-{}-{}.part", created_ms, i);
    auto created = game->create_new_file(temp);
    if (created) {
      file = std::move(*created);
      break;
    }
    if (created.error().code != EEXIST || i + 1 >= kClipNameTries) {
      return Errf("write clip: {}", created.error().text);
    }
  }
  auto fail = [&](const std::string& text) -> Result<StagedClip> {
    (void)file.close();
    (void)game->remove_file(temp);
    return Errf("write clip: {}", text);
  };
  if (auto w = file.write_all(bytes); !w) return fail(w.error().text);
  if (auto s = file.sync(); !s) return fail(s.error().text);
  if (auto c = file.close(); !c) return fail(c.error().text);
  if (auto s = game->sync(); !s) return fail(s.error().text);
  for (int i = 0; i < kClipNameTries; ++i, ++created_ms) {
    std::string name = fmt::format("clip-{}.mp4", created_ms);
    auto moved = game->rename_noreplace(temp, name);
    if (!moved) return fail(moved.error().text);
    if (!*moved) continue;
    if (auto s = game->sync(); !s) {
      // The clip is whole and flushed under its name; only the folder entry may not be yet.
      LOG_WARN(kClipSaveLogTarget, "[Replay] clip folder not flushed: {}", s.error().text);
    }
    return StagedClip{game->path() / name, created_ms};
  }
  return fail(fmt::format("no free clip name in {}", path_text(game->path())));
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
  Status spawned = runtime.spawn([self] { self->save_clip_task(); });
  if (!spawned) {
    LOG_WARN(kReplayLogTarget, "[Replay] hotkey clip failed: {}", spawned.error());
    std::lock_guard lock(save_start_mutex_);
    save_start_.reset();
  }
}

void ClipSaver::save_clip_task() {
  Result<ClipRecord> saved = save_replay_clip();
  {
    std::lock_guard lock(save_start_mutex_);
    save_start_.reset();
  }
  const ClipSaveDeps d = deps();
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
  const std::string& text = saved.error();
  LOG_WARN(kReplayLogTarget, "[Replay] hotkey clip failed: {}", text);
  const bool focused = d.main_window_focused && d.main_window_focused();
  if (!focused && d.post_toast) {
    d.post_toast(ClipToast{"Couldn't clip", text, std::nullopt, std::nullopt, std::nullopt,
                           std::string("vedur-clip"), false, 1});
  }
  if (d.emit) (void)d.emit(kClipErrorEvent, clip_error_payload(text));
}

Result<ClipRecord> ClipSaver::save_instant_replay_clip() {
  const ClipSaveDeps d = deps();
  if (core::log::Logger::global().enabled(kReplayLogTarget, core::log::Level::Info)) {
    std::string label = d.foreground_label ? d.foreground_label() : std::string("unknown");
    LOG_INFO(kReplayLogTarget, "[Replay] in-app clip request (foreground: {})", label);
  }
  return save_replay_clip();
}

Result<ClipRecord> ClipSaver::save_replay_clip() {
  const ClipSaveDeps d = deps();
  std::optional<std::string> label = d.detect_game_exe ? d.detect_game_exe() : std::nullopt;
  if (!d.resolve_clips_dir) return Err("the clips folder is not known");
  auto dir = d.resolve_clips_dir();
  if (!dir) return Err(dir.error());
  core::Runtime& runtime = d.runtime ? *d.runtime : core::Runtime::global();
  std::shared_ptr<ClipSaver> self = shared_from_this();
  auto done = runtime
                  .spawn_blocking([self, dir = std::move(*dir), label] {
                    return self->write_clip_task(dir, label);
                  })
                  .get();
  if (!done) return Err(done.error());
  if (!*done) return Err(done->error());
  if (d.play_cue) d.play_cue();
  return std::move(**done);
}

Result<ClipRecord> ClipSaver::write_clip_task(const std::filesystem::path& clips_dir,
                                              const std::optional<std::string>& label) {
  const ClipSaveDeps d = deps();
  if (!d.cut) return Err("instant replay is not running");
  Result<ClipCut> cut = d.cut();
  if (!cut) return Err(cut.error());
  const std::string folder = clip_folder_name(label ? *label : std::string(kDesktopFolderName));
  core::Clock& c = clock(d);
  std::string_view bytes(reinterpret_cast<const char*>(cut->bytes.data()), cut->bytes.size());
  auto staged = stage_clip_file(clips_dir, folder, [&c] { return core::unix_millis(c.wall_now()); },
                                bytes);
  if (!staged) return Err(staged.error());
  ClipRecord record;
  record.path = path_text(staged->path);
  record.game = folder;
  record.duration_ms = cut->duration_ms;
  record.created_ms = staged->created_ms;
  record.size_bytes = cut->bytes.size();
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
  d.cut = [] { return cut_replay_clip(ReplayControl::global()->cut_sources()); };
  d.play_cue = std::move(play_cue);
  d.post_toast = std::move(post_toast);
  d.main_window_focused = [app] {
    auto window = app.window("main");
    return window && window->state().focused;
  };
  d.emit = [app](std::string_view event, std::string payload) { return app.emit_raw(event, payload); };
  if (foreground_window) {
    d.foreground_label = [fg = std::move(foreground_window)] { return foreground_window_label(fg()); };
  }
  ClipSaver::global()->set_deps(std::move(d));
}

void on_clip_shortcut(std::string_view source) { ClipSaver::global()->request_clip_save(source); }

Result<command::Reply> save_instant_replay_clip_command(command::Call& /*call*/) {
  auto saver = ClipSaver::global();
  auto record = saver->save_instant_replay_clip();
  if (!record) return Err(record.error());
  return command::Reply::raw_json(serialize_clip_record(*record));
}

}  // namespace vedur::capture::clips
