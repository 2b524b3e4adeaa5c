#include "capture/clips/clips_move_record.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <tuple>

#include "capture/clips/clips_folder.h"
#include "core/log.h"
#include "core/random.h"
#include "os/fs/data_files.h"
#include "os/fs/tree.h"

namespace vedur::capture::clips {

namespace {

namespace stdfs = std::filesystem;
using os::fs::DirHandle;

constexpr std::string_view kRecordHeader = "vedur clips move 2";
// The format written before records gave the identities of what they name: without them nothing
// tells the move's own files from others of the same names, so such a record is never acted on.
constexpr std::string_view kRecordHeaderWithoutIdentities = "vedur clips move 1";
// Records of kept clips are numbered from 1 up to this.
constexpr uint64_t kKeptClipRecordNames = 100000;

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

// "{decimal number} {rest}" split in two.
std::optional<std::pair<uint64_t, std::string_view>> record_number_then(std::string_view text) {
  const size_t space = text.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  uint64_t value = 0;
  const char* end = text.data() + space;
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return std::pair(value, text.substr(space + 1));
}

// A folder line: the key, the folder's identity and its absolute path.
std::optional<std::pair<uint64_t, stdfs::path>> record_dir(std::string_view line, std::string_view key) {
  if (line.substr(0, key.size()) != key) return std::nullopt;
  auto parts = record_number_then(line.substr(key.size()));
  if (!parts) return std::nullopt;
  auto text = record_unescape(parts->second);
  if (!text || text->find('\0') != std::string::npos) return std::nullopt;
  stdfs::path dir(*text);
  if (!dir.is_absolute()) return std::nullopt;
  return std::pair(parts->first, std::move(dir));
}

// Written as a canonical path is: absolute, lexically normal (no ".", "..", doubled or trailing
// separator).
bool canonical_form(const stdfs::path& dir) {
  if (!dir.is_absolute() || dir.lexically_normal().native() != dir.native()) return false;
  for (const auto& part : dir) {
    if (part == "..") return false;
  }
  return dir == dir.root_path() || dir.has_filename();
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
    // Both folders are reached without a link before anything is touched, and the one clips are
    // taken out of (and files removed from) is the very folder the move saw. The one they go to
    // is the folder in force, where clips belong whatever its identity.
    auto there = open_recorded(there_dir_, finishing_ ? record_.old_inode : record_.new_inode,
                               finishing_ ? "came from" : "went to");
    if (out_.refused) return std::move(out_);
    auto here = open_recorded(here_dir_, std::nullopt, "");
    if (out_.refused) return std::move(out_);
    if (here) here_ = std::move(*here);
    // Nothing lies there any more: nothing to move or remove.
    if (!there) return std::move(out_);
    there_ = std::move(*there);
    for (const MoveRecordGame& game : record_.games) {
      if (core::stop_requested(stop_)) {
        out_.stopped = true;
        return std::move(out_);
      }
      settle_game(game);
      if (out_.stopped) return std::move(out_);
    }
    return std::move(out_);
  }

 private:
  void strand(const std::string& what, const std::string& why) {
    LOG_WARN(kStagedLogTarget, "[Replay] couldn't settle the clips folder move for {}: {}", what, why);
    out_.stranded.push_back(what);
  }

  // A folder of the record, opened from the root without following a link; none when it does not
  // exist. Anything else refuses the whole settling: one reached through a link, or another
  // folder than the move saw (when its identity `inode` is asked for), is none of the move's.
  std::optional<DirHandle> open_recorded(const stdfs::path& dir, std::optional<uint64_t> inode, std::string_view role) {
    auto opened = os::fs::open_dir_nofollow(dir);
    if (!opened) {
      if (opened.error().code != ENOENT) {
        out_.refused = fmt::format("{} is no folder reached without a link: {}", path_text(dir), opened.error().text);
      }
      return std::nullopt;
    }
    if (!inode) return std::move(*opened);
    auto id = os::fs::stat_dir(*opened);
    if (!id) {
      out_.refused = id.error().text;
      return std::nullopt;
    }
    if (id->inode != *inode) {
      out_.refused = fmt::format("{} is not the folder the move {} (another folder has its name now)",
                                 path_text(dir), role);
      return std::nullopt;
    }
    return std::move(*opened);
  }

  // The game folder `name` on this side, opened (and created) when a clip first needs it.
  const DirHandle* here_game(const std::string& name) {
    if (here_game_) return &*here_game_;
    if (!here_.valid()) {
      // Gone since the move: made again where the record says, through no link.
      auto made = os::fs::create_dirs(here_dir_);
      auto here = made ? os::fs::open_dir_nofollow(here_dir_) : tl::unexpected(made.error());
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
    if (finishing_) {
      // The old folder's game folder the move listed, or another that has its name now.
      auto id = os::fs::stat_dir(*there);
      if (!id) return strand(path_text(there_path), id.error().text);
      if (id->inode != game.inode) {
        LOG_INFO(kStagedLogTarget, "[Replay] {} is left alone: it is not the game folder the clips folder move listed",
                 path_text(there_path));
        return;
      }
    }
    for (const MoveRecordClip& clip : game.clips) {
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
    // Only a game folder the move made, or the old folder's own one it emptied.
    if (finishing_ || game.made) (void)os::fs::remove_empty_dir_beneath(there_, game.name);
  }

  void settle_clip(const MoveRecordGame& game, const DirHandle& there, const MoveRecordClip& clip) {
    const stdfs::path there_path = there_dir_ / game.name / clip.name;
    auto item = os::fs::stat_beneath(there, clip.name);
    if (!item) {
      if (item.error().code != ENOENT) strand(path_text(there_path), item.error().text);
      return;
    }
    // A clip is a regular file: anything else of that name is no part of the move.
    if (item->kind != os::fs::EntryKind::File) return;
    const DirHandle* here = here_game(game.name);
    if (!here) return;
    std::optional<os::fs::ItemStat> here_item;
    if (auto found = os::fs::stat_beneath(*here, clip.name)) {
      here_item = *found;
    } else if (found.error().code != ENOENT) {
      return strand(path_text(there_path), found.error().text);
    }
    const auto remove_there = [&] {
      if (auto removed = there.remove_file(clip.name); !removed) return strand(path_text(there_path), removed.error().text);
      ++out_.removed;
    };
    // One file under both names (a rename done as a second name and a removal, cut short): the
    // name there goes.
    if (here_item && here_item->device == item->device && here_item->inode == item->inode) return remove_there();
    const bool known = known_.count({game.name, clip.name}) != 0;
    if (item->inode == clip.inode) {
      // The file the move listed: it goes here, unless here holds its copy (then it goes).
      if (!here_item) return move_here(there, *here, clip.name, there_path);
      if (finishing_ && (known || same_bytes(there, *here, clip.name))) return remove_there();
      return strand(path_text(there_path),
                    fmt::format("{} holds another file of that name", path_text(here_dir_ / game.name)));
    }
    // Another file of that name: only the move's copy of the file it listed, lying beside that
    // file's other half here, goes.
    if (!finishing_ && here_item && here_item->inode == clip.inode && (known || same_bytes(there, *here, clip.name))) {
      return remove_there();
    }
    LOG_INFO(kStagedLogTarget, "[Replay] {} is left alone: it is not the file the clips folder move listed",
             path_text(there_path));
  }

  void move_here(const DirHandle& there, const DirHandle& here, const std::string& clip, const stdfs::path& there_path) {
    auto renamed = os::fs::rename_noreplace_between(there, clip, here, clip);
    if (renamed) {
      ++out_.moved;
      return;
    }
    if (renamed.error().code == EEXIST) return strand(path_text(there_path), renamed.error().text);
    // Another file system: a copy, then the source goes.
    auto copied = os::fs::copy_to_new_file_between(there, clip, here, clip);
    if (!copied) return strand(path_text(there_path), copied.error().text);
    ++out_.moved;
    if (auto removed = there.remove_file(clip); !removed) strand(path_text(there_path), removed.error().text);
  }

  // Removes what copies of the record's clips, cut short, left in the game folder of the new
  // folder.
  void remove_partial_copies(const MoveRecordGame& game) {
    const DirHandle& fresh = finishing_ ? here_ : there_;
    if (!fresh.valid()) return;
    auto dir = fresh.open_subdir(game.name);
    if (!dir) return;
    auto listing = os::fs::DirListing::open(*dir, os::fs::ListDetail::KindOnly);
    if (!listing) return;
    std::set<std::string_view> clips;
    for (const MoveRecordClip& clip : game.clips) clips.insert(clip.name);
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

Result<std::string> read_move_record_file(const stdfs::path& path) {
  return os::fs::read_small_file(path, kLargestMoveRecordBytes, "record this program writes");
}

Result<std::string> move_record_text(const MoveRecord& record) {
  std::string text = serialize_move_record(record);
  if (text.size() > kLargestMoveRecordBytes) {
    return Errf("a record of {} clips would hold {} bytes, more than any the program writes ({} bytes)",
                record.clip_count(), text.size(), kLargestMoveRecordBytes);
  }
  return text;
}

std::string serialize_move_record(const MoveRecord& record) {
  std::string out;
  out.reserve(96 + record.clip_count() * 48);
  out += kRecordHeader;
  out += fmt::format("\nold {} ", record.old_inode);
  out += record_escape(record.old_dir.native());
  out += fmt::format("\nnew {} ", record.new_inode);
  out += record_escape(record.new_dir.native());
  out += '\n';
  for (const MoveRecordGame& game : record.games) {
    out += fmt::format("game {} {} ", game.made ? 1 : 0, game.inode);
    out += record_escape(game.name);
    out += '\n';
    for (const MoveRecordClip& clip : game.clips) out += fmt::format("clip {} {}\n", clip.inode, clip.name);
  }
  out += "end\n";
  return out;
}

namespace {

// A whole record of this format, or with `earlier` one of the format written before records gave
// identities (read as 0).
Result<MoveRecord> parse_record_text(std::string_view text, bool earlier) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return Err("the record ends inside a line");
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  const bool without_identities = !lines.empty() && lines.front() == kRecordHeaderWithoutIdentities;
  if (without_identities && !earlier) {
    return Err("the record was written by an earlier version and names no file identities, so nothing is moved on "
               "its word");
  }
  if (lines.size() < 4 || (lines.front() != kRecordHeader && !without_identities)) {
    return Err("not a record of a clips folder move");
  }
  if (lines.back() != "end") return Err("the record is not whole");
  // "{identity} {rest}", or the rest alone in the earlier format.
  const auto identity_then = [&](std::string_view rest) -> std::optional<std::pair<uint64_t, std::string_view>> {
    if (without_identities) return std::pair(uint64_t{0}, rest);
    return record_number_then(rest);
  };
  const auto folder = [&](std::string_view line, std::string_view key) -> std::optional<std::pair<uint64_t, stdfs::path>> {
    if (!without_identities) return record_dir(line, key);
    if (line.substr(0, key.size()) != key) return std::nullopt;
    auto dir = record_unescape(line.substr(key.size()));
    if (!dir || dir->find('\0') != std::string::npos || !stdfs::path(*dir).is_absolute()) return std::nullopt;
    return std::pair(uint64_t{0}, stdfs::path(*dir));
  };
  MoveRecord record;
  auto old_dir = folder(lines[1], "old ");
  auto new_dir = folder(lines[2], "new ");
  if (!old_dir || !new_dir) return Err("the record names no folders");
  std::tie(record.old_inode, record.old_dir) = std::move(*old_dir);
  std::tie(record.new_inode, record.new_dir) = std::move(*new_dir);
  for (size_t i = 3; i + 1 < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.substr(0, 5) == "game ") {
      const std::string_view made = line.substr(5, 2);
      auto inode_name = identity_then(line.substr(std::min<size_t>(line.size(), 7)));
      auto name = inode_name ? record_unescape(inode_name->second) : std::nullopt;
      if ((made != "0 " && made != "1 ") || !name || !record_plain_name(*name)) {
        return Errf("line {} of the record names no game folder", i + 1);
      }
      record.games.push_back({std::move(*name), made == "1 ", inode_name->first, {}});
      continue;
    }
    auto inode_name = line.substr(0, 5) == "clip " ? identity_then(line.substr(5)) : std::nullopt;
    if (inode_name && !record.games.empty() && inode_name->second.find('/') == std::string_view::npos &&
        is_staged_clip_name(stdfs::path(std::string(inode_name->second)))) {
      record.games.back().clips.push_back({std::string(inode_name->second), inode_name->first});
      continue;
    }
    return Errf("line {} of the record is not understood", i + 1);
  }
  return record;
}

}  // namespace

Result<MoveRecord> parse_move_record(std::string_view text) { return parse_record_text(text, false); }

Result<MoveRecord> read_move_record_names(std::string_view text) { return parse_record_text(text, true); }

std::vector<std::string> clips_outside(const MoveRecord& record, const stdfs::path& in_force) {
  const auto resolved = os::fs::canonical_path(in_force);
  const auto is_in_force = [&](const stdfs::path& dir) {
    if (dir == in_force || (resolved && dir == *resolved)) return true;
    auto dir_resolved = os::fs::canonical_path(dir);
    return dir_resolved && (*dir_resolved == in_force || (resolved && *dir_resolved == *resolved));
  };
  std::vector<std::string> out;
  for (const stdfs::path* side : {&record.old_dir, &record.new_dir}) {
    if (is_in_force(*side)) continue;
    for (const MoveRecordGame& game : record.games) {
      for (const MoveRecordClip& clip : game.clips) {
        const stdfs::path path = *side / game.name / clip.name;
        if (auto item = os::fs::stat_nofollow(path); item && item->kind == os::fs::EntryKind::File) {
          out.push_back(path_text(path));
        }
      }
    }
  }
  return out;
}

std::vector<stdfs::path> kept_clip_records(const stdfs::path& setting_file) {
  std::vector<std::pair<uint64_t, stdfs::path>> found;
  const stdfs::path dir = setting_file.parent_path();
  auto listing = os::fs::DirListing::open(dir, os::fs::ListDetail::KindOnly);
  if (!listing) return {};
  constexpr std::string_view suffix = ".txt";
  while (auto next = listing->next()) {
    if (!*next || (*next)->kind != os::fs::EntryKind::File) continue;
    const std::string_view name = (*next)->name;
    if (name.size() <= kKeptClipRecordPrefix.size() + suffix.size() || name.substr(0, kKeptClipRecordPrefix.size()) != kKeptClipRecordPrefix ||
        name.substr(name.size() - suffix.size()) != suffix) {
      continue;
    }
    const std::string_view digits = name.substr(kKeptClipRecordPrefix.size(), name.size() - kKeptClipRecordPrefix.size() - suffix.size());
    uint64_t number = 0;
    auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || stop != digits.data() + digits.size()) continue;
    found.emplace_back(number, dir / (*next)->name);
  }
  std::sort(found.begin(), found.end());
  std::vector<stdfs::path> out;
  for (auto& [number, path] : found) out.push_back(std::move(path));
  return out;
}

Result<stdfs::path> record_kept_clip(const stdfs::path& setting_file, const DirHandle& from, const DirHandle& game,
                                     std::string_view game_name, std::string_view clip, const stdfs::path& to) {
  auto from_dir = os::fs::final_path(from);
  if (!from_dir) return Err(from_dir.error().text);
  auto from_id = os::fs::stat_dir(from);
  if (!from_id) return Err(from_id.error().text);
  auto game_id = os::fs::stat_dir(game);
  if (!game_id) return Err(game_id.error().text);
  auto clip_id = os::fs::stat_beneath(game, clip);
  if (!clip_id) return Err(clip_id.error().text);
  stdfs::path to_dir = to;
  if (auto resolved = os::fs::canonical_path(to)) to_dir = std::move(*resolved);
  if (!canonical_form(to_dir)) return Errf("{} is not written as a canonical path", path_text(to));
  if (!canonical_form(*from_dir)) return Errf("{} is not written as a canonical path", path_text(*from_dir));
  // The identity of the folder in force where it can be had (it may not exist yet): only undoing,
  // which this record is never written for, asks for it.
  uint64_t to_inode = 0;
  if (auto item = os::fs::stat_nofollow(to_dir); item && item->kind == os::fs::EntryKind::Dir) to_inode = item->inode;
  MoveRecord record{*from_dir, to_dir, from_id->inode, to_inode,
                    {MoveRecordGame{std::string(game_name), false, game_id->inode, {{std::string(clip), clip_id->inode}}}}};
  auto recorded = move_record_text(record);
  if (!recorded) return Err(recorded.error());
  const std::string& text = *recorded;
  // Written under a name no settling takes, flushed, then given the first free record name.
  auto dir = os::fs::open_or_create_dir(setting_file.parent_path());
  if (!dir) return Err(dir.error().text);
  const std::string temp = fmt::format(".{}{:016x}.part", kKeptClipRecordPrefix, core::random_u64());
  auto file = dir->create_new_file(temp);
  if (!file) return Err(file.error().text);
  auto failed = [&](const std::string& why) -> Result<stdfs::path> {
    (void)file->close();
    (void)dir->remove_file(temp);
    return Err(why);
  };
  if (auto w = file->write_all(text); !w) return failed(w.error().text);
  if (auto st = file->sync(); !st) return failed(st.error().text);
  if (auto c = file->close(); !c) return failed(c.error().text);
  for (uint64_t n = 1; n <= kKeptClipRecordNames; ++n) {
    const std::string name = fmt::format("{}{}.txt", kKeptClipRecordPrefix, n);
    auto named = dir->rename_noreplace(temp, name);
    if (!named) return failed(named.error().text);
    if (!*named) continue;
    if (auto st = dir->sync(); !st) {
      LOG_WARN(kStagedLogTarget, "[Replay] clips folder record not flushed: {}", st.error().text);
    }
    return setting_file.parent_path() / name;
  }
  return failed(fmt::format("no free record name in {}", path_text(setting_file.parent_path())));
}

SettleOutcome settle_move(const MoveRecord& record, SettleWay way, const KnownCopies& known,
                          const core::StopFlag& stop) {
  return MoveSettler(record, way, known, stop).run();
}

Result<SettleWay> settle_way_for(const MoveRecord& record, const stdfs::path& in_force) {
  for (const stdfs::path* dir : {&record.old_dir, &record.new_dir}) {
    if (!canonical_form(*dir)) return Errf("{} is not written as a canonical path", path_text(*dir));
  }
  if (record.old_dir == record.new_dir) return Errf("both its folders are {}", path_text(record.old_dir));
  const auto way_to = [&](const stdfs::path& dir) -> std::optional<SettleWay> {
    if (dir == record.new_dir) return SettleWay::Finish;
    if (dir == record.old_dir) return SettleWay::Undo;
    return std::nullopt;
  };
  if (auto way = way_to(in_force)) return *way;
  if (auto resolved = os::fs::canonical_path(in_force)) {
    if (auto way = way_to(*resolved)) return *way;
  }
  return Errf("neither of its folders is the clips folder in force, {}", path_text(in_force));
}

}  // namespace vedur::capture::clips
