// Clips held whole in memory: the budget they share (order and turns by caller, waits, the share
// given back with the answer), reads bounded by the largest clip the replay can make and refused before reading
// past it, and a read through the real dispatcher whose share lasts as long as its answer.

#include "capture/clips/clip_memory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/clipfs/clipfs_fixture.h"
#include "core/memory.h"
#include "capture/clips/staged_access.h"
#include "os/fs/tree.h"
#include "os/shell/app.h"
#include "support/dispatched_answer.h"
#include "support/joined_thread.h"
#include "support/quiet.h"
#include "support/wait.h"

namespace vedur::capture::clips {
namespace {

namespace mfs = std::filesystem;
using namespace std::chrono_literals;

// A share asked for on its own thread, to be looked at once it is given or refused.
class Asker {
 public:
  Asker(ClipMemory& memory, uint64_t bytes, core::Duration wait = kClipMemoryWait)
      : thread_([this, &memory, bytes, wait] {
          auto got = memory.reserve(bytes, wait);
          std::lock_guard lock(mutex_);
          result_ = std::move(got);
        }) {}
  ~Asker() { thread_.join(); }
  bool done() {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }
  Result<std::shared_ptr<void>> take() {
    EXPECT_TRUE(test::eventually([&] { return done(); }));
    std::lock_guard lock(mutex_);
    return std::move(*result_);
  }

 private:
  std::mutex mutex_;
  std::optional<Result<std::shared_ptr<void>>> result_;
  std::thread thread_;
};

TEST(ClipMemory, SharesAreGivenInTheOrderAskedAndComeBackWithTheirLastCopy) {
  core::VirtualClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)), false);
  ClipMemory memory(100, &clock);
  auto first = memory.reserve(60);
  ASSERT_TRUE(first);
  EXPECT_EQ(memory.in_use(), 60u);
  // 50 does not fit beside 60; 10 would, but comes after the 50.
  Asker fifty(memory, 50);
  ASSERT_TRUE(test::eventually([&] { return memory.waiting() == 1; }));
  Asker ten(memory, 10);
  ASSERT_TRUE(test::eventually([&] { return memory.waiting() == 2; }));
  EXPECT_FALSE(fifty.done());
  EXPECT_FALSE(ten.done());
  // The answer's copies keep the share until the last one goes.
  std::shared_ptr<void> copy = *first;
  first->reset();
  EXPECT_EQ(memory.in_use(), 60u);
  copy.reset();
  auto got_fifty = fifty.take();
  auto got_ten = ten.take();
  ASSERT_TRUE(got_fifty);
  ASSERT_TRUE(got_ten);
  EXPECT_EQ(memory.in_use(), 60u);
  got_fifty->reset();
  got_ten->reset();
  EXPECT_EQ(memory.in_use(), 0u);
  // A count past the whole budget takes all of it, once all of it is free.
  auto all = memory.reserve(1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(memory.in_use(), 100u);
}

TEST(ClipMemory, AShareNotGivenInTimeIsRefusedAndLetsTheNextOneBy) {
  core::VirtualClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)), false);
  ClipMemory memory(100, &clock);
  auto held = memory.reserve(90);
  ASSERT_TRUE(held);
  Asker late(memory, 50, 60s);
  ASSERT_TRUE(test::eventually([&] { return memory.waiting() == 1; }));
  Asker small(memory, 10, 120s);
  ASSERT_TRUE(test::eventually([&] { return memory.waiting() == 2; }));
  clock.advance(60s);
  auto refused = late.take();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "not enough memory for 50 bytes of clips: 90 bytes are on their way to the page");
  // The one behind it fits and is no longer held up.
  auto given = small.take();
  ASSERT_TRUE(given);
  EXPECT_EQ(memory.in_use(), 100u);
}

// Shares given later, recorded as they come.
struct GivenLog {
  std::mutex mutex;
  std::vector<std::pair<int, Result<ClipMemory::Share>>> given;
  ClipMemory::Given to(int who) {
    return [this, who](Result<ClipMemory::Share> share) {
      std::lock_guard lock(mutex);
      given.emplace_back(who, std::move(share));
    };
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return given.size();
  }
};

// Threads of this process now.
size_t process_threads() { return core::memory_report().os_threads; }

// Descriptors this process holds open now.
size_t open_files() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : mfs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ClipMemory, SharesThatWaitHoldNoThreadAndAreGivenInOrder) {
  core::VirtualClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)), false);
  GivenLog log;  // outlives the budget, which refuses what still waits when it goes
  ClipMemory memory(100, &clock);
  auto all = memory.reserve(100);
  ASSERT_TRUE(all);
  const size_t threads_before = process_threads();
  constexpr int kWaiting = 64;
  for (int i = 0; i < kWaiting; ++i) memory.reserve_later(10, kClipMemoryWait, log.to(i));
  EXPECT_EQ(memory.waiting(), size_t{kWaiting});
  EXPECT_EQ(log.count(), 0u);
  EXPECT_LE(process_threads(), threads_before + 1) << "only the budget's own thread is added";
  all->reset();
  ASSERT_TRUE(test::eventually([&] { return log.count() == 10; }));
  std::lock_guard lock(log.mutex);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(log.given[i].first, i);
    EXPECT_TRUE(log.given[i].second);
  }
  EXPECT_EQ(memory.in_use(), 100u);
  EXPECT_EQ(memory.waiting(), size_t{kWaiting - 10});
}

// A waiting share whose caller has gone is refused when the budget next looks, and does not
// hold up those behind it.
TEST(ClipMemory, AWaitingShareWhoseCallerHasGoneIsRefusedAndLetsTheNextBy) {
  core::VirtualClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)), false);
  GivenLog log;
  ClipMemory memory(100, &clock);
  auto held = memory.reserve(90);
  ASSERT_TRUE(held);
  auto other = memory.reserve(5);
  ASSERT_TRUE(other);
  std::atomic<bool> first_gone{false};
  memory.reserve_later(50, kClipMemoryWait, log.to(1), [&] { return first_gone.load(); });
  memory.reserve_later(5, kClipMemoryWait, log.to(2), [] { return false; });
  ASSERT_EQ(memory.waiting(), 2u);
  first_gone = true;
  other->reset();  // room for the second, not for the first
  ASSERT_TRUE(test::eventually([&] { return log.count() == 2; }));
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.given[0].first, 1);
  ASSERT_FALSE(log.given[0].second);
  EXPECT_EQ(log.given[0].second.error(), "nobody waits for 50 bytes of clips any more");
  EXPECT_EQ(log.given[1].first, 2);
  EXPECT_TRUE(log.given[1].second);
  EXPECT_EQ(memory.in_use(), 95u);
}

// However many shares wait, each costs the budget a few looks: a share asked for behind others,
// or one given back, does not make the budget ask every waiting share whether its caller is
// still there (30 clients' thousands of reads waiting made each change a pass over all of them).
TEST(ClipMemory, EachWaitingShareCostsTheBudgetAFewLooksWhateverWaitsBesideIt) {
  core::VirtualClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)), false);
  constexpr int kBatches = 32;
  constexpr int kBatch = 64;
  constexpr int kWaiting = kBatches * kBatch;
  GivenLog log;
  ClipMemory memory(kWaiting, &clock);
  // The budget held as one-byte shares, given back a batch at a time below.
  std::vector<ClipMemory::Share> held;
  for (int i = 0; i < kWaiting; ++i) {
    auto share = memory.reserve(1);
    ASSERT_TRUE(share);
    held.push_back(std::move(*share));
  }
  auto asked = std::make_shared<std::atomic<uint64_t>>(0);
  auto still_there = [asked] {
    ++*asked;
    return false;
  };
  for (int b = 0; b < kBatches; ++b) {
    for (int i = 0; i < kBatch; ++i) memory.reserve_later(1, kClipMemoryWait, log.to(b * kBatch + i), still_there);
    ASSERT_TRUE(test::settle());
  }
  EXPECT_EQ(memory.waiting(), size_t{kWaiting});
  EXPECT_LE(asked->load(), uint64_t{kBatches}) << "shares waiting behind others were asked after";
  for (int b = 0; b < kBatches; ++b) {
    for (int i = 0; i < kBatch; ++i) held[b * kBatch + i].reset();
    ASSERT_TRUE(test::settle());
  }
  ASSERT_TRUE(test::eventually([&] { return log.count() == size_t{kWaiting}; }));
  // The budget asks about a front's caller once for each change it looks after (a share given
  // back, one asked for at the front): each share is asked as it is given, and as a front that
  // does not fit yet at most once for each share given back, however the budget's wakes fall.
  EXPECT_LE(asked->load(), uint64_t{kBatches + 2 * kWaiting})
      << "each share is asked about a few times, not once per change";
  std::lock_guard lock(log.mutex);
  for (int i = 0; i < kWaiting; ++i) {
    EXPECT_EQ(log.given[i].first, i);
    EXPECT_TRUE(log.given[i].second);
  }
}

// A waiting share whose caller has gone gives up its place within a second on the budget's
// clock, wherever it waits, though nothing else changes meanwhile.
TEST(ClipMemory, AWaitingShareWhoseCallerHasGoneLeavesWithinASecondWhereverItWaits) {
  core::VirtualClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)), false);
  GivenLog log;
  ClipMemory memory(100, &clock);
  auto held = memory.reserve(100);
  ASSERT_TRUE(held);
  std::atomic<bool> gone{false};
  memory.reserve_later(10, kClipMemoryWait, log.to(1), [] { return false; });
  memory.reserve_later(10, kClipMemoryWait, log.to(2), [&] { return gone.load(); });
  memory.reserve_later(10, kClipMemoryWait, log.to(3), [] { return false; });
  ASSERT_TRUE(test::settle());
  gone = true;
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(test::eventually([&] { return log.count() == 1; }));
  {
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.given[0].first, 2);
    ASSERT_FALSE(log.given[0].second);
    EXPECT_EQ(log.given[0].second.error(), "nobody waits for 10 bytes of clips any more");
  }
  EXPECT_EQ(memory.waiting(), 2u);
  held->reset();
  ASSERT_TRUE(test::eventually([&] { return log.count() == 3; }));
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.given[1].first, 1);
  EXPECT_EQ(log.given[2].first, 3);
}

// Shares that wait take turns by their caller's lane: once the share held is given back, the
// lane in turn is given its next share. A lane that has had no turn goes first (in the order the
// lanes came), then each in turn, one share at a time, and each lane's shares in the order asked:
// one caller's backlog never stands in front of another caller's one share.
TEST(ClipMemory, WaitingSharesTakeTurnsByLane) {
  core::VirtualClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)), false);
  GivenLog log;
  ClipMemory memory(100, &clock);
  constexpr core::Lane kMany = 7, kOne = 8, kTwo = 9;
  // Each share takes more than half: one is held at a time. The lane with many holds one and
  // has five waiting before the others ask.
  auto held = memory.reserve(60, kClipMemoryWait, kMany);
  ASSERT_TRUE(held);
  for (int i = 1; i <= 5; ++i) memory.reserve_later(60, kClipMemoryWait, log.to(100 + i), {}, kMany);
  memory.reserve_later(60, kClipMemoryWait, log.to(200), {}, kOne);
  memory.reserve_later(60, kClipMemoryWait, log.to(301), {}, kTwo);
  memory.reserve_later(60, kClipMemoryWait, log.to(302), {}, kTwo);
  ASSERT_EQ(memory.waiting(), 8u);
  ASSERT_TRUE(test::settle());
  EXPECT_EQ(log.count(), 0u);

  // Gives the share held back and answers the one given next.
  std::optional<ClipMemory::Share> holding = std::move(*held);
  auto next = [&]() -> int {
    const size_t before = log.count();
    holding.reset();
    if (!test::eventually([&] { return log.count() == before + 1; })) return -1;
    std::lock_guard lock(log.mutex);
    auto& [who, share] = log.given.back();
    if (!share) return -2;
    holding = std::move(*share);
    return who;
  };
  std::vector<int> order;
  for (int i = 0; i < 8; ++i) order.push_back(next());
  EXPECT_EQ(order, (std::vector<int>{200, 301, 101, 302, 102, 103, 104, 105}));
  EXPECT_EQ(memory.waiting(), 0u);
  EXPECT_EQ(memory.in_use(), 60u);
  holding.reset();
  EXPECT_EQ(memory.in_use(), 0u);
}

// A lane's share in turn waits for room, and callers that keep coming do not pass it: one that
// comes after a share was given since that lane's turn goes behind it, though its own share
// would fit now (else a stream of small clips could hold a large one back until its deadline).
TEST(ClipMemory, AShareWaitingForRoomIsNotPassedByCallersThatComeLater) {
  core::VirtualClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)), false);
  GivenLog log;
  ClipMemory memory(100, &clock);
  constexpr core::Lane kLarge = 7, kEarly = 8, kLate = 9;
  auto held = memory.reserve(40, kClipMemoryWait, kLarge);
  ASSERT_TRUE(held);
  memory.reserve_later(70, kClipMemoryWait, log.to(1), {}, kLarge);
  // A caller that comes before anything else was given goes first, and fits.
  memory.reserve_later(20, kClipMemoryWait, log.to(2), {}, kEarly);
  ASSERT_TRUE(test::eventually([&] { return log.count() == 1; }));
  std::optional<ClipMemory::Share> early;
  {
    std::lock_guard lock(log.mutex);
    ASSERT_EQ(log.given[0].first, 2);
    ASSERT_TRUE(log.given[0].second);
    early = std::move(*log.given[0].second);
  }
  // One that comes now waits behind the large share, though it would fit beside what is held,
  // also once the early one is given back.
  memory.reserve_later(10, kClipMemoryWait, log.to(3), {}, kLate);
  ASSERT_TRUE(test::settle());
  early.reset();
  ASSERT_TRUE(test::settle());
  EXPECT_EQ(log.count(), 1u);
  EXPECT_EQ(memory.in_use(), 40u);
  held->reset();
  ASSERT_TRUE(test::eventually([&] { return log.count() == 3; }));
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.given[1].first, 1);
  EXPECT_EQ(log.given[2].first, 3);
  EXPECT_TRUE(log.given[1].second && log.given[2].second);
  EXPECT_EQ(memory.in_use(), 80u);
}

// Taking turns changes nothing of a share's own wait: each one waiting in a lane is refused at
// its deadline, or within a second once its caller has gone, whatever its lane's turn, and the
// lanes after it have their turns as before.
TEST(ClipMemory, ALanesWaitingShareIsStillRefusedAtItsDeadlineOrOnceItsCallerHasGone) {
  core::VirtualClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)), false);
  GivenLog log;
  ClipMemory memory(100, &clock);
  constexpr core::Lane kMany = 7, kLate = 8, kGone = 9, kLast = 10;
  auto held = memory.reserve(100, kClipMemoryWait, kMany);
  ASSERT_TRUE(held);
  const auto there = [] { return false; };
  for (int i = 1; i <= 3; ++i) memory.reserve_later(50, kClipMemoryWait, log.to(100 + i), there, kMany);
  memory.reserve_later(50, std::chrono::seconds(30), log.to(200), there, kLate);
  std::atomic<bool> gone{false};
  memory.reserve_later(50, kClipMemoryWait, log.to(300), [&] { return gone.load(); }, kGone);
  memory.reserve_later(50, kClipMemoryWait, log.to(400), there, kLast);
  ASSERT_TRUE(test::settle());
  ASSERT_EQ(memory.waiting(), 6u);

  gone = true;
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(test::eventually([&] { return log.count() == 1; }));
  {
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.given[0].first, 300);
    ASSERT_FALSE(log.given[0].second);
    EXPECT_EQ(log.given[0].second.error(), "nobody waits for 50 bytes of clips any more");
  }
  // The share first in turn goes at its deadline.
  clock.advance(std::chrono::seconds(29));
  ASSERT_TRUE(test::eventually([&] { return log.count() == 2; }));
  {
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.given[1].first, 200);
    ASSERT_FALSE(log.given[1].second);
    EXPECT_EQ(log.given[1].second.error(), "not enough memory for 50 bytes of clips: 100 bytes are on their way to the page");
  }
  EXPECT_EQ(memory.waiting(), 4u);
  // The memory back: the last lane, which has had no turn, then the many's first share.
  held->reset();
  ASSERT_TRUE(test::eventually([&] { return log.count() == 4; }));
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.given[2].first, 400);
  EXPECT_EQ(log.given[3].first, 101);
  EXPECT_TRUE(log.given[2].second && log.given[3].second);
  EXPECT_EQ(memory.in_use(), 100u);
  EXPECT_EQ(memory.waiting(), 2u);
}

class ClipReadMemory : public test::ClipTree {
 protected:
  // The data folder is the test's own while it runs; the app core the dispatcher's calls carry.
  std::shared_ptr<os::shell::AppCore> app_core() {
    const char* before = std::getenv("XDG_DATA_HOME");
    data_home_before_ = before ? std::optional<std::string>(before) : std::nullopt;
    data_home_set_back_ = true;
    ::setenv("XDG_DATA_HOME", root().c_str(), 1);
    auto core = std::make_shared<os::shell::AppCore>();
    core->self = core;
    core->paths = std::make_unique<os::shell::Paths>("com.vedur.test");
    return core;
  }
  void TearDown() override {
    restore_data_home();
    test::ClipTree::TearDown();
  }
  void restore_data_home() {
    if (!data_home_set_back_) return;
    if (data_home_before_) {
      ::setenv("XDG_DATA_HOME", data_home_before_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    data_home_set_back_ = false;
  }
  std::optional<std::string> data_home_before_;
  bool data_home_set_back_ = false;

  mfs::path clip(const std::string& name) const { return default_clips() / "Desktop" / name; }
  CheckedClip checked(const mfs::path& path) {
    auto c = check_staged_clip(app_data(), path.string());
    EXPECT_TRUE(c) << c.error();
    return c.value_or(CheckedClip{});
  }
  // A file of `size` bytes with nothing of it on the disk.
  void sparse(const mfs::path& path, uint64_t size) {
    mfs::create_directories(path.parent_path());
    { std::ofstream touch(path); }
    mfs::resize_file(path, size);
  }
};

TEST_F(ClipReadMemory, AFileLargerThanAnyClipIsRefusedBeforeItIsRead) {
  const uint64_t sizes[] = {kLargestClipBytes + 1, uint64_t{4} << 30};
  for (uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const mfs::path path = clip("clip-" + std::to_string(size) + ".mp4");
    sparse(path, size);
    ClipMemory memory(kClipMemoryBytes);
    auto read = read_clip_held(checked(path), memory);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "read clip: " + path.string() + " holds " + std::to_string(size) +
                                " bytes, more than any clip (1610612736 bytes)");
    EXPECT_EQ(memory.in_use(), 0u);
    EXPECT_EQ(read_clip_task(checked(path)).error(), read.error());
  }
}

TEST_F(ClipReadMemory, ReadsPastTheBudgetWaitForEarlierClipsToReachThePage) {
  for (int i = 0; i < 3; ++i) put(clip("clip-" + std::to_string(i) + ".mp4"), std::string(1000, char('a' + i)));
  // Each clip's share: its 1000 bytes and their base64 text.
  const uint64_t share = clip_answer_bytes(1000);
  EXPECT_EQ(share, 2336u);
  ClipMemory memory(2 * share + 1000);
  auto first = read_clip_held(checked(clip("clip-0.mp4")), memory);
  auto second = read_clip_held(checked(clip("clip-1.mp4")), memory);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(memory.in_use(), 2 * share);
  std::optional<Result<HeldClipBytes>> third;
  std::mutex m;
  // Left early, the test gives the first share back so that the waiting read can end.
  test::JoinedThread reader(
      [&] {
        auto got = read_clip_held(checked(clip("clip-2.mp4")), memory);
        std::lock_guard lock(m);
        third = std::move(got);
      },
      [&] { first->share.reset(); });
  ASSERT_TRUE(test::eventually([&] { return memory.waiting() == 1; }));
  {
    std::lock_guard lock(m);
    EXPECT_FALSE(third.has_value()) << "the third clip waits for room";
  }
  first->share.reset();  // the first clip has reached the page
  reader.join();
  ASSERT_TRUE(third && *third) << (third ? third->error() : "");
  EXPECT_EQ(std::string((*third)->bytes.begin(), (*third)->bytes.end()), std::string(1000, 'c'));
  EXPECT_EQ(memory.in_use(), 2 * share);
}

// The file is opened again once the share is given: a clip that grew past what its share
// covers while the read waited is refused, not read past its share. Both reads that wait: one
// holding its thread (read_clip_held), and read_local_clip through the real dispatcher, which
// holds none and reopens the clip on the blocking pool.
TEST_F(ClipReadMemory, AClipThatGrewWhileItsReadWaitedIsRefused) {
  const auto refusal = [](const mfs::path& path) {
    return "read clip: " + path.string() + " changed while the read waited for clip memory (1000 bytes, now 2000)";
  };
  {
    SCOPED_TRACE("a read holding its thread");
    const mfs::path path = clip("clip-9.mp4");
    put(path, std::string(1000, 'g'));
    ClipMemory memory(clip_answer_bytes(1000));
    auto held = memory.reserve(1);
    ASSERT_TRUE(held);
    std::optional<Result<HeldClipBytes>> read;
    std::mutex m;
    test::JoinedThread reader(
        [&] {
          auto got = read_clip_held(checked(path), memory);
          std::lock_guard lock(m);
          read = std::move(got);
        },
        [&] { held->reset(); });
    ASSERT_TRUE(test::eventually([&] { return memory.waiting() == 1; }));
    put(path, std::string(2000, 'g'));
    held->reset();
    reader.join();
    ASSERT_TRUE(read && !*read);
    EXPECT_EQ(read->error(), refusal(path));
    EXPECT_EQ(memory.in_use(), 0u);
  }
  {
    SCOPED_TRACE("read_local_clip through the dispatcher");
    auto core = app_core();
    const mfs::path path = root() / "com.vedur.test" / "clips" / "Desktop" / "clip-9.mp4";
    put(path, std::string(1000, 'g'));
    ClipMemory& memory = ClipMemory::global();
    auto all = memory.reserve(UINT64_MAX);  // the whole budget, as a client that does not read holds it
    ASSERT_TRUE(all) << all.error();
    const size_t waiting_before = memory.waiting();
    struct Answers {
      std::mutex m;
      std::optional<os::shell::Answer> answer;
      uint64_t in_use_when_answered = 0;
    };
    auto got = std::make_shared<Answers>();
    os::shell::CommandRequest r;
    r.name = "read_local_clip";
    r.payload = nlohmann::json{{"path", path.string()}};
    r.app = os::shell::AppHandle(core);
    r.responder = os::shell::Responder(r.name, [got, &memory](os::shell::Answer a) {
      const uint64_t in_use = memory.in_use();
      std::lock_guard lock(got->m);
      got->answer = std::move(a);
      got->in_use_when_answered = in_use;
    });
    ASSERT_TRUE(shell::dispatch_command(std::move(r)));
    ASSERT_TRUE(test::eventually([&] { return memory.waiting() == waiting_before + 1; }));
    put(path, std::string(2000, 'g'));
    all->reset();
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lock(got->m);
      return got->answer.has_value();
    }));
    restore_data_home();
    std::lock_guard lock(got->m);
    ASSERT_EQ(got->answer->kind, os::shell::Answer::Kind::Reject) << got->answer->json;
    EXPECT_EQ(got->answer->json, nlohmann::json(refusal(path)).dump());
    EXPECT_EQ(got->in_use_when_answered, 0u) << "the share went back before the refusal was answered";
  }
}

TEST(ClipReadLimit, AReadStopsOneBytePastItsLimit) {
  struct Row {
    size_t file;
    uint64_t limit;
    bool whole;
  };
  const Row rows[] = {{0, 0, true}, {10, 10, true}, {10, 9, false}, {200'000, 199'999, false},
                      {200'000, UINT64_MAX, true}};
  const mfs::path dir = mfs::temp_directory_path() / ("vedur-read-limit-" + std::to_string(::getpid()));
  mfs::create_directories(dir);
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.file) + " bytes, limit " + std::to_string(r.limit));
    std::string bytes(r.file, 'r');
    std::ofstream(dir / "f.bin", std::ios::binary | std::ios::trunc) << bytes;
    auto folder = os::fs::open_dir_nofollow(dir);
    ASSERT_TRUE(folder);
    auto file = os::fs::open_file_beneath(*folder, "f.bin");
    ASSERT_TRUE(file);
    auto read = file->read_to_end(r.limit);
    if (r.whole) {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(read->size(), r.file);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().code, EFBIG);
      EXPECT_EQ(read.error().text, "read f.bin: larger than " + std::to_string(r.limit) + " bytes");
    }
  }
  mfs::remove_all(dir);
}

// read_local_clip through the real dispatcher: the answer carries the clip's share of the
// program's budget, which goes back when the transport lets the answer go.
TEST_F(ClipReadMemory, AReadsShareLastsAsLongAsItsAnswer) {
  const std::string bytes(4096, 'q');
  auto core = app_core();
  const mfs::path staged = root() / "com.vedur.test" / "clips" / "Desktop" / "clip-5.mp4";
  put(staged, bytes);

  os::shell::CommandRequest r;
  r.name = "read_local_clip";
  r.payload = nlohmann::json{{"path", staged.string()}};
  r.app = os::shell::AppHandle(core);
  const uint64_t in_use = ClipMemory::global().in_use();
  auto answer = test::dispatch_and_wait(std::move(r));
  restore_data_home();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->kind, os::shell::Answer::Kind::Bytes) << answer->json;
  EXPECT_EQ(std::string(answer->bytes.begin(), answer->bytes.end()), bytes);
  EXPECT_GT(answer->hold.use_count(), 0) << "the answer carries its share";
  EXPECT_EQ(ClipMemory::global().in_use(), in_use + clip_answer_bytes(bytes.size()));
  answer.reset();
  EXPECT_EQ(ClipMemory::global().in_use(), in_use);
}

// Many read_local_clip calls waiting for clip memory, through the real dispatcher: none holds a
// thread (a worker, a blocking thread) or its clip's file while it waits, and each is answered
// with its clip once the memory is back.
TEST_F(ClipReadMemory, ReadsWaitingForClipMemoryHoldNoThreadAndNoFile) {
  auto core = app_core();
  const mfs::path staged = root() / "com.vedur.test" / "clips" / "Desktop" / "clip-6.mp4";
  const std::string bytes(2048, 'w');
  put(staged, bytes);

  ClipMemory& memory = ClipMemory::global();
  auto all = memory.reserve(UINT64_MAX);  // the whole budget, as a client that does not read holds it
  ASSERT_TRUE(all) << all.error();
  const size_t waiting_before = memory.waiting();
  (void)core::Runtime::global();  // its workers run before the count
  const size_t threads_before = process_threads();
  const size_t files_before = open_files();

  constexpr size_t kReads = 48;
  // Held by the calls too: an answer that comes after a failed test finds it.
  struct Answers {
    std::mutex m;
    std::vector<os::shell::Answer> list;
  };
  auto got = std::make_shared<Answers>();
  std::mutex& m = got->m;
  std::vector<os::shell::Answer>& answers = got->list;
  for (size_t i = 0; i < kReads; ++i) {
    os::shell::CommandRequest r;
    r.name = "read_local_clip";
    r.payload = nlohmann::json{{"path", staged.string()}};
    r.app = os::shell::AppHandle(core);
    r.responder = os::shell::Responder(r.name, [got](os::shell::Answer a) {
      std::lock_guard lock(got->m);
      got->list.push_back(std::move(a));
    });
    ASSERT_TRUE(shell::dispatch_command(std::move(r)));
  }
  ASSERT_TRUE(test::eventually([&] { return memory.waiting() == waiting_before + kReads; }));
  // Once they wait, no job of the runtime runs for them: the blocking threads that checked the
  // clips are free again.
  core::Runtime& rt = core::Runtime::global();
  EXPECT_TRUE(test::eventually([&] { return rt.blocking_load().running == 0 && rt.workers_load().running == 0; }));
  const size_t threads_waiting = process_threads();
  const size_t files_waiting = open_files();
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(answers.empty());
  }
  all->reset();
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(m);
    return answers.size() == kReads;
  }));
  restore_data_home();
  // The runtime's blocking threads (free, at most its most) and the budget's one thread.
  EXPECT_LE(threads_waiting, threads_before + core::Runtime::kBlockingThreads + 1)
      << kReads << " reads waiting took " << threads_waiting - threads_before << " threads";
  EXPECT_LT(files_waiting, files_before + 8)
      << kReads << " reads waiting hold " << files_waiting - files_before << " files open";
  std::lock_guard lock(m);
  for (auto& a : answers) {
    ASSERT_EQ(a.kind, os::shell::Answer::Kind::Bytes) << a.json;
    EXPECT_EQ(std::string(a.bytes.begin(), a.bytes.end()), bytes);
  }
  answers.clear();
  EXPECT_EQ(memory.in_use(), 0u) << "every share came back with its answer";
}

// A read_local_clip waiting for clip memory whose answer would reach nobody, through the real
// dispatcher: its caller has gone (the transport tells), or the call was answered already (as
// the exit answers what is still owed). It gives up its place at the budget's next look, so a
// read behind it that fits is given its share instead of waiting behind it.
TEST_F(ClipReadMemory, AReadWhoseAnswerWouldReachNobodyGivesUpItsPlace) {
  auto core = app_core();
  const mfs::path folder = root() / "com.vedur.test" / "clips" / "Desktop";
  const mfs::path first = folder / "clip-7.mp4";
  const mfs::path second = folder / "clip-8.mp4";
  put(first, std::string(1000, 'f'));
  put(second, std::string(10, 's'));
  ClipMemory& memory = ClipMemory::global();
  // What is left free: room for the second read's share, not for the first one's.
  constexpr uint64_t kFree = 100;
  static_assert(clip_answer_bytes(10) <= kFree && clip_answer_bytes(1000) > kFree);

  struct Way {
    const char* name;
    bool answered_already;  // else the caller has gone
  };
  for (const Way way : {Way{"the caller has gone", false}, Way{"the call was answered already", true}}) {
    SCOPED_TRACE(way.name);
    ASSERT_EQ(memory.in_use(), 0u);
    auto most = memory.reserve(memory.capacity() - kFree - 1);
    auto last_byte = memory.reserve(1);  // given back below: a change the budget looks at
    ASSERT_TRUE(most && last_byte);
    struct Answers {
      std::mutex m;
      std::map<std::string, os::shell::Answer> by_clip;
    };
    auto got = std::make_shared<Answers>();
    auto gone = std::make_shared<std::atomic<bool>>(false);
    std::optional<os::shell::Responder> first_responder;
    for (const mfs::path& path : {first, second}) {
      os::shell::CommandRequest r;
      r.name = "read_local_clip";
      r.payload = nlohmann::json{{"path", path.string()}};
      r.app = os::shell::AppHandle(core);
      const std::string name = path.filename().string();
      std::function<bool()> caller_gone;
      if (path == first) caller_gone = [gone] { return gone->load(); };
      r.responder = os::shell::Responder(
          r.name,
          [got, name](os::shell::Answer a) {
            std::lock_guard lock(got->m);
            got->by_clip.emplace(name, std::move(a));
          },
          caller_gone);
      if (path == first) first_responder = r.responder;
      ASSERT_TRUE(shell::dispatch_command(std::move(r)));
      // The second is asked for once the first waits: it waits behind it, though it fits.
      ASSERT_TRUE(test::eventually([&] { return memory.waiting() == (path == first ? 1u : 2u); }));
    }
    if (way.answered_already) {
      first_responder->reject(nlohmann::json("the application is shutting down"));
    } else {
      *gone = true;
    }
    last_byte->reset();
    ASSERT_TRUE(test::settle());
    {
      std::lock_guard lock(got->m);
      auto second_answer = got->by_clip.find(second.filename().string());
      ASSERT_NE(second_answer, got->by_clip.end()) << "the read behind it still waits";
      ASSERT_EQ(second_answer->second.kind, os::shell::Answer::Kind::Bytes) << second_answer->second.json;
      EXPECT_EQ(std::string(second_answer->second.bytes.begin(), second_answer->second.bytes.end()),
                std::string(10, 's'));
      auto first_answer = got->by_clip.find(first.filename().string());
      ASSERT_NE(first_answer, got->by_clip.end());
      EXPECT_EQ(first_answer->second.kind, os::shell::Answer::Kind::Reject);
      if (!way.answered_already) {
        EXPECT_EQ(first_answer->second.json,
                  nlohmann::json("read clip: nobody waits for 2336 bytes of clips any more").dump());
      }
      got->by_clip.clear();  // the second read's share goes with its answer
    }
    EXPECT_EQ(memory.waiting(), 0u);
    most->reset();
    EXPECT_EQ(memory.in_use(), 0u);
  }
  restore_data_home();
}

}  // namespace
}  // namespace vedur::capture::clips
