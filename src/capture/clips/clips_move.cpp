#include "capture/clips/clips_move.h"

#include <cerrno>

#include "core/log.h"
#include "core/random.h"
#include "core/text.h"
#include "os/fs/tree.h"

namespace vedur::capture::clips {

namespace {

namespace stdfs = std::filesystem;

// Moves one staged clip `from` to `to`, never replacing what `to` names. Same volume: one
// rename. Otherwise a copy into a temporary file beside `to`, flushed, then linked in under the
// final name (which fails when it is taken) and the source deleted.
os::fs::FsResult<void> move_one_clip(const stdfs::path& from, const stdfs::path& to) {
  auto renamed = os::fs::rename_noreplace(from, to);
  if (renamed) return {};
  if (renamed.error().code == EEXIST) return renamed;
  stdfs::path temp = to.parent_path() /
                     fmt::format(".{}.{:016x}.part", to.filename().native(), core::random_u64());
  auto copied = os::fs::copy_to_new_file(from, temp);
  if (!copied) return copied;
  auto linked = os::fs::link_noreplace(temp, to);
  (void)os::fs::delete_file(temp);
  if (!linked) return linked;
  // A source that cannot be deleted leaves the clip in both places; that is not reported.
  (void)os::fs::delete_file(from);
  return {};
}

// Moves the staged clips of the game folder `game` into `target`.
void move_game_folder(const stdfs::path& game, const stdfs::path& target) {
  auto listing = os::fs::DirListing::open(game);
  if (!listing) {
    LOG_WARN(kStagedLogTarget, "[Replay] couldn't read {}: {}", path_text(game), listing.error().text);
    return;
  }
  while (auto next = listing->next()) {
    if (!*next) continue;
    const std::string& name = (*next)->name;
    if (!is_staged_clip_name(stdfs::path(name))) continue;
    if (auto made = os::fs::create_dirs(target); !made) {
      LOG_WARN(kStagedLogTarget, "[Replay] couldn't create {}: {}", path_text(target), made.error().text);
      continue;
    }
    stdfs::path from = game / name;
    if (auto moved = move_one_clip(from, target / name); !moved) {
      LOG_WARN(kStagedLogTarget, "[Replay] couldn't move {}: {}", path_text(from), moved.error().text);
    }
  }
  (void)os::fs::remove_empty_dir(game);
}

}  // namespace

void move_clips_folder(const stdfs::path& old_dir, const stdfs::path& new_dir) {
  auto listing = os::fs::DirListing::open(old_dir);
  if (!listing) {
    LOG_WARN(kStagedLogTarget, "[Replay] couldn't read old clips dir {}: {}", path_text(old_dir),
             listing.error().text);
    return;
  }
  while (auto next = listing->next()) {
    if (!*next) continue;
    // Only real folders: a link is not followed out of the old clips folder.
    if ((*next)->kind != os::fs::EntryKind::Dir) continue;
    const std::string& name = (*next)->name;
    move_game_folder(old_dir / name, new_dir / name);
  }
  (void)os::fs::remove_empty_dir(old_dir);
}

Result<std::string> migrate_clips_dir_task(const stdfs::path& new_dir, const stdfs::path& old_dir,
                                           const stdfs::path& setting_file) {
  // A relative folder would be taken against whatever the current folder happens to be.
  if (!new_dir.is_absolute()) {
    return Errf("create clips dir: {} is not an absolute path", path_text(new_dir));
  }
  if (auto made = os::fs::create_dirs(new_dir); !made) {
    return Errf("create clips dir: {}", made.error().text);
  }
  auto new_canonical = os::fs::canonical_path(new_dir);
  if (!new_canonical) return Errf("resolve clips dir: {}", new_canonical.error().text);
  auto old_canonical = os::fs::canonical_path(old_dir);
  if (old_canonical && *old_canonical != *new_canonical) move_clips_folder(old_dir, new_dir);
  std::string text = path_text(new_dir);
  (void)os::fs::create_dirs(setting_file.parent_path());
  if (auto saved = os::fs::write_file_replacing(setting_file, text); !saved) {
    return Errf("save clips dir setting: {}", saved.error().text);
  }
  return text;
}

Result<std::string> set_clips_dir(const AppDataDirFn& app_data, std::optional<std::string> path,
                                  core::Runtime& runtime) {
  auto old_dir = resolve_clips_dir(app_data);
  if (!old_dir) return tl::unexpected(old_dir.error());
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
  auto done = runtime
                  .spawn_blocking([new_dir, old = std::move(*old_dir), setting_file] {
                    return migrate_clips_dir_task(new_dir, old, setting_file);
                  })
                  .get();
  if (!done) return tl::unexpected(done.error());
  return std::move(*done);
}

Result<command::Reply> set_clips_dir_command(command::Call& call) {
  auto dir = set_clips_dir(app_data_dir_fn(call.app()), call.opt_text("path"), call.runtime());
  if (!dir) return tl::unexpected(dir.error());
  return command::Reply::json(*dir);
}

}  // namespace vedur::capture::clips
