// Window-state saves after moves and resizes: one save per burst, a quiet second after its last
// notice, on the injected clock.
#include "shell/window_debouncer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/quiet.h"
#include "support/wait.h"

using namespace vedur;
using namespace std::chrono_literals;

namespace {

// An application handle that carries a number, so a test can tell which notice was saved.
os::shell::AppHandle numbered_app(int n) {
  auto core = std::make_shared<os::shell::AppCore>();
  core->self = core;
  core->states.emplace_back(std::type_index(typeid(int)), std::make_shared<int>(n));
  return os::shell::AppHandle(core);
}

class Saves {
 public:
  shell::WindowStateDebouncer::Post post() {
    return [this](const os::shell::AppHandle& app) {
      std::lock_guard lock(mutex_);
      saved_.push_back(app.state<int>() ? *app.state<int>() : -1);
    };
  }
  std::vector<int> saved() const {
    std::lock_guard lock(mutex_);
    return saved_;
  }
  // Waits until `n` saves were posted.
  bool wait_for(size_t n) const {
    return test::eventually([&] { return saved().size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> saved_;
};

// Sends a notice and waits until the thread has taken it (and so has set its deadline: both
// under the channel's lock).
void notify_and_settle(shell::WindowStateDebouncer& d, os::shell::AppHandle app) {
  ASSERT_TRUE(d.notify(std::move(app)));
  ASSERT_TRUE(test::eventually([&] { return d.queued() == 0; }));
}

}  // namespace

TEST(WindowStateDebouncer, TwentyMovesAHundredMillisecondsApartSaveOnceASecondAfterTheLast) {
  core::VirtualClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)), false);
  Saves saves;
  auto d = shell::WindowStateDebouncer::start(clock, saves.post());
  ASSERT_TRUE(d) << d.error();
  for (int i = 0; i < 20; ++i) {
    notify_and_settle(**d, numbered_app(i));
    clock.advance(100ms);
  }
  // The last notice came 100 ms ago. 0.9 s after it nothing is saved yet.
  clock.advance(800ms);
  ASSERT_TRUE(test::settle());
  EXPECT_TRUE(saves.saved().empty());
  clock.advance(100ms);
  ASSERT_TRUE(saves.wait_for(1));
  EXPECT_EQ(saves.saved(), std::vector<int>{19}) << "the kept notice is the last one";
  clock.advance(10s);
  ASSERT_TRUE(test::settle());
  EXPECT_EQ(saves.saved().size(), 1u);
  EXPECT_TRUE((*d)->close(test::kPatience));
}

TEST(WindowStateDebouncer, EachBurstIsSavedAndClosingSavesWhatIsKept) {
  core::VirtualClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)), false);
  Saves saves;
  auto d = shell::WindowStateDebouncer::start(clock, saves.post());
  ASSERT_TRUE(d);
  notify_and_settle(**d, numbered_app(1));
  clock.advance(1s);
  ASSERT_TRUE(saves.wait_for(1));
  notify_and_settle(**d, numbered_app(2));
  notify_and_settle(**d, numbered_app(3));
  clock.advance(400ms);
  // The exit path closes the channel: the kept notice is saved, the thread ends, and a later
  // notice is refused.
  EXPECT_TRUE((*d)->close(test::kPatience));
  EXPECT_EQ(saves.saved(), (std::vector<int>{1, 3}));
  EXPECT_FALSE((*d)->notify(numbered_app(4)));
}

TEST(WindowStateDebouncer, AnIdleThreadEndsAtOnceWhenClosed) {
  // On a clock that never moves, no timer can end the thread: only the close wakes it.
  core::VirtualClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)), false);
  Saves saves;
  auto d = shell::WindowStateDebouncer::start(clock, saves.post());
  ASSERT_TRUE(d);
  ASSERT_TRUE(test::settle());  // idle, waiting for a notice
  EXPECT_TRUE((*d)->close(test::kPatience));
  EXPECT_TRUE(saves.saved().empty());
}

TEST(WindowStateDebouncer, AThreadThatCannotStartIsAnError) {
  core::set_thread_start_fault([](std::string_view) { return EAGAIN; });
  Saves saves;
  auto d = shell::WindowStateDebouncer::start(core::system_clock(), saves.post());
  core::set_thread_start_fault(nullptr);
  ASSERT_FALSE(d);
}
