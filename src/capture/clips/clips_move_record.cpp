#include "capture/clips/clips_move_record.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "capture/clips/clips_folder.h"
#include "core/log.h"
#include "os/fs/tree.h"

namespace vedur::capture::clips {

namespace {

namespace stdfs = std::filesystem;
using os::fs::DirHandle;

constexpr std::string_view kRecordHeader = "vedur clips move 1";

// '\' and line feeds escaped, so that a line holds any name.
std::string record_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> record_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    if (text[i] == '\\') {
      out += '\\';
    } else if (text[i] == 'n') {
      out += '\n';
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// A plain name of one folder entry: not empty, not "." or "..", no '/' and no NUL.
bool record_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<stdfs::path> record_dir(std::string_view line, std::string_view key) {
  if (line.substr(0, key.size()) != key) return std::nullopt;
  auto text = record_unescape(line.substr(key.size()));
  if (!text || text->find('\0') != std::string::npos) return std::nullopt;
  stdfs::path dir(*text);
  if (!dir.is_absolute()) return std::nullopt;
  return dir;
}

// Whether the two regular files hold the same bytes; false as well when either cannot be read
// whole (nothing is removed on a guess).
bool same_bytes(const DirHandle& a_dir, const DirHandle& b_dir, std::string_view name) {
  auto a = os::fs::open_file_beneath(a_dir, name);
  auto b = os::fs::open_file_beneath(b_dir, name);
  if (!a || !b || a->size() != b->size()) return false;
  std::vector<char> a_buf(1 << 20), b_buf(1 << 20);
  uint64_t compared = 0;
  while (compared < a->size()) {
    auto n = a->read_some(a_buf);
    if (!n || *n == 0) return false;
    size_t got = 0;
    while (got < *n) {
      auto m = b->read_some(std::span<char>(b_buf.data() + got, *n - got));
      if (!m || *m == 0) return false;
      got += *m;
    }
    if (std::memcmp(a_buf.data(), b_buf.data(), *n) != 0) return false;
    compared += *n;
  }
  return compared == a->size();
}

// A copy cut short where the file system cannot write one without a name leaves
// ".{clip}.{16 hex digits}.part" behind.
bool is_partial_copy_of(std::string_view entry, std::string_view clip) {
  constexpr std::string_view suffix = ".part";
  if (entry.size() != 1 + clip.size() + 1 + 16 + suffix.size()) return false;
  if (entry[0] != '.' || entry.substr(1, clip.size()) != clip || entry[1 + clip.size()] != '.') return false;
  if (entry.substr(entry.size() - suffix.size()) != suffix) return false;
  for (char c : entry.substr(2 + clip.size(), 16)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class MoveSettler {
 public:
  MoveSettler(const MoveRecord& record, SettleWay way, const KnownCopies& known, const core::StopFlag& stop)
      : record_(record),
        finishing_(way == SettleWay::Finish),
        here_dir_(finishing_ ? record.new_dir : record.old_dir),
        there_dir_(finishing_ ? record.old_dir : record.new_dir),
        known_(known),
        stop_(stop) {}

  SettleOutcome run() {
    if (auto fresh = os::fs::open_dir_nofollow(record_.new_dir)) new_ = std::move(*fresh);
    auto there = os::fs::open_dir_nofollow(there_dir_);
    if (!there) {
      // Nothing lies there any more: nothing to move or remove.
      if (there.error().code == ENOENT) return std::move(out_);
      strand(path_text(there_dir_), there.error().text);
      return std::move(out_);
    }
    there_ = std::move(*there);
    for (const MoveRecordGame& game : record_.games) {
      if (core::stop_requested(stop_)) {
        out_.stopped = true;
        return std::move(out_);
      }
      settle_game(game);
      if (out_.stopped) return std::move(out_);
    }
    if (finishing_) (void)os::fs::remove_empty_dir(there_dir_);
    return std::move(out_);
  }

 private:
  void strand(const std::string& what, const std::string& why) {
    LOG_WARN(kStagedLogTarget, "[Replay] couldn't settle the clips folder move for {}: {}", what, why);
    out_.stranded.push_back(what);
  }

  // The game folder `name` on this side, opened (and created) when a clip first needs it.
  const DirHandle* here_game(const std::string& name) {
    if (here_game_) return &*here_game_;
    if (!here_.valid()) {
      auto here = os::fs::open_or_create_dir(here_dir_);
      if (!here) {
        strand(path_text(here_dir_), here.error().text);
        return nullptr;
      }
      here_ = std::move(*here);
    }
    auto game = here_.open_or_create_subdir(name);
    if (!game) {
      strand(path_text(here_dir_ / name), game.error().text);
      return nullptr;
    }
    here_game_ = std::move(*game);
    return &*here_game_;
  }

  void settle_game(const MoveRecordGame& game) {
    here_game_.reset();
    remove_partial_copies(game);
    const stdfs::path there_path = there_dir_ / game.name;
    auto there = there_.open_subdir(game.name);
    if (!there) {
      // Gone, or no folder (a link is never followed): nothing of the move lies there.
      const int code = there.error().code;
      if (code != ENOENT && code != ENOTDIR && code != ELOOP) strand(path_text(there_path), there.error().text);
      return;
    }
    for (const std::string& clip : game.clips) {
      if (core::stop_requested(stop_)) {
        out_.stopped = true;
        break;
      }
      settle_clip(game, *there, clip);
    }
    if (out_.stopped) return;
    // Flushed before the record goes: a power loss then finds the clips where this left them.
    for (const DirHandle* dir : {&*there, here_game_ ? &*here_game_ : nullptr}) {
      if (!dir) continue;
      if (auto flushed = dir->sync(); !flushed) strand(path_text(dir->path()), flushed.error().text);
    }
    if (finishing_ || game.made) (void)os::fs::remove_empty_dir_beneath(there_, game.name);
  }

  void settle_clip(const MoveRecordGame& game, const DirHandle& there, const std::string& clip) {
    const stdfs::path there_path = there_dir_ / game.name / clip;
    auto item = os::fs::stat_beneath(there, clip);
    if (!item) {
      if (item.error().code != ENOENT) strand(path_text(there_path), item.error().text);
      return;
    }
    // A clip is a regular file: anything else of that name is no part of the move.
    if (item->kind != os::fs::EntryKind::File) return;
    const DirHandle* here = here_game(game.name);
    if (!here) return;
    if (here->exists(clip)) {
      // Both sides: a copy, whose other half goes once it is known to be the same.
      if (known_.count({game.name, clip}) == 0 && !same_bytes(there, *here, clip)) {
        strand(path_text(there_path),
               fmt::format("{} holds another file of that name", path_text(here_dir_ / game.name)));
        return;
      }
      if (auto removed = there.remove_file(clip); !removed) strand(path_text(there_path), removed.error().text);
      return;
    }
    auto renamed = os::fs::rename_noreplace_between(there, clip, *here, clip);
    if (renamed) return;
    if (renamed.error().code == EEXIST) {
      strand(path_text(there_path), renamed.error().text);
      return;
    }
    // Another file system: a copy, then the source goes.
    auto copied = os::fs::copy_to_new_file_between(there, clip, *here, clip);
    if (!copied) return strand(path_text(there_path), copied.error().text);
    if (auto removed = there.remove_file(clip); !removed) strand(path_text(there_path), removed.error().text);
  }

  // Removes what copies of the record's clips, cut short, left in the game folder of the new
  // folder.
  void remove_partial_copies(const MoveRecordGame& game) {
    if (!new_.valid()) return;
    auto dir = new_.open_subdir(game.name);
    if (!dir) return;
    auto listing = os::fs::DirListing::open(*dir, os::fs::ListDetail::KindOnly);
    if (!listing) return;
    const std::set<std::string_view> clips(game.clips.begin(), game.clips.end());
    constexpr size_t kAround = std::string_view(".").size() + std::string_view(".0123456789abcdef.part").size();
    while (auto next = listing->next()) {
      if (!*next || (*next)->kind != os::fs::EntryKind::File) continue;
      const std::string& name = (*next)->name;
      if (name.size() <= kAround) continue;
      const std::string_view clip = std::string_view(name).substr(1, name.size() - kAround);
      if (clips.count(clip) != 0 && is_partial_copy_of(name, clip)) (void)dir->remove_file(name);
    }
  }

  const MoveRecord& record_;
  const bool finishing_;
  const stdfs::path& here_dir_;
  const stdfs::path& there_dir_;
  const KnownCopies& known_;
  const core::StopFlag& stop_;
  DirHandle here_;
  DirHandle there_;
  DirHandle new_;
  std::optional<DirHandle> here_game_;
  SettleOutcome out_;
};

}  // namespace

size_t MoveRecord::clip_count() const {
  size_t n = 0;
  for (const MoveRecordGame& game : games) n += game.clips.size();
  return n;
}

stdfs::path clips_move_record_path(const stdfs::path& setting_file) {
  return setting_file.parent_path() / kClipsMoveRecordFile;
}

std::string serialize_move_record(const MoveRecord& record) {
  std::string out;
  out.reserve(64 + record.clip_count() * 32);
  out += kRecordHeader;
  out += "\nold ";
  out += record_escape(record.old_dir.native());
  out += "\nnew ";
  out += record_escape(record.new_dir.native());
  out += '\n';
  for (const MoveRecordGame& game : record.games) {
    out += game.made ? "game 1 " : "game 0 ";
    out += record_escape(game.name);
    out += '\n';
    for (const std::string& clip : game.clips) {
      out += "clip ";
      out += clip;
      out += '\n';
    }
  }
  out += "end\n";
  return out;
}

Result<MoveRecord> parse_move_record(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return Err("the record ends inside a line");
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() < 4 || lines.front() != kRecordHeader) return Err("not a record of a clips folder move");
  if (lines.back() != "end") return Err("the record is not whole");
  MoveRecord record;
  auto old_dir = record_dir(lines[1], "old ");
  auto new_dir = record_dir(lines[2], "new ");
  if (!old_dir || !new_dir) return Err("the record names no folders");
  record.old_dir = std::move(*old_dir);
  record.new_dir = std::move(*new_dir);
  for (size_t i = 3; i + 1 < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.substr(0, 5) == "game ") {
      const std::string_view made = line.substr(5, 2);
      auto name = record_unescape(line.substr(std::min<size_t>(line.size(), 7)));
      if ((made != "0 " && made != "1 ") || !name || !record_plain_name(*name)) {
        return Errf("line {} of the record names no game folder", i + 1);
      }
      record.games.push_back({std::move(*name), made == "1 ", {}});
    } else if (line.substr(0, 5) == "clip " && !record.games.empty() &&
               is_staged_clip_name(stdfs::path(std::string(line.substr(5)))) &&
               line.find('/') == std::string_view::npos) {
      record.games.back().clips.emplace_back(line.substr(5));
    } else {
      return Errf("line {} of the record is not understood", i + 1);
    }
  }
  return record;
}

SettleOutcome settle_move(const MoveRecord& record, SettleWay way, const KnownCopies& known,
                          const core::StopFlag& stop) {
  return MoveSettler(record, way, known, stop).run();
}

SettleWay settle_way_for(const MoveRecord& record, const stdfs::path& in_force) {
  if (in_force == record.new_dir) return SettleWay::Finish;
  auto resolved = os::fs::canonical_path(in_force);
  return resolved && *resolved == record.new_dir ? SettleWay::Finish : SettleWay::Undo;
}

}  // namespace vedur::capture::clips
