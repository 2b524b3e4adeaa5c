// Settling a clips folder move that was cut short, from its record and the file system alone:
// the record's text, the way a move is settled (finished when the setting names its new folder,
// undone when it names the old one), what happens to each clip in every state a crash, a power
// loss or a kill can leave it in, a settling that is itself cut short, and records that are no
// move of this setting (another install's, a restored backup's, a stale one, one written by hand)
// moving and deleting nothing.

#include "capture/clips/clips_move_record.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "capture/clipfs/clipfs_fixture.h"
#include "capture/clips/clip_list.h"
#include "capture/clips/clips_move.h"
#include "support/joined_thread.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace vedur::capture::clips {
namespace {

namespace stdfs = std::filesystem;

TEST(ClipsMoveRecordText, AnyNameComesBackTheSame) {
  MoveRecord record;
  record.old_dir = "/data/old clips\\with\nodd \xff bytes";
  record.new_dir = "/media/new";
  record.old_inode = 12;
  record.new_inode = UINT64_MAX;
  record.games = {
      {"Desktop", true, 7, {{"clip-1.mp4", 1}, {"clip-17000000000001.mp4", 0}}},
      {"back\\slash\nline \xc3\xa9 .exe", false, 8, {{"clip-2.mp4", 2}}},
      {"\\n", false, 9, {}},
  };
  auto back = parse_move_record(serialize_move_record(record));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->old_dir, record.old_dir);
  EXPECT_EQ(back->new_dir, record.new_dir);
  EXPECT_EQ(back->old_inode, record.old_inode);
  EXPECT_EQ(back->new_inode, record.new_inode);
  ASSERT_EQ(back->games.size(), record.games.size());
  for (size_t i = 0; i < record.games.size(); ++i) {
    EXPECT_EQ(back->games[i].name, record.games[i].name);
    EXPECT_EQ(back->games[i].made, record.games[i].made);
    EXPECT_EQ(back->games[i].inode, record.games[i].inode);
    EXPECT_EQ(back->games[i].clips, record.games[i].clips);
  }
  EXPECT_EQ(back->clip_count(), 3u);
}

TEST(ClipsMoveRecordText, OnlyAWholeWellFormedRecordIsRead) {
  const std::string whole = serialize_move_record(
      MoveRecord{"/old", "/new", 1, 2, {{"G", true, 3, {{"clip-1.mp4", 4}, {"clip-2.mp4", 5}}}}});
  ASSERT_TRUE(parse_move_record(whole));
  const std::string head = "vedur clips move 2\nold 1 /old\nnew 2 /new\n";
  struct Row {
    const char* name;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"empty", ""},
      {"cut inside a line", whole.substr(0, whole.size() - 2)},
      {"cut before its end", whole.substr(0, whole.find("clip 5 clip-2"))},
      {"another format", "vedur clips move 3\nold 1 /old\nnew 2 /new\nend\n"},
      {"an earlier format, without identities", "vedur clips move 1\nold /old\nnew /new\ngame 0 G\nclip clip-1.mp4\nend\n"},
      {"a relative folder", "vedur clips move 2\nold 1 old\nnew 2 /new\nend\n"},
      {"a folder without its identity", "vedur clips move 2\nold /old\nnew 2 /new\nend\n"},
      {"an identity that is no number", "vedur clips move 2\nold x1 /old\nnew 2 /new\nend\n"},
      {"an identity past 64 bits", "vedur clips move 2\nold 18446744073709551616 /old\nnew 2 /new\nend\n"},
      {"a clip before any game", head + "clip 4 clip-1.mp4\nend\n"},
      {"a clip without its identity", head + "game 0 3 G\nclip clip-1.mp4\nend\n"},
      {"no staged clip name", head + "game 0 3 G\nclip 4 notes.txt\nend\n"},
      {"a clip name with a folder", head + "game 0 3 G\nclip 4 ../clip-1.mp4\nend\n"},
      {"a game without its identity", head + "game 0 G\nend\n"},
      {"a game name with a folder", head + "game 0 3 ../G\nend\n"},
      {"a game name of dots", head + "game 0 3 ..\nend\n"},
      {"an unknown escape", "vedur clips move 2\nold 1 /old\\t\nnew 2 /new\nend\n"},
      {"a bad flag", head + "game 2 3 G\nend\n"},
      {"lines after the end", whole + "clip 6 clip-3.mp4\n"},
  };
  for (const Row& r : rows) EXPECT_FALSE(parse_move_record(r.text)) << r.name;
  auto earlier = parse_move_record(rows[4].text);
  ASSERT_FALSE(earlier);
  EXPECT_NE(earlier.error().find("names no file identities"), std::string::npos) << earlier.error();
}

// One game folder "G" that the move made in the new folder and one, "H", that was there before
// with a clip of its own; a clip of the record in each state a move cut short leaves behind.
class SettleMove : public test::ClipTree {
 protected:
  stdfs::path old_dir() const { return root() / "old"; }
  stdfs::path new_dir() const { return root() / "new"; }
  stdfs::path record_file() const { return setting_file().parent_path() / "clips_move.txt"; }

  // The identity of the item at `path` (0 when there is none), as the move records it.
  static uint64_t inode_of(const stdfs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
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
  // The record of a move from `from` to `to` as the move writes it: the folders' identities, and
  // each clip's where the file the move listed lies now (`at`: "old" or "new").
  MoveRecord record_of(const stdfs::path& from, const stdfs::path& to,
                       const std::vector<std::tuple<std::string, bool, std::vector<std::pair<std::string, std::string>>>>& games) {
    MoveRecord record{from, to, inode_of(from), inode_of(to), {}};
    for (const auto& [name, made, clips] : games) {
      MoveRecordGame game{name, made, inode_of(from / name), {}};
      for (const auto& [clip, at] : clips) {
        game.clips.push_back({clip, inode_of((at == "new" ? to : from) / name / clip)});
      }
      record.games.push_back(std::move(game));
    }
    return record;
  }

  // The record: G made by the move with clips 1 to 6, H there before with clip 7.
  //   1 only in the old folder (not moved yet, or its rename lost to a power loss)
  //   2 only in the new folder (renamed)
  //   3 in both, the same bytes (a whole copy, its source not yet removed)
  //   4 nowhere (deleted by the user meanwhile)
  //   5 only in the old folder, with a copy of it cut short in the new one
  //   6 in both, the same bytes, in H
  //   7 only in the new folder, in H
  MoveRecord arrange(const stdfs::path& from, const stdfs::path& to) {
    put(from / "G/clip-1.mp4", "one");
    put(to / "G/clip-2.mp4", "two");
    put(from / "G/clip-3.mp4", "three");
    put(to / "G/clip-3.mp4", "three");
    put(from / "G/clip-5.mp4", "five");
    put(to / "G/.clip-5.mp4.0123456789abcdef.part", "fi");
    put(from / "H/clip-6.mp4", "six");
    put(to / "H/clip-6.mp4", "six");
    put(to / "H/clip-7.mp4", "seven");
    put(to / "H/clip-99.mp4", "the new folder's own");
    put(to / "H/.clip-99.mp4.0123456789abcdef.part", "not of the move");
    put(from / "G/notes.txt", "not a clip");
    MoveRecord record = record_of(from, to,
                                  {{"G", true,
                                    {{"clip-1.mp4", "old"},
                                     {"clip-2.mp4", "new"},
                                     {"clip-3.mp4", "old"},
                                     {"clip-4.mp4", "old"},
                                     {"clip-5.mp4", "old"}}},
                                   {"H", false, {{"clip-6.mp4", "old"}, {"clip-7.mp4", "new"}}}});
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
      {"the setting was never written (a move from the default folder)", Setting::None, false},
  };
  const std::map<std::string, std::string> in_force = {
      {"G/clip-1.mp4", "one"}, {"G/clip-2.mp4", "two"}, {"G/clip-3.mp4", "three"},
      {"G/clip-5.mp4", "five"}, {"H/clip-6.mp4", "six"}, {"H/clip-7.mp4", "seven"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const stdfs::path from = r.setting == Setting::None ? default_clips() : old_dir();
    std::error_code ec;
    for (const auto& dir : {from, new_dir(), root() / "to-new"}) stdfs::remove_all(dir, ec);
    stdfs::remove(setting_file(), ec);
    arrange(from, new_dir());
    link(new_dir(), root() / "to-new");
    if (r.setting != Setting::None) {
      put(setting_file(), r.setting == Setting::Old   ? from.string()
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
    EXPECT_EQ(files(from), expected_old);
    EXPECT_EQ(files(new_dir()), expected_new);
    if (r.finished) {
      EXPECT_FALSE(exists(from / "H")) << "an emptied game folder of the old folder goes";
    } else {
      EXPECT_FALSE(exists(new_dir() / "G")) << "the game folder the move made goes";
      EXPECT_TRUE(exists(new_dir() / "H")) << "one that was there before stays";
    }
    // Settling again finds nothing to do.
    ASSERT_TRUE(settle_unfinished_clips_move(app_data()));
    EXPECT_EQ(files(r.finished ? new_dir() : from), r.finished ? expected_new : expected_old);
  }
}

// A record exactly as large as the largest the program writes is written, read back and settled;
// one byte more is refused by the writer, as it is by the reader.
TEST_F(SettleMove, ARecordAtItsBoundIsWrittenAndSettledAndOneByteMoreIsRefused) {
  put(setting_file(), new_dir().string());
  put(old_dir() / "G/clip-1.mp4", "one");
  stdfs::create_directories(new_dir());
  MoveRecord record = record_of(old_dir(), new_dir(), {{"G", true, {{"clip-1.mp4", "old"}}}});
  // Filled up with clips of long names that are nowhere now (deleted since the move listed them),
  // "clip 0 clip-{digits}.mp4": one more digit in as many of them as the bound asks for.
  constexpr size_t kDigits = 200;
  constexpr size_t kLine = std::string_view("clip 0 clip-.mp4\n").size() + kDigits;
  const size_t room = kLargestMoveRecordBytes - serialize_move_record(record).size();
  const size_t lines = room / kLine, longer = room % kLine;
  ASSERT_LE(longer, lines);
  for (size_t i = 0; i < lines; ++i) {
    record.games[0].clips.push_back({fmt::format("clip-{:0{}}.mp4", i, kDigits + (i < longer ? 1 : 0)), 0});
  }
  auto text = move_record_text(record);
  ASSERT_TRUE(text) << text.error();
  ASSERT_EQ(text->size(), kLargestMoveRecordBytes);
  put(record_file(), *text);
  auto read = read_move_record_file(record_file());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, *text);
  ASSERT_TRUE(settle_unfinished_clips_move(app_data()));
  EXPECT_FALSE(exists(record_file())) << "a settled move's record goes";
  EXPECT_EQ(files(new_dir()), (std::map<std::string, std::string>{{"G/clip-1.mp4", "one"}}));
  EXPECT_TRUE(files(old_dir()).empty());

  record.games[0].clips.back().name.insert(5, "0");
  const auto over = move_record_text(record);
  ASSERT_FALSE(over) << "a record of " << kLargestMoveRecordBytes + 1 << " bytes was written";
  EXPECT_EQ(over.error(), fmt::format("a record of {} clips would hold {} bytes, more than any the program writes ({} "
                                      "bytes)",
                                      record.clip_count(), kLargestMoveRecordBytes + 1, kLargestMoveRecordBytes));
  put(record_file(), serialize_move_record(record));
  const auto unread = read_move_record_file(record_file());
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(), fmt::format("{} holds {} bytes, more than any record this program writes ({} bytes)",
                                        record_file().string(), kLargestMoveRecordBytes + 1, kLargestMoveRecordBytes));
}

// A namesake whose bytes differ is no copy of the move. Finishing, the file the move listed stays
// beside it in the old folder and the record stays until the user has dealt with it; undoing,
// the listed file is already back where it belongs, and the namesake in the new folder, no file
// of the move, is left alone.
TEST_F(SettleMove, ANamesakeThatIsNoCopyIsLeftAlone) {
  for (const bool finishing : {false, true}) {
    SCOPED_TRACE(finishing ? "finishing" : "undoing");
    std::error_code ec;
    for (const auto& dir : {old_dir(), new_dir()}) stdfs::remove_all(dir, ec);
    put(setting_file(), (finishing ? new_dir() : old_dir()).string());
    put(old_dir() / "G/clip-1.mp4", "the old one");
    put(new_dir() / "G/clip-1.mp4", "another, same size");
    put(old_dir() / "G/clip-2.mp4", "same size, other bytes: A");
    put(new_dir() / "G/clip-2.mp4", "same size, other bytes: B");
    write_record(record_of(old_dir(), new_dir(), {{"G", true, {{"clip-1.mp4", "old"}, {"clip-2.mp4", "old"}}}}));
    const auto before = tree_of(root(), true);
    test::LogCapture logs(core::log::Level::Info);
    EXPECT_EQ(settle_unfinished_clips_move(app_data()), !finishing);
    EXPECT_EQ(exists(record_file()), finishing);
    if (finishing) {
      EXPECT_EQ(logs.matching(" holds another file of that name").size(), 2u);
      EXPECT_FALSE(logs.matching((old_dir() / "G/clip-1.mp4").string()).empty());
    } else {
      EXPECT_EQ(logs.matching("is not the file the clips folder move listed").size(), 2u);
    }
    auto after = tree_of(root(), true);
    after.erase("appdata/clips_move.txt");
    auto expected = before;
    expected.erase("appdata/clips_move.txt");
    EXPECT_EQ(after, expected) << "nothing moved or removed";
    if (finishing) {
      stdfs::rename(old_dir() / "G/clip-1.mp4", root() / "kept-1");
      stdfs::rename(old_dir() / "G/clip-2.mp4", root() / "kept-2");
      EXPECT_TRUE(settle_unfinished_clips_move(app_data()));
      EXPECT_FALSE(exists(record_file()));
    }
  }
}

// A rename done as a second name and a removal, cut short in between, leaves one file under both
// names: the name on the side the clip does not belong on goes, whichever way the move settles.
TEST_F(SettleMove, OneFileUnderBothNamesKeepsTheNameWhereItBelongs) {
  for (const bool finishing : {false, true}) {
    SCOPED_TRACE(finishing ? "finishing" : "undoing");
    std::error_code ec;
    for (const auto& dir : {old_dir(), new_dir()}) stdfs::remove_all(dir, ec);
    put(setting_file(), (finishing ? new_dir() : old_dir()).string());
    put(old_dir() / "G/clip-1.mp4", "one");
    stdfs::create_directories(new_dir() / "G");
    stdfs::create_hard_link(old_dir() / "G/clip-1.mp4", new_dir() / "G/clip-1.mp4");
    write_record(record_of(old_dir(), new_dir(), {{"G", true, {{"clip-1.mp4", "old"}}}}));
    ASSERT_TRUE(settle_unfinished_clips_move(app_data()));
    const stdfs::path here = finishing ? new_dir() : old_dir();
    const stdfs::path there = finishing ? old_dir() : new_dir();
    EXPECT_EQ(files(here), (std::map<std::string, std::string>{{"G/clip-1.mp4", "one"}}));
    EXPECT_TRUE(files(there).empty());
  }
}

// The program's exit stops a settling between clips; the record stays, and the next start
// settles the rest the same way.
TEST_F(SettleMove, ASettlingCutShortIsTakenUpAgain) {
  put(setting_file(), old_dir().string());
  std::vector<std::pair<std::string, std::string>> clips;
  for (int i = 1; i <= 4; ++i) {
    clips.push_back({fmt::format("clip-{}.mp4", i), "new"});
    put(new_dir() / fmt::format("G/clip-{}.mp4", i), std::to_string(i));
  }
  write_record(record_of(old_dir(), new_dir(), {{"G", true, clips}}));
  // The first put-back hangs; the stop flag is raised meanwhile.
  os::sim::Fault hang;
  hang.call = "MoveFileExW";
  hang.kind = os::sim::FaultKind::Hang;
  hang.nth = 2;
  os::sim::FaultPlan::global().add(hang);
  const core::StopFlag stop = core::make_stop_flag();
  bool settled = true;
  test::JoinedThread settling([&] { settled = settle_unfinished_clips_move(app_data(), stop); },
                              [&] {
                                core::request_stop(stop);
                                os::sim::FaultPlan::global().clear();
                              });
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
  put(record_file(), fmt::format("vedur clips move 2\nold {} {}\nnew {} {}\ngame 1 0 G\nclip {} clip-1.mp4\n",
                                 inode_of(root()), old_dir().string(), inode_of(new_dir()), new_dir().string(),
                                 inode_of(new_dir() / "G/clip-1.mp4")));
  test::LogCapture logs(core::log::Level::Warn);
  EXPECT_FALSE(settle_unfinished_clips_move(app_data()));
  EXPECT_EQ(logs.matching("is left as it is").size(), 1u);
  EXPECT_EQ(files(new_dir()), (std::map<std::string, std::string>{{"G/clip-1.mp4", "one"}}));
  EXPECT_TRUE(exists(record_file()));
  // No record: nothing to do.
  stdfs::remove(record_file());
  EXPECT_TRUE(settle_unfinished_clips_move(app_data()));
}

// A record that stays (one a start leaves as it is, or a kept clip its folder still cannot take)
// holds back no record after it: the kept clip of a later record is moved into the folder in
// force, listed, and its record goes; the one that stays is still there.
TEST_F(SettleMove, ARecordThatStaysHoldsBackNoLaterOne) {
  const stdfs::path clips = root() / "clips";  // the folder in force
  const stdfs::path elsewhere = root() / "elsewhere";
  const auto kept_record = [&](int n) { return setting_file().parent_path() / fmt::format("clips_move-{}.txt", n); };
  struct Row {
    const char* name;
    std::function<stdfs::path()> arrange;  // answers the record file that stays
  };
  const std::vector<Row> rows = {
      {"the record of a move, of another install's",
       [&] {
         put(elsewhere / "G/clip-5.mp4", "another install's");
         MoveRecord record = record_of(elsewhere, clips, {{"G", false, {{"clip-5.mp4", "old"}}}});
         record.old_inode += 1000003;
         write_record(record);
         return record_file();
       }},
      {"the record of a kept clip whose name the folder in force holds for another file",
       [&] {
         put(elsewhere / "G/clip-5.mp4", "the kept clip");
         put(clips / "G/clip-5.mp4", "another clip, same name");
         put(kept_record(1), serialize_move_record(record_of(elsewhere, clips, {{"G", false, {{"clip-5.mp4", "old"}}}})));
         return kept_record(1);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    for (const auto& dir : {clips, elsewhere, root() / "later"}) stdfs::remove_all(dir, ec);
    stdfs::remove(record_file(), ec);
    for (const auto& kept : kept_clip_records(setting_file())) stdfs::remove(kept, ec);
    put(setting_file(), clips.string());
    stdfs::create_directories(clips / "G");
    const stdfs::path stays = r.arrange();
    put(root() / "later/G/clip-7.mp4", "kept by a later save");
    put(kept_record(2), serialize_move_record(record_of(root() / "later", clips, {{"G", false, {{"clip-7.mp4", "old"}}}})));
    EXPECT_FALSE(settle_unfinished_clips_move(app_data())) << "a record stays";
    EXPECT_TRUE(exists(stays));
    EXPECT_FALSE(exists(kept_record(2))) << "the later record is settled";
    EXPECT_EQ(test::slurp(clips / "G/clip-7.mp4"), "kept by a later save");
    EXPECT_FALSE(exists(root() / "later/G/clip-7.mp4"));
    const auto dir = resolve_clips_dir(app_data());
    ASSERT_TRUE(dir);
    std::vector<std::string> listed_paths;
    for (const ClipRecord& clip : list_clips_task(*dir)) listed_paths.push_back(clip.path);
    EXPECT_NE(std::find(listed_paths.begin(), listed_paths.end(), (clips / "G/clip-7.mp4").string()), listed_paths.end());
  }
}

// A setting that cannot be read is not taken for the default folder: a record of a move from
// the default folder is not undone on it (its clips would go back to a folder not in force); it
// is left as it is, and settled once the setting can be read.
TEST_F(SettleMove, ASettingThatCannotBeReadSettlesNothing) {
  put(setting_file(), new_dir().string());
  arrange(default_clips(), new_dir());
  const auto before = tree_of(root(), true);
  // The record's read, then the setting's.
  os::sim::Fault unreadable;
  unreadable.call = "ReadFile";
  unreadable.code = EIO;
  unreadable.nth = 2;
  os::sim::FaultPlan::global().add(unreadable);
  test::LogCapture logs(core::log::Level::Warn);
  EXPECT_FALSE(settle_unfinished_clips_move(app_data()));
  EXPECT_EQ(tree_of(root(), true), before) << "nothing moved or removed";
  EXPECT_EQ(logs.matching("is left as it is: read clips dir setting: ").size(), 1u);
  os::sim::FaultPlan::global().reset();
  EXPECT_TRUE(settle_unfinished_clips_move(app_data()));
  EXPECT_FALSE(exists(record_file()));
  EXPECT_EQ(files(new_dir()).count("G/clip-1.mp4"), 1u) << "finished: the setting names the new folder";
}

// A move settles the one an earlier run left unfinished before it begins: the clips that move
// had taken away come back and go along with the others.
TEST_F(SettleMove, AMoveFirstSettlesTheOneCutShort) {
  put(setting_file(), old_dir().string());
  put(old_dir() / "G/clip-1.mp4", "one");
  put(new_dir() / "G/clip-2.mp4", "two");
  write_record(record_of(old_dir(), new_dir(), {{"G", true, {{"clip-1.mp4", "old"}, {"clip-2.mp4", "new"}}}}));
  const stdfs::path third = root() / "third";
  auto answer = set_clips_dir(app_data(), third.string());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(files(third), (std::map<std::string, std::string>{{"G/clip-1.mp4", "one"}, {"G/clip-2.mp4", "two"}}));
  EXPECT_TRUE(files(new_dir()).empty());
  EXPECT_FALSE(exists(record_file()));
  EXPECT_EQ(listed(), 2u);
}

// Records that are no move of this setting: another install's, a restored backup's, one an
// earlier move left behind, one naming folders through a link or "..". None moves or deletes a
// file, nor removes a folder, anywhere; one that fails a check is kept and logged with why, and
// one whose folders check out but whose files are none the move listed is settled as nothing to
// do.
TEST_F(SettleMove, RecordsOfNoMoveOfThisSettingMoveAndDeleteNothing) {
  const stdfs::path clips = root() / "clips";  // the folder in force
  const stdfs::path home = root() / "home";
  const stdfs::path backup = root() / "backup";
  struct Row {
    const char* name;
    // Makes the files and answers the record (the setting names `clips`).
    std::function<MoveRecord()> arrange;
    const char* why;  // the reason logged when the record is kept; none: settled as nothing to do
  };
  // Another install's identities: those of this machine's files are others.
  const auto foreign = [](MoveRecord record) {
    record.old_inode += 1000003;
    record.new_inode += 1000003;
    for (auto& game : record.games) {
      game.inode += 1000003;
      for (auto& clip : game.clips) clip.inode += 1000003;
    }
    return record;
  };
  const std::vector<Row> rows = {
      {"from an outside folder into the folder in force (another install's)",
       [&] {
         put(home / "G/clip-5.mp4", "the user's own file");
         return foreign(record_of(home, clips, {{"G", false, {{"clip-5.mp4", "old"}}}}));
       },
       "is not the folder the move came from"},
      {"from an outside folder whose folders an earlier move saw, but not its files",
       [&] {
         put(home / "G/clip-5.mp4", "the user's own file");
         MoveRecord record = record_of(home, clips, {{"G", false, {{"clip-5.mp4", "old"}}}});
         record.games[0].inode += 1000003;
         record.games[0].clips[0].inode += 1000003;
         return record;
       },
       nullptr},
      {"from the home folder with the game folder Videos",
       [&] {
         put(home / "Videos/clip-55.mp4", "a video of the user's");
         return foreign(record_of(home, clips, {{"Videos", false, {{"clip-55.mp4", "old"}}}}));
       },
       "is not the folder the move came from"},
      {"from the home folder, naming its empty folder Videos",
       [&] {
         stdfs::create_directories(home / "Videos");
         MoveRecord record = record_of(home, clips, {{"Videos", false, {{"clip-55.mp4", "old"}}}});
         record.games[0].inode += 1000003;
         return record;
       },
       nullptr},
      {"from a backup folder holding the same bytes as the clip in force",
       [&] {
         put(backup / "G/clip-1.mp4", "the clip");
         return record_of(backup, clips, {{"G", false, {{"clip-1.mp4", "new"}}}});
       },
       nullptr},
      {"to a backup folder holding the same bytes as the clip in force (another install's)",
       [&] {
         put(backup / "G/clip-1.mp4", "the clip");
         return foreign(record_of(clips, backup, {{"G", true, {{"clip-1.mp4", "old"}}}}));
       },
       "is not the folder the move went to"},
      {"between two outside folders, neither in force (a stale record)",
       [&] {
         put(home / "G/clip-1.mp4", "one");
         put(backup / "G/clip-2.mp4", "two");
         return record_of(home, backup, {{"G", true, {{"clip-1.mp4", "old"}, {"clip-2.mp4", "new"}}}});
       },
       "neither of its folders is the clips folder in force"},
      {"into the folder in force, named through \"..\"",
       [&] {
         stdfs::create_directories(home / "G");
         MoveRecord record = record_of(home, clips, {{"G", false, {{"clip-2.mp4", "new"}}}});
         record.new_dir = root() / "home/../clips";
         return record;
       },
       "is not written as a canonical path"},
      {"from a link named as the folder in force",
       [&] {
         stdfs::create_directories(home / "G");
         link(home, root() / "via");
         put(setting_file(), (root() / "via").string());
         MoveRecord record = record_of(home, clips, {{"G", true, {{"clip-2.mp4", "new"}}}});
         record.old_dir = root() / "via";
         return record;
       },
       "is no folder reached without a link"},
      {"into a link named as the folder in force",
       [&] {
         put(home / "G/clip-3.mp4", "three");
         link(clips, root() / "alias");
         put(setting_file(), (root() / "alias").string());
         MoveRecord record = record_of(home, clips, {{"G", false, {{"clip-3.mp4", "old"}}}});
         record.new_dir = root() / "alias";
         return record;
       },
       "is no folder reached without a link"},
      {"between the folder in force and itself",
       [&] { return record_of(clips, clips, {{"G", false, {{"clip-1.mp4", "old"}, {"clip-2.mp4", "old"}}}}); },
       "both its folders are"},
      {"from a folder another has taken the name of since",
       [&] {
         put(home / "G/clip-3.mp4", "three");
         MoveRecord record = record_of(home, clips, {{"G", false, {{"clip-3.mp4", "old"}}}});
         stdfs::rename(home, root() / "home-then");
         put(home / "G/clip-3.mp4", "another three");
         return record;
       },
       "is not the folder the move came from"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(root())) {
      if (entry.path().filename() != "appdata") stdfs::remove_all(entry.path(), ec);
    }
    stdfs::remove(record_file(), ec);
    put(setting_file(), clips.string());
    put(clips / "G/clip-1.mp4", "the clip");
    put(clips / "G/clip-2.mp4", "another clip");
    write_record(r.arrange());
    const auto before = tree_of(root(), true);
    test::LogCapture logs(core::log::Level::Info);
    const bool settled = settle_unfinished_clips_move(app_data());
    auto after = tree_of(root(), true);
    if (r.why) {
      EXPECT_FALSE(settled);
      EXPECT_EQ(after, before) << "nothing moved or removed, the record kept";
      EXPECT_EQ(logs.matching("is left as it is: ").size(), 1u);
      EXPECT_EQ(logs.matching(r.why).size(), 1u);
      EXPECT_TRUE(logs.matching("that was cut short").empty()) << "nothing was settled: " << logs.matching("that was cut short")[0].message;
    } else {
      EXPECT_TRUE(settled);
      auto expected = before;
      expected.erase("appdata/clips_move.txt");
      EXPECT_EQ(after, expected) << "nothing moved or removed";
      EXPECT_EQ(logs.matching("that was cut short is finished: of the 1 clips it names, 0 moved into ").size(), 1u);
    }
  }
}

// A record a start cannot settle (the identities of its folders changed, as they do at every
// mount of a FAT or exFAT volume, or one an earlier version wrote) is left as it is, and the log
// says only that, with the clips it names that lie outside the folder in force; nothing says the
// move was being finished or undone. The next move, which replaces the record with its own, says
// the same of it.
TEST_F(SettleMove, AKeptRecordIsLoggedWithTheClipsItNamesOutsideTheFolderInForce) {
  struct Row {
    const char* name;
    std::function<std::string()> record;  // the record's text
    const char* why;
  };
  const std::vector<Row> rows = {
      {"its folders' identities changed",
       [&] {
         MoveRecord record = record_of(old_dir(), new_dir(), {{"G", true, {{"clip-1.mp4", "new"}, {"clip-2.mp4", "old"}}}});
         record.new_inode += 1000003;
         return serialize_move_record(record);
       },
       "is not the folder the move went to"},
      {"written by an earlier version",
       [&] {
         return fmt::format("vedur clips move 1\nold {}\nnew {}\ngame 1 G\nclip clip-1.mp4\nclip clip-2.mp4\nend\n",
                            old_dir().string(), new_dir().string());
       },
       "written by an earlier version"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    for (const auto& dir : {old_dir(), new_dir(), root() / "third"}) stdfs::remove_all(dir, ec);
    put(setting_file(), old_dir().string());
    put(new_dir() / "G/clip-1.mp4", "one, moved before the kill");
    put(old_dir() / "G/clip-2.mp4", "two, not yet moved");
    put(record_file(), r.record());
    const std::string outside = fmt::format("1 clip(s) it names lie outside the clips folder in force, {}: {}",
                                            old_dir().string(), (new_dir() / "G/clip-1.mp4").string());
    {
      test::LogCapture logs(core::log::Level::Info);
      EXPECT_FALSE(settle_unfinished_clips_move(app_data()));
      const auto lines = logs.lines();
      ASSERT_EQ(lines.size(), 1u) << lines.front().message;
      EXPECT_NE(lines[0].message.find("is left as it is: "), std::string::npos) << lines[0].message;
      EXPECT_NE(lines[0].message.find(r.why), std::string::npos) << lines[0].message;
      EXPECT_NE(lines[0].message.find(outside), std::string::npos) << lines[0].message;
    }
    EXPECT_TRUE(exists(new_dir() / "G/clip-1.mp4"));
    EXPECT_TRUE(exists(old_dir() / "G/clip-2.mp4"));
    test::LogCapture logs(core::log::Level::Warn);
    auto moved = set_clips_dir(app_data(), (root() / "third").string());
    ASSERT_TRUE(moved) << moved.error();
    const auto replaced = logs.matching("is replaced by this move");
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_NE(replaced[0].message.find(record_file().string()), std::string::npos) << replaced[0].message;
    EXPECT_NE(replaced[0].message.find(fmt::format("1 clip(s) it named lie outside the clips folder in force, {}: {}",
                                                   old_dir().string(), (new_dir() / "G/clip-1.mp4").string())),
              std::string::npos)
        << replaced[0].message;
    EXPECT_EQ(files(root() / "third"), (std::map<std::string, std::string>{{"G/clip-2.mp4", "two, not yet moved"}}));
    EXPECT_EQ(files(new_dir()), (std::map<std::string, std::string>{{"G/clip-1.mp4", "one, moved before the kill"}}));
    EXPECT_FALSE(exists(record_file())) << "the move's own record went with it";
  }
}

}  // namespace
}  // namespace vedur::capture::clips
