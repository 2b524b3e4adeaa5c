#pragma once
// The record of a clips folder move, and what settles a move from it. Before a move renames or
// copies anything, it writes the list of the staged clips it is going to move, with both folders,
// durably beside the setting file; the record goes once the move is settled. So a move that a
// crash, a power loss or a kill cut short is settled at the next start from the record and the
// file system alone: finished when the setting already names the new folder, else undone.
//
// Settling is the same for both directions: every clip of the record goes to the side it belongs
// on ("here": the new folder when finishing, the old one when undoing) from the other side
// ("there"). A clip only there is moved here; one on both sides is a copy whose other half goes,
// once it is known to hold the same bytes; any other namesake is left alone. It can be repeated
// any number of times, and cut short anywhere, with the same outcome.
//
// A record is a file anyone can leave there (another install's, a restored backup's, one an
// earlier move left behind), so it is only a claim: it is settled only when one of its folders is
// the clips folder in force and both are the very folders the move saw (reached from the root
// without a link or a "..", with the identity the record gives them). Each file it names is
// touched only when it is the file the move listed (by its identity), or the move's copy of it
// beside that file; and only the game folders the move made, or emptied, are removed.
//
// A save whose whole clip could not follow the clips folder to where it is in force (clip_save.h)
// leaves the clip where it was cut and writes the record of the move of that one clip into the
// folder in force, as a file of its own beside the setting file: such records are settled in the
// same way, with the same checks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/thread.h"
#include "os/fs/dir_handle.h"

namespace vedur::capture::clips {

// The record's file, beside the setting file.
inline constexpr std::string_view kClipsMoveRecordFile = "clips_move.txt";

// A staged clip as the move listed it in the old folder.
struct MoveRecordClip {
  std::string name;
  uint64_t inode = 0;  // the file's identity on its file system (a rename keeps it)

  bool operator==(const MoveRecordClip&) const = default;
};

struct MoveRecordGame {
  std::string name;                   // the game folder's name, in both folders
  bool made = false;                  // the new folder had no game folder of that name before
  uint64_t inode = 0;                 // the old folder's game folder of that name
  std::vector<MoveRecordClip> clips;  // its staged clips
};

struct MoveRecord {
  std::filesystem::path old_dir;  // canonical
  std::filesystem::path new_dir;  // canonical
  uint64_t old_inode = 0;         // the two folders' identities when the move listed its clips
  uint64_t new_inode = 0;
  std::vector<MoveRecordGame> games;

  size_t clip_count() const;
};

// The record beside `setting_file`.
std::filesystem::path clips_move_record_path(const std::filesystem::path& setting_file);

// The largest record the program writes (a move of that many clips fails before anything moves):
// some 60,000 clips of the longest names a file system allows, hundreds of thousands of the names
// saves give. A larger file is no record of this program's: it is never read, only named in the
// log, and never acted on.
inline constexpr uint64_t kLargestMoveRecordBytes = uint64_t{16} << 20;
// The text of the record file at `path`, when it holds at most kLargestMoveRecordBytes, else why
// not ("{path} holds {n} bytes, more than any record this program writes ({limit} bytes)").
Result<std::string> read_move_record_file(const std::filesystem::path& path);
// The record as text (serialize_move_record) when it fits in kLargestMoveRecordBytes, else why
// not: "a record of {n} clips would hold {size} bytes, more than any the program writes ({limit}
// bytes)".
Result<std::string> move_record_text(const MoveRecord& record);

// The records of clips saves kept outside the clips folder in force: "clips_move-{n}.txt" beside
// the setting file.
inline constexpr std::string_view kKeptClipRecordPrefix = "clips_move-";
// Those beside `setting_file`, by their numbers; none when the folder cannot be listed.
std::vector<std::filesystem::path> kept_clip_records(const std::filesystem::path& setting_file);
// Writes the record of the move of the staged clip `clip`, in the game folder `game` (open, of
// that name) of the clips folder `from` (open), into the clips folder in force `to`, as a new
// record file beside `setting_file`, whole or not at all; answers its path. Fails with why: a
// folder or the clip that cannot be read, `to` not to be written as a canonical path (once its
// links are resolved, where it exists), or the file that cannot be written.
Result<std::filesystem::path> record_kept_clip(const std::filesystem::path& setting_file, const os::fs::DirHandle& from,
                                               const os::fs::DirHandle& game, std::string_view game_name,
                                               std::string_view clip, const std::filesystem::path& to);

// The record as text: a first line naming the format, "old" and "new" lines (each folder's
// identity, then its path), a "game" line per game folder (made or not, the old game folder's
// identity, its name) followed by a "clip" line per clip (identity, name), and "end". Names and
// paths are written with '\' and line feeds escaped, so that any name the file system holds comes
// back the same.
std::string serialize_move_record(const MoveRecord& record);
// Reads a record back; anything but a whole, well-formed record of this format is an error.
Result<MoveRecord> parse_move_record(std::string_view text);
// The folders and names of a whole record, also of one an earlier version wrote without the
// identities (those read as 0): only to tell what it named, never to act on it.
Result<MoveRecord> read_move_record_names(std::string_view text);

// The clips `record` names that lie outside the clips folder `in_force` (a regular file of the
// clip's name in its game folder of either of the record's folders but the one in force), as
// paths.
std::vector<std::string> clips_outside(const MoveRecord& record, const std::filesystem::path& in_force);

enum class SettleWay {
  Finish,  // the new folder is in force: every clip goes there
  Undo,    // the old folder is in force: every clip goes back
};

// Copies a move made itself (game folder name, clip name): their two halves are known to hold
// the same bytes without reading them.
using KnownCopies = std::set<std::pair<std::string, std::string>>;

struct SettleOutcome {
  // Clips that could not be put where they belong (their paths as text), each logged with why.
  std::vector<std::string> stranded;
  bool stopped = false;  // `stop` was raised before every clip was settled
  // Why nothing was settled: a folder of the record is no longer the one the move saw.
  std::optional<std::string> refused;
  size_t moved = 0;    // clips moved to the side they belong on
  size_t removed = 0;  // second halves of clips (copies, second names) removed from the other side
  bool complete() const { return stranded.empty() && !stopped && !refused; }
};

// Settles the move `record` describes in the way given: the record's clips moved (each only when
// it is the file the move listed), copies' other halves and partial copies removed, emptied game
// folders removed (the clips folders themselves stay), and the folders touched flushed to the
// disk. `stop` is asked between clips.
SettleOutcome settle_move(const MoveRecord& record, SettleWay way, const KnownCopies& known = {},
                          const core::StopFlag& stop = {});

// How a recorded move found at a start is settled when `in_force` is the clips folder in force:
// finished when that is the record's new folder (by its text, or once resolved), undone when it
// is the old one. Refused (with why) when it is neither, or when a folder of the record is not
// written in its canonical form (absolute, lexically normal, no "..").
Result<SettleWay> settle_way_for(const MoveRecord& record, const std::filesystem::path& in_force);

}  // namespace vedur::capture::clips
