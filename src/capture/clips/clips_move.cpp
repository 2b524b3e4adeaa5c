#include "capture/clips/clips_move.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/thread.h"
#include "capture/clips/clips_folder_gate.h"
#include "capture/clips/clips_move_record.h"
#include "capture/clips/unfinished_clips.h"
#include "os/fs/tree.h"

namespace vedur::capture::clips {

namespace {

namespace stdfs = std::filesystem;
using os::fs::DirHandle;

// Moves run one after another, each from the folder in force when it begins.
std::mutex& clips_move_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// One game folder of the old clips folder, open, and its folder of the same name in the new one
// once a clip went there.
struct MoveGame {
  DirHandle from;
  std::optional<DirHandle> to;
};

class ClipsMover {
 public:
  // Both folders canonical; the record is written to `record_file`.
  ClipsMover(const stdfs::path& old_dir, const stdfs::path& new_dir, stdfs::path record_file, core::StopFlag stop)
      : record_file_(std::move(record_file)), stop_(std::move(stop)) {
    record_.old_dir = old_dir;
    record_.new_dir = new_dir;
  }

  // Lists the staged clips of the old folder into the record, writes it, and puts every clip
  // into the new folder; from before the listing on, clips saved into the old folder are noted
  // at the gate (carried along by `carry`).
  void run() {
    survey();
    if (!failure_) resolve_links();
    if (failure_ || record_.games.empty()) return;
    write_record();
    if (!failure_) place();
    if (!failure_) flush();
  }

  // Takes clips saved into the old folder while the move ran along too: recorded first, then
  // put into the new folder like the others.
  void carry(const std::vector<SavedDuringMove>& saved) {
    for (const SavedDuringMove& clip : saved) {
      auto game = game_index(clip.game);
      if (!game) {
        if (!failure_) continue;  // its folder is gone since: nothing to take
        return;
      }
      const auto& listed = record_.games[*game].clips;
      if (std::any_of(listed.begin(), listed.end(), [&](const MoveRecordClip& c) { return c.name == clip.clip; })) continue;
      add_clip(*game, clip.clip);
      if (failure_) return;
    }
    write_record();
    if (!failure_) place();
    if (!failure_) flush();
  }

  // Makes, in the new folder, the links of the old one that the list of the old folder shows
  // through (resolve_links): each leads to the same clip (or folder) in the new folder, by a
  // path relative to the folder it lies in. One whose name is taken there stays where it is,
  // noted with why; nothing here fails the move. Called once every clip is placed.
  void link_over() {
    for (MoveLink& link : links_) {
      if (link.ignored || link.leads_to.empty()) continue;
      const DirHandle* dir = link.game.empty() ? &new_ : link_game(link.game);
      if (!dir) {
        link.why_left = link_game_failure_;
        continue;
      }
      auto made = os::fs::create_link_beneath(*dir, link.name, link.leads_to);
      if (!made) {
        link.why_left = made.error().code == EEXIST
                            ? fmt::format("{} holds an entry of that name", path_text(dir->path()))
                            : made.error().text;
        continue;
      }
      link.carried = true;
    }
  }

  // The new folder is in force: the links made again there go from the old folder (each only
  // while it is still a link), and so do the game folders of the old folder that this empties.
  void drop_old_links() {
    std::set<std::string> emptied;
    for (const MoveLink& link : links_) {
      if (link.carried && remove_link(old_, link) && !link.game.empty()) emptied.insert(link.game);
    }
    for (const std::string& game : emptied) (void)os::fs::remove_empty_dir_beneath(old_, game);
  }

  // The move is undone: the links it made in the new folder go, and the game folders it made
  // there for them alone once empty.
  void undo_links() {
    for (MoveLink& link : links_) {
      if (link.carried) (void)remove_link(new_, link);
      link.carried = false;
    }
    for (const std::string& game : link_games_made_) (void)os::fs::remove_empty_dir_beneath(new_, game);
  }

  // The links the move left in the old folder, as "PATH (why)".
  std::vector<std::string> links_left() const {
    std::vector<std::string> out;
    for (const MoveLink& link : links_) {
      if (link.carried || link.ignored) continue;
      const stdfs::path at = link.game.empty() ? record_.old_dir / link.name : record_.old_dir / link.game / link.name;
      out.push_back(fmt::format("{} ({})", path_text(at), link.why_left));
    }
    return out;
  }

  const MoveRecord& record() const { return record_; }
  const KnownCopies& copies() const { return copies_; }
  const std::optional<std::string>& failure() const { return failure_; }
  // Whether the record is on the disk (settling the move then goes through it).
  bool recorded() const { return recorded_; }

  // Records the reason the move cannot be completed, logging it with the walk's own words.
  void fail(std::string_view what, const std::string& where, const std::string& why) {
    LOG_WARN(kStagedLogTarget, "[Replay] {} {}: {}", what, where, why);
    failure_ = fmt::format("{} {}: {}", what, where, why);
  }

 private:
  // A link among the old folder's game folders (`game` empty) or among the clips of one.
  struct MoveLink {
    std::string game;
    std::string name;
    std::string leads_to;  // the path it leads by in the new folder, when it follows the move
    std::string why_left;  // why it stays in the old folder
    bool carried = false;  // made again in the new folder
    bool ignored = false;  // no game folder: a file of the clips folder, which the move leaves alone
  };

  bool stopping() const { return core::stop_requested(stop_); }

  // Tells, before anything moves, where each link the survey found leads: the links the list of
  // the old folder shows through, a link named like a clip in a game folder that leads to a clip
  // the move takes, and a game folder that is a link to a game folder the move takes, get the
  // path they lead by once in the new folder; the others why they stay.
  void resolve_links() {
    if (links_.empty()) return;
    // What the move takes, by game folder and clip name, looked up once per link.
    std::set<std::string> games;
    std::set<std::pair<std::string, std::string>> clips;
    for (const MoveRecordGame& g : record_.games) {
      games.insert(g.name);
      for (const MoveRecordClip& c : g.clips) clips.emplace(g.name, c.name);
    }
    for (MoveLink& link : links_) {
      const bool game_link = link.game.empty();
      const stdfs::path at = game_link ? record_.old_dir / link.name : record_.old_dir / link.game / link.name;
      auto target = os::fs::canonical_path(at);
      if (!target) {
        link.why_left = "it leads nowhere";
        continue;
      }
      auto led_to = os::fs::stat_nofollow(*target);
      // A link among game folders that leads to no folder is no game folder: a file lying in the
      // clips folder, which the move leaves alone.
      if (game_link && (!led_to || led_to->kind != os::fs::EntryKind::Dir)) {
        link.ignored = true;
        continue;
      }
      if (!os::fs::path_contains(record_.old_dir, *target)) {
        link.why_left = "it leads outside the clips folder";
        continue;
      }
      std::vector<std::string> parts;
      for (const auto& part : target->lexically_relative(record_.old_dir)) parts.push_back(part.native());
      const bool taken = game_link ? parts.size() == 1 && games.count(parts[0]) != 0
                                   : parts.size() == 2 && clips.count({parts[0], parts[1]}) != 0;
      if (!taken) {
        link.why_left = fmt::format("it leads to {}, which stays", path_text(*target));
        continue;
      }
      link.leads_to = game_link || parts[0] == link.game ? parts.back() : "../" + parts[0] + "/" + parts[1];
    }
  }

  // Removes the entry of `link` beneath the clips folder `root` while it is a link; answers
  // whether it did.
  static bool remove_link(const DirHandle& root, const MoveLink& link) {
    std::optional<DirHandle> game;
    if (!link.game.empty()) {
      auto opened = root.open_subdir(link.game);
      if (!opened) return false;
      game = std::move(*opened);
    }
    const DirHandle& dir = game ? *game : root;
    auto item = os::fs::stat_beneath(dir, link.name);
    if (!item || item->kind != os::fs::EntryKind::Link) return false;
    return bool(dir.remove_file(link.name));
  }

  // The game folder `name` of the new folder for links, made when missing (and then noted, to go
  // again when the move is undone); none, with link_game_failure_ set, when it cannot be.
  const DirHandle* link_game(const std::string& name) {
    if (!link_dirs_indexed_) {
      for (size_t g = 0; g < record_.games.size(); ++g) {
        if (games_[g].to) link_dirs_.emplace(record_.games[g].name, &*games_[g].to);
      }
      link_dirs_indexed_ = true;
    }
    if (auto found = link_dirs_.find(name); found != link_dirs_.end()) return found->second;
    if (auto found = link_games_.find(name); found != link_games_.end()) return &found->second;
    const bool there = new_.exists(name);
    auto made = new_.open_or_create_subdir(name);
    if (!made) {
      link_game_failure_ = made.error().text;
      return nullptr;
    }
    if (!there) link_games_made_.push_back(name);
    return &link_games_.emplace(name, std::move(*made)).first->second;
  }

  // Lists the staged clips of the old folder's game folders into the record, and fails (moving
  // nothing) on one whose name is taken in the new folder, or on a folder that cannot be read.
  void survey() {
    auto old = os::fs::open_dir(record_.old_dir);
    if (!old) {
      // Gone since it was resolved, or a file: it holds no clips.
      if (old.error().code == ENOENT || old.error().code == ENOTDIR) return;
      return fail("couldn't read old clips dir", path_text(record_.old_dir), old.error().text);
    }
    auto fresh = os::fs::open_dir(record_.new_dir);
    if (!fresh) return fail("couldn't read", path_text(record_.new_dir), fresh.error().text);
    new_ = std::move(*fresh);
    // The identities of the two folders, so that a settling from the record acts only on these.
    auto old_id = os::fs::stat_dir(*old);
    auto new_id = os::fs::stat_dir(new_);
    if (!old_id) return fail("couldn't read old clips dir", path_text(record_.old_dir), old_id.error().text);
    if (!new_id) return fail("couldn't read", path_text(record_.new_dir), new_id.error().text);
    record_.old_inode = old_id->inode;
    record_.new_inode = new_id->inode;
    {
      // A clip saved from now on is either listed below or noted at the gate.
      ClipsFolderGate::Held held = ClipsFolderGate::global().hold();
      ClipsFolderGate::global().begin_move(held, {old_id->device, old_id->inode});
    }
    old_ = std::move(*old);
    auto listing = os::fs::DirListing::open(old_, os::fs::ListDetail::KindOnly);
    if (!listing) return fail("couldn't read old clips dir", path_text(record_.old_dir), listing.error().text);
    while (!failure_) {
      auto next = listing->next();
      if (!next) break;
      // An entry that cannot be read may be a game folder whose clips would be left behind.
      if (!*next) return fail("couldn't read old clips dir", path_text(record_.old_dir), next->error().text);
      // Only real folders: a link is not followed out of the old clips folder (one leading to a
      // game folder the move takes is made again in the new folder: link_over).
      if ((*next)->kind == os::fs::EntryKind::Link) links_.push_back({"", (*next)->name});
      if ((*next)->kind != os::fs::EntryKind::Dir) continue;
      survey_game((*next)->name);
    }
  }

  void survey_game(const std::string& name) {
    const size_t count = record_.games.size();
    auto game = game_index(name);
    if (!game) return;
    const stdfs::path game_path = record_.old_dir / name;
    auto listing = os::fs::DirListing::open(games_[*game].from, os::fs::ListDetail::KindOnly);
    if (!listing) return fail("couldn't read", path_text(game_path), listing.error().text);
    for (;;) {
      auto next = listing->next();
      if (!next) break;
      if (!*next) return fail("couldn't read", path_text(game_path), next->error().text);
      // Staged clips are regular files; a link of that name is not followed (one leading to a clip
      // the move takes is made again in the new folder: link_over).
      if (!is_staged_clip_name(stdfs::path((*next)->name))) continue;
      if ((*next)->kind == os::fs::EntryKind::Link) links_.push_back({name, (*next)->name});
      if ((*next)->kind != os::fs::EntryKind::File) continue;
      add_clip(*game, (*next)->name);
      if (failure_) return;
    }
    // A game folder without staged clips is none of the move's.
    if (record_.games.size() > count && record_.games.back().clips.empty()) {
      record_.games.pop_back();
      games_.pop_back();
      placed_.pop_back();
    }
  }

  // The game folder `name` of the record, added (opened in the old folder, and in the new one
  // when it is there) when it is not yet; none when it is no folder of the old one (gone, or a
  // link or a file now), or on a failure.
  std::optional<size_t> game_index(const std::string& name) {
    for (size_t g = 0; g < record_.games.size(); ++g) {
      if (record_.games[g].name == name) return g;
    }
    auto from = old_.open_subdir(name);
    if (!from) {
      const int code = from.error().code;
      if (code != ENOENT && code != ELOOP && code != ENOTDIR) {
        fail("couldn't read", path_text(record_.old_dir / name), from.error().text);
      }
      return std::nullopt;
    }
    auto id = os::fs::stat_dir(*from);
    if (!id) {
      fail("couldn't read", path_text(record_.old_dir / name), id.error().text);
      return std::nullopt;
    }
    MoveRecordGame game{name, !new_.exists(name), id->inode, {}};
    std::optional<DirHandle> target;
    if (!game.made) {
      auto opened = new_.open_subdir(name);
      if (!opened) {
        fail("couldn't read", path_text(record_.new_dir / name), opened.error().text);
        return std::nullopt;
      }
      target = std::move(*opened);
    }
    record_.games.push_back(std::move(game));
    games_.push_back({std::move(*from), std::move(target)});
    placed_.push_back(0);
    return record_.games.size() - 1;
  }

  // Adds the staged clip `clip` of the game folder `game` to the record with its identity;
  // fails (moving nothing) when its name is taken in the new folder.
  void add_clip(size_t game, const std::string& clip) {
    const std::string& name = record_.games[game].name;
    const MoveGame& folders = games_[game];
    if (folders.to && folders.to->exists(clip)) return fail_taken(name, clip);
    auto item = os::fs::stat_beneath(folders.from, clip);
    if (!item && item.error().code == ENOENT) return;  // gone since it was listed
    if (!item) return fail("couldn't read", path_text(record_.old_dir / name / clip), item.error().text);
    if (item->kind != os::fs::EntryKind::File) return;
    record_.games[game].clips.push_back({clip, item->inode});
  }

  // Written whole and flushed before anything it names moves: a move cut short by a crash is
  // settled from it at the next start.
  void write_record() {
    if (!recorded_) tell_of_replaced_record();
    auto text = move_record_text(record_);
    if (!text) return fail("couldn't record the move in", path_text(record_file_), text.error());
    (void)os::fs::create_dirs(record_file_.parent_path());
    if (auto written = os::fs::write_file_replacing(record_file_, *text); !written) {
      return fail("couldn't record the move in", path_text(record_file_), written.error().text);
    }
    recorded_ = true;
  }

  // A record found where this move writes its own was kept (by a start that could not settle it,
  // or written by an earlier version): the log tells what it named that is still outside the
  // folder in force, the old folder, before it is replaced.
  void tell_of_replaced_record() const {
    auto item = os::fs::stat_nofollow(record_file_);
    if (!item) return;
    auto text = read_move_record_file(record_file_);
    auto kept = text ? read_move_record_names(*text) : Result<MoveRecord>(Err(text.error()));
    if (!kept) {
      LOG_WARN(kStagedLogTarget,
               "[Replay] the kept record {} is replaced by this clips folder move; it cannot be read ({}), so the clips "
               "it named are not known",
               path_text(record_file_), kept.error());
      return;
    }
    const std::vector<std::string> outside = clips_outside(*kept, record_.old_dir);
    if (outside.empty()) {
      LOG_WARN(kStagedLogTarget,
               "[Replay] the kept record {} of a clips folder move from {} to {} is replaced by this move; none of the "
               "clips it named lies outside the clips folder in force, {}",
               path_text(record_file_), path_text(kept->old_dir), path_text(kept->new_dir), path_text(record_.old_dir));
      return;
    }
    LOG_WARN(kStagedLogTarget,
             "[Replay] the kept record {} of a clips folder move from {} to {} is replaced by this move; {} clip(s) it "
             "named lie outside the clips folder in force, {}: {}",
             path_text(record_file_), path_text(kept->old_dir), path_text(kept->new_dir), outside.size(),
             path_text(record_.old_dir), fmt::join(outside, ", "));
  }

  // Puts every clip of the record not yet placed into the new folder, stopping at the first one
  // that cannot be (or when the program ends). Nothing is removed from the old folder yet: a
  // clip copied across file systems stays there until the move is settled.
  void place() {
    for (size_t g = 0; g < record_.games.size() && !failure_; ++g) {
      const auto& clips = record_.games[g].clips;
      for (; placed_[g] < clips.size(); ++placed_[g]) {
        if (stopping()) {
          failure_ = "the program is ending";
          return;
        }
        place_clip(g, clips[placed_[g]].name);
        if (failure_) return;
      }
    }
  }

  // Flushes the folders the move changed, so that the setting, written next, never names a
  // folder whose clips a power loss could take back.
  void flush() {
    std::vector<const DirHandle*> dirs;
    for (const MoveGame& game : games_) {
      dirs.push_back(&game.from);
      if (game.to) dirs.push_back(&*game.to);
    }
    if (new_.valid()) dirs.push_back(&new_);
    for (const DirHandle* dir : dirs) {
      if (auto flushed = dir->sync(); !flushed) return fail("couldn't flush", path_text(dir->path()), flushed.error().text);
    }
    // The new folder's own entry, and those of the folders made for it, as far as they can be
    // opened (a folder that cannot be read is not one this made).
    for (stdfs::path up = record_.new_dir.parent_path(); !up.empty(); up = up.parent_path()) {
      if (auto dir = os::fs::open_dir(up)) (void)dir->sync();
      if (up == up.root_path()) break;
    }
  }

  void fail_taken(const std::string& game, const std::string& clip) {
    fail("couldn't move", path_text(record_.old_dir / game / clip),
            fmt::format("{} already holds a file of that name", path_text(record_.new_dir / game)));
  }

  // Same volume: one rename. Otherwise a copy, named only once whole; the source stays for now.
  void place_clip(size_t index, const std::string& clip) {
    const std::string& name = record_.games[index].name;
    MoveGame& game = games_[index];
    if (!game.to) {
      auto made = new_.open_or_create_subdir(name);
      if (!made) return fail("couldn't create", path_text(record_.new_dir / name), made.error().text);
      game.to = std::move(*made);
    }
    // Only the regular file the survey found: gone since (deleted) is nothing to move.
    auto item = os::fs::stat_beneath(game.from, clip);
    if (!item && item.error().code == ENOENT) return;
    if (item && item->kind != os::fs::EntryKind::File) return;
    auto renamed = os::fs::rename_noreplace_between(game.from, clip, *game.to, clip);
    if (renamed) return;
    if (renamed.error().code == EEXIST) return fail_taken(name, clip);
    auto copied = os::fs::copy_to_new_file_between(game.from, clip, *game.to, clip, [this] { return stopping(); });
    if (copied) {
      copies_.emplace(name, clip);
      return;
    }
    if (copied.error().code == ECANCELED) {
      failure_ = "the program is ending";
      return;
    }
    fail("couldn't move", path_text(record_.old_dir / name / clip), copied.error().text);
  }

  const stdfs::path record_file_;
  core::StopFlag stop_;
  DirHandle old_;
  DirHandle new_;
  MoveRecord record_;
  std::vector<MoveGame> games_;  // one per game of the record, in its order
  std::vector<size_t> placed_;   // per game of the record: how many of its clips were placed
  KnownCopies copies_;
  std::vector<MoveLink> links_;
  std::map<std::string, const DirHandle*> link_dirs_;  // the new folder's game folders the clips went to
  bool link_dirs_indexed_ = false;
  std::map<std::string, DirHandle> link_games_;  // game folders of the new folder that only links needed
  std::vector<std::string> link_games_made_;     // of those, the ones made for them
  std::string link_game_failure_;
  bool recorded_ = false;
  std::optional<std::string> failure_;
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

// Removes the clips folder `left`, which a move or a settling has just emptied, when it is the
// default folder beside `setting_file`: the program's own, made by its saves. A folder the user
// chose stays, empty or not (it may be one of the user's own, like their videos folder).
void remove_emptied_default_folder(const stdfs::path& setting_file, const stdfs::path& left) {
  auto fallback = os::fs::canonical_path(setting_file.parent_path() / kDefaultClipsFolder);
  if (!fallback || *fallback != left) return;
  (void)os::fs::remove_empty_dir(left);
}

// Settles this run's move and, once it is settled whole, removes its record (else the record
// stays, and the next move or start settles the rest). Answers the clips left where they do not
// belong.
std::vector<std::string> settle_and_forget(const MoveRecord& record, SettleWay way, const KnownCopies& copies,
                                           const stdfs::path& record_file) {
  SettleOutcome outcome = settle_move(record, way, copies);
  if (outcome.complete()) {
    if (auto removed = os::fs::delete_file(record_file); !removed) {
      LOG_WARN(kStagedLogTarget, "[Replay] couldn't remove {}: {}", path_text(record_file), removed.error().text);
    }
  }
  return std::move(outcome.stranded);
}

}  // namespace

namespace {

// check_clips_dir_choice, answering where the path leads (its links resolved, the part that does
// not exist yet appended as written).
Result<stdfs::path> resolve_clips_dir_choice(const stdfs::path& dir) {
  if (auto why = clips_dir_refusal(dir)) return Errf("create clips dir: {}", *why);
  // Every folder the path passes through, every link on the way followed: a link may lead into
  // a kernel tree and out of it again (a process's current folder in /proc).
  auto steps = os::fs::resolution_steps(dir);
  if (!steps) return Errf("create clips dir: {}", steps.error().text);
  if (auto why = clips_dir_refusal(dir, *steps)) return Errf("create clips dir: {}", *why);
  return steps->empty() ? dir.root_path() : steps->back();
}

// Opens the chosen folder, made beforehand, and answers the path it has. The links on the way
// may change at any instant: the folder taken is the one actually opened, and only when the walk
// checked again after the open (no kernel tree on the way) arrives at that very folder.
Result<stdfs::path> open_clips_dir_choice(const stdfs::path& dir) {
  auto opened = os::fs::open_dir(dir);
  if (!opened) return Errf("resolve clips dir: {}", opened.error().text);
  auto own = os::fs::final_path(*opened);
  if (!own) return Errf("resolve clips dir: {}", own.error().text);
  if (auto why = clips_dir_refusal(dir, std::span(&*own, 1))) return Errf("create clips dir: {}", *why);
  auto walked = resolve_clips_dir_choice(dir);
  if (!walked) return tl::unexpected(walked.error());
  auto reached = os::fs::open_dir_nofollow(*walked);
  auto reached_id = reached ? os::fs::stat_dir(*reached) : tl::unexpected(reached.error());
  auto opened_id = os::fs::stat_dir(*opened);
  if (!reached_id || !opened_id || reached_id->device != opened_id->device || reached_id->inode != opened_id->inode) {
    return Errf("create clips dir: {} led to another folder while it was checked", path_text(dir));
  }
  return std::move(*own);
}

}  // namespace

Status check_clips_dir_choice(const stdfs::path& dir) {
  auto resolved = resolve_clips_dir_choice(dir);
  if (!resolved) return tl::unexpected(resolved.error());
  return Ok();
}

Result<std::string> migrate_clips_dir_task(const stdfs::path& new_dir, const stdfs::path& old_dir,
                                           const stdfs::path& setting_file, const core::StopFlag& stop,
                                           const MoveCall& call) {
  // Made where the checked path leads, so that a link changed meanwhile makes nothing elsewhere.
  auto checked = resolve_clips_dir_choice(new_dir);
  if (!checked) return tl::unexpected(checked.error());
  if (auto made = os::fs::create_dirs(*checked); !made) {
    return Errf("create clips dir: {}", made.error().text);
  }
  // The folder the path leads to now is the one in force: a link on the way may be changed
  // later, the clips stay where they went.
  auto chosen = open_clips_dir_choice(new_dir);
  if (!chosen) return tl::unexpected(chosen.error());
  const stdfs::path new_canonical = std::move(*chosen);
  const std::string text = path_text(new_canonical);
  if (text.size() > kLargestClipsDirSetting) {
    return Errf("create clips dir: the path of {} bytes is longer than the setting keeps ({} bytes)", text.size(),
                kLargestClipsDirSetting);
  }
  auto old_canonical = os::fs::canonical_path(old_dir);
  const stdfs::path record_file = clips_move_record_path(setting_file);
  std::optional<ClipsMover> mover;
  if (old_canonical && *old_canonical != new_canonical) {
    mover.emplace(*old_canonical, new_canonical, record_file, stop);
    mover->run();
    if (!mover->failure()) mover->link_over();
  }
  // The setting names the new folder once the clips saved into the old one meanwhile have gone
  // along too: they are taken at the gate, which the setting's write then holds, so that a save
  // ends either before it (and its clip is taken) or after it (in the new folder).
  Status saved = Ok();
  bool kept = false;  // the setting names the new folder
  ClipsFolderGate& gate = ClipsFolderGate::global();
  for (;;) {
    ClipsFolderGate::Held held = gate.hold();
    std::vector<SavedDuringMove> arrived;
    if (mover && !mover->failure()) arrived = gate.take_saved(held);
    if (arrived.empty()) {
      if (mover && mover->failure()) {
        // Undone below.
      } else if (call.claim && !call.claim()) {
        // The exit told the caller that the move did not happen: it does not.
        saved = Err("move clips: the program's exit answered the call before the move was done");
        LOG_WARN(kStagedLogTarget, "[Replay] clips folder move to {} undone: {}", text, saved.error());
      } else {
        // From here on the call answers, whatever comes of the write.
        (void)os::fs::create_dirs(setting_file.parent_path());
        if (auto written = os::fs::write_file_replacing(setting_file, text); !written) {
          saved = Errf("save clips dir setting: {}", written.error().text);
        } else {
          kept = true;
        }
      }
      gate.end_move(held);
      break;
    }
    held.unlock();
    mover->carry(arrived);
  }
  // The move is kept: that is its answer, whatever of the tidying up below is still to come.
  if (kept && call.committed) call.committed(text);
  if (mover && mover->failure()) {
    const std::string failure = *mover->failure();
    mover->undo_links();
    std::vector<std::string> stranded;
    if (mover->recorded()) stranded = settle_and_forget(mover->record(), SettleWay::Undo, mover->copies(), record_file);
    LOG_WARN(kStagedLogTarget, "[Replay] clips folder move undone: {}", failure);
    return tl::unexpected(undone_text(failure, *old_canonical, new_canonical, stranded));
  }
  if (!saved) {
    // The old folder stays in force: so do its clips.
    std::vector<std::string> stranded;
    if (mover) mover->undo_links();
    if (mover && mover->recorded()) {
      stranded = settle_and_forget(mover->record(), SettleWay::Undo, mover->copies(), record_file);
    }
    std::string error = saved.error();
    if (!stranded.empty()) {
      error += fmt::format("; {} clips could not be put back and are in {}: {}", stranded.size(), text,
                           fmt::join(stranded, ", "));
    }
    return tl::unexpected(error);
  }
  if (mover) mover->drop_old_links();
  if (mover && mover->recorded()) {
    // The new folder is in force: the sources of the copies go, and the folders this empties.
    (void)settle_and_forget(mover->record(), SettleWay::Finish, mover->copies(), record_file);
  }
  if (mover) {
    if (const std::vector<std::string> left = mover->links_left(); !left.empty()) {
      LOG_WARN(kStagedLogTarget, "[Replay] the clips folder move to {} left {} link(s) behind in {}, which is no longer "
               "the clips folder: {}", text, left.size(), path_text(*old_canonical), fmt::join(left, ", "));
    }
    remove_emptied_default_folder(setting_file, *old_canonical);
  }
  return text;
}

namespace {

// What a record file beside the setting is, in the log's words.
struct RecordWords {
  const char* record;    // "the record of ..."
  const char* what;      // "{} ... {}" with the record's two folders
  const char* finished;  // settled toward the new folder
  const char* undone;    // settled toward the old folder
};
constexpr RecordWords kMoveWords{"the record of a clips folder move cut short",
                                 "the clips folder move from {} to {} that was cut short", "is finished",
                                 "is undone"};
constexpr RecordWords kKeptClipWords{"the record of a clip a save kept outside the clips folder",
                                     "the clips a save kept in {} outside the clips folder {}",
                                     "are moved into it", "are in the clips folder in force"};

// " ({n} clips it names lie outside the clips folder in force: a, b)", or nothing.
std::string outside_words(const MoveRecord& record, const stdfs::path& in_force) {
  const std::vector<std::string> outside = clips_outside(record, in_force);
  if (outside.empty()) return {};
  return fmt::format("; {} clip(s) it names lie outside the clips folder in force, {}: {}", outside.size(),
                     path_text(in_force), fmt::join(outside, ", "));
}

// Settles the record in `record_file`, if there is one, and removes it once every clip is where
// it belongs. Answers false when it stays. Logs only what was done, or why nothing was.
bool settle_record_file(const AppDataDirFn& app_data, const stdfs::path& record_file, const RecordWords& words,
                        const core::StopFlag& stop) {
  if (auto item = os::fs::stat_nofollow(record_file); !item && item.error().code == ENOENT) return true;
  // Never read whole when it is larger than any record the program writes.
  auto text = read_move_record_file(record_file);
  // The folder in force as the setting names it: a setting that cannot be read is not taken for
  // the default folder, and nothing is settled on it.
  auto in_force = resolve_clips_dir_strictly(app_data);
  const auto left_as_it_is = [&](const std::string& why) {
    std::string outside;
    if (in_force && text) {
      if (auto named = read_move_record_names(*text)) outside = outside_words(*named, *in_force);
    }
    LOG_WARN(kStagedLogTarget, "[Replay] {}, {}, is left as it is: {}{}", words.record, path_text(record_file), why,
             outside);
    return false;
  };
  if (!text) return left_as_it_is(text.error());
  auto record = parse_move_record(*text);
  if (!record) return left_as_it_is(record.error());
  if (!in_force) return left_as_it_is(in_force.error());
  // Only a move between the folder in force and another: a record naming neither is no move the
  // setting knows, and nothing is moved on its word.
  auto known_way = settle_way_for(*record, *in_force);
  if (!known_way) return left_as_it_is(known_way.error());
  const SettleWay way = *known_way;
  const std::string what = fmt::format(fmt::runtime(words.what), path_text(record->old_dir), path_text(record->new_dir));
  const SettleOutcome outcome = settle_move(*record, way, {}, stop);
  if (outcome.refused) return left_as_it_is(*outcome.refused);
  if (outcome.stopped) {
    LOG_INFO(kStagedLogTarget, "[Replay] settling {} was stopped by the program's exit; {} stays", what,
             path_text(record_file));
    return false;
  }
  if (!outcome.complete()) {
    LOG_WARN(kStagedLogTarget, "[Replay] {} is settled but for {} clips; {} stays", what, outcome.stranded.size(),
             path_text(record_file));
    return false;
  }
  if (auto removed = os::fs::delete_file(record_file); !removed) {
    LOG_WARN(kStagedLogTarget, "[Replay] {} is settled, but {} could not be removed: {}", what,
             path_text(record_file), removed.error().text);
    return false;
  }
  if (way == SettleWay::Finish) {
    if (auto data = app_data()) remove_emptied_default_folder(*data / kClipsDirSettingFile, record->old_dir);
  }
  const stdfs::path& here = way == SettleWay::Finish ? record->new_dir : record->old_dir;
  const stdfs::path& there = way == SettleWay::Finish ? record->old_dir : record->new_dir;
  LOG_INFO(kStagedLogTarget, "[Replay] {} {}: of the {} clips it names, {} moved into {}, {} second copies removed from {}",
           what, way == SettleWay::Finish ? words.finished : words.undone, record->clip_count(), outcome.moved,
           path_text(here), outcome.removed, path_text(there));
  return true;
}

}  // namespace

namespace {

// Once the folder in force moved from `from` to `to`, the clips saves kept outside `from` (whose
// records could not be settled into it before) belong in `to`: their records name `to` instead,
// or go when the clips lie there already, and are settled.
void carry_kept_clips(const AppDataDirFn& app_data, const stdfs::path& setting_file, const stdfs::path& from,
                      const stdfs::path& to, const core::StopFlag& stop) {
  // The folder left, as the records name it (canonical where it still exists).
  const stdfs::path left = os::fs::canonical_path(from).value_or(from);
  if (left == to) return;
  bool carried = false;
  for (const stdfs::path& file : kept_clip_records(setting_file)) {
    auto text = read_move_record_file(file);
    auto record = text ? parse_move_record(*text) : Result<MoveRecord>(Err(text.error()));
    if (!record || record->new_dir != left) continue;
    if (record->old_dir == to) {
      if (os::fs::delete_file(file)) {
        LOG_INFO(kStagedLogTarget, "[Replay] the clips a save kept in {} are in the clips folder in force again; {} goes",
                 path_text(to), path_text(file));
      }
      continue;
    }
    record->new_dir = to;
    auto item = os::fs::stat_nofollow(to);
    record->new_inode = item ? item->inode : 0;
    auto rewritten = move_record_text(*record);
    auto written = rewritten ? os::fs::write_file_replacing(file, *rewritten)
                             : os::fs::FsResult<void>(tl::unexpected(os::fs::FsError{0, rewritten.error()}));
    if (!written) {
      LOG_WARN(kStagedLogTarget, "[Replay] couldn't carry {} along with the clips folder to {}: {}", path_text(file),
               path_text(to), written.error().text);
      continue;
    }
    carried = true;
  }
  if (carried) (void)settle_unfinished_clips_move(app_data, stop);
}

}  // namespace

bool settle_unfinished_clips_move(const AppDataDirFn& app_data, const core::StopFlag& stop) {
  auto data = app_data();
  if (!data) return true;
  const stdfs::path setting_file = *data / kClipsDirSettingFile;
  bool settled = settle_record_file(app_data, clips_move_record_path(setting_file), kMoveWords, stop);
  for (const stdfs::path& kept : kept_clip_records(setting_file)) {
    if (core::stop_requested(stop)) return false;
    settled = settle_record_file(app_data, kept, kKeptClipWords, stop) && settled;
  }
  return settled;
}

void tidy_clips_folder_at_start(const AppDataDirFn& app_data) {
  const core::StopFlag stop = core::make_stop_flag();
  auto thread = core::Thread::spawn(
      "clips-recover",
      [app_data, stop] {
        if (auto data = app_data()) {
          const stdfs::path setting_file = *data / kClipsDirSettingFile;
          const stdfs::path record_file = clips_move_record_path(setting_file);
          auto item = os::fs::stat_nofollow(record_file);
          if (item || item.error().code != ENOENT || !kept_clip_records(setting_file).empty()) {
            std::lock_guard lock(clips_move_mutex());
            (void)settle_unfinished_clips_move(app_data, stop);
          }
        }
        // Then in the folder in force as the records left it.
        remove_unfinished_clip_files(app_data, stop);
      },
      core::ThreadOptions{.stop = stop});
  if (!thread) {
    LOG_WARN(kStagedLogTarget, "[Replay] couldn't settle the clips folder records or remove unfinished clip files: {}",
             thread.error());
    return;
  }
  thread->detach();
}

namespace {

// A move asked for and not yet begun.
struct QueuedMove {
  AppDataDirFn app_data;
  stdfs::path new_dir;
  stdfs::path setting_file;
  std::function<void(Result<std::string>)> done;
  std::shared_ptr<core::CallGroup> calls;  // of the application that asked
  MoveCall call;
};

// The moves one caller (a control connection, the page: the lane of its calls) asked for, in
// the order asked, and its place in the turns, the least first: the count of moves begun when
// one of its began last; for a caller that came with nothing queued or running, the count when
// it came, and it goes before the caller whose move began then (0 before 1); then when it came.
struct LaneMoves {
  std::deque<QueuedMove> moves;
  std::tuple<uint64_t, int, uint64_t> turn{0, 0, 0};
  bool running = false;  // one of its moves runs
};

// The moves asked for. One thread, "clips-move", runs them one after another while some are
// queued (so an exit raises its stop flag), and ends when none is left: however many are asked
// for, they wait as entries here, not as threads. They take turns by caller: the next to run is
// the first move of the caller whose move began longest ago, a caller that came with nothing
// queued or running as if its move began just before the last one, so one caller's queue of
// moves never holds another caller's move for longer than the move running when it asked, and
// callers that keep coming never hold one back for ever. A caller is kept while it has a move
// queued or running.
struct MoveQueue {
  std::mutex mutex;
  std::map<core::Lane, LaneMoves> lanes;
  uint64_t begun = 0;     // moves begun so far
  uint64_t arrivals = 0;  // callers that came so far
  bool running = false;   // the thread runs (or is starting)

  // With the mutex held: the next move in turn, taken out of its caller's queue; none when none
  // is queued.
  std::optional<std::pair<core::Lane, QueuedMove>> take_next() {
    LaneMoves* next = nullptr;
    core::Lane next_lane = core::kProgramLane;
    for (auto& [lane, l] : lanes) {
      if (l.moves.empty()) continue;
      if (!next || l.turn < next->turn) {
        next = &l;
        next_lane = lane;
      }
    }
    if (!next) return std::nullopt;
    QueuedMove move = std::move(next->moves.front());
    next->moves.pop_front();
    next->turn = {++begun, 1, std::get<2>(next->turn)};
    next->running = true;
    return std::pair(next_lane, std::move(move));
  }
  // With the mutex held: the caller's move has ended; a caller left with nothing is forgotten.
  void ended(core::Lane lane) {
    auto it = lanes.find(lane);
    if (it == lanes.end()) return;
    it->second.running = false;
    if (it->second.moves.empty()) lanes.erase(it);
  }
};

MoveQueue& move_queue() {
  static MoveQueue* queue = new MoveQueue;
  return *queue;
}

Result<std::string> run_move(const QueuedMove& move, const core::StopFlag& stop) {
  std::unique_lock lock(clips_move_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) {
    LOG_INFO(kStagedLogTarget, "[Replay] clips folder move to {} waits for the one before", path_text(move.new_dir));
    lock.lock();
  }
  // A move an earlier run left unfinished is settled first, so that its clips are where the
  // setting says before this one begins.
  (void)settle_unfinished_clips_move(move.app_data, stop);
  if (core::stop_requested(stop)) return Err("move clips: the program is ending; nothing was moved");
  auto old_dir = resolve_clips_dir(move.app_data);
  if (!old_dir) return tl::unexpected(old_dir.error());
  auto moved = migrate_clips_dir_task(move.new_dir, *old_dir, move.setting_file, stop, move.call);
  if (moved) carry_kept_clips(move.app_data, move.setting_file, *old_dir, stdfs::path(*moved), stop);
  return moved;
}

void run_queued_moves(const core::StopFlag& stop) {
  MoveQueue& queue = move_queue();
  std::optional<core::Lane> last;
  for (;;) {
    std::optional<std::pair<core::Lane, QueuedMove>> next;
    {
      std::lock_guard lock(queue.mutex);
      if (last) queue.ended(*last);
      next = queue.take_next();
      if (!next) {
        queue.running = false;
        return;
      }
    }
    last = next->first;
    QueuedMove& move = next->second;
    // The exit of the application that asked has gone ahead of a move still waiting its turn.
    if (auto closed = move.calls ? move.calls->closed_with() : std::nullopt) {
      move.done(Err(*closed));
      continue;
    }
    move.done(run_move(move, stop));
  }
}

}  // namespace

void set_clips_dir_later(const AppDataDirFn& app_data, std::optional<std::string> path,
                         std::function<void(Result<std::string>)> done, std::shared_ptr<core::CallGroup> calls,
                         MoveCall call, core::Lane lane) {
  // The folder in force now: only to fail early when there is none to be had. The move takes
  // it again once it is its turn.
  if (auto old_dir = resolve_clips_dir(app_data); !old_dir) return done(tl::unexpected(old_dir.error()));
  std::string_view trimmed = path ? core::trim_unicode_space(*path) : std::string_view();
  stdfs::path new_dir;
  if (!trimmed.empty()) {
    new_dir = stdfs::path(std::string(trimmed));
  } else {
    auto data = app_data();
    if (!data) return done(tl::unexpected(data.error()));
    new_dir = *data / kDefaultClipsFolder;
  }
  auto data = app_data();
  if (!data) return done(tl::unexpected(data.error()));
  stdfs::path setting_file = *data / kClipsDirSettingFile;

  MoveQueue& queue = move_queue();
  std::unique_lock lock(queue.mutex);
  if (queue.running) {
    LOG_INFO(kStagedLogTarget, "[Replay] clips folder move to {} waits for the one before", path_text(new_dir));
  }
  auto [at, fresh] = queue.lanes.try_emplace(lane);
  if (fresh) at->second.turn = {queue.begun, 0, ++queue.arrivals};
  at->second.moves.push_back(QueuedMove{app_data, std::move(new_dir), std::move(setting_file), std::move(done),
                                        std::move(calls), std::move(call)});
  if (queue.running) return;
  // The moves run on a thread of their own, so that an exit raises its stop flag: a move then
  // ends between two clips (or inside a copy) and undoes what it did.
  const core::StopFlag stop = core::make_stop_flag();
  auto thread = core::Thread::spawn("clips-move", [stop] { run_queued_moves(stop); }, core::ThreadOptions{.stop = stop});
  if (!thread) {
    LaneMoves& mine = queue.lanes.at(lane);
    QueuedMove move = std::move(mine.moves.back());
    mine.moves.pop_back();
    if (mine.moves.empty() && !mine.running) queue.lanes.erase(lane);
    lock.unlock();
    return move.done(Errf("move clips: {}", thread.error()));
  }
  thread->detach();  // it ends once no move is queued
  queue.running = true;
}

Result<std::string> set_clips_dir(const AppDataDirFn& app_data, std::optional<std::string> path) {
  core::Future<Result<std::string>> done;
  set_clips_dir_later(app_data, std::move(path), [done](Result<std::string> answer) mutable { done.set(std::move(answer)); });
  return done.get();
}

Result<command::Reply> set_clips_dir_command(command::Call& call) {
  // Answered when the move has run: the call holds no thread while it waits for its turn.
  command::LaterAnswer answer = call.answer_later();
  set_clips_dir_later(
      app_data_dir_fn(call.app()), call.opt_text("path"),
      [answer](Result<std::string> dir) mutable {
        if (!dir) return answer(tl::unexpected(dir.error()));
        answer(command::Reply::json(*dir));
      },
      call.app().calls(),
      MoveCall{.claim = [answer]() mutable { return answer.claim(); },
               .committed = [answer](const std::string& dir) mutable { answer.commit(command::Reply::json(dir)); }},
      call.lane());
  return command::Reply::later();
}

}  // namespace vedur::capture::clips
