// The files beside and inside the clips folder in the real program, headless, over its control
// socket: a record file larger than any the program writes is never read whole (the start stays
// small, a move is answered, the log says why), the temporary files of saves cut short are
// removed at the start while a running save's own is never touched (also one of another program
// sharing the clips folder), deleting a linked clip removes that entry alone, and the list
// answers a list whatever stands at the clips folder setting's place.

#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "capture/clips/mp4_boxes.h"
#include "vedur_process.h"

namespace {

using nlohmann::json;
using vedur::testing::ControlClient;
using vedur::testing::VedurHome;
using vedur::testing::VedurProcess;
using vedur::testing::value;
namespace fs = std::filesystem;

fs::path clipfiles_data(const VedurHome& home) { return home.root / "data" / "com.vedur.desktop"; }
fs::path clipfiles_default_clips(const VedurHome& home) { return clipfiles_data(home) / "clips"; }

void clipfiles_put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

bool clipfiles_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The clips the program lists, by path.
std::map<std::string, json> clipfiles_listed(ControlClient& client) {
  const json listed = client.call("list_local_clips");
  EXPECT_EQ(listed.value("type", ""), "resolve") << listed.dump();
  std::map<std::string, json> out;
  for (const json& clip : listed.value("value", json::array())) out[clip.value("path", "")] = clip;
  return out;
}

// The most memory the process has held resident, in bytes (its VmHWM); none when unknown.
std::optional<uint64_t> clipfiles_peak_resident(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

bool clipfiles_logged(const VedurHome& home, const std::string& text) {
  return vedur::testing::slurp(home.log_file()).find(text) != std::string::npos;
}

// The message of the first whole log line holding `text` (after its "[date][time][target][LEVEL] "
// head); empty when there is none yet.
std::string clipfiles_log_line(const VedurHome& home, const std::string& text) {
  const std::string log = vedur::testing::slurp(home.log_file());
  const size_t at = log.find(text);
  if (at == std::string::npos) return {};
  const size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  const size_t end = log.find('\n', at);
  if (end == std::string::npos) return {};
  const std::string line = log.substr(begin, end - begin);
  const size_t head = line.find("] ");
  return head == std::string::npos ? line : line.substr(head + 2);
}

// A record file far larger than any the program writes, sparse (it takes no disk), beside the
// setting, at the start: the start reads none of it (the most memory the program held stays
// under the record's size), a move asked for at once is answered and takes the clips along, and
// the log says why the record is left as it is. Each kind of record the start reads.
TEST(ClipFilesProcess, ARecordLargerThanAnyTheProgramWritesIsNeverReadWhole) {
  constexpr uint64_t kRecordBytes = uint64_t{512} << 20;
  for (const char* name : {"clips_move.txt", "clips_move-1.txt"}) {
    SCOPED_TRACE(name);
    VedurHome home;
    const fs::path record = clipfiles_data(home) / name;
    fs::create_directories(record.parent_path());
    { std::ofstream(record, std::ios::binary) << ""; }
    fs::resize_file(record, kRecordBytes);
    clipfiles_put(clipfiles_default_clips(home) / "G/clip-1.mp4", "one");
    clipfiles_put(clipfiles_default_clips(home) / "G/clip-2.mp4", "two");
    VedurProcess vedur(home, {"--headless"});
    ControlClient client(home.control_socket());
    const fs::path moved = home.root / "moved";
    const json answer = client.call("set_clips_dir", {{"path", moved.string()}});
    ASSERT_EQ(answer.value("type", ""), "resolve") << answer.dump();
    EXPECT_EQ(answer["value"], moved.string());
    EXPECT_EQ(clipfiles_listed(client).size(), 2u);
    EXPECT_EQ(vedur::testing::slurp(moved / "G/clip-2.mp4"), "two");
    const std::string why = fmt::format(", {}, is left as it is: {} holds {} bytes, more than any record this program "
                                        "writes (16777216 bytes)",
                                        record.string(), record.string(), kRecordBytes);
    EXPECT_TRUE(vedur.eventually([&] { return clipfiles_logged(home, why); }))
        << "the log does not say why the record is left: " << why;
    const auto peak = clipfiles_peak_resident(vedur.pid());
    ASSERT_TRUE(peak.has_value());
    EXPECT_LT(*peak, kRecordBytes) << "the program held as much memory as the record claims to hold";
    std::error_code ec;
    const bool kept = fs::file_size(record, ec) == kRecordBytes;
    if (std::string(name) == "clips_move-1.txt") {
      EXPECT_TRUE(kept) << "the record is left as it is";
    }
    client.send("quit_now");
    EXPECT_EQ(vedur.wait(), 0);
  }
}

// --- files of saves cut short -------------------------------------------------------------------

// The temporary files of clips being written below `clips` (in its game folders), by path.
std::vector<fs::path> clipfiles_unfinished(const fs::path& clips) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto game = fs::directory_iterator(clips, ec); !ec && game != fs::directory_iterator(); game.increment(ec)) {
    if (!game->is_directory()) continue;
    std::error_code inner;
    for (auto it = fs::directory_iterator(game->path(), inner); !inner && it != fs::directory_iterator();
         it.increment(inner)) {
      const std::string file = it->path().filename().string();
      if (file.rfind(".clip-", 0) == 0 && it->path().extension() == ".part") out.push_back(it->path());
    }
  }
  return out;
}

// Whether `bytes` are a whole MP4 file: its top-level boxes, among them a moov and an mdat, end
// exactly where the bytes end (a file still being written ends inside a box).
bool clipfiles_whole_mp4(const std::string& bytes) {
  const vedur::capture::clips::Bytes data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  bool moov = false, mdat = false;
  for (uint64_t at = 0;;) {
    auto box = vedur::capture::clips::read_box_header(data, at, data.size());
    if (!box) return false;
    if (!*box) return moov && mdat;
    moov |= (*box)->is("moov");
    mdat |= (*box)->is("mdat");
    at = (*box)->end;
  }
}

uint64_t clipfiles_inode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Two programs share one clips folder (each install's setting names it). The first has a save
// hanging once its clip is written (its flush never returns), so the save's temporary file stays
// while the second program starts: the second removes a file a save cut short left there and
// logs it, and leaves the running save's own file as it is, and files only named alike. Once the
// first program has ended, its file is one no save writes, and the next start removes it.
TEST(ClipFilesProcess, FilesOfSavesCutShortGoAtTheStartAndARunningSavesOwnStays) {
  VedurHome home_a, home_b;
  const fs::path shared = home_a.root / "shared-clips";
  fs::create_directories(shared);
  clipfiles_put(clipfiles_data(home_a) / "clips_dir.txt", shared.string());
  clipfiles_put(clipfiles_data(home_b) / "clips_dir.txt", shared.string());
  const json hang_flush = json::array({{{"call", "FlushFileBuffers"}, {"kind", "hang"}, {"nth", 1}}});
  VedurProcess a(home_a, {"--headless"}, {{"VEDUR_FAULTS", hang_flush.dump()}});
  ControlClient client_a(home_a.control_socket());
  const json started = client_a.call("start_instant_replay", {{"width", 320},
                                                             {"height", 180},
                                                             {"fps", 15},
                                                             {"bitrateKbps", 500},
                                                             {"codec", "h264"},
                                                             {"gameOnly", false},
                                                             {"windowSeconds", 10}});
  ASSERT_EQ(started.value("type", ""), "resolve") << started.dump();
  // Saves until one is written whole and hangs at its flush (a save before the ring holds a
  // keyframe is refused before it writes anything).
  fs::path running;
  ASSERT_TRUE(a.eventually([&] {
    const int save = client_a.send("save_instant_replay_clip");
    for (;;) {
      const auto files = clipfiles_unfinished(shared);
      // The whole clip is written before its flush: once the file holds it, the save hangs.
      if (files.size() == 1 && clipfiles_whole_mp4(vedur::testing::slurp(files[0]))) {
        running = files[0];
        return true;
      }
      auto line = client_a.next_line(std::chrono::seconds(1));
      if (!line) continue;
      if (line->value("id", json()) == json(save)) {
        EXPECT_EQ(line->value("type", ""), "reject") << "a save ended although its flush hangs: " << line->dump();
        return false;
      }
    }
  })) << "no save came to its flush";
  const uint64_t running_inode = clipfiles_inode(running);
  const std::string running_bytes = vedur::testing::slurp(running);

  const fs::path left = shared / "Game" / ".clip-1700000000000-0.part";
  clipfiles_put(left, "a save cut short");
  clipfiles_put(shared / "Game" / ".clip-notes.part", "only named alike");
  clipfiles_put(shared / "Game" / "clip-5.mp4", "a clip");
  {
    VedurProcess b(home_b, {"--headless"});
    ControlClient client_b(home_b.control_socket());
    std::string said;
    ASSERT_TRUE(b.eventually([&] {
      said = clipfiles_log_line(home_b, "unfinished clip file(s) that saves cut short left");
      return !said.empty();
    })) << "the start did not say it removed " << left;
    EXPECT_EQ(said, "[Replay] removed 1 unfinished clip file(s) that saves cut short left and no running save writes: " +
                        left.string());
    EXPECT_FALSE(clipfiles_exists(left));
    EXPECT_EQ(clipfiles_inode(running), running_inode) << "the running save's file was touched";
    EXPECT_TRUE(vedur::testing::slurp(running) == running_bytes);
    EXPECT_EQ(vedur::testing::slurp(shared / "Game" / ".clip-notes.part"), "only named alike");
    EXPECT_EQ(vedur::testing::slurp(shared / "Game" / "clip-5.mp4"), "a clip");
    client_b.send("quit_now");
    EXPECT_EQ(b.wait(), 0);
  }
  // The first program ends with its save still hanging: its file is left behind.
  ASSERT_EQ(::kill(a.pid(), SIGTERM), 0);
  ASSERT_TRUE(a.wait().has_value());
  ASSERT_TRUE(clipfiles_exists(running));
  VedurProcess again(home_b, {"--headless"});
  ControlClient client(home_b.control_socket());
  EXPECT_TRUE(again.eventually([&] {
    return clipfiles_logged(home_b, "no running save writes: " + running.string());
  })) << "the start did not remove " << running;
  EXPECT_FALSE(clipfiles_exists(running));
  EXPECT_EQ(vedur::testing::slurp(shared / "Game" / "clip-5.mp4"), "a clip");
}

// The program started as root is still kept out of a folder of mode 0: it is started without the
// powers that pass over a file's mode (from a thread of its own, whose limit on them it inherits),
// so it reads only what its owner may. Empty, or why it could not be started so.
std::string clipfiles_start_bound_by_modes(std::optional<VedurProcess>& vedur, const VedurHome& home) {
  std::string why;
  std::thread([&] {
    if (::geteuid() == 0) {
      for (int power : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        if (::prctl(PR_CAPBSET_DROP, power, 0, 0, 0) != 0) {
          why = fmt::format("cannot give up capability {}: {}", power, std::strerror(errno));
          return;
        }
      }
    }
    vedur.emplace(home, std::vector<std::string>{"--headless"});
  }).join();
  return why;
}

// A game folder the program cannot read, beside one holding the file of a save cut short: the
// start says it could not look into that folder (not that a file could not be removed) and goes
// on to remove the file in the other.
TEST(ClipFilesProcess, AGameFolderThatCannotBeReadIsLoggedAsSuchAndTheOthersAreCleared) {
  VedurHome home;
  const fs::path clips = clipfiles_default_clips(home);
  const fs::path left = clips / "Game" / ".clip-1700000000000-0.part";
  clipfiles_put(left, "a save cut short");
  clipfiles_put(clips / "Locked" / ".clip-1700000000000-1.part", "out of reach");
  fs::permissions(clips / "Locked", fs::perms::none);
  std::optional<VedurProcess> vedur;
  const std::string unstarted = clipfiles_start_bound_by_modes(vedur, home);
  ASSERT_TRUE(unstarted.empty()) << unstarted;
  ASSERT_TRUE(vedur.has_value());
  ControlClient client(home.control_socket());
  std::string removed, unread;
  EXPECT_TRUE(vedur->eventually([&] {
    removed = clipfiles_log_line(home, "unfinished clip file(s) that saves cut short left");
    unread = clipfiles_log_line(home, "that could not be read");
    return !removed.empty() && !unread.empty();
  })) << "removed: " << removed << "\nunread: " << unread;
  EXPECT_EQ(removed, "[Replay] removed 1 unfinished clip file(s) that saves cut short left and no running save writes: " +
                         left.string());
  EXPECT_EQ(unread, "[Replay] couldn't look for unfinished clip files in 1 folder(s) of " + clips.string() +
                        " that could not be read, the first: open " + (clips / "Locked").string() +
                        ": Permission denied");
  EXPECT_EQ(clipfiles_log_line(home, "couldn't look at or remove"), "") << "a folder was counted as a clip file";
  EXPECT_FALSE(clipfiles_exists(left));
  client.send("quit_now");
  EXPECT_EQ(vedur->wait(), 0);
  fs::permissions(clips / "Locked", fs::perms::owner_all);
  EXPECT_EQ(vedur::testing::slurp(clips / "Locked" / ".clip-1700000000000-1.part"), "out of reach");
}

// --- linked clips -------------------------------------------------------------------------------

// A clip saved by the program, its bytes and its record in the list.
struct ClipfilesSaved {
  std::string bytes;
  json record;
};

ClipfilesSaved clipfiles_save_one(ControlClient& client, VedurProcess& vedur) {
  ClipfilesSaved out;
  const json started = client.call("start_instant_replay", {{"width", 320},
                                                           {"height", 180},
                                                           {"fps", 15},
                                                           {"bitrateKbps", 500},
                                                           {"codec", "h264"},
                                                           {"gameOnly", false},
                                                           {"windowSeconds", 10}});
  EXPECT_EQ(started.value("type", ""), "resolve") << started.dump();
  json saved;
  EXPECT_TRUE(vedur.eventually([&] {
    saved = client.call("save_instant_replay_clip");
    return saved.value("type", "") == "resolve";
  })) << saved.dump();
  EXPECT_EQ(client.call("stop_instant_replay_sync").value("type", ""), "resolve");
  const fs::path path = saved["value"].value("path", "");
  out.bytes = vedur::testing::slurp(path);
  out.record = clipfiles_listed(client)[path.string()];
  EXPECT_GT(out.record.value("durationMs", 0), 0) << out.record.dump();
  EXPECT_EQ(client.call("delete_local_clip", {{"path", path.string()}}).value("type", ""), "resolve");
  return out;
}

// A clip file "clip-1000.mp4" in the game folder G, and a link to it: a clip "clip-9.mp4" beside
// it that leads to it, or a game folder "Alias" that leads to G. The list shows the linked clip
// with the length and size of the clip (reading it gives the clip) and shows one folder once.
// Deleting through the link removes the link's own entry (for a folder link the entry it names is
// the clip's own), deleting the clip removes the clip and leaves the link; never another file.
TEST(ClipFilesProcess, DeletingALinkedClipRemovesThatEntryAlone) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  const ClipfilesSaved clip = clipfiles_save_one(client, vedur);
  if (::testing::Test::HasFailure()) return;
  const fs::path clips = clipfiles_default_clips(home);
  const fs::path real = clips / "G" / "clip-1000.mp4";
  struct Row {
    const char* name;
    fs::path link;                        // the link made
    fs::path target;                      // what it names
    std::vector<std::string> listed;      // the list before the delete
    fs::path deleted;                     // the path the delete names
    std::vector<std::string> left;        // the list after it
    bool clip_stays;                      // the clip file is there after it
  };
  const fs::path by_link = clips / "G" / "clip-9.mp4";
  const fs::path alias = clips / "Alias";
  const std::vector<Row> rows = {
      {"link to a clip, deleted through the link", by_link, "clip-1000.mp4", {real.string(), by_link.string()}, by_link,
       {real.string()}, true},
      {"link to a clip, the clip deleted", by_link, "clip-1000.mp4", {real.string(), by_link.string()}, real, {}, false},
      {"link to a game folder, deleted through the link", alias, "G", {real.string()}, alias / "clip-1000.mp4", {},
       false},
      {"link to a game folder, the clip deleted", alias, "G", {real.string()}, real, {}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    fs::remove_all(clips, ec);
    clipfiles_put(real, clip.bytes);
    fs::create_symlink(r.target, r.link);
    auto listed = clipfiles_listed(client);
    std::vector<std::string> paths;
    for (const auto& [path, record] : listed) paths.push_back(path);
    std::vector<std::string> expected = r.listed;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected);
    for (const auto& [path, record] : listed) {
      EXPECT_EQ(record.value("durationMs", 0), clip.record.value("durationMs", 0)) << path;
      EXPECT_EQ(record.value("sizeBytes", 0), clip.bytes.size()) << path;
      EXPECT_EQ(record.value("audioTracks", json()), clip.record.value("audioTracks", json())) << path;
    }
    const json deleted = client.call("delete_local_clip", {{"path", r.deleted.string()}});
    EXPECT_EQ(deleted.value("type", ""), "resolve") << deleted.dump();
    paths.clear();
    for (const auto& [path, record] : clipfiles_listed(client)) paths.push_back(path);
    EXPECT_EQ(paths, r.left);
    EXPECT_EQ(clipfiles_exists(real), r.clip_stays);
    if (r.clip_stays) {
      EXPECT_TRUE(vedur::testing::slurp(real) == clip.bytes) << "the clip is whole";
    }
    // The link named by the delete is gone; any other link stays, leading where it led.
    const bool link_deleted = r.deleted == r.link;
    EXPECT_EQ(clipfiles_exists(r.link), !link_deleted);
    if (!link_deleted) {
      EXPECT_EQ(fs::read_symlink(r.link, ec), r.target);
    }
  }
}

// --- the list, whatever the setting ------------------------------------------------------------

// `list_local_clips` answers a list for every form of the clips folder setting, never an error:
// the clips of the folder in force (the folder it names, or the default one when it is no
// setting of the program's), and an empty list while no folder is in force because the setting
// cannot be read now (the fault plan makes its read fail with a permission or an I/O error, or
// the setting is a link to /proc/self/mem, whose read fails at once). Then `get_clips_dir` still
// refuses with why, and the log has said it once.
TEST(ClipFilesProcess, TheListAnswersAListWhateverStandsAtTheSettingsPlace) {
  enum class Want { Default, Chosen, Empty };
  struct Row {
    const char* name;
    std::string faults;  // VEDUR_FAULTS of the program that lists
    std::function<void(const fs::path& setting, const fs::path& chosen)> arrange;
    Want want;
  };
  const auto content = [](std::string text) {
    return [text](const fs::path& setting, const fs::path&) { clipfiles_put(setting, text); };
  };
  const auto link_to = [](fs::path target) {
    return [target](const fs::path& setting, const fs::path&) { fs::create_symlink(target, setting); };
  };
  const auto unreadable = [](int code, const char* message) {
    return nlohmann::json::array({{{"call", "ReadFile"}, {"code", code}, {"message", message}}}).dump();
  };
  const std::vector<Row> rows = {
      {"no setting", "", [](const fs::path&, const fs::path&) {}, Want::Default},
      {"a chosen folder", "", [](const fs::path& setting, const fs::path& chosen) { clipfiles_put(setting, chosen.string()); },
       Want::Chosen},
      {"white space only", "", content(" \n\t "), Want::Default},
      {"a relative path", "", content("relative/clips"), Want::Default},
      {"a folder in /proc", "", content("/proc/self/cwd"), Want::Default},
      {"not UTF-8", "", content("/srv/\xff\xfe"), Want::Default},
      {"larger than any setting", "", content(std::string(70 * 1024, '/')), Want::Default},
      {"a folder", "", [](const fs::path& setting, const fs::path&) { fs::create_directories(setting); }, Want::Default},
      {"a FIFO", "", [](const fs::path& setting, const fs::path&) { ASSERT_EQ(::mkfifo(setting.c_str(), 0600), 0); },
       Want::Default},
      {"a link leading nowhere", "", link_to("/nonexistent/clips_dir.txt"), Want::Default},
      {"a link to a folder", "", link_to("/"), Want::Default},
      {"a link to /proc/self/mem", "", link_to("/proc/self/mem"), Want::Empty},
      {"a file read with a permission error", unreadable(13, "Permission denied"),
       [](const fs::path& setting, const fs::path& chosen) { clipfiles_put(setting, chosen.string()); }, Want::Empty},
      {"a file read with an I/O error", unreadable(5, "Input/output error"),
       [](const fs::path& setting, const fs::path& chosen) { clipfiles_put(setting, chosen.string()); }, Want::Empty},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    VedurHome home;
    const fs::path setting = clipfiles_data(home) / "clips_dir.txt";
    const fs::path chosen = home.root / "chosen";
    const fs::path default_clip = clipfiles_default_clips(home) / "G" / "clip-1.mp4";
    const fs::path chosen_clip = chosen / "G" / "clip-2.mp4";
    clipfiles_put(default_clip, "one");
    clipfiles_put(chosen_clip, "two");
    r.arrange(setting, chosen);
    if (::testing::Test::HasFatalFailure()) return;
    std::map<std::string, std::string> env;
    if (!r.faults.empty()) env["VEDUR_FAULTS"] = r.faults;
    VedurProcess vedur(home, {"--headless"}, env);
    ControlClient client(home.control_socket());
    std::vector<std::string> want;
    if (r.want == Want::Default) want = {default_clip.string()};
    if (r.want == Want::Chosen) want = {chosen_clip.string()};
    // Twice: the second time as the first.
    for (int i = 0; i < 2; ++i) {
      const json listed = client.call("list_local_clips");
      if (listed.value("type", "") != "resolve" || !listed["value"].is_array()) {
        ADD_FAILURE() << "no list: " << listed.dump();
        continue;
      }
      std::vector<std::string> paths;
      for (const json& clip : listed["value"]) paths.push_back(clip.value("path", ""));
      EXPECT_EQ(paths, want);
    }
    const json dir = client.call("get_clips_dir");
    if (r.want == Want::Empty) {
      EXPECT_EQ(dir.value("type", ""), "reject") << dir.dump();
      EXPECT_EQ(dir.value("error", "").rfind("read clips dir setting: read " + setting.string() + ": ", 0), 0u)
          << dir.dump();
    } else {
      EXPECT_EQ(dir.value("type", ""), "resolve") << dir.dump();
    }
    client.send("quit_now");
    EXPECT_EQ(vedur.wait(), 0);
    const std::string said = "[Replay] the clips folder setting " + setting.string() + " cannot be read: ";
    const std::string log = vedur::testing::slurp(home.log_file());
    size_t times = 0;
    for (size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) ++times;
    EXPECT_EQ(times, r.want == Want::Empty ? 1u : 0u) << "the log says it once, for three calls";
  }
}

}  // namespace
