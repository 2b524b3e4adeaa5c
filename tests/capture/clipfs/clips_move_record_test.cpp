// Settling a clips folder move that was cut short, from its record and the file system alone:
// the record's text, the way a move is settled (finished when the setting names its new folder,
// else undone), what happens to each clip in every state a crash, a power loss or a kill can
// leave it in, and a settling that is itself cut short.

#include "capture/clips/clips_move_record.h"

#include <algorithm>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "capture/clipfs/clipfs_fixture.h"
#include "capture/clips/clip_list.h"
#include "capture/clips/clips_move.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace vedur::capture::clips {
namespace {

namespace stdfs = std::filesystem;

TEST(ClipsMoveRecordText, AnyNameComesBackTheSame) {
  MoveRecord record;
  record.old_dir = "/data/old clips\\with\nodd \xff bytes";
  record.new_dir = "/media/new";
  record.games = {
      {"Desktop", true, {"clip-1.mp4", "clip-17000000000001.mp4"}},
      {"back\\slash\nline \xc3\xa9 .exe", false, {"clip-2.mp4"}},
      {"\\n", false, {}},
  };
  auto back = parse_move_record(serialize_move_record(record));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->old_dir, record.old_dir);
  EXPECT_EQ(back->new_dir, record.new_dir);
  ASSERT_EQ(back->games.size(), record.games.size());
  for (size_t i = 0; i < record.games.size(); ++i) {
    EXPECT_EQ(back->games[i].name, record.games[i].name);
    EXPECT_EQ(back->games[i].made, record.games[i].made);
    EXPECT_EQ(back->games[i].clips, record.games[i].clips);
  }
  EXPECT_EQ(back->clip_count(), 3u);
}

TEST(ClipsMoveRecordText, OnlyAWholeWellFormedRecordIsRead) {
  const std::string whole = serialize_move_record(
      MoveRecord{"/old", "/new", {{"G", true, {"clip-1.mp4", "clip-2.mp4"}}}});
  ASSERT_TRUE(parse_move_record(whole));
  struct Row {
    const char* name;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"empty", ""},
      {"cut inside a line", whole.substr(0, whole.size() - 2)},
      {"cut before its end", whole.substr(0, whole.find("clip clip-2"))},
      {"another format", "vedur clips move 2\nold /old\nnew /new\nend\n"},
      {"a relative folder", "vedur clips move 1\nold old\nnew /new\nend\n"},
      {"a clip before any game", "vedur clips move 1\nold /old\nnew /new\nclip clip-1.mp4\nend\n"},
      {"no staged clip name", "vedur clips move 1\nold /old\nnew /new\ngame 0 G\nclip notes.txt\nend\n"},
      {"a clip name with a folder", "vedur clips move 1\nold /old\nnew /new\ngame 0 G\nclip ../clip-1.mp4\nend\n"},
      {"a game name with a folder", "vedur clips move 1\nold /old\nnew /new\ngame 0 ../G\nend\n"},
      {"a game name of dots", "vedur clips move 1\nold /old\nnew /new\ngame 0 ..\nend\n"},
      {"an unknown escape", "vedur clips move 1\nold /old\\t\nnew /new\nend\n"},
      {"a bad flag", "vedur clips move 1\nold /old\nnew /new\ngame 2 G\nend\n"},
      {"lines after the end", whole + "clip clip-3.mp4\n"},
  };
  for (const Row& r : rows) EXPECT_FALSE(parse_move_record(r.text)) << r.name;
}

// One game folder "G" that the move made in the new folder and one, "H", that was there before
// with a clip of its own; a clip of the record in each state a move cut short leaves behind.
class SettleMove : public test::ClipTree {
 protected:
  stdfs::path old_dir() const { return root() / "old"; }
  stdfs::path new_dir() const { return root() / "new"; }
  stdfs::path record_file() const { return setting_file().parent_path() / "clips_move.txt"; }

  // Every file below `dir` as relative path -> bytes.
  static std::map<std::string, std::string> files(const stdfs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file()) out[it->path().lexically_relative(dir).string()] = test::slurp(it->path());
    }
    return out;
  }
  void write_record(const MoveRecord& record) { put(record_file(), serialize_move_record(record)); }
  size_t listed() const {
    auto dir = resolve_clips_dir(app_data());
    return dir ? list_clips_task(*dir).size() : 0;
  }

  // The record: G made by the move with clips 1 to 6, H there before with clip 7.
  //   1 only in the old folder (not moved yet, or its rename lost to a power loss)
  //   2 only in the new folder (renamed)
  //   3 in both, the same bytes (a whole copy, its source not yet removed)
  //   4 nowhere (deleted by the user meanwhile)
  //   5 only in the old folder, with a copy of it cut short in the new one
  //   6 in both, the same bytes, in H
  //   7 only in the new folder, in H
  MoveRecord arrange() {
    put(old_dir() / "G/clip-1.mp4", "one");
    put(new_dir() / "G/clip-2.mp4", "two");
    put(old_dir() / "G/clip-3.mp4", "three");
    put(new_dir() / "G/clip-3.mp4", "three");
    put(old_dir() / "G/clip-5.mp4", "five");
    put(new_dir() / "G/.clip-5.mp4.0123456789abcdef.part", "fi");
    put(old_dir() / "H/clip-6.mp4", "six");
    put(new_dir() / "H/clip-6.mp4", "six");
    put(new_dir() / "H/clip-7.mp4", "seven");
    put(new_dir() / "H/clip-99.mp4", "the new folder's own");
    put(new_dir() / "H/.clip-99.mp4.0123456789abcdef.part", "not of the move");
    put(old_dir() / "G/notes.txt", "not a clip");
    MoveRecord record{old_dir(), new_dir(),
                      {{"G", true, {"clip-1.mp4", "clip-2.mp4", "clip-3.mp4", "clip-4.mp4", "clip-5.mp4"}},
                       {"H", false, {"clip-6.mp4", "clip-7.mp4"}}}};
    write_record(record);
    return record;
  }
};

TEST_F(SettleMove, TheSettingDecidesTheWayAndEveryClipEndsInTheFolderInForce) {
  enum class Setting { Old, New, NewThroughALink, None };
  struct Row {
    const char* name;
    Setting setting;
    bool finished;
  };
  const std::vector<Row> rows = {
      {"the setting names the old folder", Setting::Old, false},
      {"the setting names the new folder", Setting::New, true},
      {"the setting names the new folder through a link", Setting::NewThroughALink, true},
      {"the setting was never written (the default folder)", Setting::None, false},
  };
  const std::map<std::string, std::string> in_force = {
      {"G/clip-1.mp4", "one"}, {"G/clip-2.mp4", "two"}, {"G/clip-3.mp4", "three"},
      {"G/clip-5.mp4", "five"}, {"H/clip-6.mp4", "six"}, {"H/clip-7.mp4", "seven"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    for (const auto& dir : {old_dir(), new_dir(), root() / "to-new"}) stdfs::remove_all(dir, ec);
    stdfs::remove(setting_file(), ec);
    arrange();
    link(new_dir(), root() / "to-new");
    if (r.setting != Setting::None) {
      put(setting_file(), r.setting == Setting::Old   ? old_dir().string()
                          : r.setting == Setting::New ? new_dir().string()
                                                      : (root() / "to-new").string());
    }
    ASSERT_TRUE(settle_unfinished_clips_move(app_data()));
    EXPECT_FALSE(exists(record_file())) << "a settled move's record goes";
    auto expected_old = r.finished ? std::map<std::string, std::string>{{"G/notes.txt", "not a clip"}} : in_force;
    auto expected_new = r.finished ? in_force : std::map<std::string, std::string>{};
    if (!r.finished) expected_old["G/notes.txt"] = "not a clip";
    expected_new["H/clip-99.mp4"] = "the new folder's own";
    expected_new["H/.clip-99.mp4.0123456789abcdef.part"] = "not of the move";
    EXPECT_EQ(files(old_dir()), expected_old);
    EXPECT_EQ(files(new_dir()), expected_new);
    if (r.finished) {
      EXPECT_FALSE(exists(old_dir() / "H")) << "an emptied game folder of the old folder goes";
    } else {
      EXPECT_FALSE(exists(new_dir() / "G")) << "the game folder the move made goes";
      EXPECT_TRUE(exists(new_dir() / "H")) << "one that was there before stays";
    }
    // Settling again finds nothing to do.
    ASSERT_TRUE(settle_unfinished_clips_move(app_data()));
    EXPECT_EQ(files(r.finished ? new_dir() : old_dir()), r.finished ? expected_new : expected_old);
  }
}

// A namesake whose bytes differ is no copy of the move: neither file is removed, the record
// stays, and once the user has dealt with it the next settling completes.
TEST_F(SettleMove, ANamesakeThatIsNoCopyIsLeftAloneAndTheRecordStays) {
  for (const bool finishing : {false, true}) {
    SCOPED_TRACE(finishing ? "finishing" : "undoing");
    std::error_code ec;
    for (const auto& dir : {old_dir(), new_dir()}) stdfs::remove_all(dir, ec);
    put(setting_file(), (finishing ? new_dir() : old_dir()).string());
    put(old_dir() / "G/clip-1.mp4", "the old one");
    put(new_dir() / "G/clip-1.mp4", "another, same size");
    put(old_dir() / "G/clip-2.mp4", "same size, other bytes: A");
    put(new_dir() / "G/clip-2.mp4", "same size, other bytes: B");
    write_record({old_dir(), new_dir(), {{"G", true, {"clip-1.mp4", "clip-2.mp4"}}}});
    test::LogCapture logs(core::log::Level::Warn);
    EXPECT_FALSE(settle_unfinished_clips_move(app_data()));
    EXPECT_TRUE(exists(record_file()));
    const stdfs::path left = finishing ? old_dir() : new_dir();
    EXPECT_EQ(logs.matching(" holds another file of that name").size(), 2u);
    EXPECT_FALSE(logs.matching((left / "G/clip-1.mp4").string()).empty());
    EXPECT_EQ(test::slurp(old_dir() / "G/clip-1.mp4"), "the old one");
    EXPECT_EQ(test::slurp(new_dir() / "G/clip-1.mp4"), "another, same size");
    EXPECT_EQ(test::slurp(old_dir() / "G/clip-2.mp4"), "same size, other bytes: A");
    EXPECT_EQ(test::slurp(new_dir() / "G/clip-2.mp4"), "same size, other bytes: B");
    stdfs::rename(left / "G/clip-1.mp4", root() / "kept-1");
    stdfs::rename(left / "G/clip-2.mp4", root() / "kept-2");
    EXPECT_TRUE(settle_unfinished_clips_move(app_data()));
    EXPECT_FALSE(exists(record_file()));
  }
}

// The program's exit stops a settling between clips; the record stays, and the next start
// settles the rest the same way.
TEST_F(SettleMove, ASettlingCutShortIsTakenUpAgain) {
  put(setting_file(), old_dir().string());
  MoveRecord record{old_dir(), new_dir(), {{"G", true, {}}}};
  for (int i = 1; i <= 4; ++i) {
    record.games[0].clips.push_back(fmt::format("clip-{}.mp4", i));
    put(new_dir() / fmt::format("G/clip-{}.mp4", i), std::to_string(i));
  }
  write_record(record);
  // The first put-back hangs; the stop flag is raised meanwhile.
  os::sim::Fault hang;
  hang.call = "MoveFileExW";
  hang.kind = os::sim::FaultKind::Hang;
  hang.nth = 2;
  os::sim::FaultPlan::global().add(hang);
  const core::StopFlag stop = core::make_stop_flag();
  bool settled = true;
  std::thread settling([&] { settled = settle_unfinished_clips_move(app_data(), stop); });
  ASSERT_TRUE(test::eventually([] { return os::sim::FaultPlan::global().calls("MoveFileExW") >= 2; }));
  core::request_stop(stop);
  os::sim::FaultPlan::global().clear();
  settling.join();
  EXPECT_FALSE(settled);
  EXPECT_TRUE(exists(record_file()));
  EXPECT_LT(files(old_dir()).size(), 4u) << "stopped before the last clip";
  ASSERT_TRUE(settle_unfinished_clips_move(app_data()));
  EXPECT_EQ(files(old_dir()), (std::map<std::string, std::string>{
                                  {"G/clip-1.mp4", "1"}, {"G/clip-2.mp4", "2"}, {"G/clip-3.mp4", "3"}, {"G/clip-4.mp4", "4"}}));
  EXPECT_TRUE(files(new_dir()).empty());
  EXPECT_EQ(listed(), 4u);
}

// A record that cannot be read is left as it is, with a warning, and nothing is touched.
TEST_F(SettleMove, ARecordThatCannotBeReadTouchesNothing) {
  put(setting_file(), old_dir().string());
  put(new_dir() / "G/clip-1.mp4", "one");
  put(record_file(), "vedur clips move 1\nold " + old_dir().string() + "\nnew " + new_dir().string() +
                         "\ngame 1 G\nclip clip-1.mp4\n");
  test::LogCapture logs(core::log::Level::Warn);
  EXPECT_FALSE(settle_unfinished_clips_move(app_data()));
  EXPECT_EQ(logs.matching("is left as it is").size(), 1u);
  EXPECT_EQ(files(new_dir()), (std::map<std::string, std::string>{{"G/clip-1.mp4", "one"}}));
  EXPECT_TRUE(exists(record_file()));
  // No record: nothing to do.
  stdfs::remove(record_file());
  EXPECT_TRUE(settle_unfinished_clips_move(app_data()));
}

// A move settles the one an earlier run left unfinished before it begins: the clips that move
// had taken away come back and go along with the others.
TEST_F(SettleMove, AMoveFirstSettlesTheOneCutShort) {
  put(setting_file(), old_dir().string());
  put(old_dir() / "G/clip-1.mp4", "one");
  put(new_dir() / "G/clip-2.mp4", "two");
  write_record({old_dir(), new_dir(), {{"G", true, {"clip-1.mp4", "clip-2.mp4"}}}});
  const stdfs::path third = root() / "third";
  auto answer = set_clips_dir(app_data(), third.string());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(files(third), (std::map<std::string, std::string>{{"G/clip-1.mp4", "one"}, {"G/clip-2.mp4", "two"}}));
  EXPECT_TRUE(files(new_dir()).empty());
  EXPECT_FALSE(exists(record_file()));
  EXPECT_EQ(listed(), 2u);
}

}  // namespace
}  // namespace vedur::capture::clips
