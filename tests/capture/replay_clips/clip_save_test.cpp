// Clip save and clip trigger: the press tests on a virtual clock, what a failed and a
// successful hotkey save report, the page's save, and the clip file on disk: exclusive
// temporary name, flushed, moved in without replacing, beneath the clips folder, no link
// followed, whole clips or none under faults.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "capture/clips/clip_cut.h"
#include "capture/clips/clip_save.h"
#include "capture/clips/replay_session.h"
#include "core/log.h"
#include "core/memory.h"
#include "os/shell/headless_app.h"
#include "os/shell/thread_contract.h"
#include "os/sim/fault_plan.h"
#include "replay_clips_support.h"
#include "scripted_ring_threads.h"
#include "support/files.h"
#include "support/gate.h"
#include "support/joined_thread.h"
#include "support/log_capture.h"
#include "support/quiet.h"
#include "support/wait.h"

namespace vedur::capture::clips {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class F>
bool save_eventually(F cond) {
  return test::eventually(cond);
}

// The names in a folder, sorted.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

void put_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class FaultReset {
 public:
  FaultReset() { os::sim::FaultPlan::global().reset(); }
  ~FaultReset() { os::sim::FaultPlan::global().reset(); }
};

// What the save reported, in order.
struct SaveReports {
  std::mutex m;
  std::vector<std::string> order;  // "toast", "event:<name>", "cue"
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<ClipToast> toasts;
  std::vector<std::thread::id> threads;  // of each toast and event
  int cues = 0;
  int cuts = 0;
  size_t count(const std::string& what) {
    std::lock_guard lock(m);
    return static_cast<size_t>(std::count(order.begin(), order.end(), what));
  }
};

class ClipSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClipSaveDeps d;
    d.clock = &clock_;
    d.runtime = &runtime_;
    d.detect_game_exe = [this] { return label_; };
    d.resolve_clips_dir = [this]() -> Result<fs::path> { return clips_; };
    d.cut = [this](const ClipSink& sink) -> Result<ClipCutWritten> {
      {
        std::lock_guard lock(reports_.m);
        ++reports_.cuts;
      }
      if (hold_cuts_) gate_->enter();
      if (cut_error_) return Err(*cut_error_);
      if (auto st = sink(std::span(reinterpret_cast<const uint8_t*>(clip_bytes_.data()), clip_bytes_.size())); !st) {
        return Err(st.error());
      }
      return ClipCutWritten{clip_bytes_.size(), 30'033};
    };
    d.play_cue = [this] {
      std::lock_guard lock(reports_.m);
      ++reports_.cues;
      reports_.order.push_back("cue");
    };
    d.post_toast = [this](ClipToast t) {
      std::lock_guard lock(reports_.m);
      reports_.toasts.push_back(t);
      reports_.order.push_back("toast");
      reports_.threads.push_back(std::this_thread::get_id());
    };
    d.with_main_window_focus = [this](std::function<void(bool)> then) {
      {
        std::lock_guard lock(reports_.m);
        if (hold_focus_) {
          focus_asked_.push_back(std::move(then));
          return;
        }
      }
      then(focused_.load());
    };
    d.emit = [this](std::string_view event, std::string payload) -> Status {
      std::lock_guard lock(reports_.m);
      reports_.events.emplace_back(std::string(event), payload);
      reports_.order.push_back("event:" + std::string(event));
      reports_.threads.push_back(std::this_thread::get_id());
      if (emit_fails_) return Err("no page");
      return Ok();
    };
    d.foreground_label = [] { return std::string("game.exe"); };
    deps_ = d;
    saver_ = std::make_shared<ClipSaver>(d);
  }
  void TearDown() override { gate_->open(); }

  replay_test::TempDir tmp_;
  fs::path clips_ = tmp_.path() / "clips";
  core::VirtualClock clock_{core::WallTime(std::chrono::milliseconds(1'700'000'000'123)), false};
  core::Runtime runtime_{2, 8};
  std::optional<std::string> label_;
  std::optional<std::string> cut_error_;
  std::string clip_bytes_ = std::string(4096, 'v');
  std::atomic<bool> hold_cuts_{false};
  std::atomic<bool> focused_{false};
  bool hold_focus_ = false;  // the focus questions wait in focus_asked_ (under reports_.m)
  std::vector<std::function<void(bool)>> focus_asked_;
  std::atomic<bool> emit_fails_{false};
  std::shared_ptr<test::Gate> gate_ = std::make_shared<test::Gate>();
  SaveReports reports_;
  test::LogCapture logs_{core::log::Level::Info};
  ClipSaveDeps deps_;
  std::shared_ptr<ClipSaver> saver_;
};

TEST_F(ClipSaveTest, BounceTable) {
  // Saves end at once (replay is off), so only the 400 ms test decides.
  cut_error_ = "instant replay is not running";
  struct Press {
    core::Duration at;  // since the first press
    bool saves;
  };
  const Press presses[] = {
      {0ms, true},
      {300ms, false},  // a bounce; the last press stays at 0
      {500ms, true},   // 500 ms after the last accepted press
      {800ms, false},  // 300 ms after it
      {900ms, true},   // exactly 400 ms after it
      {1299ms, false},
      {1300ms, true},
  };
  const core::Instant start = clock_.now();
  size_t saves = 0;
  for (const Press& p : presses) {
    clock_.advance(start + p.at - clock_.now());
    saver_->request_clip_save("raw-input");
    if (p.saves) ++saves;
    ASSERT_TRUE(save_eventually([&] { return reports_.count("event:replay-clip-error") == saves; }))
        << "press at " << p.at.count();
    EXPECT_EQ(reports_.count("event:replay-clip-error"), saves) << "press at " << p.at.count();
  }
  EXPECT_EQ(logs_.matching("[Replay] clip bind pressed via raw-input (foreground: game.exe)").size(), saves);
}

TEST_F(ClipSaveTest, RunningSaveTable) {
  hold_cuts_ = true;
  test::OpenOnExit release(*gate_);
  struct Press {
    core::Duration at;
    int cuts_after;
    std::string warning;  // the "never finished" warning this press logs, if any
  };
  const Press presses[] = {
      {0s, 1, ""},
      {5s, 1, ""},  // passes the 400 ms test, dropped while the save runs, no log
      {20s, 2, "[Replay] previous clip never finished (20.0s ago) — taking the press anyway"},
      {25s, 2, ""},  // the second save began at 20 s
      {45s, 3, "[Replay] previous clip never finished (25.0s ago) — taking the press anyway"},
  };
  const core::Instant start = clock_.now();
  for (const Press& p : presses) {
    logs_.clear();
    clock_.advance(start + p.at - clock_.now());
    saver_->request_clip_save("os-hotkey");
    ASSERT_TRUE(gate_->wait_inside(p.cuts_after, test::kPatience));
    ASSERT_TRUE(test::settle());  // a wrongly started save would be counted by now
    std::lock_guard lock(reports_.m);
    EXPECT_EQ(reports_.cuts, p.cuts_after) << "press at " << p.at.count();
    auto warns = logs_.messages_at(core::log::Level::Warn);
    EXPECT_EQ(warns, p.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{p.warning});
    if (p.cuts_after == 1 && p.at > 0s) {
      EXPECT_TRUE(logs_.lines().empty());
    }
  }
  gate_->open();
  ASSERT_TRUE(save_eventually([&] { return reports_.count("event:replay-clip-staged") == 3; }));
  // Every save has ended: the next press starts a save without a warning.
  logs_.clear();
  clock_.advance(1s);
  saver_->request_clip_save("os-hotkey");
  ASSERT_TRUE(save_eventually([&] { return reports_.count("event:replay-clip-staged") == 4; }));
  EXPECT_TRUE(logs_.messages_at(core::log::Level::Warn).empty());
}

// The window's focus is answered where it can be read (the event loop, here a thread of the
// test's): the toast and the event come from there, once the answer has come.
TEST_F(ClipSaveTest, FailedPressTable) {
  struct Row {
    bool focused;
    bool toast;
  };
  for (Row r : {Row{false, true}, Row{true, false}}) {
    SetUp();
    cut_error_ = "instant replay is not running";
    logs_.clear();
    {
      std::lock_guard lock(reports_.m);
      reports_.order.clear();
      reports_.events.clear();
      reports_.toasts.clear();
      reports_.threads.clear();
      hold_focus_ = true;
    }
    clock_.advance(1s);
    saver_->request_clip_save("raw-input");
    std::function<void(bool)> answer;
    ASSERT_TRUE(save_eventually([&] {
      std::lock_guard lock(reports_.m);
      if (focus_asked_.empty()) return false;
      answer = std::move(focus_asked_.back());
      focus_asked_.clear();
      return true;
    }));
    EXPECT_EQ(reports_.count("toast") + reports_.count("event:replay-clip-error"), 0u) << "before the answer";
    std::thread::id loop;
    std::thread([&] {
      loop = std::this_thread::get_id();
      answer(r.focused);
    }).join();
    ASSERT_EQ(reports_.count("event:replay-clip-error"), 1u);
    std::lock_guard lock(reports_.m);
    std::vector<std::string> want = {"event:replay-clip-error"};
    if (r.toast) want.insert(want.begin(), "toast");
    EXPECT_EQ(reports_.order, want) << "focused " << r.focused;  // no cue
    EXPECT_EQ(reports_.threads, std::vector<std::thread::id>(want.size(), loop)) << "reported where the focus was read";
    EXPECT_EQ(reports_.events.back().second, "\"instant replay is not running\"");
    EXPECT_EQ(logs_.messages_at(core::log::Level::Warn),
              std::vector<std::string>{"[Replay] hotkey clip failed: instant replay is not running"});
    if (r.toast) {
      const ClipToast& t = reports_.toasts.at(0);
      EXPECT_EQ(t.title, "Couldn't clip");
      EXPECT_EQ(t.body, "instant replay is not running");
      EXPECT_FALSE(t.context || t.icon_data || t.icon_key);
      EXPECT_EQ(t.tag, std::optional<std::string>("vedur-clip"));
      EXPECT_FALSE(t.suppress_popup);
      EXPECT_EQ(t.count, 1u);
    }
  }
}

TEST_F(ClipSaveTest, HotkeySaveWritesTheClipAndReportsItsRecord) {
  const std::string earlier = "earlier clip";
  put_file(clips_ / "game.exe" / "clip-5.mp4", earlier);
  label_ = "game.exe";
  saver_->request_clip_save("raw-input");
  ASSERT_TRUE(save_eventually([&] { return reports_.count("event:replay-clip-staged") == 1; }));
  std::lock_guard lock(reports_.m);
  EXPECT_EQ(reports_.order, (std::vector<std::string>{"cue", "event:replay-clip-staged"}));
  const fs::path want = clips_ / "game.exe" / "clip-1700000000123.mp4";
  ClipRecord record{want.string(), "game.exe", 30'033, 1'700'000'000'123, clip_bytes_.size(),
                    {"Game", "Friends", "Mic"}};
  EXPECT_EQ(reports_.events[0].second, serialize_clip_record(record));
  EXPECT_EQ(test::slurp(want), clip_bytes_);
  EXPECT_EQ(test::slurp(clips_ / "game.exe" / "clip-5.mp4"), earlier);
  EXPECT_EQ(names_in(clips_ / "game.exe"), (std::set<std::string>{"clip-5.mp4", "clip-1700000000123.mp4"}));
  EXPECT_EQ(logs_.matching("[Replay] staged 30033 ms under game.exe → " + want.string()).size(), 1u);
}

TEST_F(ClipSaveTest, FailedEmitOfAStagedClipIsLogged) {
  emit_fails_ = true;
  saver_->request_clip_save("raw-input");
  ASSERT_TRUE(save_eventually([&] { return reports_.count("event:replay-clip-staged") == 1; }));
  ASSERT_TRUE(save_eventually([&] {
    return !logs_.messages_at(core::log::Level::Error).empty();
  }));
  EXPECT_EQ(logs_.messages_at(core::log::Level::Error),
            std::vector<std::string>{"[Replay] failed to emit replay-clip-staged: no page — clip is on "
                                     "disk but the nav card won't show it"});
  EXPECT_TRUE(fs::exists(clips_ / "Desktop" / "clip-1700000000123.mp4"));
}

TEST_F(ClipSaveTest, PageSaveUsesNoSlotsEventsOrToast) {
  hold_cuts_ = true;
  test::OpenOnExit release(*gate_);
  saver_->request_clip_save("raw-input");  // a hotkey save running
  ASSERT_TRUE(gate_->wait_inside(1, test::kPatience));
  label_ = "Some: Game?";
  gate_->open();
  auto record = saver_->save_instant_replay_clip();
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->game, "Some  Game");
  EXPECT_EQ(fs::path(record->path).parent_path(), clips_ / "Some  Game");
  EXPECT_GE(reports_.count("cue"), 1u);
  ASSERT_TRUE(save_eventually([&] { return reports_.count("event:replay-clip-staged") == 1; }));
  // Only the hotkey save emitted; the page's save answered instead.
  EXPECT_EQ(reports_.count("event:replay-clip-staged"), 1u);
  EXPECT_EQ(logs_.matching("[Replay] in-app clip request (foreground: game.exe)").size(), 1u);

  cut_error_ = "nothing buffered yet";
  auto failed = saver_->save_instant_replay_clip();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "nothing buffered yet");
  EXPECT_EQ(reports_.count("event:replay-clip-error"), 0u);
  EXPECT_EQ(reports_.count("toast"), 0u);
}

TEST_F(ClipSaveTest, ASaveUnderWayFinishesWithWhatItStartedWith) {
  // The save waits once it has its clips folder; meanwhile the application lets go of what the
  // save uses (its exit), leaving only a refusal for saves that start later.
  ClipSaveDeps d = deps_;
  d.resolve_clips_dir = [this]() -> Result<fs::path> {
    gate_->enter();
    return clips_;
  };
  auto saver = std::make_shared<ClipSaver>(d);
  test::OpenOnExit release(*gate_);
  Result<ClipRecord> record = Err("the save did not run");
  test::JoinedThread saving([&] { record = saver->save_instant_replay_clip(); }, [this] { gate_->open(); });
  ASSERT_TRUE(gate_->wait_inside(1, test::kPatience));
  ClipSaveDeps ending;
  ending.resolve_clips_dir = []() -> Result<fs::path> { return Err("the application is shutting down"); };
  saver->set_deps(ending);
  gate_->open();
  saving.join();
  ASSERT_TRUE(record) << record.error();
  EXPECT_TRUE(fs::exists(record->path));
  EXPECT_EQ(reports_.count("cue"), 1u) << "the save played its cue";
  auto later = saver->save_instant_replay_clip();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "the application is shutting down");
}

// The hotkey's save reports its failure to the application it started for, even when that one
// let go of the save meanwhile (its exit).
TEST_F(ClipSaveTest, AHotkeySaveUnderWayReportsWhereItStarted) {
  hold_cuts_ = true;
  cut_error_ = "instant replay stopped: the application is shutting down";
  test::OpenOnExit release(*gate_);
  saver_->request_clip_save("os-hotkey");
  ASSERT_TRUE(gate_->wait_inside(1, test::kPatience));
  saver_->set_deps(ClipSaveDeps{});
  gate_->open();
  ASSERT_TRUE(save_eventually([&] { return reports_.count("event:replay-clip-error") == 1; }));
  std::lock_guard lock(reports_.m);
  EXPECT_EQ(reports_.order, (std::vector<std::string>{"toast", "event:replay-clip-error"}));
  EXPECT_EQ(reports_.events.back().second, "\"instant replay stopped: the application is shutting down\"");
}

TEST_F(ClipSaveTest, TwoSavesInOneMillisecondGetTwoNames) {
  // The wall clock does not move: every save reads the same millisecond.
  std::vector<Result<ClipRecord>> records(6);
  std::vector<std::thread> savers;
  for (auto& r : records) savers.emplace_back([&] { r = saver_->write_clip_task(clips_, std::nullopt); });
  for (auto& t : savers) t.join();
  std::set<std::string> names;
  for (auto& r : records) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(fs::path(r->path).filename().string(), fmt::format("clip-{}.mp4", r->created_ms));
    EXPECT_EQ(test::slurp(r->path), clip_bytes_);
    names.insert(fs::path(r->path).filename().string());
  }
  std::set<std::string> want;
  for (uint64_t ms = 1'700'000'000'123; ms < 1'700'000'000'129; ++ms) want.insert(fmt::format("clip-{}.mp4", ms));
  EXPECT_EQ(names, want);
  EXPECT_EQ(names_in(clips_ / "Desktop"), want);  // no temporary file left
}

// --- the file on disk under faults ------------------------------------------------------------

struct StageFixture {
  replay_test::TempDir tmp;
  fs::path clips = tmp.path() / "clips";
  fs::path game = clips / "game";
  std::string earlier = std::string(1000, 'e');
  StageFixture() { put_file(game / "clip-1.mp4", earlier); }
  void expect_untouched(const std::set<std::string>& extra = {}) {
    std::set<std::string> want = {"clip-1.mp4"};
    want.insert(extra.begin(), extra.end());
    EXPECT_EQ(names_in(game), want);
    EXPECT_EQ(test::slurp(game / "clip-1.mp4"), earlier);
  }
};

uint64_t fixed_ms() { return 1'700'000'000'000; }

TEST(StageClipFile, FaultTable) {
  FaultReset reset;
  struct Row {
    std::string call;
    uint64_t nth;
    uint32_t code;
    std::string want_prefix;
    std::string want_suffix;
  };
  const Row rows[] = {
      {"WriteFile", 3, ENOSPC, "write clip: write ", "No space left on device"},
      {"WriteFile", 1, EIO, "write clip: write ", "Input/output error"},
      {"CreateFileW", 1, EACCES, "write clip: create ", "Permission denied"},
      {"CreateDirectoryW", 1, EROFS, "create clips dir: create folder ", "Read-only file system"},
      {"CreateDirectoryW", 2, EACCES, "create clips dir: create folder ", "Permission denied"},
      {"FlushFileBuffers", 1, EIO, "write clip: flush ", "Input/output error"},
      {"FlushFileBuffers", 2, EIO, "write clip: flush folder ", "Input/output error"},
      {"MoveFileExW", 1, EROFS, "write clip: rename ", "Read-only file system"},
  };
  const std::string bytes(5 * (1 << 20) / 2, 'c');  // three write calls of at most 1 MiB
  for (const Row& r : rows) {
    SCOPED_TRACE(r.call + " #" + std::to_string(r.nth));
    StageFixture f;
    os::sim::FaultPlan::global().reset();
    os::sim::Fault fault;
    fault.call = r.call;
    fault.code = r.code;
    fault.nth = r.nth;
    os::sim::FaultPlan::global().add(fault);
    auto staged = stage_clip_file(f.clips, "game", fixed_ms, bytes);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().rfind(r.want_prefix, 0), 0u) << staged.error();
    EXPECT_TRUE(staged.error().ends_with(r.want_suffix)) << staged.error();
    f.expect_untouched();
  }
  // Without faults the same clip is written whole.
  os::sim::FaultPlan::global().reset();
  StageFixture f;
  auto staged = stage_clip_file(f.clips, "game", fixed_ms, bytes);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(test::slurp(staged->path), bytes);
  f.expect_untouched({"clip-1700000000000.mp4"});
}

TEST(StageClipFile, PlantedLinksAreNeverFollowed) {
  StageFixture f;
  replay_test::TempDir outside;
  const fs::path victim = outside.path() / "victim.txt";
  put_file(victim, "precious");

  // The final name is a link to a file elsewhere: it counts as taken.
  fs::create_symlink(victim, f.game / "clip-1700000000000.mp4");
  // The first temporary name too.
  fs::create_symlink(victim, f.game / ".clip-1700000000000-0.part");
  auto staged = stage_clip_file(f.clips, "game", fixed_ms, "new clip");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->created_ms, 1'700'000'000'001u);
  EXPECT_EQ(test::slurp(staged->path), "new clip");
  EXPECT_EQ(test::slurp(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(f.game / "clip-1700000000000.mp4"));
  EXPECT_TRUE(fs::is_symlink(f.game / ".clip-1700000000000-0.part"));

  // The game folder itself is a link: refused, nothing written through it.
  fs::create_directory_symlink(outside.path(), f.clips / "linked");
  auto refused = stage_clip_file(f.clips, "linked", fixed_ms, "new clip");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("create clips dir: ", 0), 0u) << refused.error();
  EXPECT_EQ(names_in(outside.path()), std::set<std::string>{"victim.txt"});
  EXPECT_EQ(test::slurp(f.game / "clip-1.mp4"), f.earlier);
}

TEST(StageClipFile, SmallTmpfsFillsUpWithoutHalfClips) {
  replay_test::TempDir mnt;
  if (::mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt.path()};
  const fs::path clips = mnt.path() / "clips";
  auto first = stage_clip_file(clips, "game", fixed_ms, std::string(600 * 1024, 'a'));
  ASSERT_TRUE(first) << first.error();
  auto second = stage_clip_file(clips, "game", fixed_ms, std::string(600 * 1024, 'b'));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().ends_with("No space left on device")) << second.error();
  EXPECT_EQ(names_in(clips / "game"), std::set<std::string>{"clip-1700000000000.mp4"});
  EXPECT_EQ(test::slurp(first->path), std::string(600 * 1024, 'a'));
  // Space freed by the failed save is there for the next one.
  auto third = stage_clip_file(clips, "game", fixed_ms, std::string(100 * 1024, 'c'));
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->created_ms, 1'700'000'000'001u);
}

TEST(StageClipFile, KilledMidSaveLeavesNoClipName) {
  FaultReset reset;
  StageFixture f;
  // The child hangs at its second write, with one chunk of the clip on disk.
  os::sim::Fault hang;
  hang.call = "WriteFile";
  hang.kind = os::sim::FaultKind::Hang;
  hang.nth = 2;
  os::sim::FaultPlan::global().add(hang);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)stage_clip_file(f.clips, "game", fixed_ms, std::string(3 << 20, 'k'));
    ::_exit(0);
  }
  os::sim::FaultPlan::global().reset();
  const fs::path part = f.game / ".clip-1700000000000-0.part";
  bool written = save_eventually([&] {
    std::error_code ec;
    return fs::file_size(part, ec) >= (1u << 20) && !ec;
  });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(written);
  EXPECT_TRUE(WIFSIGNALED(status));
  // Only the temporary file, which no listing takes for a clip, is left behind.
  f.expect_untouched({".clip-1700000000000-0.part"});
  EXPECT_FALSE(is_staged_clip_name(part));
  // The next save goes past it.
  auto next = stage_clip_file(f.clips, "game", fixed_ms, "next");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(test::slurp(next->path), "next");
}

// --- the clip streamed into its file ------------------------------------------------------------

std::span<const uint8_t> bytes_span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The temporary files in a folder (a missing folder has none).
std::set<std::string> part_files(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& name : names_in(dir)) {
    if (name.ends_with(".part")) out.insert(name);
  }
  return out;
}

// The clip reaches its file while it is still being made: what the cut has handed on is on the
// disk before its last piece exists, and nothing has the clip's name until the whole is there.
TEST(StageClipFile, TheClipIsOnDiskBeforeItsLastPieceIsMade) {
  StageFixture f;
  const std::string first(3 << 20, 'f'), small(1000, 's'), last(2 << 20, 'l');
  uint64_t on_disk_during = 0;
  std::set<std::string> names_during;
  auto staged = stage_clip_file(f.clips, "game", fixed_ms, [&](const ClipSink& sink) -> Status {
    if (auto st = sink(bytes_span(first)); !st) return st;
    if (auto st = sink(bytes_span(small)); !st) return st;
    std::error_code ec;
    on_disk_during = fs::file_size(f.game / ".clip-1700000000000-0.part", ec);
    names_during = names_in(f.game);
    return sink(bytes_span(last));
  });
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_GE(on_disk_during, first.size()) << "the first pieces were written as they came";
  EXPECT_EQ(names_during, (std::set<std::string>{"clip-1.mp4", ".clip-1700000000000-0.part"}));
  EXPECT_EQ(staged->size_bytes, first.size() + small.size() + last.size());
  EXPECT_EQ(test::slurp(staged->path), first + small + last);
  f.expect_untouched({"clip-1700000000000.mp4"});
}

// Whatever stops a clip part way leaves no file behind, and says why in the words of what
// stopped it: the cut's own refusal (then not even the folder is made), the writer's text, or
// the file's failure (which the writer hands back as it got it).
TEST(StageClipFile, AClipStoppedPartWayLeavesNothingBehind) {
  FaultReset reset;
  struct Row {
    std::string name;
    size_t pieces_before;  // of 1 MiB, handed on before the maker's own failure (if any)
    std::optional<std::string> maker_error;
    std::optional<os::sim::Fault> fault;
    std::string want_prefix;
  };
  os::sim::Fault full;
  full.call = "WriteFile";
  full.code = ENOSPC;
  full.nth = 2;
  os::sim::Fault no_folder;
  no_folder.call = "CreateDirectoryW";
  no_folder.code = EACCES;
  no_folder.nth = 2;
  const Row rows[] = {
      {"refused before its first byte", 0, "nothing buffered yet", std::nullopt, "nothing buffered yet"},
      {"the writer fails part way", 3, "clip too large: mdat size of 5000000000 does not fit", std::nullopt,
       "clip too large: mdat size"},
      {"the disk fills part way", 4, std::nullopt, full, "write clip: write "},
      {"the game folder cannot be made", 4, std::nullopt, no_folder, "create clips dir: create folder "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    os::sim::FaultPlan::global().reset();
    if (r.fault) os::sim::FaultPlan::global().add(*r.fault);
    replay_test::TempDir tmp;
    const fs::path clips = tmp.path() / "clips";
    const std::string piece(1 << 20, 'p');
    auto staged = stage_clip_file(clips, "game", fixed_ms, [&](const ClipSink& sink) -> Status {
      for (size_t i = 0; i < r.pieces_before; ++i) {
        if (auto st = sink(bytes_span(piece)); !st) return st;
      }
      if (r.maker_error) return Err(*r.maker_error);
      return Ok();
    });
    os::sim::FaultPlan::global().reset();
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().rfind(r.want_prefix, 0), 0u) << staged.error();
    if (r.pieces_before == 0) {
      EXPECT_FALSE(fs::exists(clips)) << "nothing was made for a clip refused at once";
    }
    EXPECT_EQ(part_files(clips / "game"), std::set<std::string>{});
    EXPECT_EQ(names_in(clips / "game"), std::set<std::string>{});
  }
}

// A keyframe group of made-up H.264: SPS, PPS and a slice, then `deltas` pictures.
std::vector<SharedBytes> stream_test_group(size_t picture_bytes, size_t deltas) {
  std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80,
                              0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65};
  key.resize(key.size() + picture_bytes, 0x5A);
  std::vector<SharedBytes> group = {share_bytes(key)};
  for (size_t i = 0; i < deltas; ++i) {
    std::vector<uint8_t> delta = {0, 0, 0, 1, 0x41};
    delta.resize(delta.size() + picture_bytes / 4, static_cast<uint8_t>(i + 1));
    group.push_back(share_bytes(delta));
  }
  return group;
}

// The product's save of a ring's clip: the file holds exactly the bytes the writer makes of the
// same selection, and the record its size and duration.
// The main window's focus, asked off the event loop (where a hotkey save ends), is read on the
// loop: no call breaks the window's thread contract, and the answer follows the window
// (focused, behind another one, closed). Once the loop has ended the answer is false, at once.
TEST(ClipSaveFocus, TheMainWindowsFocusIsReadOnTheEventLoop) {
  struct ContractRecorder {
    ContractRecorder() {
      os::shell::set_thread_contract_handler([this](std::string_view call) {
        std::lock_guard lock(m);
        broken.emplace_back(call);
      });
    }
    ~ContractRecorder() { os::shell::set_thread_contract_handler(nullptr); }
    std::mutex m;
    std::vector<std::string> broken;
  } contract;
  test::HeadlessApp app;
  ASSERT_TRUE(app.started) << app.started.error();
  const os::shell::AppHandle handle(app.core);
  const std::thread::id loop = app.on_loop([] { return std::this_thread::get_id(); });
  auto window = app.on_loop([&] { return *app.backend->create_window(context::MainWindowSpec{}); });
  auto& kept = static_cast<os::shell::headless::HeadlessWindow&>(*window);

  struct Answer {
    std::mutex m;
    std::optional<bool> focused;
    std::thread::id on;
  };
  auto ask = [&handle](Answer& answer) {
    with_main_window_focus(handle, [&answer](bool focused) {
      std::lock_guard lock(answer.m);
      answer.focused = focused;
      answer.on = std::this_thread::get_id();
    });
  };
  struct Row {
    const char* what;
    std::function<void()> on_loop;
    bool focused;
  };
  const Row rows[] = {
      {"focused", [&] { (void)kept.set_focus(); }, true},
      {"behind another window", [&] { kept.blur(); }, false},
      {"closed", [&] { app.backend->destroy_window("main"); }, false},
  };
  for (const Row& r : rows) {
    app.on_loop(r.on_loop);
    Answer answer;
    ask(answer);
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lock(answer.m);
      return answer.focused.has_value();
    })) << r.what;
    std::lock_guard lock(answer.m);
    EXPECT_EQ(*answer.focused, r.focused) << r.what;
    EXPECT_EQ(answer.on, loop) << r.what;
  }
  {
    std::lock_guard lock(contract.m);
    EXPECT_EQ(contract.broken, std::vector<std::string>{});
  }

  ASSERT_TRUE(app.backend->post([&] { app.backend->stop_loop(); }));
  ASSERT_TRUE(app.wait_loop_ended());
  Answer answer;
  ask(answer);
  std::lock_guard lock(answer.m);
  EXPECT_EQ(answer.focused, std::optional<bool>(false));
  EXPECT_EQ(answer.on, std::this_thread::get_id());
}

TEST(ClipSaveStream, TheSavedFileIsTheWritersClipOfTheRing) {
  core::VirtualClock clock{core::WallTime(std::chrono::milliseconds(1'700'000'000'123)), false};
  auto ring = ReplayRing::create(clock, 4'000'000, 30, true);
  ring->describe_stream({320, 180, 30, true, false});
  const auto group = stream_test_group(600 * 1024, 29);
  for (uint64_t i = 0; i < 150; ++i) {
    ring->push_video(RingVideoSample{group[i % group.size()], i * 33'333, i % group.size() == 0});
  }
  const auto opus = share_bytes(std::vector<uint8_t>(320, 0xFC));
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(ring->push_audio({{opus, opus, opus}}));
  ReplayCutSources sources{[] { return std::optional<std::string>(); },
                           [ring](const std::function<void(ReplayRing*)>& body) { body(ring.get()); },
                           [] { return true; }, [] { return false; }};
  auto selected = ring->read([](const RingState& state) { return select_clip(state); });
  ASSERT_TRUE(selected) << selected.error();
  auto whole = write_clip_mp4(selected->input);
  ASSERT_TRUE(whole) << whole.error();

  ClipSaveDeps d;
  d.clock = &clock;
  d.cut = [&](const ClipSink& sink) { return cut_replay_clip_to(sources, sink); };
  auto saver = std::make_shared<ClipSaver>(d);
  replay_test::TempDir tmp;
  auto record = saver->write_clip_task(tmp.path() / "clips", std::nullopt);
  ASSERT_TRUE(record) << record.error();
  const std::string file = test::slurp(record->path);
  EXPECT_TRUE(file == std::string(whole->begin(), whole->end()))
      << "the file differs from the writer's clip (" << file.size() << " against " << whole->size() << " bytes)";
  EXPECT_EQ(record->size_bytes, file.size());
  EXPECT_EQ(record->duration_ms, selected->duration_ms);
  EXPECT_EQ(part_files(tmp.path() / "clips" / "Desktop"), std::set<std::string>{});
}

// The program's own save (wired by wire_clip_save to the program's replay) streams the clip into
// its file as it is cut: halfway through the file, what it holds beyond the ring is its write
// buffer, never the clip. The program's replay runs here with ring threads that put a 10 s clip
// of made-up H.264 (about 8 MiB, its pictures shared, so the ring itself holds under 1 MiB) and
// its three tracks into the ring; the third write of the file hangs (a planned fault) while the
// test reads what the allocator has handed out.
TEST(ClipSaveStream, TheProgramsSaveNeverHoldsTheClipWhole) {
  if (core::memory_report().in_use == 0) GTEST_SKIP() << "this allocator reports nothing in use";
  FaultReset faults;
  struct Filled {
    std::mutex m;
    std::shared_ptr<ReplayRing> ring;
    int streams = 0;
  };
  auto filled = std::make_shared<Filled>();
  const auto group = stream_test_group(100 * 1024, 29);
  ReplayThreadStarts starts;
  starts.video = [filled, group](ReplayVideoLaunch start) -> Result<core::Thread> {
    return core::Thread::spawn("replay-video", [filled, group, ring = start.ring, stop = start.stop] {
      ring->describe_stream({320, 180, 30, true, false});
      for (uint64_t i = 0; i < 300; ++i) {
        ring->push_video(RingVideoSample{group[i % group.size()], i * 33'333, i % group.size() == 0});
      }
      {
        std::lock_guard lock(filled->m);
        filled->ring = ring;
        ++filled->streams;
      }
      while (!core::stop_requested(stop)) std::this_thread::sleep_for(1ms);
    });
  };
  starts.audio = [filled](std::shared_ptr<ReplayRing> ring, core::StopFlag stop) -> Result<core::Thread> {
    return core::Thread::spawn("replay-audio", [filled, ring, stop] {
      const auto opus = share_bytes(std::vector<uint8_t>(320, 0xFC));
      for (int i = 0; i < 500; ++i) (void)ring->push_audio({{opus, opus, opus}});
      {
        std::lock_guard lock(filled->m);
        ++filled->streams;
      }
      while (!core::stop_requested(stop)) std::this_thread::sleep_for(1ms);
    });
  };
  auto control = ReplayControl::global();
  control->set_thread_starts(starts);
  replay_test::TempDir tmp;
  ReplayRequest request;
  request.fps = 30;
  request.codec = "h264";
  request.window_seconds = 30;
  ASSERT_TRUE(control->start_instant_replay(request, [&]() -> Result<fs::path> { return tmp.path(); }));
  struct StopReplay {
    std::shared_ptr<ReplayControl> control;
    ~StopReplay() {
      control->stop_replay_sync_task();
      ClipSaver::global()->set_deps(ClipSaveDeps{});
    }
  } stop_replay{control};
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(filled->m);
    return filled->streams == 2;
  }));
  auto selected = filled->ring->read([](const RingState& state) { return select_clip(state); });
  ASSERT_TRUE(selected) << selected.error();
  auto whole = write_clip_mp4(selected->input);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_GT(whole->size(), 8u << 20);
  std::vector<uint8_t>().swap(*whole);

  wire_clip_save(os::shell::AppHandle(), {}, {}, {}, {});
  const uint64_t before = core::memory_report().in_use;
  os::sim::FaultPlan::global().add({.call = "WriteFile", .kind = os::sim::FaultKind::Hang, .nth = 3});
  std::optional<Result<ClipRecord>> record;
  {
    test::JoinedThread saver([&] { record = ClipSaver::global()->write_clip_task(tmp.path() / "clips", std::nullopt); },
                             [] { os::sim::FaultPlan::global().clear(); });
    ASSERT_TRUE(test::eventually([] { return os::sim::FaultPlan::global().calls("WriteFile") >= 3; }))
        << "the save never wrote a third piece";
    const uint64_t during = core::memory_report().in_use;
    os::sim::FaultPlan::global().clear();
    saver.join();
    EXPECT_LT(during, before + (4u << 20)) << "halfway through an 8 MiB clip the save holds "
                                           << (during - std::min(during, before)) / 1024 << " KiB more";
  }
  ASSERT_TRUE(record && *record) << (record ? record->error() : "no answer");
  // The file is the writer's clip of what the ring held.
  whole = write_clip_mp4(selected->input);
  ASSERT_TRUE(whole);
  const std::string file = test::slurp((*record)->path);
  EXPECT_TRUE(file == std::string(whole->begin(), whole->end()))
      << "the file differs from the writer's clip (" << file.size() << " against " << whole->size() << " bytes)";
  EXPECT_EQ((*record)->size_bytes, file.size());
  EXPECT_EQ((*record)->duration_ms, selected->duration_ms);
}

// Saves, stops and starts at once (the sanitizers watch the locks and the slots).
TEST(ReplayConcurrency, SaveStopStartAtOnce) {
  auto threads = std::make_shared<replay_test::ScriptedRingThreads>();
  ReplayDeps deps;
  deps.threads = threads->starts();
  deps.scan_games = [] { return std::optional<platform::DetectedGame>(); };
  deps.start_games_db_loader = [](const fs::path&) {};
  deps.primary_monitor_target = [] { return std::string("monitor:1"); };
  auto control = std::make_shared<ReplayControl>(deps);
  replay_test::TempDir tmp;
  ClipSaveDeps save_deps;
  save_deps.resolve_clips_dir = [&]() -> Result<fs::path> { return tmp.path() / "clips"; };
  save_deps.cut = [control](const ClipSink& sink) { return cut_replay_clip_to(control->cut_sources(), sink); };
  auto saver = std::make_shared<ClipSaver>(save_deps);
  AppDataDirFn app_data = [&]() -> Result<fs::path> { return tmp.path(); };

  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  std::set<std::string> allowed = {"instant replay is not running", "nothing buffered yet",
                                   "the ring is restarting — try again in a second"};
  std::mutex seen_mutex;
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back([&] {
      while (!done) {
        auto r = saver->save_instant_replay_clip();
        std::lock_guard lock(seen_mutex);
        seen.insert(r ? std::string("saved") : r.error());
      }
    });
  }
  workers.emplace_back([&] {
    ReplayRequest q;
    q.fps = 30;
    q.codec = "h264";
    q.window_seconds = 30;
    for (int i = 0; i < 30; ++i) {
      (void)control->start_instant_replay(q, app_data);
      std::this_thread::sleep_for(1ms);
      if (i % 2) {
        control->stop_replay_task();
      } else {
        control->stop_replay_sync_task();
      }
    }
  });
  workers.back().join();
  workers.pop_back();
  done = true;
  for (auto& w : workers) w.join();
  control->stop_replay_sync_task();
  EXPECT_EQ(threads->alive.load(), 0);
  for (const auto& s : seen) EXPECT_TRUE(allowed.count(s)) << s;
}

}  // namespace
}  // namespace vedur::capture::clips
