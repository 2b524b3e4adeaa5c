#include "shell/crash.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>

#include "core/log.h"
#include "os/shell/backend.h"
#include "os/shell/lifecycle.h"
#include "os/shell/message_box.h"
#include "shell/run.h"
#include "shell/slots.h"
#include "support/files.h"
#include "support/log_capture.h"

using namespace vedur;
using namespace vedur::shell;
namespace fs = std::filesystem;
using vedur::test::slurp;

namespace {

// Allocation failure on demand, on this thread only: the n-th allocation from now throws.
thread_local long t_fail_allocation_in = 0;

}  // namespace

// This file's own allocator pair (malloc and free underneath, matched with each other).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (t_fail_allocation_in > 0 && --t_fail_allocation_in == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// A fresh LOCALAPPDATA and a logger that collects lines, for one test.
class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("vedur-crash-{}-{}", ::getpid(), counter_++);
    fs::remove_all(dir_);
    ::setenv("LOCALAPPDATA", dir_.c_str(), 1);
    std::vector<std::unique_ptr<core::log::Output>> outs;
    outs.push_back(std::make_unique<test::LineCollector>(&lines_));
    core::log::Logger::global().configure(core::log::Filter(core::log::Level::Info), std::move(outs),
                                          &clock_);
    setup_complete = false;
  }
  void TearDown() override {
    core::log::Logger::global().reset();
    ::unsetenv("LOCALAPPDATA");
    fs::remove_all(dir_);
  }
  fs::path crash_file() const { return dir_ / "com.vedur.desktop" / "logs" / "crash.log"; }

  static inline int counter_ = 0;
  fs::path dir_;
  test::LineCollector::Lines lines_;
  core::VirtualClock clock_{core::WallTime(std::chrono::seconds(1738332309))};
};

}  // namespace

TEST_F(CrashTest, CrashLogAppendsOneLinePerEvent) {
  core::VirtualClock clock(core::WallTime(std::chrono::seconds(1738332309)));
  append_crash_log("first", clock);
  clock.advance(std::chrono::seconds(2));
  append_crash_log("[FATAL] could not start: x", clock);
  core::VirtualClock before_1970(core::WallTime(std::chrono::seconds(-5)));
  append_crash_log("early", before_1970);
  // A failure's text from outside (here a folder name) cannot add a line of its own.
  append_crash_log("[FATAL] could not start: create log folder /tmp/a\n[1738332399] [PANIC] forged", clock);
  EXPECT_EQ(slurp(crash_file()),
            "[1738332309] first\n[1738332311] [FATAL] could not start: x\n[0] early\n"
            "[1738332311] [FATAL] could not start: create log folder /tmp/a\\n[1738332399] [PANIC] forged\n");

  ::unsetenv("LOCALAPPDATA");
  EXPECT_EQ(crash_log_path(), std::nullopt);
  append_crash_log("nowhere", clock);  // silently nothing
  EXPECT_EQ(slurp(crash_file()).find("nowhere"), std::string::npos);
}

TEST_F(CrashTest, CrashLogNeverFollowsALinkAndIgnoresARelativeFolder) {
  fs::path victim = dir_.string() + "-victim.txt";
  { std::ofstream(victim) << "victim\n"; }
  fs::create_directories(crash_file().parent_path());
  fs::create_symlink(victim, crash_file());
  append_crash_log("planted", clock_);
  EXPECT_EQ(slurp(victim), "victim\n");
  fs::remove(crash_file());

  // A folder of the program's that is a link is refused as well.
  fs::remove_all(dir_ / "com.vedur.desktop");
  fs::create_directories(dir_ / "elsewhere" / "logs");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "com.vedur.desktop");
  append_crash_log("through a linked folder", clock_);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "logs" / "crash.log"));
  fs::remove(victim);

  // A relative LOCALAPPDATA names no folder, as for the log.
  fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  ::setenv("LOCALAPPDATA", "relative", 1);
  EXPECT_EQ(crash_log_path(), std::nullopt);
  append_crash_log("relative", clock_);
  EXPECT_FALSE(fs::exists(dir_ / "relative"));
  fs::current_path(cwd);
}

TEST_F(CrashTest, HookIsNotLeftMarkedBusyWhenItFailsPartWay) {
  setup_complete = true;
  core::SourceLocation where{"b.cpp", 2};
  // Fail each allocation the hook makes in turn; whichever it was, the next failure on this
  // thread is recorded as usual, not taken for one inside the hook.
  for (long n = 1; n < 40; ++n) {
    SCOPED_TRACE(n);
    std::string first = "failing part way";
    t_fail_allocation_in = n;
    try {
      crash_hook(&first, where);
    } catch (const std::bad_alloc&) {
    }
    t_fail_allocation_in = 0;
    std::string next = fmt::format("next after {}", n);
    crash_hook(&next, where);
    EXPECT_NE(slurp(crash_file()).find("] [PANIC] " + next + " (at b.cpp:2)\n"), std::string::npos);
  }
}

TEST_F(CrashTest, HookLogsRecordsAndShowsItsBoxOnlyWhereItCan) {
  os::shell::mark_ui_thread();
  struct Case {
    const char* name;
    std::optional<std::string> message;
    bool setup_done;
    bool on_ui_thread;
    bool box;
  };
  const Case cases[] = {
      {"text before setup, event-loop thread", "boom", false, true, true},
      {"no text", std::nullopt, false, true, true},
      {"after setup", "late", true, true, false},
      {"worker thread before setup", "worker", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setup_complete = c.setup_done;
    lines_.clear();
    size_t boxes = os::shell::shown_message_boxes().size();
    core::SourceLocation where{"src/x.cpp", 12};
    auto invoke = [&] { crash_hook(c.message ? &*c.message : nullptr, where); };
    if (c.on_ui_thread) {
      invoke();
    } else {
      std::thread(invoke).join();
    }
    std::string text = c.message.value_or("<non-string panic>");
    std::string line = "[PANIC] " + text + " (at src/x.cpp:12)";
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].second, "[2025-01-31][14:05:09][app_lib::shell::crash][ERROR] " + line);
    EXPECT_NE(slurp(crash_file()).find("] " + line + "\n"), std::string::npos);
    auto shown = os::shell::shown_message_boxes();
    ASSERT_EQ(shown.size(), boxes + (c.box ? 1 : 0));
    if (c.box) {
      EXPECT_EQ(shown.back().caption, "Vedur failed to start");
      EXPECT_EQ(shown.back().text, "Vedur hit an internal error before it finished starting.\n\n" +
                                       text + "\n\nat src/x.cpp:12");
    }
  }
}

TEST_F(CrashTest, FailureInsideTheHookDoesNotReenterIt) {
  // A log output that fails the way a bug would: it raises a fatal error of its own.
  struct Failing final : core::log::Output {
    void write(const core::log::Record&, const std::string&) override { core::panic("output broke"); }
  };
  std::vector<std::unique_ptr<core::log::Output>> outs;
  outs.push_back(std::make_unique<Failing>());
  core::log::Logger::global().configure(core::log::Filter(core::log::Level::Info), std::move(outs));
  core::set_panic_hook(&crash_hook);
  setup_complete = true;

  std::string message = "outer";
  EXPECT_NO_THROW(crash_hook(&message, core::SourceLocation{"a.cpp", 1}));
  std::string crash = slurp(crash_file());
  EXPECT_NE(crash.find("[PANIC] outer (at a.cpp:1)"), std::string::npos);
  EXPECT_EQ(crash.find("output broke"), std::string::npos) << "the inner failure did not recurse";
  core::set_panic_hook(nullptr);
}

TEST_F(CrashTest, FailureThatEndsTheProcessIsRecordedWithItsTextOrAsNonString) {
  // The child runs this test again from the start and writes into the first run's folder.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("VEDUR_CRASH_TEST_FOLDER", dir_.c_str(), 0);
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string message;
  };
  const Case cases[] = {
      {"a number", [] { throw 42; }, "<non-string panic>"},
      {"an exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"a literal text", [] { throw "plain text"; }, "plain text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ::setenv("LOCALAPPDATA", std::getenv("VEDUR_CRASH_TEST_FOLDER"), 1);
          install_crash_hook();
          setup_complete = true;
          try {
            c.raise();
          } catch (...) {
            std::terminate();  // as when a failure leaves a function that may not throw
          }
        },
        ::testing::ExitedWithCode(101), "");
    std::string crash = slurp(crash_file());
    EXPECT_NE(crash.find("] [PANIC] " + c.message + " (at <terminate>:0)\n"), std::string::npos)
        << crash;
  }
  ::unsetenv("VEDUR_CRASH_TEST_FOLDER");
}

TEST_F(CrashTest, FailedStartWritesLogCrashLineAndBox) {
  size_t boxes = os::shell::shown_message_boxes().size();
  report_start_failure("WebView2 runtime missing");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].second, "[2025-01-31][14:05:09][app_lib::shell::crash][ERROR] [Startup] fatal: "
                       "WebView2 runtime missing");
  EXPECT_NE(slurp(crash_file()).find("] [FATAL] could not start: WebView2 runtime missing\n"),
            std::string::npos);
  auto shown = os::shell::shown_message_boxes();
  ASSERT_EQ(shown.size(), boxes + 1);
  EXPECT_EQ(shown.back().caption, "Vedur failed to start");
  // The box names the crash log where it was written; a hint, when the failure has one, goes
  // between the failure and that.
  EXPECT_EQ(shown.back().text, "Vedur could not start.\n\nWebView2 runtime missing\n\nDetails were written to:\n" +
                                   crash_file().string());
  report_start_failure("no room", "Make room.");
  shown = os::shell::shown_message_boxes();
  ASSERT_EQ(shown.size(), boxes + 2);
  EXPECT_EQ(shown.back().text,
            "Vedur could not start.\n\nno room\n\nMake room.\n\nDetails were written to:\n" + crash_file().string());
}

// Where the crash log cannot be written, the box names none: it says there is none and why,
// and where the details are (the log when it takes records, and standard error, where the box
// always goes).
TEST_F(CrashTest, AFailedStartWithoutACrashLogSaysWhyAndWhereTheDetailsAre) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& dir)> plant;
    bool needs_root;
    bool logged;
    std::function<std::string(const fs::path& dir)> why;
  };
  const fs::path logs = fs::path("com.vedur.desktop") / "logs";
  // The rows whose log takes records come first: the log is put out of use for the others.
  const Row rows[] = {
      {"LOCALAPPDATA unset", [](const fs::path&) { ::unsetenv("LOCALAPPDATA"); }, false, true,
       [](const fs::path&) { return std::string("LOCALAPPDATA is not set"); }},
      {"LOCALAPPDATA relative", [](const fs::path&) { ::setenv("LOCALAPPDATA", "relative", 1); }, false, true,
       [](const fs::path&) { return std::string("LOCALAPPDATA is not an absolute path"); }},
      {"the logs folder is a link",
       [&](const fs::path& dir) {
         fs::create_directories(dir / "elsewhere");
         fs::create_directories(dir / "com.vedur.desktop");
         fs::create_symlink(dir / "elsewhere", dir / logs);
       },
       false, true, [&](const fs::path& dir) { return (dir / logs).string() + " is a link"; }},
      {"the crash log is a folder", [&](const fs::path& dir) { fs::create_directories(dir / logs / "crash.log"); },
       false, false, [&](const fs::path& dir) { return (dir / logs / "crash.log").string() + " is not a regular file"; }},
      {"the program's folder is another user's",
       [&](const fs::path& dir) {
         fs::create_directories(dir / logs);
         ASSERT_EQ(::chown((dir / "com.vedur.desktop").c_str(), 65534, 65534), 0);
       },
       true, false, [&](const fs::path& dir) { return (dir / "com.vedur.desktop").string() + " belongs to another user"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("LOCALAPPDATA", dir_.c_str(), 1);
    row.plant(dir_);
    if (!row.logged) core::log::Logger::global().reset();
    report_start_failure("WebView2 runtime missing");
    const auto shown = os::shell::shown_message_boxes();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().text, std::string("Vedur could not start.\n\nWebView2 runtime missing\n\nDetails were written to:\n") +
                                     (row.logged ? "the log and standard error" : "standard error") +
                                     " (there is no crash log: " + row.why(dir_) + ")");
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "crash.log"));
  }
}

// A failed start only ends from its box on: a termination signal while the box waits ends the
// process by that signal, and one taken before the box leaves it unshown (its text still goes
// to standard error), so the program ends with the code of its failed start.
TEST_F(CrashTest, AFailedStartsBoxGivesWayToATerminationSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool signal_before;                    // a termination signal before the box
    int signal_while_shown;                // one while the box waits (0: none)
  };
  const Case cases[] = {
      {"SIGTERM while the box waits", false, SIGTERM},
      {"SIGINT while the box waits", false, SIGINT},
      {"SIGHUP while the box waits", false, SIGHUP},
      {"a signal before the box", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = [&c] {
      os::shell::install_termination_handlers();
      // The box "waits" until a signal comes, or says it was shown at all (code 3).
      os::shell::set_message_box_hook([&c](const std::string&, const std::string&) {
        if (c.signal_while_shown) ::raise(c.signal_while_shown);
        std::_Exit(3);
      });
      if (c.signal_before) ::raise(SIGTERM);
      report_start_failure("no room", "Make room.");
      std::_Exit(1);
    };
    if (c.signal_while_shown) {
      EXPECT_EXIT(child(), ::testing::KilledBySignal(c.signal_while_shown), "\\[message box\\] Vedur failed to start");
    } else {
      EXPECT_EXIT(child(), ::testing::ExitedWithCode(1), "\\[message box\\] Vedur failed to start\nVedur could not start.\n\nno room");
    }
  }
}

// A start with --gtk where the GTK backend is not built (made as such a build makes it, so the
// same path runs on a build that has it) fails the build of the application before any facility
// is set up, and is reported as a failed start.
TEST_F(CrashTest, AGtkStartWithoutTheGtkBackendIsAFailedStart) {
  auto builder = configure_builder({"vedur", "--gtk"});
  builder.backend_options().gtk_built = false;
  auto built = builder.build(context::generated_context(context::AssetTable{}));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "shell backend: --gtk given, but this build has no GTK backend");
  EXPECT_TRUE(lines_.empty()) << "no facility was set up: not even logging ran";
  EXPECT_EQ(builder.failure_hint(), os::shell::window_shell_hint());
  report_start_failure(built.error(), builder.failure_hint());
  auto shown = os::shell::shown_message_boxes();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().text.rfind("Vedur could not start.\n\nshell backend: --gtk given, but this build has no GTK "
                                    "backend\n\n" + std::string(os::shell::window_shell_hint()) + "\n\n",
                                    0),
            0u)
      << shown.back().text;
  EXPECT_NE(slurp(crash_file()).find("] [FATAL] could not start: shell backend: --gtk given, but this build has no "
                                     "GTK backend\n"),
            std::string::npos);
}
