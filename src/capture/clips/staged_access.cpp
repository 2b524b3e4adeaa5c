#include "capture/clips/staged_access.h"

#include "os/fs/tree.h"

namespace vedur::capture::clips {

namespace {
namespace stdfs = std::filesystem;
}  // namespace

Result<CheckedClip> check_staged_clip(const AppDataDirFn& app_data, std::string_view path) {
  auto dir = resolve_clips_dir(app_data);
  if (!dir) return tl::unexpected(dir.error());
  auto root = os::fs::canonical_path(*dir);
  if (!root) return Err("no staged clips folder");
  auto canonical = os::fs::canonical_path(stdfs::path(std::string(path)));
  if (!canonical) return Err("clip not found");
  if (!os::fs::path_contains(*root, *canonical) || !is_staged_clip_name(*canonical)) {
    return Err("not a staged clip");
  }
  // A FIFO, device or socket is never a clip: reading one could wait forever.
  auto item = os::fs::stat_nofollow(*canonical);
  if (!item) return Err("clip not found");
  if (item->kind == os::fs::EntryKind::Other) return Err("not a staged clip");
  return CheckedClip{std::move(*root), std::move(*canonical)};
}

os::fs::FsResult<OpenedClip> open_checked_clip(const CheckedClip& clip) {
  // Both paths were canonical when checked, so they hold no link: a link found now on the way
  // was put there since, and the walk refuses it.
  stdfs::path relative = clip.canonical.lexically_relative(clip.clips_root);
  if (relative.empty() || *relative.begin() == "..") {
    return tl::unexpected(os::fs::FsError{EINVAL, "the clip is not inside the clips folder"});
  }
  if (relative == ".") relative.clear();
  // The chain of folders from the clips folder's parent down to the clip's folder.
  std::vector<std::string> names;
  stdfs::path start = clip.clips_root;
  if (clip.clips_root.has_filename()) {
    start = clip.clips_root.parent_path();
    names.push_back(clip.clips_root.filename().native());
  }
  for (const auto& part : relative) names.push_back(part.native());
  OpenedClip out;
  if (names.empty()) {
    return tl::unexpected(os::fs::FsError{EINVAL, "the clips folder's root is no clip"});
  }
  out.name = names.back();
  names.pop_back();
  auto folder = os::fs::open_dir_nofollow(start);
  if (!folder) return tl::unexpected(folder.error());
  out.folder = std::move(*folder);
  for (const auto& name : names) {
    auto next = os::fs::open_dir_beneath(out.folder, name);
    if (!next) return tl::unexpected(next.error());
    out.above = std::move(out.folder);
    out.folder = std::move(*next);
    out.folder_name = name;
  }
  return out;
}

namespace {

// Opens the clip, refuses one larger than any clip, takes its share of `memory` (none without
// one), then reads it, never past the largest clip's size.
Result<HeldClipBytes> read_checked_clip(const CheckedClip& clip, ClipMemory* memory) {
  auto opened = open_checked_clip(clip);
  if (!opened) return Errf("read clip: {}", opened.error().text);
  auto file = os::fs::open_file_beneath(opened->folder, opened->name);
  if (!file) return Errf("read clip: {}", file.error().text);
  const uint64_t largest = largest_clip_bytes();
  if (file->size() > largest) {
    return Errf("read clip: {} holds {} bytes, more than any clip ({} bytes)", path_text(clip.canonical),
                file->size(), largest);
  }
  HeldClipBytes out;
  if (memory) {
    auto share = memory->reserve(clip_answer_bytes(file->size()));
    if (!share) return Errf("read clip: {}", share.error());
    out.share = std::move(*share);
  }
  auto bytes = file->read_to_end(largest);
  if (!bytes) return Errf("read clip: {}", bytes.error().text);
  out.bytes = std::move(*bytes);
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> read_clip_task(const CheckedClip& clip) {
  auto read = read_checked_clip(clip, nullptr);
  if (!read) return tl::unexpected(read.error());
  return std::move(read->bytes);
}

Result<HeldClipBytes> read_clip_held(const CheckedClip& clip, ClipMemory& memory) {
  return read_checked_clip(clip, &memory);
}

Status delete_clip_task(const CheckedClip& clip) {
  auto opened = open_checked_clip(clip);
  if (!opened) return Errf("delete clip: {}", opened.error().text);
  auto deleted = os::fs::delete_file_beneath(opened->folder, opened->name);
  if (!deleted) return Errf("delete clip: {}", deleted.error().text);
  // The folder goes when that was its last item; a folder still holding something stays.
  if (opened->above.valid()) {
    (void)os::fs::remove_empty_dir_beneath(opened->above, opened->folder_name);
  }
  return Ok();
}

Result<command::Reply> read_local_clip_command(command::Call& call) {
  auto checked = check_staged_clip(app_data_dir_fn(call.app()), call.text("path"));
  if (!checked) return tl::unexpected(checked.error());
  auto read = call.runtime()
                  .spawn_blocking([clip = std::move(*checked)] { return read_clip_held(clip, ClipMemory::global()); })
                  .get();
  if (!read) return tl::unexpected(read.error());
  if (!*read) return tl::unexpected(read->error());
  return command::Reply::bytes(std::move((*read)->bytes), std::move((*read)->share));
}

Result<command::Reply> delete_local_clip_command(command::Call& call) {
  auto checked = check_staged_clip(app_data_dir_fn(call.app()), call.text("path"));
  if (!checked) return tl::unexpected(checked.error());
  auto deleted = call.runtime().spawn_blocking([clip = std::move(*checked)] { return delete_clip_task(clip); }).get();
  if (!deleted) return tl::unexpected(deleted.error());
  if (!*deleted) return tl::unexpected(deleted->error());
  return command::Reply::null();
}

}  // namespace vedur::capture::clips
