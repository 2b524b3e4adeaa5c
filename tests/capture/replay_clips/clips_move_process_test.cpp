// The clips folder move in the real program, headless, over its control socket: folders no
// clips can be kept in are refused, also through a link, a full volume undoes the move, two moves
// at once run one after the other, an exit (SIGTERM) in the middle of a move across file systems
// leaves every clip whole in the folder in force and no part of a file anywhere, a kill (SIGKILL)
// part-way through a move is settled at the next start, the folder in force is the one the
// clips went to, whatever becomes of a link they went through, a clip saved from instant
// replay while the folder moves is listed once the move has answered, and a clip that cannot
// follow the folder (a full volume, a folder in force that cannot be opened) is kept whole and
// found at the next start.

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <sys/statvfs.h>

#include "clip_transport_checks.h"
#include "vedur_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vedur::testing::ControlClient;
using vedur::testing::VedurHome;
using vedur::testing::VedurProcess;
using vedur::testing::value;
namespace fs = std::filesystem;

fs::path move_default_clips(const VedurHome& home) { return home.root / "data" / "com.vedur.desktop" / "clips"; }
fs::path move_setting(const VedurHome& home) { return home.root / "data" / "com.vedur.desktop" / "clips_dir.txt"; }

void move_put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every file below `dir` (links not followed) by its path, with its bytes.
std::map<std::string, std::string> move_files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory()) out[it->path().string()] = vedur::testing::slurp(it->path());
  }
  return out;
}

// Staged clips of distinct bytes, in two game folders.
std::map<std::string, std::string> move_make_clips(const fs::path& clips, int count, size_t bytes) {
  std::map<std::string, std::string> made;
  for (int i = 0; i < count; ++i) {
    std::string content(bytes, static_cast<char>('a' + i % 26));
    content.replace(0, std::min(bytes, size_t(8)), fmt::format("{:08}", i).substr(0, std::min(bytes, size_t(8))));
    const fs::path path = clips / (i % 2 ? "Game" : "Desktop") / fmt::format("clip-{}.mp4", 1000 + i);
    move_put(path, content);
    made[path.string()] = content;
  }
  return made;
}

size_t move_listed(ControlClient& client) {
  const json listed = client.call("list_local_clips");
  EXPECT_EQ(listed.value("type", ""), "resolve") << listed.dump();
  return listed.value("value", json::array()).size();
}

// Waits until `done()` holds.
template <class Done>
bool move_wait(Done done) {
  return vedur::test::eventually(done);
}

// Moves across file systems, each copy chunk (1 MiB) taking `delay_ms`.
std::map<std::string, std::string> move_slow_copies(int delay_ms) {
  return {{"VEDUR_FAULTS", json::array({{{"call", "MoveFileExW"}, {"code", 18}},
                                         {{"call", "WriteFile"}, {"kind", "delay"}, {"delayMs", delay_ms}}})
                               .dump()}};
}

fs::path move_record(const VedurHome& home) { return home.root / "data" / "com.vedur.desktop" / "clips_move.txt"; }

// The staged clips below `dir` (what a copy cut short may leave is no clip).
size_t move_clip_count(const fs::path& dir) {
  size_t n = 0;
  for (const auto& [path, bytes] : move_files(dir)) n += fs::path(path).filename().string().rfind("clip-", 0) == 0;
  return n;
}

// A tmpfs of `size` mounted at `at` for as long as it lives, where mounting is allowed.
class MoveTmpfs {
 public:
  MoveTmpfs(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at);
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) refused_ = std::strerror(errno);
  }
  ~MoveTmpfs() {
    if (refused_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  MoveTmpfs(const MoveTmpfs&) = delete;
  MoveTmpfs& operator=(const MoveTmpfs&) = delete;
  // Why it could not be mounted; empty once mounted.
  const std::string& refused() const { return refused_; }

 private:
  fs::path at_;
  std::string refused_;
};

// Whether the program has ended (it is not reaped: VedurProcess::wait does that).
bool move_program_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Waits until `done()` holds while the program runs; false as soon as it has ended.
template <class Done>
bool move_wait_running(const VedurProcess& vedur, Done done) {
  bool held = false;
  vedur::test::eventually([&] {
    held = done();
    return held || move_program_ended(vedur.pid());
  });
  return held;
}

void move_kill(VedurProcess& vedur) {
  ASSERT_EQ(::kill(vedur.pid(), SIGKILL), 0);
  ASSERT_TRUE(vedur.wait(vedur::test::kPatience).has_value());
}

TEST(ClipsMoveProcess, FoldersNoClipsCanBeKeptInAreRefused) {
  VedurHome home;
  // A link to the program's own working folder, which lies in /proc only on the way.
  fs::create_symlink("/proc/self/cwd", home.root / "to-cwd");
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  const auto clips = move_make_clips(move_default_clips(home), 3, 64);
  ASSERT_EQ(move_listed(client), 3u);
  struct Row {
    std::string path;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"/proc/self", "create clips dir: /proc/self lies in /proc"},
      {"/sys/fs", "create clips dir: /sys/fs lies in /sys"},
      {(home.root / "new\nline/clips").string(), "create clips dir: the path holds a control character (U+000A)"},
      {(home.root / "to-cwd").string(), "create clips dir: " + (home.root / "to-cwd").string() + " lies in /proc"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    const json answer = client.call("set_clips_dir", {{"path", r.path}});
    ASSERT_EQ(answer.value("type", ""), "reject") << answer.dump();
    EXPECT_EQ(answer.value("error", "").rfind(r.error, 0), 0u) << answer.dump();
    EXPECT_EQ(move_listed(client), 3u);
  }
  EXPECT_TRUE(move_files(move_default_clips(home)) == clips);
  EXPECT_FALSE(fs::exists(move_setting(home)));
  // A line end after a path is white space around it, not part of it.
  const fs::path fresh = home.root / "moved";
  const json moved = client.call("set_clips_dir", {{"path", fresh.string() + "\n"}});
  ASSERT_EQ(moved.value("type", ""), "resolve") << moved.dump();
  EXPECT_EQ(moved["value"], fresh.string());
  EXPECT_EQ(move_listed(client), 3u);
  EXPECT_EQ(move_files(fresh).size(), 3u);
}

// A tmpfs of 256 KB mounted for the test (where mounting is allowed): the second of two clips
// of 150 KB cannot be copied onto it.
TEST(ClipsMoveProcess, AFullVolumeUndoesTheMove) {
  VedurHome home;
  const fs::path small = home.root / "small";
  MoveTmpfs tmpfs(small, "256k");
  if (!tmpfs.refused().empty()) GTEST_SKIP() << "no tmpfs can be mounted here: " << tmpfs.refused();
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  const auto clips = move_make_clips(move_default_clips(home), 2, 150 * 1024);
  const fs::path fresh = small / "clips";
  const json answer = client.call("set_clips_dir", {{"path", fresh.string()}});
  ASSERT_EQ(answer.value("type", ""), "reject") << answer.dump();
  const std::string error = answer.value("error", "");
  EXPECT_EQ(error.rfind("move clips: couldn't move " + move_default_clips(home).string() + "/", 0), 0u) << error;
  EXPECT_NE(error.find(std::strerror(ENOSPC)), std::string::npos) << error;
  EXPECT_NE(error.find("nothing was moved, every clip stays in " + move_default_clips(home).string()),
            std::string::npos)
      << error;
  EXPECT_TRUE(move_files(move_default_clips(home)) == clips) << "every clip whole in the old folder";
  EXPECT_TRUE(move_files(small).empty()) << "nothing left on the full volume";
  EXPECT_EQ(move_listed(client), 2u);
  EXPECT_EQ(value(client.call("get_clips_dir")), move_default_clips(home).string());
}

TEST(ClipsMoveProcess, TwoMovesAtOnceRunOneAfterTheOther) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"}, move_slow_copies(30));
  ControlClient client(home.control_socket());
  const auto clips = move_make_clips(move_default_clips(home), 6, 2 << 20);
  const fs::path a = home.root / "A", b = home.root / "B";
  const int first = client.send("set_clips_dir", {{"path", a.string()}});
  const int second = client.send("set_clips_dir", {{"path", b.string()}});
  std::map<int, json> answers;
  while (answers.size() < 2) {
    auto line = client.next_line(vedur::test::kPatience);
    ASSERT_TRUE(line) << "no answer";
    const json id = line->value("id", json());
    if (id == json(first) || id == json(second)) answers[id.get<int>()] = *line;
  }
  EXPECT_EQ(answers[first].value("type", ""), "resolve") << answers[first].dump();
  EXPECT_EQ(answers[second].value("type", ""), "resolve") << answers[second].dump();
  const std::string in_force = value(client.call("get_clips_dir")).get<std::string>();
  EXPECT_TRUE(in_force == a.string() || in_force == b.string()) << in_force;
  std::map<std::string, std::string> on_disk;
  for (const auto& dir : {move_default_clips(home), a, b}) on_disk.merge(move_files(dir));
  EXPECT_EQ(on_disk.size(), clips.size()) << "every clip once on disk";
  for (const auto& [path, bytes] : on_disk) EXPECT_EQ(path.rfind(in_force + "/", 0), 0u) << path;
  EXPECT_EQ(move_listed(client), clips.size());
}

// The names of a set of files and the size of each (what a failure prints of them).
std::map<std::string, size_t> move_sizes(const std::map<std::string, std::string>& files) {
  std::map<std::string, size_t> out;
  for (const auto& [path, bytes] : files) out[path] = bytes.size();
  return out;
}

// SIGTERM while clips are being copied to another file system: the program ends without a part
// of a file anywhere, every clip whole and once on disk, all in the folder in force (the move
// undone, or finished where the exit came too late to stop it); started again, the program
// lists every clip.
TEST(ClipsMoveProcess, AnExitDuringAMoveLeavesNoPartialFile) {
  struct Row {
    const char* name;
    size_t copied_before_exit;  // whole clips in the new folder when the signal goes
  };
  for (const Row& r : {Row{"inside the first copy", 0}, Row{"after two copies", 2}}) {
    SCOPED_TRACE(r.name);
    VedurHome home;
    const fs::path old = move_default_clips(home);
    const fs::path fresh = home.root / "elsewhere";
    std::map<std::string, std::string> clips;
    {
      // 200 ms a chunk, 3 chunks a clip: the move takes 6 s.
      VedurProcess vedur(home, {"--headless"}, move_slow_copies(200));
      ControlClient client(home.control_socket());
      clips = move_make_clips(old, 10, 3 << 20);
      client.send("set_clips_dir", {{"path", fresh.string()}});
      ASSERT_TRUE(move_wait([&] {
        return fs::exists(fresh) && (r.copied_before_exit == 0 || move_files(fresh).size() >= r.copied_before_exit);
      }));
      ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
      const auto code = vedur.wait(vedur::test::kPatience);
      ASSERT_TRUE(code.has_value()) << "the program did not end";
      EXPECT_EQ(*code, 0);
    }
    VedurProcess again(home, {"--headless"});
    ControlClient client(home.control_socket());
    const fs::path in_force = value(client.call("get_clips_dir")).get<std::string>();
    const fs::path other = in_force == old ? fresh : old;
    EXPECT_TRUE(move_files(other).empty()) << "left in " << other << ": " << move_sizes(move_files(other)).size();
    std::map<std::string, std::string> expected;
    for (const auto& [path, bytes] : clips) {
      expected[(in_force / fs::path(path).lexically_relative(old)).string()] = bytes;
    }
    const auto found = move_files(in_force);
    EXPECT_EQ(move_sizes(found), move_sizes(expected));
    EXPECT_TRUE(found == expected) << "every clip whole";
    EXPECT_EQ(move_listed(client), clips.size());
  }
}

// SIGKILL part-way through a move, at a point a planned hang holds it at: the next start
// settles the move from its record (undone while the setting still names the old folder,
// finished once it names the new one: on one volume once every clip was renamed, across two with
// the copies' sources still there), every clip is listed from the folder in force and none is
// left in the other, and a later move to the same folder works. A start killed while it settles
// leaves the rest to the one after it.
TEST(ClipsMoveProcess, AKillPartWayThroughAMoveIsSettledAtTheNextStart) {
  const json exdev = {{"call", "MoveFileExW"}, {"code", 18}};
  struct Row {
    const char* name;
    json faults;
    size_t whole_in_new;  // clips the new folder holds when the kill comes (none: the setting names it)
    json settling_faults;  // when not null: the first start after the kill runs with these and is
                           // killed once a clip went back
  };
  const std::vector<Row> rows = {
      {"one volume, after three of eight renames", json::array({{{"call", "MoveFileExW"}, {"kind", "hang"}, {"nth", 4}}}),
       3, json()},
      {"one volume, and again while the next start puts the clips back",
       json::array({{{"call", "MoveFileExW"}, {"kind", "hang"}, {"nth", 4}}}), 3,
       json::array({{{"call", "MoveFileExW"}, {"kind", "hang"}, {"nth", 2}}})},
      {"across volumes, after two whole copies",
       json::array({exdev, {{"call", "CopyFileExW"}, {"kind", "hang"}, {"nth", 3}}}), 2, json()},
      {"one volume, once the setting names the new folder",
       json::array({{{"call", "RemoveDirectoryW"}, {"kind", "hang"}, {"nth", 1}}}), 0, json()},
      {"across volumes, once the setting names the new folder",
       json::array({exdev, {{"call", "DeleteFileW"}, {"kind", "hang"}, {"nth", 1}}}), 0, json()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    VedurHome home;
    const fs::path old = move_default_clips(home);
    const fs::path fresh = home.root / "elsewhere";
    const bool finishes = r.whole_in_new == 0;
    const auto clips = move_make_clips(old, 8, 64);
    {
      VedurProcess vedur(home, {"--headless"}, {{"VEDUR_FAULTS", r.faults.dump()}});
      ControlClient client(home.control_socket());
      client.send("set_clips_dir", {{"path", fresh.string()}});
      ASSERT_TRUE(move_wait_running(vedur, [&] {
        if (finishes) return fs::exists(move_setting(home)) && vedur::testing::slurp(move_setting(home)) == fresh.string();
        return move_clip_count(fresh) >= r.whole_in_new;
      })) << "the move did not get there: " << vedur.err();
      EXPECT_TRUE(fs::exists(move_record(home))) << "the move is recorded before anything moves";
      move_kill(vedur);
    }
    const fs::path in_force = finishes ? fresh : old;
    const fs::path other = finishes ? old : fresh;
    if (!r.settling_faults.is_null()) {
      VedurProcess vedur(home, {"--headless"}, {{"VEDUR_FAULTS", r.settling_faults.dump()}});
      ASSERT_TRUE(move_wait_running(vedur, [&] { return move_clip_count(in_force) > clips.size() - r.whole_in_new; }))
          << vedur.err();
      move_kill(vedur);
      EXPECT_TRUE(fs::exists(move_record(home)));
    }
    VedurProcess again(home, {"--headless"});
    ControlClient client(home.control_socket());
    ASSERT_TRUE(move_wait_running(again, [&] { return !fs::exists(move_record(home)); }))
        << "the start did not settle the move: " << again.err();
    EXPECT_EQ(value(client.call("get_clips_dir")), in_force.string());
    const auto rooted = [&](const fs::path& dir) {
      std::map<std::string, std::string> out;
      for (const auto& [path, bytes] : clips) out[(dir / fs::path(path).lexically_relative(old)).string()] = bytes;
      return out;
    };
    EXPECT_TRUE(move_files(in_force) == rooted(in_force)) << move_files(in_force).size() << " files in " << in_force;
    EXPECT_TRUE(move_files(other).empty()) << move_files(other).size() << " files left in " << other;
    EXPECT_EQ(move_listed(client), clips.size());
    if (!finishes) {
      const json moved = client.call("set_clips_dir", {{"path", fresh.string()}});
      ASSERT_EQ(moved.value("type", ""), "resolve") << moved.dump();
      EXPECT_TRUE(move_files(fresh) == rooted(fresh));
      EXPECT_EQ(move_listed(client), clips.size());
    }
  }
}

// Instant replay of the whole screen, small, and a first clip saved from it (the ring then holds
// a keyframe, so that later saves are answered at once); `saved` gets that clip's record.
void move_start_replay(ControlClient& client, json* first = nullptr) {
  const json started = client.call("start_instant_replay", {{"width", 320},
                                                           {"height", 180},
                                                           {"fps", 15},
                                                           {"bitrateKbps", 500},
                                                           {"codec", "h264"},
                                                           {"gameOnly", false},
                                                           {"windowSeconds", 30}});
  ASSERT_EQ(started.value("type", ""), "resolve") << started.dump();
  json saved;
  ASSERT_TRUE(move_wait([&] {
    saved = client.call("save_instant_replay_clip");
    return saved.value("type", "") == "resolve";
  })) << saved.dump();
  if (first) *first = saved["value"];
}

// The answers of a move to `to` and of a save sent once the move has listed its clips (its
// record is written), and whether the save was answered first.
struct SaveBesideMove {
  json move;
  json save;
  bool save_first = false;
};
SaveBesideMove move_and_save(ControlClient& client, const VedurProcess& vedur, const VedurHome& home,
                             const fs::path& to) {
  SaveBesideMove out;
  const int move = client.send("set_clips_dir", {{"path", to.string()}});
  (void)move_wait_running(vedur, [&] { return fs::exists(move_record(home)); });
  const int save = client.send("save_instant_replay_clip");
  while (out.move.is_null() || out.save.is_null()) {
    auto line = client.next_line(vedur::test::kPatience);
    if (!line) break;
    const json id = line->value("id", json());
    if (id == json(move)) out.move = *line;
    if (id == json(save)) {
      out.save = *line;
      out.save_first = out.move.is_null();
    }
  }
  return out;
}

// Clips saved while the folder moves, on one file system and onto another (a tmpfs mounted for
// the test): each save answered while its move runs is listed once the move has answered, from
// the new folder, and no clip is left in the old one. The moves are slowed (each rename, and each
// copy, takes 100 ms) so that a save fits inside; a round whose move answered first proves
// nothing and is run again.
TEST(ClipsMoveProcess, AClipSavedWhileTheFolderMovesIsListedAfterTheMove) {
  VedurHome home;
  const fs::path volume = home.root / "volume";
  fs::create_directories(volume);
  const bool mounted = ::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=64m") == 0;
  struct Unmount {
    fs::path at;
    bool mounted;
    ~Unmount() {
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{volume, mounted};
  const json slow = json::array({{{"call", "MoveFileExW"}, {"kind", "delay"}, {"delayMs", 100}},
                                 {{"call", "CopyFileExW"}, {"kind", "delay"}, {"delayMs", 100}}});
  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_FAULTS", slow.dump()}});
  ControlClient client(home.control_socket());
  move_make_clips(move_default_clips(home), 12, 64);
  move_start_replay(client);
  if (::testing::Test::HasFatalFailure()) return;
  struct Round {
    const char* name;
    fs::path to;
  };
  std::vector<Round> rounds = {{"on one file system", home.root / "moved"}};
  if (mounted) rounds.push_back({"onto another file system", volume / "clips"});
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.name);
    bool during = false;
    for (int attempt = 0; attempt < 3 && !during; ++attempt) {
      const fs::path to = r.to.string() + (attempt ? fmt::format("-{}", attempt) : "");
      const fs::path from = value(client.call("get_clips_dir")).get<std::string>();
      const SaveBesideMove answers = move_and_save(client, vedur, home, to);
      ASSERT_EQ(answers.move.value("type", ""), "resolve") << answers.move.dump() << vedur.state_report();
      ASSERT_EQ(answers.save.value("type", ""), "resolve") << answers.save.dump();
      during = answers.save_first;
      const fs::path saved = answers.save["value"]["path"].get<std::string>();
      const fs::path landed = to / saved.parent_path().filename() / saved.filename();
      std::error_code ec;
      EXPECT_EQ(fs::file_size(landed, ec), answers.save["value"]["sizeBytes"].get<uint64_t>())
          << saved << " is not in " << to;
      EXPECT_EQ(move_clip_count(from), 0u) << "clips left in " << from;
      const json listed = client.call("list_local_clips");
      std::vector<std::string> paths;
      for (const json& clip : listed.value("value", json::array())) paths.push_back(clip.value("path", ""));
      EXPECT_NE(std::find(paths.begin(), paths.end(), landed.string()), paths.end()) << landed << " is not listed";
      EXPECT_EQ(paths.size(), move_clip_count(to));
    }
    EXPECT_TRUE(during) << "no save was answered while its move ran";
  }
  if (!mounted) GTEST_SKIP() << "no tmpfs can be mounted here: the move onto another file system was not tried";
}

// The setting keeps the folder the clips went to: a link they went through, changed
// afterwards, takes none of them out of the list.
TEST(ClipsMoveProcess, ALinkChangedAfterAMoveTakesNoClipOutOfTheList) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  const auto clips = move_make_clips(move_default_clips(home), 4, 64);
  fs::create_directories(home.root / "A");
  fs::create_directories(home.root / "B");
  fs::create_symlink(home.root / "A", home.root / "via");
  const json moved = client.call("set_clips_dir", {{"path", (home.root / "via" / "clips").string()}});
  ASSERT_EQ(moved.value("type", ""), "resolve") << moved.dump();
  EXPECT_EQ(moved["value"], (home.root / "A" / "clips").string());
  fs::remove(home.root / "via");
  fs::create_symlink(home.root / "B", home.root / "via");
  EXPECT_EQ(value(client.call("get_clips_dir")), (home.root / "A" / "clips").string());
  EXPECT_EQ(move_listed(client), clips.size());
}

// --- a setting that is not used ----------------------------------------------------------------

// Every staged clip and unfinished clip file below `dir` (links not followed), by path.
std::set<std::string> move_clip_files_below(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("clip-", 0) == 0 || name.rfind(".clip-", 0) == 0) out.insert(it->path().string());
  }
  return out;
}

// The paths the program lists.
std::set<std::string> move_listed_paths(ControlClient& client) {
  const json listed = client.call("list_local_clips");
  EXPECT_EQ(listed.value("type", ""), "resolve") << listed.dump();
  std::set<std::string> out;
  for (const json& clip : listed.value("value", json::array())) out.insert(clip.value("path", ""));
  return out;
}

// How many lines of the log hold `text`.
size_t move_log_count(const VedurHome& home, const std::string& text) {
  const std::string log = vedur::testing::slurp(home.log_file());
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// A setting file the program did not write, or one naming a folder set_clips_dir refuses, is not
// used, and every command agrees: get_clips_dir and the list answer the default folder, a save
// writes its clip there and is listed, the start removes the unfinished files of the default
// folder only, and a move takes the default folder's clips. The log says once why; no clip is
// written into the folder the program was started in, nor anywhere else but the default folder,
// and the user's folder the setting once named keeps its clip.
TEST(ClipsMoveProcess, ASettingThatIsNotUsedGivesTheDefaultFolderToEveryCommand) {
  VedurHome home;
  const fs::path fallback = move_default_clips(home);
  const fs::path setting = move_setting(home);
  const fs::path real = home.root / "real";
  move_put(real / "Desktop" / "clip-2000.mp4", "the user's clip");
  move_put(fallback / "Desktop" / "clip-1000.mp4", "a clip of the default folder");
  // Unfinished clip files where a relative setting would lead (the program starts in home.root)
  // and in the default folder: the start removes the default folder's alone.
  move_put(home.root / "relative" / "clips" / "Desktop" / ".clip-1-0.part", "cut short");
  move_put(fallback / "Desktop" / ".clip-1-0.part", "cut short");
  move_put(setting, "relative/clips");
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  ASSERT_TRUE(vedur.eventually([&] { return !fs::exists(fallback / "Desktop" / ".clip-1-0.part"); }))
      << "the start did not remove the default folder's unfinished file";
  EXPECT_TRUE(fs::exists(home.root / "relative" / "clips" / "Desktop" / ".clip-1-0.part"));
  fs::remove_all(home.root / "relative");
  move_start_replay(client);
  if (::testing::Test::HasFatalFailure()) return;

  struct Row {
    const char* name;
    std::function<void()> arrange;  // plants the setting
    std::string why;                // what the log says after "is not used: "
  };
  const auto content = [&](std::string text) {
    return [&setting, text] {
      fs::remove_all(setting);
      move_put(setting, text);
    };
  };
  const std::vector<Row> rows = {
      {"larger than any setting", content(real.string() + std::string(70 * 1024, ' ')),
       fmt::format("it holds {} bytes, more than any setting this program writes (65536 bytes)",
                   real.string().size() + 70 * 1024)},
      {"a folder",
       [&] {
         fs::remove_all(setting);
         fs::create_directories(setting);
       },
       "it is a folder, not a file"},
      {"relative", content("relative/clips"), "relative/clips is not an absolute path"},
      {"the program's working folder", content("/proc/self/cwd"),
       "/proc/self/cwd lies in /proc, the system's own tree, where no clips can be kept"},
      {"a line break inside", content(real.string() + "\nclips"),
       "the path holds a control character (U+000A)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string said = "the clips folder setting " + setting.string() + " is not used: " + r.why +
                             "; the clips folder in force is the default one, " + fallback.string();
    // Said before only for another setting (the start's, which the row before replaced).
    const size_t said_before = move_log_count(home, said);
    r.arrange();
    EXPECT_EQ(value(client.call("get_clips_dir")), fallback.string());
    const json saved = client.call("save_instant_replay_clip");
    ASSERT_EQ(saved.value("type", ""), "resolve") << saved.dump();
    const std::string path = saved["value"].value("path", "");
    EXPECT_EQ(path.rfind(fallback.string() + "/", 0), 0u) << path;
    const std::set<std::string> listed = move_listed_paths(client);
    EXPECT_TRUE(listed.count(path)) << path << " is not listed";
    for (const std::string& p : listed) EXPECT_EQ(p.rfind(fallback.string() + "/", 0), 0u) << p;
    EXPECT_EQ(value(client.call("get_clips_dir")), fallback.string());
    EXPECT_TRUE(vedur.eventually([&] { return move_log_count(home, said) > said_before; })) << "not logged: " << said;
    EXPECT_EQ(move_log_count(home, said), said_before + 1) << "said once: " << said;
    std::set<std::string> elsewhere;
    for (const std::string& p : move_clip_files_below(home.root)) {
      if (p.rfind(fallback.string() + "/", 0) != 0) elsewhere.insert(p);
    }
    EXPECT_EQ(elsewhere, std::set<std::string>{(real / "Desktop" / "clip-2000.mp4").string()})
        << "a clip outside the default folder";
  }
  // A move from such a setting takes the default folder's clips.
  const size_t clips = move_clip_count(fallback);
  content("relative/clips")();
  const fs::path moved = home.root / "moved";
  const json answer = client.call("set_clips_dir", {{"path", moved.string()}});
  ASSERT_EQ(answer.value("type", ""), "resolve") << answer.dump();
  EXPECT_EQ(move_clip_count(moved), clips);
  EXPECT_EQ(move_listed_paths(client).size(), clips);
  EXPECT_EQ(vedur::testing::slurp(real / "Desktop" / "clip-2000.mp4"), "the user's clip");
}

// --- a clip that cannot follow the clips folder -----------------------------------------------

// Each flush of a save takes a second: a save's clip is whole a few seconds after it is asked for.
std::map<std::string, std::string> move_slow_flushes() {
  return {{"VEDUR_FAULTS", json::array({{{"call", "FlushFileBuffers"}, {"kind", "delay"}, {"delayMs", 1000}}}).dump()}};
}

// Instant replay started and its first clip (whose record `first` gets) deleted again, so that a
// move has no clip to take along and is over at once.
void move_replay_without_clips(ControlClient& client, json& first) {
  move_start_replay(client, &first);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(client.call("delete_local_clip", {{"path", first.value("path", "")}}).value("type", ""), "resolve");
}

// Whether `game` holds the temporary file of a clip being written.
bool move_clip_being_written(const fs::path& game) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(game, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(".clip-", 0) == 0) return true;
  }
  return false;
}

// The answer of a save sent on `client` while its clip is written into `game`, with `meanwhile`
// run once the clip's file is there (the save then still has its flushes to go).
json move_save_while(ControlClient& client, const VedurProcess& vedur, const fs::path& game,
                     const std::function<void()>& meanwhile) {
  const int save = client.send("save_instant_replay_clip");
  EXPECT_TRUE(move_wait_running(vedur, [&] { return move_clip_being_written(game); })) << "no clip is being written";
  meanwhile();
  for (;;) {
    auto line = client.next_line(vedur::test::kPatience);
    if (!line) return json();
    if (line->value("id", json()) == json(save)) return *line;
  }
}

// The record files of clips kept outside the clips folder, beside the setting.
size_t move_kept_records(const VedurHome& home) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(move_setting(home).parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    n += it->path().filename().string().rfind("clips_move-", 0) == 0 && it->path().extension() == ".txt";
  }
  return n;
}

// What a save that kept its clip says of where it is: the path after "kept whole at ".
fs::path move_kept_path(const std::string& error) {
  const std::string at = "the clip is kept whole at ";
  const size_t from = error.find(at);
  if (from == std::string::npos) return {};
  const size_t end = error.find(", outside", from);
  return error.substr(from + at.size(), end == std::string::npos ? std::string::npos : end - from - at.size());
}

// Started again, the program carries the kept clip into the folder in force `in_force` and lists
// it there, whole; none is left where it was kept.
void move_expect_found_at_the_next_start(const VedurHome& home, const fs::path& kept, const std::string& bytes,
                                         const fs::path& in_force) {
  VedurProcess again(home, {"--headless"});
  ControlClient client(home.control_socket());
  ASSERT_TRUE(move_wait_running(again, [&] { return move_kept_records(home) == 0; }))
      << "the start did not carry the clip: " << again.err();
  const fs::path found = in_force / kept.parent_path().filename() / kept.filename();
  EXPECT_FALSE(fs::exists(kept)) << kept;
  EXPECT_TRUE(vedur::testing::slurp(found) == bytes) << found << " is not the kept clip";
  const json listed = client.call("list_local_clips");
  std::vector<std::string> paths;
  for (const json& clip : listed.value("value", json::array())) paths.push_back(clip.value("path", ""));
  EXPECT_EQ(paths, std::vector<std::string>{found.string()});
}

// The save's answer for a clip kept whole where it was cut: why, where, and that it goes to the
// folder in force; ffprobe reads the kept clip.
void move_expect_kept(const json& save, const std::string& why, const fs::path& old, const fs::path& in_force) {
  ASSERT_EQ(save.value("type", ""), "reject") << save.dump();
  const std::string error = save.value("error", "");
  EXPECT_NE(error.find(why), std::string::npos) << error;
  const fs::path kept = move_kept_path(error);
  EXPECT_EQ(kept.parent_path().parent_path(), old) << error;
  EXPECT_NE(error.find(", outside the clips folder in force " + in_force.string() + ", which it joins at the next start"),
            std::string::npos)
      << error;
  std::string problem;
  const auto streams = clip_transport::probe_streams(kept, problem);
  EXPECT_TRUE(std::any_of(streams.begin(), streams.end(), [](const auto& s) { return s.type == "video"; }))
      << kept << ": " << problem;
}

// A save whose clip is whole only after a move onto a full volume (a tmpfs mounted for the test,
// filled until the clip cannot fit) keeps the clip whole where it was cut, answers where it is,
// and the next start carries it into the folder in force, where it is listed. A round whose save
// ended before the move named the new folder proves nothing and is run again.
TEST(ClipsMoveProcess, AClipThatCannotFollowOntoAFullVolumeIsKeptWholeAndFound) {
  VedurHome home;
  const fs::path small = home.root / "small";
  MoveTmpfs tmpfs(small, "4m");
  if (!tmpfs.refused().empty()) GTEST_SKIP() << "no tmpfs can be mounted here: " << tmpfs.refused();
  const fs::path old = move_default_clips(home);
  fs::path kept, in_force;
  std::string bytes;
  {
    VedurProcess vedur(home, {"--headless"}, move_slow_flushes());
    ControlClient client(home.control_socket());
    ControlClient mover(home.control_socket());
    json first;
    move_replay_without_clips(client, first);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path game = fs::path(first.value("path", "")).parent_path();
    // The volume keeps room for half the first clip: no later clip of the replay fits.
    struct statvfs room {};
    ASSERT_EQ(::statvfs(small.c_str(), &room), 0);
    const uint64_t free_bytes = uint64_t(room.f_bavail) * room.f_frsize;
    const uint64_t leave = first.value("sizeBytes", uint64_t{0}) / 2;
    ASSERT_GT(free_bytes, leave);
    move_put(small / "filler", std::string(free_bytes - leave, 'x'));
    bool proved = false;
    for (int round = 0; round < 3 && !proved; ++round) {
      SCOPED_TRACE(round);
      const fs::path to = small / fmt::format("clips-{}", round);
      json moved;
      const json saved = move_save_while(client, vedur, game, [&] {
        moved = mover.call("set_clips_dir", {{"path", to.string()}});
      });
      if (saved.value("type", "") == "resolve") {
        // Whole before the setting named the new folder: the move took it along (and failed on
        // the full volume), or it fits after all.
        ASSERT_NE(moved.value("type", ""), "resolve") << "the clip fit onto the full volume: " << saved.dump();
        ASSERT_EQ(client.call("delete_local_clip", {{"path", saved["value"]["path"]}}).value("type", ""), "resolve");
        continue;
      }
      proved = true;
      ASSERT_EQ(moved.value("type", ""), "resolve") << moved.dump();
      move_expect_kept(saved, std::strerror(ENOSPC), old, to);
      kept = move_kept_path(saved.value("error", ""));
      bytes = vedur::testing::slurp(kept);
      EXPECT_GT(bytes.size(), leave);
      in_force = to;
      EXPECT_EQ(value(client.call("get_clips_dir")), to.string());
      EXPECT_EQ(move_kept_records(home), 1u);
    }
    ASSERT_TRUE(proved) << "no save ended after its move";
  }
  fs::remove(small / "filler");
  move_expect_found_at_the_next_start(home, kept, bytes, in_force);
}

// A save whose clips folder in force cannot be opened once the clip is whole (a link looping on
// itself took the new folder's place after the move) takes that for no move: the clip is kept
// whole where it was cut, the answer says where, and once the folder is back the next start
// carries the clip into it, where it is listed. A round whose save ended before the link was
// there proves nothing and is run again.
TEST(ClipsMoveProcess, AClipWhoseFolderInForceCannotBeOpenedIsKeptWholeAndFound) {
  VedurHome home;
  fs::path kept, in_force;
  std::string bytes;
  {
    VedurProcess vedur(home, {"--headless"}, move_slow_flushes());
    ControlClient client(home.control_socket());
    ControlClient mover(home.control_socket());
    json first;
    move_replay_without_clips(client, first);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string game_name = fs::path(first.value("path", "")).parent_path().filename().string();
    bool proved = false;
    for (int round = 0; round < 3 && !proved; ++round) {
      SCOPED_TRACE(round);
      const fs::path from = value(client.call("get_clips_dir")).get<std::string>();
      const fs::path to = home.root / fmt::format("moved-{}", round);
      const fs::path aside = to.string() + ".aside";
      const json saved = move_save_while(client, vedur, from / game_name, [&] {
        const json moved = mover.call("set_clips_dir", {{"path", to.string()}});
        ASSERT_EQ(moved.value("type", ""), "resolve") << moved.dump();
        fs::rename(to, aside);
        fs::create_symlink(to.filename(), to);
      });
      fs::remove(to);
      fs::rename(aside, to);
      if (saved.value("type", "") == "resolve") {
        // Whole before the link was there: it followed the folder, or went along with the move.
        const std::string path = saved["value"]["path"].get<std::string>();
        EXPECT_TRUE(path.rfind(to.string() + "/", 0) == 0 || path.rfind(from.string() + "/", 0) == 0) << path;
        ASSERT_EQ(client.call("delete_local_clip", {{"path", (to / game_name / fs::path(path).filename()).string()}})
                      .value("type", ""),
                  "resolve");
        continue;
      }
      proved = true;
      move_expect_kept(saved, "write clip: the clips folder in force cannot be opened: open folder " + to.string() + ": " +
                                  std::strerror(ELOOP),
                       from, to);
      kept = move_kept_path(saved.value("error", ""));
      bytes = vedur::testing::slurp(kept);
      in_force = to;
      EXPECT_EQ(move_kept_records(home), 1u);
    }
    ASSERT_TRUE(proved) << "no save ended after the folder was replaced";
  }
  move_expect_found_at_the_next_start(home, kept, bytes, in_force);
}

}  // namespace
