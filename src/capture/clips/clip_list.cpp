#include "capture/clips/clip_list.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <cerrno>

#include "capture/clips/clips_folder.h"
#include "core/log.h"
#include "core/text.h"
#include "os/fs/tree.h"

namespace vedur::capture::clips {

namespace {

namespace stdfs = std::filesystem;
using os::fs::DirEntry;
using os::fs::DirHandle;
using os::fs::EntryKind;

// What a listing could not read: the list still answers, shorter or with less of a clip, and
// the listing says once why (a folder or clip gone meanwhile is no trouble).
struct Trouble {
  size_t count = 0;
  std::string first;

  void add(const os::fs::FsError& error) {
    if (error.code == ENOENT) return;
    if (count++ == 0) first = error.text;
  }
  void log(const stdfs::path& clips_dir) const {
    if (count == 0) return;
    LOG_WARN(kClipListLogTarget, "[ClipList] the list of {} is incomplete: {} item(s) could not be read, the first: {}",
             path_text(clips_dir), count, first);
  }
};

// The items listings of each clips folder left out, as the last listing found them: a listing
// says only what it leaves out anew, so a folder that stays beside the clips is named once, and
// again only after it was gone from a listing.
struct LeftOutSaid {
  std::mutex mutex;
  std::map<std::string, std::set<std::string>> by_folder;
};

LeftOutSaid& left_out_said() {
  static auto* said = new LeftOutSaid();  // outlives static destruction: a listing may still run
  return *said;
}

// What a listing leaves out for being no clip file (an item named like a clip that is a folder,
// a FIFO, a device or a socket, or a link to one): the listing says how many of them no
// listing before it said, and why, naming the first.
struct LeftOut {
  std::vector<std::string> items;  // "PATH is a folder", in the order found

  void add(const stdfs::path& path, EntryKind kind, bool through_link) {
    const char* what = kind == EntryKind::Dir ? "a folder" : "a FIFO, a device or a socket";
    items.push_back(fmt::format("{} is {}{}", path_text(path), through_link ? "a link to " : "", what));
  }
  void log(const stdfs::path& clips_dir) const {
    std::vector<const std::string*> fresh;
    {
      LeftOutSaid& said = left_out_said();
      std::lock_guard lock(said.mutex);
      std::set<std::string>& before = said.by_folder[path_text(clips_dir)];
      for (const auto& item : items) {
        if (!before.contains(item)) fresh.push_back(&item);
      }
      before = std::set<std::string>(items.begin(), items.end());
    }
    if (fresh.empty()) return;
    if (fresh.size() == items.size()) {
      LOG_WARN(kClipListLogTarget,
               "[ClipList] the list of {} leaves out {} item(s) named like clips that are no regular files, the first: {}",
               path_text(clips_dir), items.size(), *fresh.front());
    } else {
      LOG_WARN(kClipListLogTarget,
               "[ClipList] the list of {} leaves out {} more item(s) named like clips that are no regular files ({} in "
               "all), the first: {}",
               path_text(clips_dir), fresh.size(), items.size(), *fresh.front());
    }
  }
};

// `buffer` holds kClipHeadBytes; what one read puts into it is all that is looked at.
std::optional<ClipInfo> clip_info_from_open_file(os::fs::ReadHandle& file, std::vector<char>& buffer) {
  auto got = file.read_once(buffer);
  if (!got) return std::nullopt;
  return clip_info_from_head(std::span(reinterpret_cast<const uint8_t*>(buffer.data()), *got));
}

// The folder a game-folder entry of the clips folder leads to, opened beneath the clips folder:
// a folder itself, or a link whose target is a folder inside the clips folder.
std::optional<DirHandle> open_game_folder(const DirHandle& root, const stdfs::path& canonical_root,
                                          const DirEntry& entry, Trouble& trouble) {
  if (entry.kind == EntryKind::Dir) {
    auto dir = os::fs::open_dir_beneath(root, entry.name);
    if (!dir) {
      trouble.add(dir.error());
      return std::nullopt;
    }
    return std::move(*dir);
  }
  if (entry.kind != EntryKind::Link) return std::nullopt;
  auto target = os::fs::canonical_path(canonical_root / entry.name);
  if (!target || !os::fs::path_contains(canonical_root, *target)) return std::nullopt;
  stdfs::path relative = target->lexically_relative(canonical_root);
  if (relative == ".") relative.clear();
  auto dir = os::fs::open_dir_beneath(root, relative);
  if (!dir) {
    trouble.add(dir.error());
    return std::nullopt;
  }
  return std::move(*dir);
}

// The regular file a clip's link leads to, opened beneath the clips folder (`root`, whose
// canonical path is `canonical_root`) without following a link on the way. None, with nothing
// noted, for a link that leads outside the clips folder or nowhere; none, noted, for one that
// leads to no regular file or to a file that cannot be opened.
std::optional<os::fs::ReadHandle> open_linked_clip(const DirHandle& root, const stdfs::path& canonical_root,
                                                   const stdfs::path& clip_path, Trouble& trouble, LeftOut& left_out) {
  auto target = os::fs::canonical_path(clip_path);
  if (!target || !os::fs::path_contains(canonical_root, *target)) return std::nullopt;
  auto led_to = os::fs::stat_nofollow(*target);
  if (!led_to) {
    trouble.add(led_to.error());
    return std::nullopt;
  }
  if (led_to->kind != EntryKind::File) {
    left_out.add(clip_path, led_to->kind, true);
    return std::nullopt;
  }
  const stdfs::path relative = target->lexically_relative(canonical_root);
  stdfs::path folder = relative.parent_path();
  auto dir = os::fs::open_dir_beneath(root, folder);
  if (!dir) {
    trouble.add(dir.error());
    return std::nullopt;
  }
  auto file = os::fs::open_file_beneath(*dir, relative.filename().native());
  if (!file) {
    trouble.add(file.error());
    return std::nullopt;
  }
  return std::move(*file);
}

// Adds the records of one game folder's staged clips: regular files, and links to regular files
// inside the clips folder (with the size, time and information of the file each leads to).
void list_game_folder(const DirHandle& root, const DirHandle& game, const stdfs::path& game_path,
                      const std::string& game_name, const stdfs::path& canonical_root,
                      std::vector<ClipRecord>& out, Trouble& trouble, LeftOut& left_out) {
  // Kinds come with the folder read; size and time come from the opened clip itself (one
  // stat either way), or from the entry for what is not opened.
  auto listing = os::fs::DirListing::open(game, os::fs::ListDetail::KindOnly);
  if (!listing) return trouble.add(listing.error());
  std::vector<char> buffer(kClipHeadBytes);
  while (auto next = listing->next()) {
    if (!*next) {
      trouble.add(next->error());
      continue;
    }
    const DirEntry& entry = **next;
    stdfs::path clip_path = game_path / entry.name;
    if (!is_staged_clip_name(clip_path)) continue;
    std::optional<ClipInfo> info;
    uint64_t size = 0;
    uint64_t last_write = 0;
    std::optional<os::fs::ReadHandle> file;
    if (entry.kind == EntryKind::File) {
      // Opened without waiting on what may have taken the file's place since the folder was read.
      if (auto opened = os::fs::open_file_beneath(game, entry.name)) {
        file = std::move(*opened);
      } else if (auto item = os::fs::stat_beneath(game, entry.name);
                 item && item->kind != EntryKind::File && item->kind != EntryKind::Link) {
        left_out.add(clip_path, item->kind, false);
        continue;
      } else {
        trouble.add(opened.error());
      }
    } else if (entry.kind == EntryKind::Link) {
      // Listed as what reading it gives: the clip it leads to inside the clips folder. One that
      // leads outside the clips folder is not listed at all, nor is one that leads to no
      // regular file.
      file = open_linked_clip(root, canonical_root, clip_path, trouble, left_out);
      if (!file) continue;
    } else {
      left_out.add(clip_path, entry.kind, false);
      continue;
    }
    if (file) {
      size = file->size();
      last_write = file->last_write();
      info = clip_info_from_open_file(*file, buffer);
    } else {
      auto item = os::fs::stat_beneath(game, entry.name);
      if (!item) {
        trouble.add(item.error());
        continue;
      }
      // Only what is still the regular file the folder read found.
      if (item->kind != entry.kind) continue;
      size = item->size;
      last_write = item->last_write;
    }
    ClipRecord record;
    record.path = path_text(clip_path);
    record.game = game_name;
    if (info) {
      record.duration_ms = info->duration_ms;
      record.audio_tracks = std::move(info->audio_tracks);
    }
    record.created_ms = unix_ms_from_filetime(last_write);
    record.size_bytes = size;
    out.push_back(std::move(record));
  }
}

}  // namespace

std::optional<ClipInfo> read_clip_info(const stdfs::path& path) {
  stdfs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  auto dir = os::fs::open_dir(parent);
  if (!dir) return std::nullopt;
  auto file = os::fs::open_file_beneath(*dir, path.filename().native());
  if (!file) return std::nullopt;
  std::vector<char> buffer(kClipHeadBytes);
  return clip_info_from_open_file(*file, buffer);
}

std::vector<ClipRecord> list_clips_task(const stdfs::path& clips_dir) {
  std::vector<ClipRecord> out;
  // No clips folder yet is no failure; any other reason the folder cannot be listed is logged.
  auto unlisted = [&](const os::fs::FsError& error) {
    if (error.code != ENOENT) {
      LOG_WARN(kClipListLogTarget, "[ClipList] the clips folder {} cannot be listed: {}", path_text(clips_dir),
               error.text);
    }
    return out;
  };
  auto canonical_root = os::fs::canonical_path(clips_dir);
  if (!canonical_root) return unlisted(canonical_root.error());
  auto root = os::fs::open_dir_nofollow(*canonical_root);
  if (!root) return unlisted(root.error());
  auto listing = os::fs::DirListing::open(*root, os::fs::ListDetail::KindOnly);
  if (!listing) return unlisted(listing.error());
  Trouble trouble;
  LeftOut left_out;
  // One folder is listed once: the game folders themselves first, then the links among them (by
  // name) that lead to a folder not listed yet.
  std::set<std::pair<uint64_t, uint64_t>> listed;
  std::vector<DirEntry> links;
  const auto list_game = [&](const DirEntry& entry) {
    auto game = open_game_folder(*root, *canonical_root, entry, trouble);
    if (!game) return;
    auto id = os::fs::stat_dir(*game);
    if (!id) return trouble.add(id.error());
    if (!listed.emplace(id->device, id->inode).second) return;
    list_game_folder(*root, *game, clips_dir / entry.name, core::utf8_lossy(entry.name), *canonical_root, out,
                     trouble, left_out);
  };
  while (auto next = listing->next()) {
    if (!*next) {
      trouble.add(next->error());
      continue;
    }
    if ((*next)->kind == EntryKind::Link) {
      links.push_back(std::move(**next));
      continue;
    }
    list_game(**next);
  }
  std::sort(links.begin(), links.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  for (const DirEntry& entry : links) list_game(entry);
  trouble.log(clips_dir);
  left_out.log(clips_dir);
  std::stable_sort(out.begin(), out.end(), [](const ClipRecord& a, const ClipRecord& b) {
    return a.created_ms > b.created_ms;
  });
  return out;
}

Result<command::Reply> list_local_clips_command(command::Call& call) {
  auto dir = resolve_clips_dir(call.app());
  // The list never fails: with no clips folder in force (a setting that cannot be read now, no
  // data folder) there is nothing to list, and the list is empty. Why the setting cannot be
  // read the log has said already (once, as resolve_clips_dir says it).
  if (!dir) return command::Reply::raw_json("[]");
  auto listed = core::run_caught([&dir] { return list_clips_task(*dir); });
  if (!listed) {
    LOG_WARN(kClipListLogTarget, "[ClipList] the clip list ended without a list: {}", listed.error());
    return command::Reply::raw_json("[]");
  }
  return command::Reply::raw_json(serialize_clip_records(*listed));
}

}  // namespace vedur::capture::clips
