#include "capture/clips/staged_access.h"

#include <atomic>

#include "core/runtime.h"
#include "os/fs/tree.h"
#include "os/shell/exit_text.h"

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

Result<CheckedEntry> check_staged_entry(const AppDataDirFn& app_data, std::string_view path) {
  auto dir = resolve_clips_dir(app_data);
  if (!dir) return tl::unexpected(dir.error());
  auto root = os::fs::canonical_path(*dir);
  if (!root) return Err("no staged clips folder");
  // A NUL would end the path early: it would name another entry than the one given.
  if (path.find('\0') != std::string_view::npos) return Err("clip not found");
  const stdfs::path given{std::string(path)};
  // The folder the entry lies in, every link on the way resolved; the entry itself as it is.
  stdfs::path folder = given.parent_path();
  if (folder.empty()) folder = ".";
  auto canonical_folder = os::fs::canonical_path(folder);
  if (!canonical_folder) return Err("clip not found");
  const stdfs::path entry = *canonical_folder / given.filename();
  auto item = os::fs::stat_nofollow(entry);
  if (!item) return Err("clip not found");
  if (!os::fs::path_contains(*root, *canonical_folder) || !is_staged_clip_name(entry)) return Err("not a staged clip");
  if (item->kind == os::fs::EntryKind::Other) return Err("not a staged clip");
  if (item->kind == os::fs::EntryKind::Link) {
    // Listed only when it leads to a regular file inside the clips folder: so is it deleted.
    auto target = os::fs::canonical_path(entry);
    if (!target) return Err("clip not found");
    auto led_to = os::fs::stat_nofollow(*target);
    if (!led_to) return Err("clip not found");
    if (!os::fs::path_contains(*root, *target) || led_to->kind != os::fs::EntryKind::File) {
      return Err("not a staged clip");
    }
  }
  return CheckedEntry{std::move(*root), entry};
}

os::fs::FsResult<OpenedClip> open_checked_clip(const CheckedClip& clip) {
  return open_beneath_clips_root(clip.clips_root, clip.canonical);
}

os::fs::FsResult<OpenedClip> open_beneath_clips_root(const stdfs::path& clips_root, const stdfs::path& inside) {
  // Both paths were canonical when checked, so they hold no link: a link found now on the way
  // was put there since, and the walk refuses it.
  const CheckedClip clip{clips_root, inside};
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

// The clip opened for reading; one larger than any clip is refused before anything of it is
// read.
Result<os::fs::ReadHandle> open_clip_for_read(const CheckedClip& clip) {
  auto opened = open_checked_clip(clip);
  if (!opened) return Errf("read clip: {}", opened.error().text);
  auto file = os::fs::open_file_beneath(opened->folder, opened->name);
  if (!file) return Errf("read clip: {}", file.error().text);
  const uint64_t largest = largest_clip_bytes();
  if (file->size() > largest) {
    return Errf("read clip: {} holds {} bytes, more than any clip ({} bytes)", path_text(clip.canonical),
                file->size(), largest);
  }
  return std::move(*file);
}

// Reads the opened clip, never past the largest clip's size.
Result<std::vector<uint8_t>> read_opened_clip(os::fs::ReadHandle& file) {
  auto bytes = file.read_to_end(largest_clip_bytes());
  if (!bytes) return Errf("read clip: {}", bytes.error().text);
  return std::move(*bytes);
}

// The clip's size, from the file opened for a moment: a read asks its share of clip memory by
// it and opens the file again once the share is given, so a read that waits holds no file.
Result<uint64_t> clip_size(const CheckedClip& clip) {
  auto file = open_clip_for_read(clip);
  if (!file) return tl::unexpected(file.error());
  return file->size();
}

// Opens the clip whose share was taken for `covered` bytes and reads it. A clip that has grown
// past what its share covers since its size was taken is refused rather than read beyond it.
Result<std::vector<uint8_t>> read_covered_clip(const CheckedClip& clip, uint64_t covered) {
  auto file = open_clip_for_read(clip);
  if (!file) return tl::unexpected(file.error());
  if (file->size() > covered) {
    return Errf("read clip: {} changed while the read waited for clip memory ({} bytes, now {})",
                path_text(clip.canonical), covered, file->size());
  }
  return read_opened_clip(*file);
}

// Takes the clip's share of `memory` (none without one), then opens and reads it.
Result<HeldClipBytes> read_checked_clip(const CheckedClip& clip, ClipMemory* memory) {
  auto size = clip_size(clip);
  if (!size) return tl::unexpected(size.error());
  HeldClipBytes out;
  if (memory) {
    auto share = memory->reserve(clip_answer_bytes(*size));
    if (!share) return Errf("read clip: {}", share.error());
    out.share = std::move(*share);
  }
  auto bytes = read_covered_clip(clip, *size);
  if (!bytes) return tl::unexpected(bytes.error());
  out.bytes = std::move(*bytes);
  return out;
}

// A read's one answer. Whoever holds it last without having answered (a job the runtime
// dropped unrun) answers with the failure.
class ReadDone {
 public:
  explicit ReadDone(std::function<void(Result<HeldClipBytes>)> done) : done_(std::move(done)) {}
  ReadDone(const ReadDone&) = delete;
  ReadDone& operator=(const ReadDone&) = delete;
  ~ReadDone() { (*this)(Err("read clip: the read was dropped before it ended")); }
  void operator()(Result<HeldClipBytes> outcome) {
    if (!answered_.exchange(true)) done_(std::move(outcome));
  }

 private:
  std::function<void(Result<HeldClipBytes>)> done_;
  std::atomic<bool> answered_{false};
};

// Runs `job` on the runtime's blocking pool in `lane`'s turn; answers `done` with the failure
// when it never runs (it cannot be queued, or the runtime shuts down first).
void on_blocking_pool(core::Runtime& runtime, core::Lane lane, const std::shared_ptr<ReadDone>& done,
                      std::function<void()> job) {
  auto failed = [done](const std::string& why) { (*done)(Errf("read clip: blocking task failed: {}", why)); };
  auto labelled = [job = std::move(job)] {
    const core::ThreadActivity doing("a clip read");
    job();
  };
  if (Status queued = runtime.run_blocking(std::move(labelled), failed, lane); !queued) failed(queued.error());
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

Status delete_clip_task(const CheckedEntry& clip, const std::function<bool()>& claim) {
  auto opened = open_beneath_clips_root(clip.clips_root, clip.entry);
  if (!opened) return Errf("delete clip: {}", opened.error().text);
  if (claim && !claim()) return Err(std::string(os::shell::kShuttingDownText));
  auto deleted = os::fs::delete_file_beneath(opened->folder, opened->name);
  if (!deleted) return Errf("delete clip: {}", deleted.error().text);
  // The folder goes when that was its last item; a folder still holding something stays.
  if (opened->above.valid()) {
    (void)os::fs::remove_empty_dir_beneath(opened->above, opened->folder_name);
  }
  return Ok();
}

void read_clip_later(core::Runtime& runtime, core::Lane lane, const CheckedClip& clip, ClipMemory& memory,
                     std::function<void(Result<HeldClipBytes>)> done, std::function<bool()> gone) {
  auto answer = std::make_shared<ReadDone>(std::move(done));
  auto size = clip_size(clip);
  if (!size) return (*answer)(tl::unexpected(size.error()));
  core::Runtime* rt = &runtime;
  memory.reserve_later(
      clip_answer_bytes(*size), kClipMemoryWait,
      [rt, lane, answer, clip, covered = *size](Result<ClipMemory::Share> share) mutable {
        if (!share) return (*answer)(Errf("read clip: {}", share.error()));
        // Perhaps given on the budget's thread, which hands the read on.
        on_blocking_pool(*rt, lane, answer, [answer, clip, covered, share = std::move(*share)]() mutable {
          auto bytes = read_covered_clip(clip, covered);
          if (!bytes) {
            share.reset();  // back before the caller hears of the failure
            return (*answer)(tl::unexpected(bytes.error()));
          }
          (*answer)(HeldClipBytes{std::move(*bytes), std::move(share)});
        });
      },
      std::move(gone), lane);
}

Result<command::Reply> read_local_clip_command(command::Call& call) {
  auto checked = check_staged_clip(app_data_dir_fn(call.app()), call.text("path"));
  if (!checked) return tl::unexpected(checked.error());
  // Answered once the clip is read: nothing waits meanwhile, a read waiting for its share of
  // the clip memory least of all. A caller that has gone gives up its place in that wait, and
  // so does a call answered already (the exit answers what is still owed).
  command::LaterAnswer answer = call.answer_later();
  read_clip_later(
      call.runtime(), call.lane(), *checked, ClipMemory::global(),
      [answer](Result<HeldClipBytes> read) mutable {
        if (!read) return answer(tl::unexpected(read.error()));
        answer(command::Reply::bytes(std::move(read->bytes), std::move(read->share)));
      },
      [answer] { return answer.gone(); });
  return command::Reply::later();
}

Result<command::Reply> delete_local_clip_command(command::Call& call) {
  auto checked = check_staged_entry(app_data_dir_fn(call.app()), call.text("path"));
  if (!checked) return tl::unexpected(checked.error());
  // On the blocking pool already: the file goes here, only while the call's answer is its own
  // (the program's exit answers the calls still running at its point that they did not run).
  auto deleted = core::run_caught([&checked, claim = call.claim_answer()] { return delete_clip_task(*checked, claim); });
  if (!deleted) return tl::unexpected(deleted.error());
  if (!*deleted) return tl::unexpected(deleted->error());
  return command::Reply::null();
}

}  // namespace vedur::capture::clips
