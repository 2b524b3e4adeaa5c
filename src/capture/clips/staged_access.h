#pragma once
// Reading and deleting one staged clip that the page names by path. A read takes what the path
// leads to: the check accepts a path only when its canonical form lies inside the canonical clips
// folder and ends in a staged clip name. A delete takes the entry the path names itself (a link
// to a clip is that link, never the clip it leads to): its folder's canonical form lies inside
// the clips folder, and it is a staged clip as the list shows one (a regular file, or a link to a
// regular file inside the clips folder). Either then opens the clips folder and walks the checked
// path beneath it without following any link, and the read and the delete go through those
// folder handles. A folder swapped for a link after the check makes the read or delete fail; it
// never reaches outside.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture/clips/clip_memory.h"
#include "capture/clips/clips_folder.h"
#include "command/call.h"
#include "core/result.h"
#include "core/runtime.h"
#include "os/fs/dir_handle.h"

namespace vedur::capture::clips {

// A path that passed the check: the canonical clips folder and the clip's canonical path in it.
struct CheckedClip {
  std::filesystem::path clips_root;
  std::filesystem::path canonical;
};

// The clip at `path` (absolute, relative to the current folder, through links or "..": the
// canonical form counts), or the first failure's text: resolve_clips_dir's, "no staged clips
// folder", "clip not found", "not a staged clip" (also for a FIFO, device or socket).
Result<CheckedClip> check_staged_clip(const AppDataDirFn& app_data, std::string_view path);

// An entry to delete that passed the check: the canonical clips folder and the entry's path in
// it (its folder canonical, its own name as it is).
struct CheckedEntry {
  std::filesystem::path clips_root;
  std::filesystem::path entry;
};

// The entry at `path` itself (its folder found as check_staged_clip finds the clip's), or the
// failure's text as there: "clip not found" also for a link that leads nowhere, "not a staged
// clip" for an entry outside the clips folder (also a link from outside to a clip inside) and
// for a link that leads outside it or to no regular file.
Result<CheckedEntry> check_staged_entry(const AppDataDirFn& app_data, std::string_view path);

// The checked clip (or entry) opened for use: the clips folder opened by its canonical path and
// the clip's folders walked beneath it, no link followed. `above` holds `folder` and is not valid
// when `folder` is the file system's root.
struct OpenedClip {
  os::fs::DirHandle folder;
  os::fs::DirHandle above;
  std::string folder_name;
  std::string name;
};
os::fs::FsResult<OpenedClip> open_checked_clip(const CheckedClip& clip);
// The same for `inside`, a path inside the canonical clips folder `clips_root` without links.
os::fs::FsResult<OpenedClip> open_beneath_clips_root(const std::filesystem::path& clips_root,
                                                     const std::filesystem::path& inside);

// The file's bytes, or "read clip: {}". A file larger than the largest clip in force
// (largest_clip_bytes()) is refused before anything of it is read: "read clip: {path} holds
// {size} bytes, more than any clip ({limit} bytes)".
Result<std::vector<uint8_t>> read_clip_task(const CheckedClip& clip);
// The same, read once `memory` has given the clip its share (clip_answer_bytes of its size; it
// may wait for other clips to reach the page); the share comes with the bytes and is given back
// when they go. The file is opened for a moment to take its size, and again once the share is
// given: a read that waits holds no file. One that has grown past what its share covers by then
// is refused: "read clip: {path} changed while the read waited for clip memory ({} bytes, now {})".
struct HeldClipBytes {
  std::vector<uint8_t> bytes;
  std::shared_ptr<void> share;
};
Result<HeldClipBytes> read_clip_held(const CheckedClip& clip, ClipMemory& memory);
// The same without a thread waiting for the share: the size is taken on the calling thread (a
// larger file than any clip is refused there), the share asked for in `lane`'s turns
// (ClipMemory::reserve_later, `gone` as there), and the file opened and read on `runtime`'s
// blocking pool once the share is given, in `lane`'s turn. `done` gets the bytes with their share, or the failure ("read clip:
// {}"), once, on the thread that ends the read.
void read_clip_later(core::Runtime& runtime, core::Lane lane, const CheckedClip& clip, ClipMemory& memory,
                     std::function<void(Result<HeldClipBytes>)> done, std::function<bool()> gone = {});
// Deletes the entry (a link itself, never what it leads to), then its folder when that is now
// empty; "delete clip: {}" when the entry cannot be deleted. `claim` (optional) is asked just
// before the entry goes, by a call that someone else may answer first (the program's exit,
// os::shell::Responder::claim): false leaves it where it is, answering "the application is
// shutting down".
Status delete_clip_task(const CheckedEntry& clip, const std::function<bool()>& claim = {});

// Commands `read_local_clip` (the raw bytes) and `delete_local_clip` (null).
Result<command::Reply> read_local_clip_command(command::Call& call);
Result<command::Reply> delete_local_clip_command(command::Call& call);

}  // namespace vedur::capture::clips
