#include "os/shell/plugins/opener.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <optional>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "os/shell/spawn.h"
#include "support/fake_opener.h"
#include "support/files.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/wait.h"

using namespace vedur::os::shell::plugins;
namespace fs = std::filesystem;

namespace {

using vedur::test::FakeOpener;

vedur::Status open_and_wait(std::string_view target) {
  auto pid = start_system_open(target);
  if (!pid) return tl::unexpected(pid.error());
  return wait_system_open(*pid);
}

}  // namespace

TEST(SystemOpen, HostileTargetsReachTheHandlerAsOneUntouchedArgument) {
  const std::string targets[] = {
      "https://example.test/a b  c",
      "https://example.test/'single' \"double\"",
      "https://example.test/;touch pwned-semicolon",
      "https://example.test/$(touch pwned-subst)",
      "https://example.test/`touch pwned-backtick`",
      "https://example.test/line\nbreak\r\n",
      "https://example.test/?a=1&b=2|c>d<e *",
      "http://example.test/\\$HOME ${PATH} ~",
      "/home/user/Downloads/some folder/it's here",
      "mailto:x@example.test?subject=-rf",
      "https://example.test/\xFF\xFE not text",
  };
  for (const auto& target : targets) {
    FakeOpener fake;
    auto outcome = open_and_wait(target);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(fake.argv(), std::vector<std::string>{target}) << target;
    // Nothing in the target was run by a shell.
    EXPECT_TRUE(fs::is_empty(fake.dir / "cwd")) << target;
  }
}

TEST(SystemOpen, TargetsTheHandlerWouldMisreadAreRefusedWithoutStartingIt) {
  struct Case {
    std::string target;
    const char* error;
  };
  const Case cases[] = {
      {"", "nothing to open: the target is empty"},
      {"-", "refusing to open -: a target may not begin with '-'"},
      {"--help", "refusing to open --help: a target may not begin with '-'"},
      {"-https://example.test/", "refusing to open -https://example.test/: a target may not begin with '-'"},
      {std::string("https://example.test/\0tail", 26), "cannot open a target that holds a NUL byte"},
  };
  for (const auto& c : cases) {
    FakeOpener fake;
    auto pid = start_system_open(c.target);
    ASSERT_FALSE(pid) << c.target;
    EXPECT_EQ(pid.error(), c.error);
    EXPECT_FALSE(fake.ran()) << c.target;
  }
}

TEST(SystemOpen, TheHandlerInheritsNoDescriptorButStandardError) {
  FakeOpener fake;
  // Descriptors this process opened without close-on-exec.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  fs::path planted = fake.dir / "planted-file";
  int file_fd = ::open(planted.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(file_fd, 0);
  struct stat pipe_stat {};
  ASSERT_EQ(::fstat(pipe_fds[0], &pipe_stat), 0);

  auto outcome = open_and_wait("https://example.test/");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(file_fd);
  ASSERT_TRUE(outcome) << outcome.error();

  std::string fds = vedur::test::slurp(fake.fds_file());
  ASSERT_FALSE(fds.empty());
  EXPECT_EQ(fds.find(fmt::format("pipe:[{}]", pipe_stat.st_ino)), std::string::npos) << fds;
  EXPECT_EQ(fds.find(planted.string()), std::string::npos) << fds;
  EXPECT_EQ(vedur::test::slurp(fake.dir / "stdin"), "/dev/null\n");
}

TEST(SystemOpen, TheHandlersFailureIsReported) {
  {
    FakeOpener fake(3);
    auto outcome = open_and_wait("https://example.test/");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "xdg-open exited with status 3");
  }
  {
    // No handler anywhere on PATH.
    FakeOpener fake;
    fs::path empty = fake.dir / "empty";
    fs::create_directories(empty);
    ::setenv("PATH", empty.c_str(), 1);
    auto pid = start_system_open("https://example.test/");
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error(), "cannot start xdg-open: No such file or directory");
  }
}

TEST(SystemOpen, TheOutcomeArrivesThroughTheCallbackWithoutBlockingTheCaller) {
  FakeOpener ok;
  std::promise<vedur::Status> done;
  system_open("https://example.test/x y", [&](vedur::Status s) { done.set_value(s); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(vedur::test::kPatience), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(ok.argv(), std::vector<std::string>{"https://example.test/x y"});

  std::promise<vedur::Status> refused;
  system_open("--version", [&](vedur::Status s) { refused.set_value(s); });
  auto r = refused.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refusing to open --version: a target may not begin with '-'");
}

// --- targets too long to hand to a handler ------------------------------------------------------

namespace {

// The most text the system takes as one argument: 32 pages with the terminating NUL.
size_t one_argument_limit() { return 32 * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) - 1; }

std::string target_of(size_t bytes) {
  std::string t = "https://example.test/";
  t.resize(bytes, 'a');
  return t;
}

std::string too_long(size_t bytes, size_t room) {
  return fmt::format(
      "cannot open a target of {} bytes: the desktop's handler takes one of at most {} bytes (Argument list too long)",
      bytes, room);
}

// Adds environment entries of 16 KiB until the handler's room for a target is below half the
// limit of one argument (the environment then leaves less room than one argument may hold);
// removes them again when it ends.
struct LargeEnvironment {
  LargeEnvironment() {
    const std::string filler(16 << 10, 'e');
    while (handler_target_room() >= one_argument_limit() / 2 && names.size() < 4096) {
      names.push_back(fmt::format("VEDUR_TEST_FILLER_{}", names.size()));
      ::setenv(names.back().c_str(), filler.c_str(), 1);
    }
  }
  ~LargeEnvironment() {
    for (const auto& n : names) ::unsetenv(n.c_str());
  }
  std::vector<std::string> names;
};

}  // namespace

TEST(SystemOpen, ATargetUpToTheArgumentLimitReachesTheHandlerWholeAndALongerOneIsRefusedBeforeItWaits) {
  const size_t limit = one_argument_limit();
  ASSERT_EQ(handler_target_room(), limit) << "this test's small environment leaves room for a whole argument";
  struct Row {
    size_t bytes;
    bool opens;
  };
  const Row rows[] = {
      {limit - 1, true},
      {limit, true},                 // the text and its NUL fill the 32 pages
      {limit + 1, false},            // 128 KiB of text: its NUL is one byte too many
      {limit + 2, false},
      {size_t{2} << 20, false},      // 2 MiB
  };
  for (const auto& row : rows) {
    const std::string target = target_of(row.bytes);
    FakeOpener fake;
    // Directly, and through the waiting ones.
    auto pid = start_system_open(target);
    std::promise<vedur::Status> queued;
    if (pid) {
      EXPECT_TRUE(wait_system_open(*pid)) << row.bytes;
      EXPECT_EQ(fake.argv(), std::vector<std::string>{target}) << row.bytes;
      fs::remove(fake.argv_file());
    }
    system_open(target, [&](vedur::Status s) { queued.set_value(s); });
    auto outcome = queued.get_future().get();
    if (row.opens) {
      ASSERT_TRUE(pid) << row.bytes << ": " << pid.error();
      EXPECT_TRUE(outcome) << row.bytes << ": " << outcome.error();
      EXPECT_EQ(fake.argv(), std::vector<std::string>{target}) << row.bytes;
    } else {
      ASSERT_FALSE(pid) << row.bytes;
      EXPECT_EQ(pid.error(), too_long(row.bytes, limit));
      ASSERT_FALSE(outcome) << row.bytes;
      EXPECT_EQ(outcome.error(), too_long(row.bytes, limit));
      EXPECT_FALSE(fake.ran()) << row.bytes;
      EXPECT_EQ(handler_counts().waiting_bytes, 0u) << row.bytes;
    }
  }
  // The system itself draws the line at the same byte: started without the check, the
  // handler that is one byte over does not start.
  FakeOpener fake;
  auto direct = vedur::os::shell::start_program({kSystemOpenProgram, target_of(limit + 1)});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "cannot start xdg-open: Argument list too long");
  EXPECT_FALSE(fake.ran());
}

TEST(SystemOpen, ALargeEnvironmentLeavesLessRoomAndTheRefusalNamesIt) {
  FakeOpener fake;
  LargeEnvironment env;
  const size_t room = handler_target_room();
  ASSERT_LT(room, one_argument_limit() / 2);
  ASSERT_GT(room, 1000u) << "the environment left some room";
  {
    std::promise<vedur::Status> done;
    system_open(target_of(room), [&](vedur::Status s) { done.set_value(s); });
    auto outcome = done.get_future().get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(fake.argv(), std::vector<std::string>{target_of(room)});
    fs::remove(fake.argv_file());
  }
  {
    std::promise<vedur::Status> done;
    system_open(target_of(room + 1), [&](vedur::Status s) { done.set_value(s); });
    auto outcome = done.get_future().get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), too_long(room + 1, room));
    EXPECT_FALSE(fake.ran());
  }
  // The room kept for the handler's own path and interpreter is all the check gives away: a
  // few kilobytes more and the system refuses to start it.
  auto direct = vedur::os::shell::start_program({kSystemOpenProgram, target_of(room + 2 * PATH_MAX + 256 + 1)});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "cannot start xdg-open: Argument list too long");
}

// --- the facility's page commands ------------------------------------------------------------

#include "facility_app.h"

TEST(OpenerFacility, WithoutLimitsNothingIsOpened) {
  vedur::test::XdgHome home;
  vedur::test::FacilityApp app{vedur::test::plugins(std::make_unique<OpenerPlugin>(nullptr))};
  fs::create_directories(home.root / "Downloads");
  FakeOpener fake;
  auto url = app.call("plugin:opener|open_url", {{"url", "https://example.test/"}});
  EXPECT_FALSE(url.resolved);
  EXPECT_EQ(url.value, "Not allowed to open url https://example.test/");
  auto path = app.call("plugin:opener|open_path", {{"path", (home.root / "Downloads").string()}});
  EXPECT_FALSE(path.resolved);
  EXPECT_EQ(path.value, "Not allowed to open path " + (home.root / "Downloads").string());
  EXPECT_FALSE(fake.ran());
}

// --- many handlers at once ---------------------------------------------------------------------

namespace {

// Sets the handler limits for one test and restores them after it.
struct LimitsForTest {
  explicit LimitsForTest(HandlerLimits limits) : saved(handler_limits()) { set_handler_limits(limits); }
  ~LimitsForTest() { set_handler_limits(saved); }
  HandlerLimits saved;
};

}  // namespace

TEST(SystemOpen, SlowHandlersRunAFewAtATimeAndTheRestWaitTheirTurnOrAreRefused) {
  LimitsForTest limits({4, 8});
  vedur::test::HeldOpener held;
  std::mutex mutex;
  std::vector<std::optional<vedur::Status>> outcomes(10);
  std::vector<std::string> targets;
  for (int i = 0; i < 10; ++i) targets.push_back(fmt::format("https://example.test/{}", i));
  ASSERT_TRUE(system_open_each(targets, [&](size_t i, vedur::Status s) {
    std::lock_guard lock(mutex);
    outcomes.at(i) = std::move(s);
  }));
  ASSERT_TRUE(vedur::test::eventually([&] { return held.started() == 4; }));
  auto counts = handler_counts();
  EXPECT_EQ(counts.running, 4u);
  EXPECT_EQ(counts.waiting, 6u);
  EXPECT_EQ(held.started(), 4u) << "no more than the limit run at once";

  // Three more would not fit among the waiting ones: none is taken.
  auto refused = system_open_each({"https://example.test/a", "https://example.test/b", "https://example.test/c"},
                                  [](size_t, vedur::Status) { ADD_FAILURE() << "a refused open was answered"; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the desktop's handler is busy: 4 handlers run and 6 opens wait holding 132 bytes (at most 4 and 8); try "
            "again once they have ended");
  EXPECT_EQ(handler_counts().waiting, 6u);
  // Two single ones still fit.
  std::promise<vedur::Status> fit[2];
  system_open("https://example.test/one-more", [&](vedur::Status s) { fit[0].set_value(s); });
  system_open("https://example.test/two-more", [&](vedur::Status s) { fit[1].set_value(s); });
  EXPECT_EQ(handler_counts().waiting, 8u);

  held.release();
  for (auto& f : fit) {
    auto s = f.get_future().get();
    EXPECT_TRUE(s) << s.error();
  }
  ASSERT_TRUE(vedur::test::eventually([&] {
    std::lock_guard lock(mutex);
    return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.has_value(); });
  }));
  for (const auto& o : outcomes) EXPECT_TRUE(*o) << o->error();
  ASSERT_TRUE(vedur::test::eventually([] {
    auto c = handler_counts();
    return c.running == 0 && c.waiting == 0;
  }));
  EXPECT_EQ(held.started(), 12u);
  EXPECT_LE(held.most_alive(), 4u) << "no more than the limit ran at once after the release";
  // Every handler was reaped: this process has no child left, not even one that has ended.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(SystemOpen, TheWaitingTargetsAreBoundedInBytesAndTheirRoomComesBackAsHandlersStart) {
  LimitsForTest limits({1, 100, 100});
  vedur::test::LogCapture log;
  const size_t refused_before = handler_counts().refused;
  auto busy = [](size_t waiting, size_t bytes) {
    return fmt::format("the desktop's handler is busy: 1 handlers run and {} opens wait holding {} bytes (at most 1, "
                       "100 and 100 bytes); try again once they have ended",
                       waiting, bytes);
  };
  std::mutex mutex;
  std::vector<vedur::Status> outcomes;
  auto record = [&](vedur::Status s) {
    std::lock_guard lock(mutex);
    outcomes.push_back(std::move(s));
  };
  auto answered = [&] {
    std::lock_guard lock(mutex);
    return outcomes.size();
  };
  // Each step with one handler held running: what the waiting ones then hold, and whether an
  // open of each given size is taken.
  for (size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    vedur::test::HeldOpener held;
    const size_t answered_before = answered();
    system_open("https://example.test/running", record);
    ASSERT_TRUE(vedur::test::eventually([&] { return held.started() == 1; }));
    struct Step {
      std::vector<size_t> sizes;
      std::string refusal;  // empty: taken
      size_t waiting_bytes;
    };
    const Step steps[] = {
        {{40}, "", 40},
        {{61}, busy(1, 40), 40},        // one byte over
        {{30, 31}, busy(1, 40), 40},    // together over: neither is taken
        {{60}, "", 100},                // exactly full
        {{21}, busy(2, 100), 100},
    };
    size_t taken = 0;
    size_t refused = 0;
    for (const auto& step : steps) {
      std::vector<std::string> targets;
      for (size_t n : step.sizes) targets.push_back(target_of(n));
      auto queued = system_open_each(targets, [&](size_t, vedur::Status s) { record(std::move(s)); });
      // (No assertion ends the round early: what was taken must end before the fake handler goes.)
      if (queued) taken += step.sizes.size();
      if (step.refusal.empty()) {
        EXPECT_TRUE(queued) << queued.error();
      } else {
        EXPECT_FALSE(queued);
        if (!queued) {
          EXPECT_EQ(queued.error(), step.refusal);
        }
        ++refused;
      }
      EXPECT_EQ(handler_counts().waiting_bytes, step.waiting_bytes);
    }
    EXPECT_EQ(handler_counts().refused, refused_before + (round + 1) * refused) << "each refusal is counted";
    EXPECT_EQ(held.started(), 1u);
    // As the handlers end, the waiting ones start and their bytes are free again.
    held.release();
    ASSERT_TRUE(vedur::test::eventually([&] { return answered() == answered_before + 1 + taken; }));
    ASSERT_TRUE(vedur::test::eventually([] {
      auto c = handler_counts();
      return c.running == 0 && c.waiting == 0;
    }));
    EXPECT_EQ(handler_counts().waiting_bytes, 0u);
    EXPECT_EQ(held.started(), 1 + taken);
  }
  for (const auto& o : outcomes) EXPECT_TRUE(o) << o.error();
  // Every refusal was logged, with the text the caller got.
  EXPECT_EQ(log.matching("opens refused: the desktop's handler is busy").size(), handler_counts().refused - refused_before);
}

// Targets taken but not yet started hold their turns: a new open counts them with the handlers
// that run when it looks for a free turn. Here the reaper is held up delivering an answer (on
// its own thread), so a target taken meanwhile stays unstarted behind one running handler.
TEST(SystemOpen, TargetsNotYetStartedHoldTheirTurnsAgainstANewOpen) {
  LimitsForTest limits({2, 1});
  struct Answers {
    std::mutex mutex;
    std::map<std::string, vedur::Status> by_target;
  };
  auto answers = std::make_shared<Answers>();
  auto recorder = [answers](std::string target) {
    return [answers, target](vedur::Status s) {
      std::lock_guard lock(answers->mutex);
      answers->by_target.emplace(target, std::move(s));
    };
  };
  vedur::test::HeldOpener held;
  system_open("https://example.test/held", recorder("held"));
  ASSERT_TRUE(vedur::test::eventually([&] { return held.started() == 1; }));
  auto gate = std::make_shared<vedur::test::Gate>();
  vedur::test::OpenOnExit open_gate(*gate);
  {
    FakeOpener quick;  // a handler that ends at once: its answer holds the reaper in the gate
    system_open("https://example.test/quick", [gate, record = recorder("quick")](vedur::Status s) {
      record(std::move(s));
      gate->enter();
    });
    ASSERT_TRUE(gate->wait_inside(1));
  }
  EXPECT_EQ(handler_counts().running, 1u);

  // The free turn goes to the first open; it waits for the reaper to start it.
  const std::string next = "https://example.test/next";
  const vedur::Status taken = system_open_each({next}, [record = recorder("next")](size_t, vedur::Status s) {
    record(std::move(s));
  });
  EXPECT_TRUE(taken) << taken.error();
  // No turn is free any more, so the next open would wait too, and only one may.
  const vedur::Status refused = system_open_each({"https://example.test/over"},
                                                 [record = recorder("over")](size_t, vedur::Status s) {
                                                   record(std::move(s));
                                                 });
  EXPECT_FALSE(refused);
  if (!refused) {
    EXPECT_EQ(refused.error(), fmt::format("the desktop's handler is busy: 1 handlers run and 1 opens wait holding {} "
                                           "bytes (at most 2 and 1); try again once they have ended",
                                           next.size()));
  }
  EXPECT_EQ(handler_counts().waiting, 1u);

  gate->open();
  held.release();
  const size_t opens = refused ? 4 : 3;
  ASSERT_TRUE(vedur::test::eventually([&] {
    std::lock_guard lock(answers->mutex);
    return answers->by_target.size() == opens;
  }));
  std::lock_guard lock(answers->mutex);
  for (const auto& [target, outcome] : answers->by_target) EXPECT_TRUE(outcome) << target << ": " << outcome.error();
  const auto counts = handler_counts();
  EXPECT_EQ(counts.running + counts.waiting, 0u);
}
