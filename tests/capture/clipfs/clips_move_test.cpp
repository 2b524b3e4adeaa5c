// Choosing and moving the clips folder on real trees: the setting file, the move of the staged
// clips, clashes, moves across file systems and failed copies.

#include "capture/clips/clips_move.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/clipfs/clipfs_fixture.h"
#include "capture/clips/clip_list.h"
#include "capture/clips/clip_save.h"
#include "capture/clips/clips_folder_gate.h"
#include "capture/clips/clips_move_record.h"
#include "support/gate.h"
#include "support/joined_thread.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace vedur::capture::clips {
namespace {

namespace stdfs = std::filesystem;

class ClipsMove : public test::ClipTree {
 protected:
  Result<std::string> choose(std::optional<std::string> path) {
    return set_clips_dir(app_data(), std::move(path));
  }
  // The names of a folder's entries, sorted ("" entries: none).
  static std::vector<std::string> names(const stdfs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static void plan(std::string call, uint32_t code, uint64_t nth = 0,
                   os::sim::FaultKind kind = os::sim::FaultKind::Fail) {
    os::sim::Fault f;
    f.call = std::move(call);
    f.kind = kind;
    f.code = code;
    f.nth = nth;
    os::sim::FaultPlan::global().add(f);
  }
  // The call blocks from its n-th time on until the plan is cleared.
  static void hang(std::string call, uint64_t nth) { plan(std::move(call), 0, nth, os::sim::FaultKind::Hang); }

  // Makes a folder of the test's own the working folder until the test ends, so that a move let
  // through a link to /proc/self/cwd lands there and not in whatever folder the tests were
  // started from; answers it.
  stdfs::path own_working_folder() {
    const stdfs::path work = root().string() + "-cwd";
    stdfs::create_directories(work);
    working_.emplace(stdfs::current_path(), work);
    stdfs::current_path(work);
    return work;
  }
  // The clips the folder in force lists.
  size_t listed() const {
    auto dir = resolve_clips_dir(app_data());
    return dir ? list_clips_task(*dir).size() : 0;
  }
  // Waits until `done()` holds.
  template <class Done>
  static bool wait_for(Done done) {
    return test::eventually(done);
  }

 private:
  // The working folder given back, and the test's own removed, when the test ends.
  struct WorkingFolder {
    stdfs::path before;
    stdfs::path own;
    WorkingFolder(stdfs::path before, stdfs::path own) : before(std::move(before)), own(std::move(own)) {}
    ~WorkingFolder() {
      std::error_code ec;
      stdfs::current_path(before, ec);
      stdfs::remove_all(own, ec);
    }
  };
  std::optional<WorkingFolder> working_;
};

using test::JoinedThread;

// Every state the setting file can be found in gives one answer: the folder it names, the
// default folder (nothing there, only white space, or a setting that is not used: none of the
// program's, or naming a folder set_clips_dir refuses), or no folder (a file that may hold a
// choice but cannot be read now). A setting not used is logged once with why, not at every
// resolve, and again once a setting was used in between; the strict form, which acts on the
// setting's word, takes it for no choice.
TEST_F(ClipsMove, EverySettingStateGivesOneAnswerAndASettingNotUsedIsLoggedOnce) {
  own_working_folder();
  const stdfs::path to_cwd = root() / "to-cwd";
  link("/proc/self/cwd", to_cwd);
  const stdfs::path target = root() / "target.txt";
  put(target, "/linked/clips");
  enum class Want { Path, Default, NoFolder };
  struct Row {
    const char* name;
    std::function<void()> arrange;  // plants the setting file
    Want want;
    std::string path;  // Want::Path: the folder answered
    std::string said;  // what the log says of it; "": nothing
  };
  const auto content = [&](std::string text) { return [this, text] { put(setting_file(), text); }; };
  const std::vector<Row> rows = {
      {"missing", [] {}, Want::Default, "", ""},
      {"empty", content(""), Want::Default, "", ""},
      {"blank", content(" \t\r\n\u3000"), Want::Default, "", ""},
      {"spaces and line end", content("  /media/clips folder \r\n"), Want::Path, "/media/clips folder", ""},
      {"plain", content("/srv/clips"), Want::Path, "/srv/clips", ""},
      {"a link to a file naming a folder", [&] { link(target, setting_file()); }, Want::Path, "/linked/clips", ""},
      {"not UTF-8", content("/clips/\xff\xfe"), Want::Default, "", "is not used: it is not UTF-8 text"},
      {"relative", content("rel/clips"), Want::Default, "", "is not used: rel/clips is not an absolute path"},
      {"a line break inside", content("/srv/a\nb"), Want::Default, "",
       "is not used: the path holds a control character (U+000A)"},
      {"a control character", content("/srv/a\x01" "b"), Want::Default, "",
       "is not used: the path holds a control character (U+0001)"},
      {"in /proc", content("/proc/self/cwd"), Want::Default, "",
       "is not used: /proc/self/cwd lies in /proc, the system's own tree"},
      {"through a link into /proc", content((to_cwd / "clips").string()), Want::Default, "",
       "is not used: " + (to_cwd / "clips").string() + " lies in /proc"},
      {"larger than any setting", content(std::string(70 * 1024, '/')), Want::Default, "",
       "is not used: it holds 71680 bytes, more than any setting this program writes (65536 bytes)"},
      {"a folder", [&] { stdfs::create_directories(setting_file()); }, Want::Default, "",
       "is not used: it is a folder, not a file"},
      {"a FIFO", [&] { fifo(setting_file()); }, Want::Default, "",
       "is not used: it is a FIFO, a device or a socket, not a file"},
      {"a link to a folder", [&] { link(root(), setting_file()); }, Want::Default, "",
       "is not used: it is a link to a folder, not a file"},
      {"a link leading nowhere", [&] { link(root() / "nothing", setting_file()); }, Want::Default, "",
       "is not used: it is a link that leads nowhere"},
      {"a file that cannot be read now",
       [&] {
         put(setting_file(), "/srv/clips");
         plan("ReadFile", EIO);
       },
       Want::NoFolder, "", "cannot be read: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    stdfs::remove_all(setting_file(), ec);
    os::sim::FaultPlan::global().reset();
    r.arrange();
    test::LogCapture logs(core::log::Level::Warn);
    auto dir = resolve_clips_dir(app_data());
    auto again = resolve_clips_dir(app_data());
    auto strictly = resolve_clips_dir_strictly(app_data());
    switch (r.want) {
      case Want::Path:
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(*dir, stdfs::path(r.path));
        ASSERT_TRUE(strictly) << strictly.error();
        EXPECT_EQ(*strictly, *dir);
        break;
      case Want::Default:
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(*dir, default_clips());
        EXPECT_EQ(bool(strictly), r.said.empty()) << "a setting not used is no choice to act on";
        break;
      case Want::NoFolder:
        ASSERT_FALSE(dir) << *dir;
        EXPECT_EQ(dir.error().rfind("read clips dir setting: read " + setting_file().string(), 0), 0u) << dir.error();
        EXPECT_FALSE(strictly);
        break;
    }
    ASSERT_EQ(bool(again), bool(dir));
    if (dir) {
      EXPECT_EQ(*again, *dir);
    }
    const auto said = logs.matching("[Replay] the clips folder setting " + setting_file().string() + " ");
    if (r.said.empty()) {
      EXPECT_TRUE(said.empty()) << said.front().message;
      continue;
    }
    ASSERT_EQ(said.size(), 1u) << "said once for three resolves";
    EXPECT_NE(said[0].message.find(r.said), std::string::npos) << said[0].message;
    if (r.want == Want::Default) {
      EXPECT_NE(said[0].message.find("; the clips folder in force is the default one, " + default_clips().string()),
                std::string::npos)
          << said[0].message;
    }
    EXPECT_EQ(logs.lines().size(), 1u);
    // Said again only once a setting was used in between.
    stdfs::remove_all(setting_file(), ec);
    put(setting_file(), "/srv/clips");
    os::sim::FaultPlan::global().reset();
    ASSERT_TRUE(resolve_clips_dir(app_data()));
    stdfs::remove_all(setting_file(), ec);
    r.arrange();
    (void)resolve_clips_dir(app_data());
    EXPECT_EQ(logs.matching("[Replay] the clips folder setting " + setting_file().string() + " ").size(), 2u);
  }
  auto failing = [] { return Result<stdfs::path>(Err("app data dir: no home")); };
  EXPECT_EQ(resolve_clips_dir(failing).error(), "app data dir: no home");
}

TEST_F(ClipsMove, TheStagedClipsOfGameFoldersMoveAndTheRestStays) {
  const stdfs::path old = default_clips();
  put(old / "G1/clip-1.mp4", "one");
  put(old / "G1/notes.txt", "notes");
  put(old / "G1/sub/clip-2.mp4", "two");
  put(old / "G1/clip-.mp4", "no digits");
  put(old / "G1/Clip-5.mp4", "capital");
  put(old / "G1/clip-5a.mp4", "letter");
  put(old / "G2/clip-3.mp4", "three");
  put(old / "clip-4.mp4", "loose");
  const stdfs::path fresh = root() / "new";
  test::LogCapture logs(core::log::Level::Warn);

  auto answer = choose(fresh.string());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, fresh.string());
  EXPECT_EQ(test::slurp(setting_file()), fresh.string()) << "no line end, no mark";

  EXPECT_EQ(names(fresh), (std::vector<std::string>{"G1", "G2"}));
  EXPECT_EQ(names(fresh / "G1"), (std::vector<std::string>{"clip-1.mp4"}));
  EXPECT_EQ(test::slurp(fresh / "G1/clip-1.mp4"), "one");
  EXPECT_EQ(test::slurp(fresh / "G2/clip-3.mp4"), "three");
  EXPECT_EQ(names(old), (std::vector<std::string>{"G1", "clip-4.mp4"}));
  EXPECT_EQ(names(old / "G1"),
            (std::vector<std::string>{"Clip-5.mp4", "clip-.mp4", "clip-5a.mp4", "notes.txt", "sub"}));
  EXPECT_EQ(names(old / "G1/sub"), (std::vector<std::string>{"clip-2.mp4"}));
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(*resolve_clips_dir(app_data()), fresh);
}

// A move (or the settling of one cut short) that empties the folder it leaves removes that
// folder only when it is the default one, the program's own: a folder the user chose stays,
// also one the move that chose it made, while the game folders it emptied go.
TEST_F(ClipsMove, OnlyTheDefaultFolderGoesOnceAMoveEmptiesIt) {
  struct Row {
    const char* name;
    stdfs::path from;   // the folder in force, which the move leaves
    bool made_by_move;  // chosen by a move that made it
    bool clips;         // it holds a clip to move
    bool gone;
  };
  const std::vector<Row> rows = {
      {"the default folder", default_clips(), false, true, true},
      {"the default folder, without clips", default_clips(), false, false, true},
      {"a folder of the user's", root() / "mine", false, true, false},
      {"a folder of the user's, without clips", root() / "mine", false, false, false},
      {"a folder the user chose and a move made", root() / "made/clips", true, true, false},
  };
  for (const bool across : {false, true}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(fmt::format("{}{}", r.name, across ? ", across file systems" : ""));
      std::error_code ec;
      for (const auto& dir : {default_clips(), root() / "mine", root() / "made", root() / "to"}) {
        stdfs::remove_all(dir, ec);
      }
      stdfs::remove(setting_file(), ec);
      os::sim::FaultPlan::global().reset();
      if (r.made_by_move) {
        ASSERT_TRUE(choose(r.from.string()));
      } else {
        stdfs::create_directories(r.from);
        if (r.from != default_clips()) put(setting_file(), r.from.string());
      }
      if (r.clips) put(r.from / "G/clip-1.mp4", "one");
      if (across) plan("MoveFileExW", EXDEV);
      auto moved = choose((root() / "to").string());
      ASSERT_TRUE(moved) << moved.error();
      if (r.clips) {
        EXPECT_EQ(test::slurp(root() / "to/G/clip-1.mp4"), "one");
      }
      EXPECT_FALSE(exists(r.from / "G")) << "an emptied game folder goes";
      EXPECT_EQ(exists(r.from), !r.gone);
    }
  }
  // A move across file systems cut short once the setting named the new folder (no source of a
  // copy was removed yet, nor the record), finished at the next start.
  for (const Row& r : {rows[0], rows[2]}) {
    SCOPED_TRACE(fmt::format("{}, finished at the next start", r.name));
    std::error_code ec;
    for (const auto& dir : {default_clips(), root() / "mine", root() / "to"}) stdfs::remove_all(dir, ec);
    stdfs::remove(setting_file(), ec);
    os::sim::FaultPlan::global().reset();
    if (r.from != default_clips()) put(setting_file(), r.from.string());
    put(r.from / "G/clip-1.mp4", "one");
    plan("MoveFileExW", EXDEV);
    plan("DeleteFileW", 0, 0, os::sim::FaultKind::Empty);
    ASSERT_TRUE(choose((root() / "to").string()));
    ASSERT_TRUE(exists(r.from / "G/clip-1.mp4"));
    ASSERT_TRUE(exists(clips_move_record_path(setting_file())));
    os::sim::FaultPlan::global().reset();
    EXPECT_TRUE(settle_unfinished_clips_move(app_data()));
    EXPECT_FALSE(exists(r.from / "G"));
    EXPECT_EQ(exists(r.from), !r.gone);
  }
}

// A move that cannot put every staged clip into the new folder is undone: the answer names
// the clip and the reason, the old folder stays in force with every clip in it (and listed), and
// the new folder keeps nothing of the move, not even a part of a copy.
TEST_F(ClipsMove, AMoveThatCannotPlaceEveryClipIsUndone) {
  const stdfs::path old = default_clips();
  const stdfs::path fresh = root() / "new";
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string error;     // the answer holds this
    std::string already;   // what the new folder held before ("" nothing)
  };
  const std::string big(3 << 20, 'b');
  const std::vector<Row> rows = {
      {"a name taken in the new folder", [&] { put(fresh / "G/clip-2.mp4", "already there"); },
       "couldn't move " + (old / "G/clip-2.mp4").string() + ": " + (fresh / "G").string() +
           " already holds a file of that name",
       "already there"},
      {"a full volume",
       [&] {
         plan("MoveFileExW", EXDEV);
         // After the record's one write: a copy's second chunk, or the second clip's first.
         plan("WriteFile", ENOSPC, 3);
       },
       std::strerror(ENOSPC), ""},
      {"a game folder that cannot be read", [&] { plan("FindFirstFileW", EACCES, 2); },
       "couldn't read ", ""},
      // After the new folder and the folder of the setting and the record.
      {"a folder that cannot be created", [&] { plan("CreateDirectoryW", EACCES, 3); },
       "couldn't create " + fresh.string() + "/", ""},
      // The folders are flushed before the setting may name the new one.
      {"a folder that cannot be flushed", [&] { plan("FlushFileBuffers", EIO, 1); }, "couldn't flush ", ""},
      {"the record that cannot be written", [&] { plan("ReplaceFileW", EACCES, 1); },
       "couldn't record the move in " + (root() / "appdata/clips_move.txt").string() + ": ", ""},
      {"the setting that cannot be written (after the record)", [&] { plan("ReplaceFileW", EACCES, 2); },
       "save clips dir setting: ", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    stdfs::remove_all(fresh, ec);
    stdfs::remove_all(old, ec);
    os::sim::FaultPlan::global().reset();
    put(setting_file(), old.string());
    put(old / "G/clip-1.mp4", "one");
    put(old / "G/clip-2.mp4", big);
    put(old / "G/notes.txt", "notes");
    put(old / "H/clip-3.mp4", "three");
    const auto before = tree_of(old);
    r.arrange();
    test::LogCapture logs(core::log::Level::Warn);
    auto answer = choose(fresh.string());
    os::sim::FaultPlan::global().reset();
    ASSERT_FALSE(answer) << "every clip moved?";
    EXPECT_NE(answer.error().find(r.error), std::string::npos) << answer.error();
    if (r.error != "save clips dir setting: ") {
      EXPECT_EQ(answer.error().rfind("move clips: ", 0), 0u) << answer.error();
      EXPECT_NE(answer.error().find("nothing was moved, every clip stays in " + old.string()), std::string::npos)
          << answer.error();
    }
    EXPECT_EQ(test::slurp(setting_file()), old.string()) << "the old folder stays in force";
    EXPECT_EQ(tree_of(old), before) << "every clip back where it was";
    const auto left = tree_of(fresh);
    if (r.already.empty()) {
      EXPECT_TRUE(left.empty()) << left.size() << " files left in the new folder, first " << left.begin()->first;
    } else {
      EXPECT_EQ(left, (std::map<std::string, std::string>{{"G/clip-2.mp4", r.already}}));
    }
    EXPECT_EQ(listed(), 3u);
    EXPECT_FALSE(logs.matching("[Replay] clips folder move undone: ").empty() &&
                 r.error != "save clips dir setting: ");
    EXPECT_FALSE(exists(setting_file().parent_path() / "clips_move.txt")) << "the record of the move is gone";
  }
}

// A tmpfs mounted for one test (where mounting is allowed), unmounted when it ends.
class TmpfsMount {
 public:
  explicit TmpfsMount(const stdfs::path& at) : at_(at) {
    stdfs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16m") == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  stdfs::path at_;
  bool mounted_ = false;
};

// Across two file systems the rename fails and the clip is copied: onto a tmpfs mounted for
// the test where mounting works, else with a rename that the plan fails with EXDEV.
TEST_F(ClipsMove, AMoveAcrossFileSystemsCopiesAndRemovesTheSource) {
  TmpfsMount tmpfs(root() / "tmpfs");
  if (!tmpfs.mounted()) plan("MoveFileExW", EXDEV);
  const stdfs::path old = default_clips();
  std::string bytes(2 << 20, 'v');
  bytes[12345] = 'w';
  put(old / "G/clip-1.mp4", bytes);
  put(old / "G/clip-2.mp4", "second");
  const stdfs::path fresh = root() / "tmpfs/clips";
  test::LogCapture logs(core::log::Level::Warn);
  auto answer = choose(fresh.string());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(test::slurp(fresh / "G/clip-1.mp4") == bytes);
  EXPECT_EQ(test::slurp(fresh / "G/clip-2.mp4"), "second");
  EXPECT_EQ(names(fresh / "G"), (std::vector<std::string>{"clip-1.mp4", "clip-2.mp4"}))
      << "no temporary file left";
  EXPECT_FALSE(exists(old)) << "emptied folders go";
}

// --- clips saved while the folder moves -------------------------------------------------------

// A clip of game folder "G" saved as the program saves: written where the folder in force was when
// the save began, named where it is in force once the clip is whole.
class SavesBesideAMove : public ClipsMove {
 protected:
  static constexpr uint64_t kSavedMs = 1'700'000'000'000;
  static std::string saved_name() { return fmt::format("clip-{}.mp4", kSavedMs); }
  Result<StagedClip> save(const ClipMaker& make) {
    auto dir = resolve_clips_dir(app_data());
    if (!dir) return Err(dir.error());
    return stage_clip_file(*dir, "G", [] { return kSavedMs; }, make, app_data());
  }
  static std::span<const uint8_t> bytes_of(const std::string& bytes) {
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  }
  Result<StagedClip> save(const std::string& bytes) {
    return save([&bytes](const ClipSink& sink) { return sink(bytes_of(bytes)); });
  }
  // Saves `first` and then `last` as one clip, running `meanwhile` between the two (the clip's
  // file is there then, in the folder in force when the save began).
  Result<StagedClip> save_around(const std::string& first, const std::string& last,
                                 const std::function<void()>& meanwhile) {
    test::Gate rest;
    test::OpenOnExit open_rest(rest);
    Result<StagedClip> saved = Err("not saved");
    JoinedThread saver(
        [&] {
          saved = save([&](const ClipSink& sink) -> Status {
            if (auto st = sink(bytes_of(first)); !st) return st;
            rest.enter();
            return sink(bytes_of(last));
          });
        },
        [&] { rest.open(); });
    if (!rest.wait_inside(1)) return Err("the save never wrote its first piece");
    meanwhile();
    rest.open();
    saver.join();
    return saved;
  }
  // Runs `round` for a move from the default folder, made empty, to a folder on this file
  // system, then to one on a tmpfs mounted for the test (where mounting is allowed).
  using Round = std::function<void(bool across, const stdfs::path& old, const stdfs::path& fresh)>;
  void each_round(const Round& round) {
    for (const bool across : {false, true}) {
      SCOPED_TRACE(across ? "across file systems" : "on one file system");
      std::error_code ec;
      stdfs::remove_all(default_clips(), ec);
      stdfs::remove(setting_file(), ec);
      os::sim::FaultPlan::global().reset();
      std::optional<TmpfsMount> tmpfs;
      if (across) tmpfs.emplace(root() / "tmpfs");
      if (tmpfs && !tmpfs->mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
      round(across, default_clips(), across ? root() / "tmpfs/clips" : root() / "new");
      if (HasFatalFailure()) return;
    }
  }
};

// A save that ends while a move runs is answered at once, named in the old folder (still the
// one in force), and goes along with the move: once the move has answered, it lies in the new
// folder and is listed, on one file system and across two.
TEST_F(SavesBesideAMove, AClipSavedWhileTheFolderMovesGoesAlongWithIt) {
  each_round([&](bool across, const stdfs::path& old, const stdfs::path& fresh) {
    for (int i = 1; i <= 3; ++i) put(old / fmt::format("G/clip-{}.mp4", i), std::string(1000, char('0' + i)));
    // The move waits at its second clip, the three listed.
    hang(across ? "CopyFileExW" : "MoveFileExW", 2);
    Result<std::string> answer = Err("not answered");
    JoinedThread mover([&] { answer = choose(fresh.string()); }, [] { os::sim::FaultPlan::global().clear(); });
    ASSERT_TRUE(wait_for([&] { return os::sim::FaultPlan::global().calls(across ? "CopyFileExW" : "MoveFileExW") >= 2; }));
    Result<StagedClip> saved = Err("not saved");
    std::atomic<bool> save_done{false};
    JoinedThread saver(
        [&] {
          saved = save("saved during the move");
          save_done = true;
        },
        [] { os::sim::FaultPlan::global().clear(); });
    ASSERT_TRUE(wait_for([&] { return save_done.load(); })) << "the save waited for the move";
    saver.join();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->path, old / "G" / saved_name());
    os::sim::FaultPlan::global().clear();
    mover.join();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(test::slurp(fresh / "G" / saved_name()), "saved during the move");
    EXPECT_TRUE(tree_of(old).empty()) << tree_of(old).size() << " files left in the old folder";
    EXPECT_EQ(listed(), 4u);
  });
}

// A save whose clip is whole only after the move has answered follows the folder: its clip is
// named in the new folder, copied there across file systems, and listed.
TEST_F(SavesBesideAMove, AClipWholeOnlyAfterTheMoveFollowsTheFolder) {
  each_round([&](bool, const stdfs::path& old, const stdfs::path& fresh) {
    put(old / "G/clip-1.mp4", "listed by the move");
    const std::string first(1 << 20, 'f'), last = "and the rest";
    Result<std::string> answer = Err("not moved");
    Result<StagedClip> saved = save_around(first, last, [&] { answer = choose(fresh.string()); });
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->path, fresh / "G" / saved_name());
    EXPECT_TRUE(test::slurp(saved->path) == first + last);
    EXPECT_EQ(names(fresh / "G"), (std::vector<std::string>{"clip-1.mp4", saved_name()})) << "no temporary file left";
    EXPECT_TRUE(tree_of(old).empty()) << tree_of(old).size() << " files left in the old folder";
    EXPECT_EQ(listed(), 2u);
  });
}

// A clip saved during a move is in the move's record before it moves: a kill once it went to the
// new folder, before the setting names that folder, leaves a record that names it (with the
// identity of the file now there), so that the next start puts it back with the others.
TEST_F(SavesBesideAMove, AClipSavedDuringAMoveIsRecordedBeforeItMoves) {
  const stdfs::path old = default_clips();
  const stdfs::path fresh = root() / "new";
  const stdfs::path record_file = setting_file().parent_path() / "clips_move.txt";
  put(old / "G/clip-1.mp4", "one");
  put(old / "G/clip-2.mp4", "two");
  // The move's first write of its record: the clips are listed, none has moved.
  hang("ReplaceFileW", 1);
  Result<std::string> answer = Err("not answered");
  JoinedThread mover([&] { answer = choose(fresh.string()); }, [] { os::sim::FaultPlan::global().clear(); });
  ASSERT_TRUE(wait_for([] { return os::sim::FaultPlan::global().calls("ReplaceFileW") >= 1; }));
  auto saved = save("saved during the move");
  ASSERT_TRUE(saved) << saved.error();
  {
    // The move cannot take the saved clip while the gate is held: the next stop is planned first
    // (the third write, the setting's, after the record's second, which names the saved clip).
    auto held = ClipsFolderGate::global().hold();
    os::sim::FaultPlan::global().clear();
    hang("ReplaceFileW", 3);
  }
  ASSERT_TRUE(wait_for([] { return os::sim::FaultPlan::global().calls("ReplaceFileW") >= 3; }));
  auto record = parse_move_record(test::slurp(record_file));
  ASSERT_TRUE(record) << record.error();
  ASSERT_EQ(record->games.size(), 1u);
  struct stat there {};
  ASSERT_EQ(::lstat((fresh / "G" / saved_name()).c_str(), &there), 0) << "the saved clip went along";
  EXPECT_EQ(record->games[0].clips.back(), (MoveRecordClip{saved_name(), there.st_ino}));
  EXPECT_FALSE(exists(setting_file())) << "the setting does not name the new folder yet";
  os::sim::FaultPlan::global().clear();
  mover.join();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(listed(), 3u);
}

// A whole clip that cannot go to the clips folder in force once it is whole is never removed:
// it keeps its name where it was cut, the save fails saying why and where the clip is, and, when
// the folder in force is known, the move of the clip there is recorded beside the setting, so
// that the next start carries it there and lists it. A folder in force that cannot be opened, or
// a setting that cannot be read, is not taken for a move; the clip's own folder that cannot be
// opened is still its own.
TEST_F(SavesBesideAMove, AWholeClipThatCannotGoToTheFolderInForceIsKeptWhereItWasCut) {
  const stdfs::path from = root() / "A";
  const stdfs::path to = root() / "B";
  const auto next = [](const char* call) { return os::sim::FaultPlan::global().calls(call) + 1; };
  const auto move_to_b = [&] {
    auto moved = choose(to.string());
    EXPECT_TRUE(moved) << moved.error();
  };
  struct Row {
    const char* name;
    std::function<void()> arrange;  // once the clip's first piece is written
    std::vector<std::string> why;   // what the save's failure says first; empty: the save succeeds
    bool recorded;                  // the clip's move to B is recorded
  };
  const std::vector<Row> rows = {
      {"its copy into the new folder finds the volume full",
       [&] {
         move_to_b();
         plan("MoveFileExW", EXDEV, next("MoveFileExW"));
         plan("CopyFileExW", ENOSPC, next("CopyFileExW"));
       },
       {"write clip: copy ", std::strerror(ENOSPC)},
       true},
      {"the new folder cannot be opened",
       [&] {
         move_to_b();
         plan("CreateFileW", EMFILE, next("CreateFileW"));
       },
       {"write clip: the clips folder in force cannot be opened: open folder " + to.string() + ": ",
        std::strerror(EMFILE)},
       true},
      {"the setting cannot be read", [&] { plan("ReadFile", EIO); },
       {"write clip: the clips folder in force cannot be told: read clips dir setting: read " + setting_file().string()},
       false},
      {"its own folder cannot be opened", [&] { plan("CreateFileW", EMFILE, next("CreateFileW")); }, {}, false},
  };
  const std::string first(4096, 'f'), last = "and the rest";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    for (const auto& dir : {from, to, default_clips()}) stdfs::remove_all(dir, ec);
    for (const auto& kept : kept_clip_records(setting_file())) stdfs::remove(kept, ec);
    os::sim::FaultPlan::global().reset();
    put(setting_file(), from.string());
    Result<StagedClip> saved = save_around(first, last, r.arrange);
    const stdfs::path kept = from / "G" / saved_name();
    EXPECT_TRUE(test::slurp(kept) == first + last) << "the whole clip where it was cut";
    EXPECT_EQ(names(from / "G"), std::vector<std::string>{saved_name()}) << "no temporary file left";
    EXPECT_EQ(kept_clip_records(setting_file()).size(), r.recorded ? 1u : 0u);
    if (r.why.empty()) {
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(saved->path, kept);
    } else {
      ASSERT_FALSE(saved);
      const std::string& error = saved.error();
      EXPECT_EQ(error.rfind(r.why[0], 0), 0u) << error;
      for (const std::string& part : r.why) EXPECT_NE(error.find(part), std::string::npos) << error;
      std::string where = "; the clip is kept whole at " + kept.string();
      if (r.recorded) where += ", outside the clips folder in force " + to.string() + ", which it joins at the next start";
      EXPECT_NE(error.find(where), std::string::npos) << error;
      EXPECT_EQ(error.size(), error.find(where) + where.size()) << error;
    }
    // The next start: what was recorded goes to the folder in force, where it is listed.
    os::sim::FaultPlan::global().reset();
    EXPECT_TRUE(settle_unfinished_clips_move(app_data()));
    EXPECT_TRUE(kept_clip_records(setting_file()).empty());
    const stdfs::path in_force = r.recorded ? to : from;
    EXPECT_TRUE(test::slurp(in_force / "G" / saved_name()) == first + last);
    if (r.recorded) {
      EXPECT_TRUE(tree_of(from).empty());
      EXPECT_TRUE(exists(from)) << "the folder the user chose stays, emptied";
    }
    EXPECT_EQ(listed(), 1u);
  }
}

// A clip kept outside a folder in force that still cannot take it when the next move begins
// follows that move: the folder it was recorded to go to is the one the move leaves, so it goes
// to the move's new folder and is listed there.
TEST_F(SavesBesideAMove, AKeptClipThatItsFolderStillCannotTakeFollowsTheNextMove) {
  const stdfs::path from = root() / "A";
  const stdfs::path full = root() / "B";
  const stdfs::path next = root() / "C";
  const auto nth = [](const char* call) { return os::sim::FaultPlan::global().calls(call) + 1; };
  // A copy into B (across file systems) finds no room.
  const auto b_is_full = [&] {
    plan("MoveFileExW", EXDEV, nth("MoveFileExW"));
    plan("CopyFileExW", ENOSPC, nth("CopyFileExW"));
  };
  put(setting_file(), from.string());
  const std::string first(4096, 'f'), last = "and the rest";
  Result<StagedClip> saved = save_around(first, last, [&] {
    EXPECT_TRUE(choose(full.string()));
    b_is_full();
  });
  ASSERT_FALSE(saved);
  ASSERT_EQ(kept_clip_records(setting_file()).size(), 1u) << saved.error();
  // The next move first tries to settle the kept clip into B, which is still full.
  b_is_full();
  test::LogCapture logs(core::log::Level::Info);
  auto moved = choose(next.string());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(logs.matching("is settled but for 1 clips").size(), 1u);
  EXPECT_TRUE(kept_clip_records(setting_file()).empty());
  EXPECT_TRUE(test::slurp(next / "G" / saved_name()) == first + last);
  EXPECT_TRUE(tree_of(from).empty());
  EXPECT_TRUE(exists(from)) << "the folder the user chose stays, emptied";
  EXPECT_EQ(listed(), 1u);
}

TEST_F(ClipsMove, AFailedCopyIsLoggedWithTheClipAndLeavesNoPartialFile) {
  const stdfs::path old = default_clips();
  const stdfs::path fresh = root() / "new";
  put(old / "G/clip-1.mp4", std::string(3 << 20, 'c'));
  plan("MoveFileExW", EXDEV);
  plan("WriteFile", ENOSPC, 2);  // the copy's second chunk
  test::LogCapture logs(core::log::Level::Warn);
  ASSERT_FALSE(choose(fresh.string()));
  EXPECT_EQ(test::slurp(old / "G/clip-1.mp4").size(), size_t(3 << 20));
  EXPECT_TRUE(tree_of(fresh).empty()) << "no partial or temporary file";
  auto lines = logs.messages(kStagedLogTarget);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[Replay] couldn't move " + (old / "G/clip-1.mp4").string() + ": ", 0), 0u);
  EXPECT_NE(lines[0].find(std::strerror(ENOSPC)), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("[Replay] clips folder move undone: ", 0), 0u) << lines[1];
}

// A stop (the program's exit) between two clips, or inside a copy, undoes the move: every clip
// whole in the old folder, nothing in the new one, no setting and no record. One that comes once
// the setting names the new folder (only the old copies are left to remove) undoes nothing: the
// move is kept whole and answered with its folder.
TEST_F(ClipsMove, AStoppedMoveIsUndoneUnlessTheSettingNamesTheNewFolder) {
  const stdfs::path old = default_clips();
  const stdfs::path fresh = root() / "new";
  struct Row {
    const char* name;
    const char* call;  // the call that hangs, its n-th time, when the stop comes
    uint64_t nth;
    bool kept;
  };
  const std::vector<Row> rows = {
      // After the record and the first clip's two chunks: the second clip's first.
      {"inside a copy", "WriteFile", 4, false},
      {"at the first old copy's removal", "DeleteFileW", 1, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    for (const auto& dir : {old, fresh}) stdfs::remove_all(dir, ec);
    stdfs::remove(setting_file(), ec);
    os::sim::FaultPlan::global().reset();
    for (int i = 1; i <= 3; ++i) put(old / fmt::format("G/clip-{}.mp4", i), std::string(2 << 20, char('0' + i)));
    const auto before = tree_of(old);
    plan("MoveFileExW", EXDEV);
    hang(r.call, r.nth);
    const core::StopFlag stop = core::make_stop_flag();
    Result<std::string> answer = Err("not answered");
    JoinedThread mover([&] { answer = migrate_clips_dir_task(fresh, old, setting_file(), stop); });
    ASSERT_TRUE(wait_for([&] { return os::sim::FaultPlan::global().calls(r.call) >= r.nth; }));
    core::request_stop(stop);
    os::sim::FaultPlan::global().clear();
    mover.join();
    EXPECT_FALSE(exists(setting_file().parent_path() / "clips_move.txt")) << "a settled move leaves no record";
    if (r.kept) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, fresh.string());
      EXPECT_EQ(test::slurp(setting_file()), fresh.string());
      EXPECT_EQ(tree_of(fresh), before);
      EXPECT_FALSE(exists(old)) << "every old copy removed, and the default folder with them";
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "move clips: the program is ending; nothing was moved, every clip stays in " + old.string());
    EXPECT_EQ(tree_of(old), before);
    EXPECT_TRUE(tree_of(fresh).empty()) << "no copy, whole or in part";
    EXPECT_FALSE(exists(setting_file()));
  }
}

// The program's exit answers a call still running at its point for calls that the call did not
// happen ("the application is shutting down"): a move answered so while its last clip was being
// renamed cannot claim its answer before it writes the setting, and does not take effect: the
// setting is not written, every clip goes back, and the record goes. A move whose call nobody
// answered meanwhile takes effect.
TEST_F(ClipsMove, AMoveTheExitAnsweredWhileItRanIsUndone) {
  for (const bool answered_meanwhile : {true, false}) {
    SCOPED_TRACE(answered_meanwhile ? "answered meanwhile" : "not answered");
    const stdfs::path old = default_clips();
    const stdfs::path fresh = root() / (answered_meanwhile ? "new" : "other");
    stdfs::remove(setting_file());
    for (int i = 1; i <= 2; ++i) put(old / fmt::format("G/clip-{}.mp4", i), std::string(1000, char('0' + i)));
    const auto before = tree_of(old);
    os::sim::FaultPlan::global().reset();
    hang("MoveFileExW", 2);  // the second clip's rename
    std::atomic<bool> answered{false};
    Result<std::string> answer = Err("not answered");
    JoinedThread mover([&] {
      answer = migrate_clips_dir_task(fresh, old, setting_file(), {},
                                      MoveCall{.claim = [&answered] { return !answered.load(); }});
    });
    ASSERT_TRUE(wait_for([] { return os::sim::FaultPlan::global().calls("MoveFileExW") >= 2; }));
    answered = answered_meanwhile;
    os::sim::FaultPlan::global().clear();
    mover.join();
    if (!answered_meanwhile) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(test::slurp(setting_file()), fresh.string());
      EXPECT_EQ(tree_of(fresh), before);
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_FALSE(exists(setting_file())) << "the setting still names the folder in force";
    EXPECT_EQ(tree_of(old), before) << "every clip is back";
    EXPECT_TRUE(tree_of(fresh).empty());
    EXPECT_FALSE(exists(setting_file().parent_path() / "clips_move.txt")) << "an undone move leaves no record";
  }
}

// Moves run one at a time, each from the folder in force when its turn comes: two at once leave
// every clip once on disk, all in the folder the setting names.
TEST_F(ClipsMove, TwoMovesAtOnceRunOneAfterTheOther) {
  const stdfs::path old = default_clips();
  for (int i = 1; i <= 4; ++i) put(old / fmt::format("G/clip-{}.mp4", i), std::string(2 << 20, 'x'));
  plan("MoveFileExW", EXDEV);
  hang("WriteFile", 2);  // after the record: the first move's first copy waits
  test::LogCapture logs(core::log::Level::Info);
  Result<std::string> first = Err("not answered"), second = Err("not answered");
  std::atomic<bool> second_done{false};
  JoinedThread a([&] { first = choose((root() / "A").string()); });
  ASSERT_TRUE(wait_for([] { return os::sim::FaultPlan::global().calls("WriteFile") >= 2; }));
  JoinedThread b([&] {
    second = choose((root() / "B").string());
    second_done = true;
  });
  // The second one waits for the first (or, were nothing to hold it, went on alone).
  ASSERT_TRUE(wait_for([&] { return second_done.load() || !logs.matching("waits for the one before").empty(); }));
  os::sim::FaultPlan::global().clear();
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(test::slurp(setting_file()), (root() / "B").string());
  std::map<std::string, std::string> clips;
  for (const auto& dir : {old, root() / "A", root() / "B"}) {
    for (const auto& [rel, bytes] : tree_of(dir)) clips[(dir / rel).string()] = bytes;
  }
  EXPECT_EQ(clips.size(), 4u) << "every clip once on disk";
  for (const auto& [path, bytes] : clips) EXPECT_EQ(path.rfind((root() / "B").string(), 0), 0u) << path;
  EXPECT_EQ(listed(), 4u);
}

// Moves waiting for the one running take turns by their caller's lane: another caller's one move
// runs right after the move running when it asked, not behind a caller's queue of moves, and
// each caller's moves run in the order it asked for them.
TEST_F(ClipsMove, WaitingMovesTakeTurnsByCaller) {
  const stdfs::path old = default_clips();
  put(old / "G/clip-1.mp4", std::string(2 << 20, 'x'));
  plan("MoveFileExW", EXDEV);
  hang("WriteFile", 2);  // after the record: the first move's first copy waits
  constexpr core::Lane kMany = 7, kOne = 8;
  // The moves' answers in the order they came; held by the moves too, which may outlive a test
  // that failed.
  struct Answers {
    std::mutex m;
    std::vector<std::string> order;
    std::vector<std::string> failures;
  };
  auto answers = std::make_shared<Answers>();
  const auto move = [&](const std::string& name, core::Lane lane) {
    set_clips_dir_later(
        app_data(), (root() / name).string(),
        [answers, name](Result<std::string> r) {
          std::lock_guard lock(answers->m);
          answers->order.push_back(name);
          if (!r) answers->failures.push_back(name + ": " + r.error());
        },
        nullptr, {}, lane);
  };
  const auto answered = [answers] {
    std::lock_guard lock(answers->m);
    return answers->order.size();
  };
  move("A1", kMany);
  ASSERT_TRUE(wait_for([] { return os::sim::FaultPlan::global().calls("WriteFile") >= 2; }));
  move("A2", kMany);
  move("A3", kMany);
  move("B", kOne);
  EXPECT_EQ(answered(), 0u);
  os::sim::FaultPlan::global().clear();
  ASSERT_TRUE(wait_for([&] { return answered() == 4; }));
  std::lock_guard lock(answers->m);
  EXPECT_EQ(answers->failures, std::vector<std::string>{});
  EXPECT_EQ(answers->order, (std::vector<std::string>{"A1", "B", "A2", "A3"}));
  EXPECT_EQ(test::slurp(setting_file()), (root() / "A3").string());
  EXPECT_EQ(test::slurp(root() / "A3/G/clip-1.mp4").size(), size_t{2} << 20);
}

// A move still waiting for its turn when its application's exit goes ahead (the calls made to
// the application close) never runs: it is answered with their text once its turn comes, and
// the setting and the clips stay as the move before left them.
TEST_F(ClipsMove, AMoveWaitingForItsTurnWhenTheExitGoesAheadNeverRuns) {
  const std::string kWhy = "the application is shutting down";
  const stdfs::path old = default_clips();
  for (int i = 1; i <= 2; ++i) put(old / fmt::format("G/clip-{}.mp4", i), std::string(2 << 20, 'x'));
  plan("MoveFileExW", EXDEV);
  hang("WriteFile", 2);  // after the record: the first move's first copy waits
  test::LogCapture logs(core::log::Level::Info);
  auto calls = std::make_shared<core::CallGroup>();
  Result<std::string> first = Err("not answered");
  core::Future<Result<std::string>> second;
  JoinedThread a([&] { first = choose((root() / "A").string()); }, [] { os::sim::FaultPlan::global().clear(); });
  ASSERT_TRUE(wait_for([] { return os::sim::FaultPlan::global().calls("WriteFile") >= 2; }));
  set_clips_dir_later(app_data(), (root() / "B").string(), [second](Result<std::string> r) mutable { second.set(std::move(r)); },
                      calls);
  ASSERT_TRUE(wait_for([&] { return !logs.matching("waits for the one before").empty(); })) << "the second waits";
  EXPECT_EQ(calls->close(kWhy), 0u) << "a move waiting its turn holds no thread";
  os::sim::FaultPlan::global().clear();
  a.join();
  ASSERT_TRUE(first) << first.error();
  auto answer = second.get_until(std::chrono::steady_clock::now() + test::kPatience);
  ASSERT_TRUE(answer) << "the waiting move was not answered";
  ASSERT_FALSE(*answer) << "it ran: " << **answer;
  EXPECT_EQ(answer->error(), kWhy);
  EXPECT_EQ(test::slurp(setting_file()), (root() / "A").string());
  EXPECT_FALSE(exists(root() / "B"));
  EXPECT_EQ(tree_of(root() / "A").size(), 2u);
}

// The move never follows a link out of the old clips folder: a game folder that is a link, a
// clip that is a link, and a game folder swapped for a link while the move runs lead it nowhere
// outside; it moves only the clips that lie in the old folder itself.
TEST_F(ClipsMove, AMoveNeverFollowsALinkOutOfTheOldFolder) {
  const stdfs::path old = default_clips();
  const stdfs::path fresh = root() / "new";
  const stdfs::path outside = root() / "outside";
  for (const bool across : {false, true}) {
    SCOPED_TRACE(across ? "across file systems" : "on one file system");
    std::error_code ec;
    for (const auto& dir : {old, fresh, outside}) stdfs::remove_all(dir, ec);
    os::sim::FaultPlan::global().reset();
    put(setting_file(), old.string());
    put(outside / "Linked/clip-1.mp4", "outside folder");
    put(outside / "secret.mp4", "outside file");
    put(outside / "Swapped/clip-9.mp4", "outside, swapped in");
    link(outside / "Linked", old / "Linked");
    link(outside / "secret.mp4", old / "G/clip-2.mp4");
    put(old / "G/clip-3.mp4", "inside");
    put(old / "S/clip-4.mp4", "inside, swapped out");
    const auto outside_before = tree_of(outside);
    if (across) plan("MoveFileExW", EXDEV);
    // The walk stops before it lists its second folder; then S becomes a link to the outside.
    hang("FindFirstFileW", 2);
    Result<std::string> answer = Err("not answered");
    JoinedThread mover([&] { answer = choose(fresh.string()); });
    ASSERT_TRUE(wait_for([] { return os::sim::FaultPlan::global().calls("FindFirstFileW") >= 2; }));
    stdfs::rename(old / "S", old / "S.real");
    link(outside / "Swapped", old / "S");
    os::sim::FaultPlan::global().clear();
    mover.join();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(tree_of(outside), outside_before) << "nothing outside moved or removed";
    EXPECT_EQ(test::slurp(fresh / "G/clip-3.mp4"), "inside");
    EXPECT_EQ(stdfs::read_symlink(old / "G/clip-2.mp4"), outside / "secret.mp4") << "the link stays, unfollowed";
    EXPECT_FALSE(exists(fresh / "Linked"));
    EXPECT_FALSE(exists(fresh / "G/clip-2.mp4"));
    EXPECT_FALSE(exists(fresh / "S/clip-9.mp4"));
    // The swapped-out folder was the one listed (in whichever order the walk took the two).
    if (exists(fresh / "S/clip-4.mp4")) {
      EXPECT_EQ(test::slurp(fresh / "S/clip-4.mp4"), "inside, swapped out");
    }
  }
}

// The links the list of the old folder shows through follow a move: a link named like a clip
// that leads to a clip the move takes (by a relative or an absolute path), one in a game folder of
// links only, and a game folder that is a link to a game folder the move takes, are made again in
// the new folder, leading to the same clip there, and the list of the new folder shows them as
// the old one did. The rest stay where they are, unfollowed, and one log line names each with
// why; a link among the game folders that leads to no folder is a file the move leaves alone. A
// move undone takes back the links it made.
TEST_F(ClipsMove, LinksToWhatTheMoveTakesFollowItAndTheRestAreNamed) {
  const stdfs::path old = root() / "mine";
  const stdfs::path fresh = root() / "new";
  const stdfs::path outside = root() / "outside";
  const std::vector<std::string> carried = {"G/clip-10.mp4", "G/clip-11.mp4", "L/clip-12.mp4"};
  enum class Round { OneFileSystem, Across, Undone };
  for (const Round round : {Round::OneFileSystem, Round::Across, Round::Undone}) {
    SCOPED_TRACE(static_cast<int>(round));
    std::error_code ec;
    for (const auto& dir : {old, fresh, outside}) stdfs::remove_all(dir, ec);
    os::sim::FaultPlan::global().reset();
    put(setting_file(), old.string());
    put(old / "G/clip-1.mp4", "one");
    put(old / "H/clip-2.mp4", "two");
    put(old / "G/sub/clip-5.mp4", "not moved");
    put(outside / "clip-x.mp4", "outside");
    link("clip-1.mp4", old / "G/clip-10.mp4");
    link(old / "H/clip-2.mp4", old / "G/clip-11.mp4");
    link("../G/clip-1.mp4", old / "L/clip-12.mp4");
    link("G", old / "Alias");
    link(outside / "clip-x.mp4", old / "G/clip-13.mp4");
    link("sub/clip-5.mp4", old / "G/clip-14.mp4");
    link("clip-nothing.mp4", old / "G/clip-15.mp4");
    link("clip-2.mp4", old / "H/clip-16.mp4");
    link(outside / "clip-x.mp4", old / "notes");
    put(fresh / "H/clip-16.mp4", "the new folder's own");
    std::set<std::string> listed_before;
    for (const ClipRecord& clip : list_clips_task(old)) listed_before.insert(clip.path);
    for (const std::string& c : carried) ASSERT_TRUE(listed_before.count((old / c).string())) << c;
    const auto old_before = tree_of(old, true);
    if (round == Round::Across) plan("MoveFileExW", EXDEV);
    // The setting's write (after the record's) fails: the move is undone.
    if (round == Round::Undone) plan("ReplaceFileW", EACCES, 2);
    test::LogCapture logs(core::log::Level::Warn);
    auto answer = choose(fresh.string());
    if (round == Round::Undone) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(tree_of(old, true), old_before) << "every link where it was";
      EXPECT_EQ(tree_of(fresh, true), (std::map<std::string, std::string>{{"H", "/"},
                                                                          {"H/clip-16.mp4", "the new folder's own"}}))
          << "nothing of the move left in the new folder";
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(stdfs::read_symlink(fresh / "G/clip-10.mp4"), "clip-1.mp4");
    EXPECT_EQ(stdfs::read_symlink(fresh / "G/clip-11.mp4"), "../H/clip-2.mp4");
    EXPECT_EQ(stdfs::read_symlink(fresh / "L/clip-12.mp4"), "../G/clip-1.mp4");
    EXPECT_EQ(stdfs::read_symlink(fresh / "Alias"), "G");
    EXPECT_EQ(test::slurp(fresh / "G/clip-11.mp4"), "two");
    std::set<std::string> listed_after;
    for (const ClipRecord& clip : list_clips_task(fresh)) listed_after.insert(clip.path);
    for (const std::string& c : carried) EXPECT_TRUE(listed_after.count((fresh / c).string())) << c << " is not listed";
    EXPECT_EQ(listed_after.size(), 6u) << "the clips, the links carried and the new folder's own";
    for (const std::string& c : carried) EXPECT_FALSE(exists(old / c)) << c << " left in the old folder";
    EXPECT_FALSE(exists(old / "Alias"));
    EXPECT_FALSE(exists(old / "L")) << "a game folder of links only that the move emptied goes";
    EXPECT_EQ(stdfs::read_symlink(old / "notes"), outside / "clip-x.mp4");
    const auto said = logs.matching("[Replay] the clips folder move to " + fresh.string() + " left 4 link(s) behind in " +
                                    old.string() + ", which is no longer the clips folder: ");
    ASSERT_EQ(said.size(), 1u);
    const std::string& line = said[0].message;
    for (const std::string& part : {(old / "G/clip-13.mp4").string() + " (it leads outside the clips folder)",
                                    (old / "G/clip-14.mp4").string() + " (it leads to " +
                                        (old / "G/sub/clip-5.mp4").string() + ", which stays)",
                                    (old / "G/clip-15.mp4").string() + " (it leads nowhere)",
                                    (old / "H/clip-16.mp4").string() + " (" + (fresh / "H").string() +
                                        " holds an entry of that name)"}) {
      EXPECT_NE(line.find(part), std::string::npos) << part << " is not in: " << line;
    }
    EXPECT_EQ(line.find("notes"), std::string::npos) << line;
  }
}

// Folders no clips can be kept in are refused before anything is made or moved.
TEST_F(ClipsMove, FoldersOfTheSystemAndControlCharactersAreRefused) {
  const stdfs::path old = default_clips();
  put(old / "G/clip-1.mp4", "stays");
  const stdfs::path work = own_working_folder();
  link("/proc/self", root() / "to-proc");
  // A link into /proc that leads out of it again: the program's working folder.
  link("/proc/self/cwd", root() / "to-cwd");
  link(root() / "to-cwd", root() / "to-to-cwd");
  struct Row {
    std::string path;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"/proc/self", "create clips dir: /proc/self lies in /proc, the system's own tree, where no clips can be kept"},
      {"/proc/self/clips", "create clips dir: /proc/self/clips lies in /proc"},
      {"/sys/kernel/clips", "create clips dir: /sys/kernel/clips lies in /sys"},
      {"/dev/shm/clips", "create clips dir: /dev/shm/clips lies in /dev"},
      {"/proc/../dev/x", "create clips dir: /proc/../dev/x lies in /dev"},
      {(root() / "to-proc/clips").string(), "create clips dir: " + (root() / "to-proc/clips").string() + " lies in /proc"},
      {(root() / "to-cwd").string(), "create clips dir: " + (root() / "to-cwd").string() + " lies in /proc"},
      {(root() / "to-to-cwd/clips").string(),
       "create clips dir: " + (root() / "to-to-cwd/clips").string() + " lies in /proc"},
      {(root() / "a\nb").string(), "create clips dir: the path holds a control character (U+000A)"},
      {(root() / "a\tb").string(), "create clips dir: the path holds a control character (U+0009)"},
      {(root() / "a\x7f").string(), "create clips dir: the path holds a control character (U+007F)"},
      {(root() / "a\xc2\x85z").string(), "create clips dir: the path holds a control character (U+0085)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    auto answer = choose(r.path);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().rfind(r.error, 0), 0u) << answer.error();
    EXPECT_FALSE(exists(setting_file()));
    EXPECT_EQ(test::slurp(old / "G/clip-1.mp4"), "stays");
  }
  EXPECT_EQ(names(root()), (std::vector<std::string>{"appdata", "to-cwd", "to-proc", "to-to-cwd"})) << "nothing made";
  EXPECT_EQ(names(work), std::vector<std::string>{}) << "nothing moved into the working folder";
  // White space around a path is no part of it: a line end after it is trimmed away.
  auto trimmed = choose((root() / "kept").string() + "\n");
  ASSERT_TRUE(trimmed) << trimmed.error();
  EXPECT_EQ(test::slurp(root() / "kept/G/clip-1.mp4"), "stays");
  EXPECT_EQ(listed(), 1u);
}

// A link that leads to a folder while the chosen path is checked, and to /proc/self/cwd from
// the instant the folder is made on: the folder then opened is the working folder, reached
// through /proc, and the choice is refused without anything moved there.
TEST_F(ClipsMove, ALinkFlippedIntoProcAfterTheCheckIsRefused) {
  const stdfs::path work = own_working_folder();
  put(default_clips() / "G/clip-1.mp4", "stays");
  const stdfs::path folder = root() / "folder";
  stdfs::create_directories(folder);
  link(folder, root() / "flip");
  hang("CreateDirectoryW", 1);
  Result<std::string> answer = Err("not answered");
  JoinedThread mover([&] { answer = choose((root() / "flip").string()); },
                     [] { os::sim::FaultPlan::global().clear(); });
  ASSERT_TRUE(wait_for([] { return os::sim::FaultPlan::global().calls("CreateDirectoryW") >= 1; }));
  stdfs::remove(root() / "flip");
  link("/proc/self/cwd", root() / "flip");
  os::sim::FaultPlan::global().clear();
  mover.join();
  ASSERT_FALSE(answer) << "taken: " << *answer;
  EXPECT_EQ(answer.error().rfind("create clips dir: " + (root() / "flip").string(), 0), 0u) << answer.error();
  EXPECT_EQ(names(work), std::vector<std::string>{}) << "nothing moved into the working folder";
  EXPECT_EQ(test::slurp(default_clips() / "G/clip-1.mp4"), "stays");
  EXPECT_FALSE(exists(setting_file()));
}

// A link flipped between a folder and /proc/self/cwd while the folder is chosen: each choice
// either takes the folder or is refused; none takes the working folder the link leads to
// through /proc, whatever the instant the link flips at.
TEST_F(ClipsMove, ALinkFlippedIntoProcWhileTheFolderIsChosenNeverGetsItTaken) {
  const stdfs::path work = own_working_folder();
  const stdfs::path folder = root() / "folder";
  stdfs::create_directories(folder);
  const stdfs::path flip = root() / "flip";
  link(folder, flip);
  std::atomic<bool> stop{false};
  // Each flip replaces the link in one step, so the name always leads somewhere.
  JoinedThread flipper(
      [&] {
        const stdfs::path next = root() / "flip.next";
        std::error_code ec;
        for (bool to_proc = true; !stop.load(); to_proc = !to_proc) {
          stdfs::remove(next, ec);
          stdfs::create_symlink(to_proc ? stdfs::path("/proc/self/cwd") : folder, next, ec);
          stdfs::rename(next, flip, ec);
        }
      },
      [&] { stop = true; });
  int taken = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    auto answer = migrate_clips_dir_task(flip, default_clips(), setting_file());
    if (answer) {
      ++taken;
      ASSERT_EQ(*answer, folder.string()) << "round " << i;
    } else {
      ++refused;
      ASSERT_EQ(answer.error().rfind("create clips dir: ", 0) == 0 || answer.error().rfind("resolve clips dir: ", 0) == 0,
                true)
          << answer.error();
    }
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(names(work), std::vector<std::string>{}) << "nothing made in the working folder";
  if (exists(setting_file())) {
    EXPECT_EQ(test::slurp(setting_file()), folder.string());
  }
  EXPECT_EQ(taken + refused, 300);
}

TEST_F(ClipsMove, TheSameFolderThroughALinkMovesNothing) {
  const stdfs::path old = default_clips();
  put(old / "G/clip-1.mp4", "stays");
  link(old, root() / "alias");
  test::LogCapture logs(core::log::Level::Warn);
  auto answer = choose("  " + (root() / "alias").string() + "\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, old.string()) << "the folder the link leads to";
  EXPECT_EQ(test::slurp(old / "G/clip-1.mp4"), "stays");
  EXPECT_EQ(test::slurp(setting_file()), old.string());
  EXPECT_TRUE(logs.lines().empty());
}

// The setting names the folder the clips went to, not the link they went through: a link
// changed afterwards takes no clip out of the list.
TEST_F(ClipsMove, TheFolderInForceIsWhereTheClipsWentNotTheLink) {
  const stdfs::path old = default_clips();
  for (int i = 1; i <= 3; ++i) put(old / fmt::format("G/clip-{}.mp4", i), "clip");
  stdfs::create_directories(root() / "A");
  stdfs::create_directories(root() / "B");
  link(root() / "A", root() / "via");
  auto answer = choose((root() / "via/clips").string());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (root() / "A/clips").string());
  EXPECT_EQ(test::slurp(setting_file()), (root() / "A/clips").string());
  stdfs::remove(root() / "via");
  link(root() / "B", root() / "via");
  EXPECT_EQ(*resolve_clips_dir(app_data()), root() / "A/clips");
  EXPECT_EQ(listed(), 3u);
}

TEST_F(ClipsMove, TheDefaultFolderIsWrittenOutInFull) {
  put(setting_file(), (root() / "chosen").string());
  put(root() / "chosen/G/clip-1.mp4", "back home");
  for (std::optional<std::string> arg : {std::optional<std::string>(), std::optional<std::string>(""),
                                         std::optional<std::string>(" \t ")}) {
    auto answer = choose(arg);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, default_clips().string());
    EXPECT_EQ(test::slurp(setting_file()), default_clips().string());
  }
  EXPECT_EQ(test::slurp(default_clips() / "G/clip-1.mp4"), "back home");
  EXPECT_TRUE(exists(root() / "chosen")) << "the folder the user chose stays";
  EXPECT_TRUE(tree_of(root() / "chosen").empty());
}

TEST_F(ClipsMove, AnOldFolderThatDoesNotExistIsNoMoveAndNoWarning) {
  put(setting_file(), (root() / "never-made").string());
  test::LogCapture logs(core::log::Level::Warn);
  ASSERT_TRUE(choose((root() / "a/b/c").string()));
  EXPECT_TRUE(stdfs::is_directory(root() / "a/b/c"));
  EXPECT_TRUE(logs.lines().empty());
  // Nor does a file where the folder was: it holds no clips, and it stays.
  put(root() / "a-file", "not a folder");
  put(setting_file(), (root() / "a-file").string());
  auto moved = choose((root() / "d").string());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(test::slurp(root() / "a-file"), "not a folder");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ClipsMove, FailuresRejectInStepOrderAndKeepTheSetting) {
  put(setting_file(), "/old/setting");
  put(root() / "afile", "x");
  struct Row {
    std::string path;
    const char* fault;  // a call the plan fails with EACCES, or none
    std::string prefix;
  };
  const std::vector<Row> rows = {
      {"relative/clips", nullptr, "create clips dir: "},
      {(root() / "afile/clips").string(), nullptr, "create clips dir: "},
      {(root() / "nul").string() + std::string(1, '\0') + "x", nullptr, "create clips dir: "},
      {(root() / "x").string(), "CreateDirectoryW", "create clips dir: "},
      {(root() / "y").string(), "GetFinalPathNameByHandleW", "resolve clips dir: "},
      {(root() / "z").string(), "ReplaceFileW", "save clips dir setting: "},
  };
  for (const Row& r : rows) {
    os::sim::FaultPlan::global().reset();
    if (r.fault) plan(r.fault, EACCES);
    auto answer = choose(r.path);
    ASSERT_FALSE(answer) << r.path;
    EXPECT_EQ(answer.error().rfind(r.prefix, 0), 0u) << answer.error();
    EXPECT_EQ(test::slurp(setting_file()), "/old/setting") << r.path;
  }
  os::sim::FaultPlan::global().reset();
  EXPECT_FALSE(exists(stdfs::current_path() / "relative")) << "nothing made against the current folder";
  auto failing = [] { return Result<stdfs::path>(Err("app data dir: no home")); };
  EXPECT_EQ(set_clips_dir(failing, std::nullopt).error(), "app data dir: no home");
}

}  // namespace
}  // namespace vedur::capture::clips
