// The clip list on real trees: which entries count, their order, what a record holds, and that
// nothing outside the clips folder is listed or opened; records of ffmpeg-made files agree with
// ffprobe.

#include "capture/clips/clip_list.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture/clipfs/clip_info_fuzz_body.h"
#include "capture/clipfs/clipfs_fixture.h"
#include "os/fs/tree.h"
#include "os/sim/fault_plan.h"
#include "support/joined_thread.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace vedur::capture::clips {
namespace {

namespace stdfs = std::filesystem;

// --- byte fixtures of clip heads ---------------------------------------------------------------

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}
std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }
std::string box(const char* type, const std::string& payload) {
  return be32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}
std::string mvhd_v0(uint32_t timescale, uint32_t duration) {
  return box("mvhd", std::string(4, '\0') + be32(0) + be32(0) + be32(timescale) + be32(duration) +
                         std::string(80, '\0'));
}
std::string mvhd_v1(uint32_t timescale, uint64_t duration) {
  return box("mvhd", std::string("\x01\0\0\0", 4) + be64(0) + be64(0) + be32(timescale) +
                         be64(duration) + std::string(80, '\0'));
}
std::string trak(uint32_t id, const char* handler, const std::string& name) {
  std::string tkhd = box("tkhd", std::string(4, '\0') + be32(0) + be32(0) + be32(id) + std::string(60, '\0') +
                                     be32(64 << 16) + be32(48 << 16));
  std::string mdhd = box("mdhd", std::string(4, '\0') + be32(0) + be32(0) + be32(48000) + be32(0) + be32(0));
  std::string hdlr = box("hdlr", std::string(8, '\0') + handler + std::string(12, '\0') + name + std::string(1, '\0'));
  std::string stsd = box("stsd", std::string(4, '\0') + be32(1) + box("Opus", std::string(28, '\0')));
  return box("trak", tkhd + box("mdia", mdhd + hdlr + box("minf", box("stbl", stsd))));
}
std::string ftyp() { return box("ftyp", std::string("isom") + be32(0x200) + "isomiso6"); }

// --- the head table ----------------------------------------------------------------------------

TEST(ClipHead, DurationAndAudioNamesComeFromTheMoov) {
  const std::string tracks = trak(3, "soun", "Mic") + trak(1, "vide", "Video") + trak(2, "soun", "Game");
  struct Row {
    const char* name;
    std::string bytes;
    std::optional<ClipInfo> info;
  };
  const std::vector<Row> rows = {
      {"v0", ftyp() + box("moov", mvhd_v0(1000, 30000) + tracks), ClipInfo{30000, {"Game", "Mic"}}},
      {"v1", ftyp() + box("moov", mvhd_v1(1000, 30000) + tracks), ClipInfo{30000, {"Game", "Mic"}}},
      {"90 kHz", ftyp() + box("moov", mvhd_v0(90000, 90000 * 5 + 45) + tracks), ClipInfo{5000, {"Game", "Mic"}}},
      {"timescale 0", ftyp() + box("moov", mvhd_v0(0, 30000) + tracks), ClipInfo{0, {"Game", "Mic"}}},
      {"largest duration", ftyp() + box("moov", mvhd_v1(1000, UINT64_MAX) + tracks),
       ClipInfo{UINT64_MAX, {"Game", "Mic"}}},
      {"product past 64 bits saturates", ftyp() + box("moov", mvhd_v1(1, UINT64_MAX / 10) + tracks),
       ClipInfo{UINT64_MAX, {"Game", "Mic"}}},
      {"product past 64 bits, exact quotient",
       ftyp() + box("moov", mvhd_v1(48000, UINT64_MAX) + tracks),
       ClipInfo{UINT64_MAX / 48 + (UINT64_MAX % 48) * 1000 / 48000, {"Game", "Mic"}}},
      {"one mixed track", ftyp() + box("moov", mvhd_v0(1000, 1) + trak(1, "vide", "V") + trak(2, "soun", "Vedur Audio")),
       ClipInfo{1, {"Vedur Audio"}}},
      {"no audio", ftyp() + box("moov", mvhd_v0(1000, 7) + trak(1, "vide", "V")), ClipInfo{7, {}}},
      {"no moov", ftyp() + box("free", std::string(100, '\0')), std::nullopt},
      {"no mvhd", ftyp() + box("moov", tracks), std::nullopt},
      {"mvhd fields past the bytes", ftyp() + box("moov", tracks + box("mvhd", std::string(10, '\0'))), std::nullopt},
      {"broken trak", ftyp() + box("moov", mvhd_v0(1000, 5) + box("trak", box("tkhd", ""))), std::nullopt},
      {"moov overruns", ftyp() + box("moov", mvhd_v0(1000, 5) + tracks).substr(0, 60), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Row& r : rows) {
    auto got = clip_info_from_head(std::span(reinterpret_cast<const uint8_t*>(r.bytes.data()), r.bytes.size()));
    EXPECT_EQ(got, r.info) << r.name;
  }
}

TEST(ClipHead, FiletimeBecomesUnixMilliseconds) {
  constexpr uint64_t kEpoch = 116'444'736'000'000'000;
  EXPECT_EQ(unix_ms_from_filetime(0), 0u);
  EXPECT_EQ(unix_ms_from_filetime(kEpoch - 1), 0u);
  EXPECT_EQ(unix_ms_from_filetime(kEpoch), 0u);
  EXPECT_EQ(unix_ms_from_filetime(kEpoch + 19'999), 1u);
  EXPECT_EQ(unix_ms_from_filetime(kEpoch + 17'000'000'000'000'000), 1'700'000'000'000u);
  EXPECT_EQ(unix_ms_from_filetime(UINT64_MAX), (UINT64_MAX - kEpoch) / 10'000);
}

// --- listing real trees ------------------------------------------------------------------------

class ClipList : public test::ClipTree {
 protected:
  stdfs::path clips() const { return default_clips(); }
  std::vector<ClipRecord> list() { return list_clips_task(clips()); }
  static std::vector<std::string> paths(const std::vector<ClipRecord>& records) {
    std::vector<std::string> out;
    for (auto& r : records) out.push_back(r.path);
    return out;
  }
  const std::string clip_bytes_ = ftyp() + box("moov", mvhd_v0(1000, 4321) + trak(1, "vide", "V") +
                                                       trak(2, "soun", "Game") + trak(3, "soun", "Mic"));
};

TEST_F(ClipList, NoFolderListsNothing) {
  test::LogCapture log;
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(log.messages(kClipListLogTarget).empty()) << "no clips folder yet is no failure";
}

// A listing that cannot read something still answers, shorter or with less of a clip, and
// says once why; a folder that is not there is no failure.
TEST_F(ClipList, AListingThatCouldNotReadSomethingSaysWhy) {
  struct Row {
    const char* name;
    os::sim::Fault fault;
    size_t listed;
    uint64_t duration_ms;  // of the first clip listed
    std::string logged;    // empty: nothing
  };
  const std::string clips_text = clips().string();
  const std::string game = (clips() / "Desktop").string();
  const std::string clip = (clips() / "Desktop" / "clip-1.mp4").string();
  auto fail = [](const char* call, uint64_t nth) {
    return os::sim::Fault{call, os::sim::FaultKind::Fail, EMFILE, "", nth, 0, {}};
  };
  const Row rows[] = {
      {"nothing fails", {}, 1, 4321, ""},
      {"a folder or clip gone meanwhile", os::sim::Fault{"CreateFileW", os::sim::FaultKind::Fail, ENOENT, "", 2, 0, {}},
       0, 0, ""},
      {"the clips folder", fail("FindFirstFileW", 1), 0, 0,
       "[ClipList] the clips folder " + clips_text + " cannot be listed: list " + clips_text + ": Too many open files"},
      {"a game folder", fail("CreateFileW", 2), 0, 0,
       "[ClipList] the list of " + clips_text + " is incomplete: 1 item(s) could not be read, the first: open " +
           game + ": Too many open files"},
      {"a clip", fail("CreateFileW", 3), 1, 0,
       "[ClipList] the list of " + clips_text + " is incomplete: 1 item(s) could not be read, the first: open " +
           clip + ": Too many open files"},
  };
  put(clips() / "Desktop" / "clip-1.mp4", clip_bytes_);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    os::sim::FaultPlan::global().reset();
    if (!row.fault.call.empty()) os::sim::FaultPlan::global().add(row.fault);
    test::LogCapture log;
    auto listed = list();
    os::sim::FaultPlan::global().reset();
    ASSERT_EQ(listed.size(), row.listed);
    if (!listed.empty()) {
      EXPECT_EQ(listed[0].duration_ms, row.duration_ms);
    }
    const auto said = log.messages(kClipListLogTarget);
    if (row.logged.empty()) {
      EXPECT_TRUE(said.empty()) << said.front();
    } else {
      EXPECT_EQ(said, std::vector<std::string>{row.logged});
    }
  }
}

TEST_F(ClipList, OnlyStagedNamesDirectlyInGameFoldersCount) {
  for (const char* n : {"clip-123.mp4", "clip-.mp4", "Clip-1.mp4", "clip-12a.mp4", "clip-1.MP4",
                        "clip-1.mp4.part", "xclip-1.mp4"}) {
    put(clips() / "G" / n, clip_bytes_);
  }
  put(clips() / "clip-5.mp4", clip_bytes_);             // loose in the clips folder
  put(clips() / "G/sub/clip-6.mp4", clip_bytes_);       // two levels down
  stdfs::create_directories(clips() / "Empty");
  put(clips() / "Desktop/clip-7.mp4", clip_bytes_);
  put(clips() / "G/clip-\xff.mp4", clip_bytes_);        // not valid text
  set_mtime(clips() / "G/clip-123.mp4", 2000);
  set_mtime(clips() / "Desktop/clip-7.mp4", 1000);
  auto records = list();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (ClipRecord{(clips() / "G/clip-123.mp4").string(), "G", 4321, 2'000'000,
                                    clip_bytes_.size(), {"Game", "Mic"}}));
  EXPECT_EQ(records[1].game, "Desktop");
  EXPECT_EQ(records[1].created_ms, 1'000'000u);
}

TEST_F(ClipList, NewestFirstAndEqualTimesInListingOrder) {
  // Same time for five clips in two folders, one newer, one older, one before 1970.
  for (const char* g : {"A", "B"}) {
    for (int i = 1; i <= 3; ++i) {
      auto p = clips() / g / fmt::format("clip-{}.mp4", i);
      put(p, "no moov");
      set_mtime(p, 5000);
    }
  }
  set_mtime(clips() / "A/clip-2.mp4", 9000);
  set_mtime(clips() / "B/clip-1.mp4", 100);
  set_mtime(clips() / "B/clip-3.mp4", -86400);
  // The listing's own order of the equal ones: game folders, then their entries, as listed.
  std::vector<std::string> listing_order;
  auto top = os::fs::DirListing::open(clips());
  while (auto g = top->next()) {
    auto inner = os::fs::DirListing::open(clips() / (*g)->name);
    while (auto e = inner->next()) {
      auto p = (clips() / (*g)->name / (*e)->name).string();
      if (p != (clips() / "A/clip-2.mp4").string() && p != (clips() / "B/clip-1.mp4").string() &&
          p != (clips() / "B/clip-3.mp4").string()) {
        listing_order.push_back(p);
      }
    }
  }
  auto records = list();
  ASSERT_EQ(records.size(), 6u);
  std::vector<std::string> expected = {(clips() / "A/clip-2.mp4").string()};
  expected.insert(expected.end(), listing_order.begin(), listing_order.end());
  expected.push_back((clips() / "B/clip-1.mp4").string());
  expected.push_back((clips() / "B/clip-3.mp4").string());
  EXPECT_EQ(paths(records), expected);
  EXPECT_EQ(records.back().created_ms, 0u) << "before 1970";
  EXPECT_EQ(records[0].duration_ms, 0u);
  EXPECT_TRUE(records[0].audio_tracks.empty());
  EXPECT_EQ(records[0].size_bytes, 7u);
}

TEST_F(ClipList, AMoovPastTheFirst16KiBGivesNoInformation) {
  std::string late = ftyp() + box("free", std::string(kClipHeadBytes, '\0')) + box("moov", mvhd_v0(1000, 5) + trak(1, "soun", "A"));
  put(clips() / "G/clip-1.mp4", late);
  std::string edge = ftyp() + box("moov", mvhd_v0(1000, 5) + trak(1, "soun", "A"));
  const size_t cut = ftyp().size();
  edge = edge.substr(0, cut) + box("free", std::string(kClipHeadBytes - 8 - edge.size(), '\0')) + edge.substr(cut);
  ASSERT_EQ(edge.size(), kClipHeadBytes);
  put(clips() / "G/clip-2.mp4", edge);
  set_mtime(clips() / "G/clip-2.mp4", 10);
  auto records = list();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].duration_ms, 0u) << records[0].path;
  EXPECT_EQ(records[0].size_bytes, late.size());
  EXPECT_EQ(records[1].duration_ms, 5u) << "a moov that ends at 16 KiB is read";
  EXPECT_EQ(records[1].audio_tracks, std::vector<std::string>{"A"});
}

TEST_F(ClipList, TheListStaysInsideTheClipsFolder) {
  const stdfs::path out = root() / "outside";
  put(out / "G/clip-1.mp4", clip_bytes_);
  put(out / "clip-2.mp4", clip_bytes_);
  put(clips() / "Real/clip-3.mp4", clip_bytes_);
  link(out / "G", clips() / "Escape");                        // game folder leading out
  link(clips() / "Real", clips() / "Alias");                  // game folder leading in
  link(out / "clip-2.mp4", clips() / "Real/clip-4.mp4");      // clip leading out
  link(clips() / "Real/clip-3.mp4", clips() / "Real/clip-5.mp4");  // clip leading in
  fifo(clips() / "Real/clip-6.mp4");
  stdfs::create_directories(clips() / "Real/clip-7.mp4");
  link(out / "G/clip-1.mp4", clips() / "clip-8.mp4");
  auto records = list();
  std::map<std::string, ClipRecord> by_path;
  for (auto& r : records) by_path[r.path] = r;
  std::vector<std::string> seen;
  for (auto& [p, r] : by_path) seen.push_back(p);
  // The folder Alias leads to is listed once, as itself.
  EXPECT_EQ(seen, (std::vector<std::string>{(clips() / "Real/clip-3.mp4").string(),
                                            (clips() / "Real/clip-5.mp4").string()}));
  const auto& real = by_path[(clips() / "Real/clip-3.mp4").string()];
  EXPECT_EQ(real.duration_ms, 4321u);
  // A link is listed as what reading it gives: the clip it leads to.
  const auto& linked = by_path[(clips() / "Real/clip-5.mp4").string()];
  EXPECT_EQ(linked.duration_ms, 4321u);
  EXPECT_EQ(linked.audio_tracks, real.audio_tracks);
  EXPECT_EQ(linked.size_bytes, clip_bytes_.size());
  EXPECT_EQ(linked.created_ms, real.created_ms);
}

// A game folder reached by several names is listed once, by its own name where it has one and
// else by the first link to it (by name); a link to a folder inside a game folder that no
// other entry lists is listed by the link's name.
TEST_F(ClipList, AFolderReachedBySeveralNamesIsListedOnce) {
  put(clips() / "Real/clip-1.mp4", clip_bytes_);
  put(clips() / "Store/Nested/clip-2.mp4", clip_bytes_);
  link(clips() / "Real", clips() / "A-alias");
  link(clips() / "Real", clips() / "Z-alias");
  link(clips() / "Store/Nested", clips() / "M-nested");
  link(clips() / "Store/Nested", clips() / "N-nested");
  link(clips() / "A-alias", clips() / "B-alias-of-alias");
  auto records = list();
  std::vector<std::string> seen = paths(records);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{(clips() / "M-nested/clip-2.mp4").string(),
                                            (clips() / "Real/clip-1.mp4").string()}));
}

// Only clip files are listed: an item named like a clip that is a folder, a FIFO or a socket,
// or a link to one, is left out and never opened (a FIFO's open would wait for a writer), and the
// listing says how many it left out and why, naming the first. Each item is said once: a later
// listing says only what it leaves out anew, and an item again once it was gone and came back.
TEST_F(ClipList, WhatIsNoClipFileIsLeftOutAndSaidOnce) {
  put(clips() / "G/clip-1.mp4", clip_bytes_);
  fifo(clips() / "G/clip-2.mp4");
  stdfs::create_directories(clips() / "G/clip-3.mp4");
  link(clips() / "G/clip-3.mp4", clips() / "G/clip-4.mp4");
  link(clips() / "G/clip-2.mp4", clips() / "G/clip-5.mp4");
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    const std::string path = (clips() / "G/clip-6.mp4").string();
    ASSERT_LT(path.size(), sizeof(at.sun_path));
    std::memcpy(at.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0) << std::strerror(errno);
    ::close(fd);
  }
  const std::string g = (clips() / "G").string();
  const std::set<std::string> why = {g + "/clip-2.mp4 is a FIFO, a device or a socket", g + "/clip-3.mp4 is a folder",
                                     g + "/clip-4.mp4 is a link to a folder",
                                     g + "/clip-5.mp4 is a link to a FIFO, a device or a socket",
                                     g + "/clip-6.mp4 is a FIFO, a device or a socket"};
  const std::string head = "[ClipList] the list of " + clips().string() +
                           " leaves out 5 item(s) named like clips that are no regular files, the first: ";
  {
    test::LogCapture log;
    EXPECT_EQ(paths(list()), std::vector<std::string>{g + "/clip-1.mp4"});
    const auto said = log.messages(kClipListLogTarget);
    ASSERT_EQ(said.size(), 1u) << "one line for the listing";
    ASSERT_EQ(said[0].rfind(head, 0), 0u) << said[0];
    EXPECT_EQ(why.count(said[0].substr(head.size())), 1u) << said[0];
  }
  // Each later listing says what it leaves out anew, and nothing when there is nothing new.
  const std::string more = "[ClipList] the list of " + clips().string() +
                           " leaves out 1 more item(s) named like clips that are no regular files (6 in all), the first: " +
                           g + "/clip-7.mp4 is a folder";
  const struct {
    const char* step;
    std::function<void()> change;
    std::vector<std::string> said;
  } steps[] = {
      {"listed again", [] {}, {}},
      {"a folder more", [&] { stdfs::create_directories(clips() / "G/clip-7.mp4"); }, {more}},
      {"listed again with it", [] {}, {}},
      {"that folder gone", [&] { stdfs::remove(clips() / "G/clip-7.mp4"); }, {}},
      {"that folder back", [&] { stdfs::create_directories(clips() / "G/clip-7.mp4"); }, {more}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    step.change();
    test::LogCapture log;
    EXPECT_EQ(paths(list()), std::vector<std::string>{g + "/clip-1.mp4"});
    EXPECT_EQ(log.messages(kClipListLogTarget), step.said);
  }
}

// A clip file that something else has taken the place of between the folder's read and the
// clip's open (here a FIFO) is left out, said as such, and its open does not wait.
TEST_F(ClipList, AClipSwappedForAFifoWhileTheFolderIsReadIsLeftOut) {
  put(clips() / "G/clip-1.mp4", clip_bytes_);
  // The game folder's first entry is read, then the listing waits (the clips folder's entry "G"
  // was the first call).
  os::sim::Fault hang;
  hang.call = "FindNextFileW";
  hang.kind = os::sim::FaultKind::Hang;
  hang.nth = 2;
  os::sim::FaultPlan::global().add(hang);
  test::LogCapture log;
  std::vector<ClipRecord> records;
  test::JoinedThread lister([&] { records = list(); }, [] { os::sim::FaultPlan::global().clear(); });
  ASSERT_TRUE(test::eventually([] { return os::sim::FaultPlan::global().calls("FindNextFileW") >= 2; }));
  stdfs::remove(clips() / "G/clip-1.mp4");
  fifo(clips() / "G/clip-1.mp4");
  os::sim::FaultPlan::global().clear();
  lister.join();
  EXPECT_TRUE(records.empty()) << records.size() << " listed";
  EXPECT_EQ(log.messages(kClipListLogTarget),
            std::vector<std::string>{"[ClipList] the list of " + clips().string() +
                                     " leaves out 1 item(s) named like clips that are no regular files, the first: " +
                                     (clips() / "G/clip-1.mp4").string() + " is a FIFO, a device or a socket"});
}

TEST_F(ClipList, RecordsSerialiseAsCompactEscapedJson) {
  const std::string game = "Quote\" back\\slash \x01 tab\t \xc3\xa9";
  put(clips() / game / "clip-1.mp4", clip_bytes_);
  put(clips() / "Bad\xff" / "clip-2.mp4", clip_bytes_);
  auto records = list();
  ASSERT_EQ(records.size(), 2u);
  std::string text = serialize_clip_records(records);
  EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(), text) << "compact, standard escapes";
  auto parsed = nlohmann::json::parse(text);
  ASSERT_EQ(parsed.size(), 2u);
  std::set<std::string> games;
  for (auto& r : parsed) {
    games.insert(r["game"].get<std::string>());
    EXPECT_EQ(r["path"].get<std::string>().rfind(clips().string(), 0), 0u);
    EXPECT_EQ(r.size(), 6u);
  }
  EXPECT_EQ(games, (std::set<std::string>{game, "Bad\xef\xbf\xbd"}));
  EXPECT_NE(text.find("\\u0001"), std::string::npos);
  EXPECT_NE(text.find("Quote\\\""), std::string::npos);
  EXPECT_NE(text.find("back\\\\slash"), std::string::npos);
}

// Mutated clip heads through the reader and the list: an answer or nothing, never a crash or a
// read outside the bytes (the sanitized run checks that), and every file is still listed.
TEST_F(ClipList, MutatedClipsGiveAnAnswerOrNothingAndAreStillListed) {
  const std::string large_size_moov =  // a moov with a 64-bit size field
      be32(1) + "moov" + be64(16 + mvhd_v1(1000, 99).size() + 8) + mvhd_v1(1000, 99) + box("free", "");
  const std::vector<std::string> seeds = {
      clip_bytes_,
      ftyp() + box("moov", mvhd_v1(90000, 1u << 31) + trak(2, "soun", "B") + trak(1, "soun", "A")),
      ftyp() + large_size_moov + box("mdat", std::string(64, 'm')),
  };
  std::mt19937_64 rng(20261215);
  auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  const uint32_t sizes[] = {0, 1, 7, 8, 9, 16, 0x7fffffff, 0xffffffff};
  int kept = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string bytes = seeds[pick(seeds.size())];
    for (uint64_t m = 0, n = 1 + pick(4); m < n && !bytes.empty(); ++m) {
      size_t at = pick(bytes.size());
      switch (pick(4)) {
        case 0: bytes[at] = static_cast<char>(rng()); break;
        case 1: {  // a length-like field at a box-aligned place
          at &= ~size_t{3};
          uint32_t v = pick(2) ? sizes[pick(std::size(sizes))] : static_cast<uint32_t>(bytes.size() - at);
          bytes.replace(at, std::min<size_t>(4, bytes.size() - at), be32(v).substr(0, std::min<size_t>(4, bytes.size() - at)));
          break;
        }
        case 2: bytes.resize(at); break;
        default: bytes.insert(at, std::string(1 + pick(32), static_cast<char>(rng()))); break;
      }
    }
    ASSERT_TRUE(clip_info_fuzz::head(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())))
        << "mutation " << i;
    if (i % 100 == 0) put(clips() / "G" / fmt::format("clip-{}.mp4", i), bytes), ++kept;
  }
  auto records = list();
  ASSERT_EQ(records.size(), static_cast<size_t>(kept));
  for (const auto& r : records) EXPECT_EQ(r.size_bytes, stdfs::file_size(r.path)) << r.path;
}

// --- real files --------------------------------------------------------------------------------

std::string clipfs_run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(("exec </dev/null; " + command).c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(ClipList, RecordsOfFfmpegFilesAgreeWithFfprobe) {
  if (clipfs_run("command -v ffmpeg; command -v ffprobe").find("ffprobe") == std::string::npos) {
    GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  }
  struct Row {
    const char* name;
    const char* seconds;
    const char* streams;  // maps and handler names
    const char* layout;
  };
  const char* two = "-map 0 -map 1 -map 2 -metadata:s:a:0 handler_name=Friends -metadata:s:a:1 handler_name=Mic";
  const std::vector<Row> rows = {
      {"clip-1.mp4", "2.5", two, "-movflags +faststart"},
      {"clip-2.mp4", "1.2", "-map 0 -map 2 -metadata:s:a:0 handler_name=Vedur\\ Audio", "-movflags +faststart"},
      {"clip-3.mp4", "0.8", two, "-movflags frag_keyframe+empty_moov+default_base_moof"},
  };
  // One ffmpeg run writes every file.
  std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=f=440:r=48000 "
      "-f lavfi -i sine=f=660:r=48000";
  stdfs::create_directories(clips() / "Game");
  for (const Row& r : rows) {
    cmd += fmt::format(" -t {} {} -c:v mpeg4 -g 5 -c:a aac {} '{}'", r.seconds, r.streams, r.layout,
                       (clips() / "Game" / r.name).string());
  }
  ASSERT_EQ(clipfs_run(cmd + " 2>&1"), "") << cmd;
  auto records = list();
  ASSERT_EQ(records.size(), rows.size());
  for (const auto& record : records) {
    auto probe = nlohmann::json::parse(clipfs_run(fmt::format(
        "ffprobe -v error -show_entries format=duration:stream=codec_type:stream_tags=handler_name -of json '{}'",
        record.path)));
    std::vector<std::string> handlers;
    for (auto& s : probe["streams"]) {
      if (s["codec_type"] == "audio") handlers.push_back(s["tags"]["handler_name"].get<std::string>());
    }
    EXPECT_EQ(record.audio_tracks, handlers) << record.path;
    if (record.path.find("clip-3") != std::string::npos) {
      // An empty moov declares no duration; ffprobe adds up the fragments instead.
      EXPECT_EQ(record.duration_ms, 0u);
      continue;
    }
    double seconds = std::stod(probe["format"]["duration"].get<std::string>());
    EXPECT_NEAR(static_cast<double>(record.duration_ms), seconds * 1000, 1.0) << record.path;
    EXPECT_EQ(record.size_bytes, stdfs::file_size(record.path));
  }
}

}  // namespace
}  // namespace vedur::capture::clips
