#include "capture/clips/clips_move.h"

#include <cerrno>
#include <mutex>

#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/thread.h"
#include "os/fs/tree.h"

namespace vedur::capture::clips {

namespace {

namespace stdfs = std::filesystem;
using os::fs::DirHandle;

// The system's own trees: what lies there is no folder anyone keeps files in.
constexpr std::string_view kKernelTrees[] = {"proc", "sys", "dev"};

// Moves run one after another, each from the folder in force when it begins.
std::mutex& clips_move_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// The first control character of `text` (C0, DEL or C1) as "U+XXXX", if any.
std::optional<std::string> control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return fmt::format("U+{:04X}", b);
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return fmt::format("U+{:04X}", next);
    }
  }
  return std::nullopt;
}

// The kernel tree an absolute path lies in, if any.
std::optional<std::string_view> kernel_tree_of(const stdfs::path& path) {
  const stdfs::path normal = path.lexically_normal();
  auto part = normal.begin();
  if (part == normal.end() || *part != "/") return std::nullopt;
  if (++part == normal.end()) return std::nullopt;
  for (std::string_view tree : kKernelTrees) {
    if (part->native() == tree) return tree;
  }
  return std::nullopt;
}

Status refuse_kernel_tree(const stdfs::path& shown, const stdfs::path& resolved) {
  if (auto tree = kernel_tree_of(resolved)) {
    return Errf("create clips dir: {} lies in /{}, the system's own tree, where no clips can be kept",
                path_text(shown), *tree);
  }
  return Ok();
}

// One game folder of the old clips folder, open, and its folder of the same name in the new one
// once a clip went there.
struct MoveGame {
  std::string name;
  DirHandle from;
  std::optional<DirHandle> to;
  bool made = false;  // the move created the new one
};

struct MovedClip {
  size_t game = 0;
  std::string name;
  bool copied = false;  // across file systems: the source is still in the old folder
};

// What a move did so far, so that it can be undone or finished.
struct MoveJournal {
  std::vector<MoveGame> games;
  std::vector<MovedClip> moved;
  std::optional<std::string> failure;  // why the move cannot be completed
};

class ClipsMover {
 public:
  ClipsMover(const stdfs::path& old_dir, const stdfs::path& new_dir, core::StopFlag stop)
      : old_dir_(old_dir), new_dir_(new_dir), stop_(std::move(stop)) {}

  // Puts every staged clip of the old folder's game folders into the new folder, stopping at the
  // first one that cannot be (or when the program ends). Nothing is removed from the old folder
  // yet: a clip copied across file systems stays there until finish().
  void place() {
    auto old = os::fs::open_dir(old_dir_);
    if (!old) {
      // Gone since it was resolved, or a file: it holds no clips.
      if (old.error().code == ENOENT || old.error().code == ENOTDIR) return;
      return fail_at("couldn't read old clips dir", path_text(old_dir_), old.error().text);
    }
    auto fresh = os::fs::open_dir(new_dir_);
    if (!fresh) return fail_at("couldn't read", path_text(new_dir_), fresh.error().text);
    new_ = std::move(*fresh);
    auto listing = os::fs::DirListing::open(*old, os::fs::ListDetail::KindOnly);
    if (!listing) return fail_at("couldn't read old clips dir", path_text(old_dir_), listing.error().text);
    while (!journal_.failure) {
      auto next = listing->next();
      if (!next) break;
      // An entry that cannot be read may be a game folder whose clips would be left behind.
      if (!*next) return fail_at("couldn't read old clips dir", path_text(old_dir_), next->error().text);
      // Only real folders: a link is not followed out of the old clips folder.
      if ((*next)->kind != os::fs::EntryKind::Dir) continue;
      const std::string& name = (*next)->name;
      auto game = old->open_subdir(name);
      if (!game) {
        // Gone, or replaced by a link or a file since it was listed: no game folder now.
        const int code = game.error().code;
        if (code == ENOENT || code == ELOOP || code == ENOTDIR) continue;
        return fail_at("couldn't read", path_text(old_dir_ / name), game.error().text);
      }
      journal_.games.push_back({name, std::move(*game), std::nullopt, false});
      place_game(journal_.games.size() - 1);
    }
    old_ = std::move(*old);
  }

  // Takes back what place() did: every clip renamed into the new folder goes back, every copy
  // is removed, and the game folders it created there go. Answers the clips that could not go
  // back (they stay in the new folder).
  std::vector<std::string> undo() {
    std::vector<std::string> stranded;
    for (auto it = journal_.moved.rbegin(); it != journal_.moved.rend(); ++it) {
      MoveGame& game = journal_.games[it->game];
      const stdfs::path shown = new_dir_ / game.name / it->name;
      if (it->copied) {
        if (auto removed = game.to->remove_file(it->name); !removed) {
          LOG_WARN(kStagedLogTarget, "[Replay] couldn't remove the copy {}: {}", path_text(shown), removed.error().text);
        }
        continue;
      }
      if (auto back = os::fs::rename_noreplace_between(*game.to, it->name, game.from, it->name); !back) {
        LOG_WARN(kStagedLogTarget, "[Replay] couldn't put back {}: {}", path_text(shown), back.error().text);
        stranded.push_back(path_text(shown));
      }
    }
    for (const MoveGame& game : journal_.games) {
      if (game.made) (void)os::fs::remove_empty_dir_beneath(new_, game.name);
    }
    journal_.moved.clear();
    return stranded;
  }

  // Once the new folder is in force: the sources of the copies go, then the game folders and the
  // old folder that this empties.
  void finish() {
    for (const MovedClip& clip : journal_.moved) {
      if (!clip.copied) continue;
      const MoveGame& game = journal_.games[clip.game];
      if (auto removed = game.from.remove_file(clip.name); !removed) {
        // The clip is in the new folder, which is listed; the old one keeps a second copy.
        LOG_WARN(kStagedLogTarget, "[Replay] couldn't remove {} after copying it: {}",
                 path_text(old_dir_ / game.name / clip.name), removed.error().text);
      }
    }
    if (old_.valid()) {
      for (const MoveGame& game : journal_.games) (void)os::fs::remove_empty_dir_beneath(old_, game.name);
    }
    (void)os::fs::remove_empty_dir(old_dir_);
  }

  const std::optional<std::string>& failure() const { return journal_.failure; }
  size_t moved() const { return journal_.moved.size(); }

 private:
  bool stopping() const { return core::stop_requested(stop_); }

  // Records the reason the move cannot be completed, logging it with the walk's own words.
  void fail_at(std::string_view what, const std::string& where, const std::string& why) {
    LOG_WARN(kStagedLogTarget, "[Replay] {} {}: {}", what, where, why);
    journal_.failure = fmt::format("{} {}: {}", what, where, why);
  }

  void place_game(size_t index) {
    MoveGame& game = journal_.games[index];
    const stdfs::path game_path = old_dir_ / game.name;
    auto listing = os::fs::DirListing::open(game.from, os::fs::ListDetail::KindOnly);
    if (!listing) return fail_at("couldn't read", path_text(game_path), listing.error().text);
    while (!journal_.failure) {
      auto next = listing->next();
      if (!next) break;
      if (!*next) return fail_at("couldn't read", path_text(game_path), next->error().text);
      const std::string& name = (*next)->name;
      // Staged clips are regular files; a link of that name is left where it is, unfollowed.
      if (!is_staged_clip_name(stdfs::path(name)) || (*next)->kind != os::fs::EntryKind::File) continue;
      if (stopping()) {
        journal_.failure = "the program is ending";
        return;
      }
      if (!game.to) {
        const bool existed = new_.exists(game.name);
        auto made = new_.open_or_create_subdir(game.name);
        if (!made) return fail_at("couldn't create", path_text(new_dir_ / game.name), made.error().text);
        game.to = std::move(*made);
        game.made = !existed;
      }
      place_clip(index, name);
    }
  }

  // Same volume: one rename. Otherwise a copy, named only once whole; the source stays for now.
  void place_clip(size_t index, const std::string& name) {
    MoveGame& game = journal_.games[index];
    const stdfs::path from = old_dir_ / game.name / name;
    auto renamed = os::fs::rename_noreplace_between(game.from, name, *game.to, name);
    if (renamed) {
      journal_.moved.push_back({index, name, false});
      return;
    }
    if (renamed.error().code == EEXIST) {
      return fail_at("couldn't move", path_text(from),
                     fmt::format("{} already holds a file of that name", path_text(new_dir_ / game.name)));
    }
    auto copied = os::fs::copy_to_new_file_between(game.from, name, *game.to, name, [this] { return stopping(); });
    if (copied) {
      journal_.moved.push_back({index, name, true});
      return;
    }
    if (copied.error().code == ECANCELED) {
      journal_.failure = "the program is ending";
      return;
    }
    fail_at("couldn't move", path_text(from), copied.error().text);
  }

  stdfs::path old_dir_;
  stdfs::path new_dir_;
  core::StopFlag stop_;
  DirHandle old_;
  DirHandle new_;
  MoveJournal journal_;
};

// The text a failed move answers: why, and where every clip is now.
std::string undone_text(const std::string& failure, const stdfs::path& old_dir, const stdfs::path& new_dir,
                        const std::vector<std::string>& stranded) {
  std::string text = fmt::format("move clips: {}; nothing was moved, every clip stays in {}", failure,
                                 path_text(old_dir));
  if (!stranded.empty()) {
    text += fmt::format(" except {} that could not be put back and {} in {}: {}", stranded.size(),
                        stranded.size() == 1 ? "is" : "are", path_text(new_dir), fmt::join(stranded, ", "));
  }
  return text;
}

}  // namespace

Status check_clips_dir_choice(const stdfs::path& dir) {
  if (auto control = control_character(dir.native())) {
    return Errf("create clips dir: the path holds a control character ({})", *control);
  }
  if (!dir.is_absolute()) return Errf("create clips dir: {} is not an absolute path", path_text(dir));
  if (auto s = refuse_kernel_tree(dir, dir); !s) return s;
  // Through the links of the part that exists already.
  std::error_code ec;
  const stdfs::path resolved = stdfs::weakly_canonical(dir, ec);
  if (!ec) return refuse_kernel_tree(dir, resolved);
  return Ok();
}

Result<std::string> migrate_clips_dir_task(const stdfs::path& new_dir, const stdfs::path& old_dir,
                                           const stdfs::path& setting_file, const core::StopFlag& stop) {
  if (auto checked = check_clips_dir_choice(new_dir); !checked) return tl::unexpected(checked.error());
  if (auto made = os::fs::create_dirs(new_dir); !made) {
    return Errf("create clips dir: {}", made.error().text);
  }
  auto new_canonical = os::fs::canonical_path(new_dir);
  if (!new_canonical) return Errf("resolve clips dir: {}", new_canonical.error().text);
  if (auto s = refuse_kernel_tree(new_dir, *new_canonical); !s) return tl::unexpected(s.error());
  auto old_canonical = os::fs::canonical_path(old_dir);
  std::optional<ClipsMover> mover;
  if (old_canonical && *old_canonical != *new_canonical) {
    mover.emplace(old_dir, new_dir, stop);
    mover->place();
    if (mover->failure()) {
      const std::string failure = *mover->failure();
      auto stranded = mover->undo();
      LOG_WARN(kStagedLogTarget, "[Replay] clips folder move undone: {}", failure);
      return tl::unexpected(undone_text(failure, old_dir, new_dir, stranded));
    }
  }
  std::string text = path_text(new_dir);
  (void)os::fs::create_dirs(setting_file.parent_path());
  if (auto saved = os::fs::write_file_replacing(setting_file, text); !saved) {
    // The old folder stays in force: so do its clips.
    std::vector<std::string> stranded;
    if (mover) stranded = mover->undo();
    std::string error = fmt::format("save clips dir setting: {}", saved.error().text);
    if (!stranded.empty()) {
      error += fmt::format("; {} clips could not be put back and are in {}: {}", stranded.size(), path_text(new_dir),
                           fmt::join(stranded, ", "));
    }
    return tl::unexpected(error);
  }
  if (mover) mover->finish();
  return text;
}

Result<std::string> set_clips_dir(const AppDataDirFn& app_data, std::optional<std::string> path) {
  // The folder in force now: only to fail early when there is none to be had. The move takes
  // it again once it is its turn.
  if (auto old_dir = resolve_clips_dir(app_data); !old_dir) return tl::unexpected(old_dir.error());
  std::string_view trimmed = path ? core::trim_unicode_space(*path) : std::string_view();
  stdfs::path new_dir;
  if (!trimmed.empty()) {
    new_dir = stdfs::path(std::string(trimmed));
  } else {
    auto data = app_data();
    if (!data) return tl::unexpected(data.error());
    new_dir = *data / kDefaultClipsFolder;
  }
  auto data = app_data();
  if (!data) return tl::unexpected(data.error());
  stdfs::path setting_file = *data / kClipsDirSettingFile;

  // The move runs on a thread of its own, so that an exit raises its stop flag: it then ends
  // between two clips (or inside a copy) and undoes what it did.
  core::Future<Result<std::string>> done;
  const core::StopFlag stop = core::make_stop_flag();
  auto thread = core::Thread::spawn(
      "clips-move",
      [done, stop, app_data, new_dir, setting_file]() mutable {
        std::unique_lock lock(clips_move_mutex(), std::try_to_lock);
        if (!lock.owns_lock()) {
          LOG_INFO(kStagedLogTarget, "[Replay] clips folder move to {} waits for the one before", path_text(new_dir));
          lock.lock();
        }
        if (core::stop_requested(stop)) return done.set(Err("move clips: the program is ending; nothing was moved"));
        auto old_dir = resolve_clips_dir(app_data);
        if (!old_dir) return done.set(tl::unexpected(old_dir.error()));
        done.set(migrate_clips_dir_task(new_dir, *old_dir, setting_file, stop));
      },
      core::ThreadOptions{.stop = stop});
  if (!thread) return Errf("move clips: {}", thread.error());
  auto answer = done.get();
  (void)thread->join();
  return answer;
}

Result<command::Reply> set_clips_dir_command(command::Call& call) {
  auto dir = set_clips_dir(app_data_dir_fn(call.app()), call.opt_text("path"));
  if (!dir) return tl::unexpected(dir.error());
  return command::Reply::json(*dir);
}

}  // namespace vedur::capture::clips
