#include "capture/clips/unfinished_clips.h"

#include <cerrno>
#include <string>
#include <vector>

#include "core/log.h"
#include "os/fs/tree.h"

namespace vedur::capture::clips {

namespace {

namespace stdfs = std::filesystem;
using os::fs::DirHandle;
using os::fs::EntryKind;

// What a removal could not do: said once, with the first reason (a file gone meanwhile is none).
struct UnfinishedTrouble {
  size_t count = 0;
  std::string first;
  void add(const os::fs::FsError& error) {
    if (error.code == ENOENT) return;
    if (count++ == 0) first = error.text;
  }
};

// Removes the unfinished clip files of one game folder; `shown` is its path for the log. A
// folder that cannot be listed goes to `unread`: what it holds is not known.
void remove_unfinished_in_game(const DirHandle& game, const stdfs::path& shown, const core::StopFlag& stop,
                               std::vector<std::string>& removed, UnfinishedTrouble& unremoved,
                               UnfinishedTrouble& unread) {
  auto listing = os::fs::DirListing::open(game, os::fs::ListDetail::KindOnly);
  if (!listing) return unread.add(listing.error());
  while (auto next = listing->next()) {
    if (core::stop_requested(stop)) return;
    if (!*next) {
      unremoved.add(next->error());
      continue;
    }
    const std::string& name = (*next)->name;
    if ((*next)->kind != EntryKind::File || !is_staging_clip_name(name)) continue;
    // Opened as a regular file only, never through a link; its lock tells whether a save holds it.
    auto file = os::fs::open_file_beneath(game, name);
    if (!file) {
      unremoved.add(file.error());
      continue;
    }
    auto lock = os::fs::lock_file(file->fd(), name);
    if (!lock) {
      unremoved.add(lock.error());
      continue;
    }
    // A running save's own, or one that has become a clip (or gone) since it was listed.
    if (!*lock || !(*lock)->is_named(game, name)) continue;
    if (auto gone = os::fs::delete_file_beneath(game, name); !gone) {
      unremoved.add(gone.error());
      continue;
    }
    removed.push_back(path_text(shown / name));
  }
}

}  // namespace

void remove_unfinished_clip_files(const AppDataDirFn& app_data, const core::StopFlag& stop) {
  auto dir = resolve_clips_dir(app_data);
  if (!dir) return;
  // No clips folder yet holds nothing to remove.
  auto unlooked = [&](const os::fs::FsError& error) {
    if (error.code == ENOENT) return;
    LOG_WARN(kStagedLogTarget, "[Replay] couldn't look for unfinished clip files in {}: {}", path_text(*dir),
             error.text);
  };
  auto canonical = os::fs::canonical_path(*dir);
  if (!canonical) return unlooked(canonical.error());
  auto root = os::fs::open_dir_nofollow(*canonical);
  if (!root) return unlooked(root.error());
  auto listing = os::fs::DirListing::open(*root, os::fs::ListDetail::KindOnly);
  if (!listing) return unlooked(listing.error());
  std::vector<std::string> removed;
  UnfinishedTrouble unremoved;
  // The game folders (or entries of the clips folder) that could not be read.
  UnfinishedTrouble unread;
  while (auto next = listing->next()) {
    if (core::stop_requested(stop)) break;
    if (!*next) {
      unread.add(next->error());
      continue;
    }
    // Game folders are real folders: a link leads to one listed itself, or out of the folder.
    if ((*next)->kind != EntryKind::Dir) continue;
    auto game = os::fs::open_dir_beneath(*root, (*next)->name);
    if (!game) {
      unread.add(game.error());
      continue;
    }
    remove_unfinished_in_game(*game, *dir / (*next)->name, stop, removed, unremoved, unread);
  }
  if (!removed.empty()) {
    LOG_INFO(kStagedLogTarget,
             "[Replay] removed {} unfinished clip file(s) that saves cut short left and no running save writes: {}",
             removed.size(), fmt::join(removed, ", "));
  }
  if (unread.count != 0) {
    LOG_WARN(kStagedLogTarget,
             "[Replay] couldn't look for unfinished clip files in {} folder(s) of {} that could not be read, the first: {}",
             unread.count, path_text(*dir), unread.first);
  }
  if (unremoved.count != 0) {
    LOG_WARN(kStagedLogTarget, "[Replay] couldn't look at or remove {} unfinished clip file(s) in {}, the first: {}",
             unremoved.count, path_text(*dir), unremoved.first);
  }
}

}  // namespace vedur::capture::clips
