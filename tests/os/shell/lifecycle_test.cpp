#include "os/shell/lifecycle.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>

using namespace vedur::os::shell;
using namespace std::chrono_literals;

// Before the handlers are installed nothing can ask, and the wait still takes its time: the
// watcher thread that waits in a loop must not spin.
TEST(TerminationSignals, WithoutTheHandlersAWaitLastsItsTimeAndAnswersNoRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto start = std::chrono::steady_clock::now();
        const bool taken = wait_termination_request(200ms);
        const bool waited = std::chrono::steady_clock::now() - start >= 200ms;
        std::_Exit(!taken && waited ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(TerminationSignals, FirstIsAnExitRequestAndOneWhileWindingDownEndsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first one is handed to the watcher, and the process goes on.
  EXPECT_EXIT(
      {
        install_termination_handlers();
        ::raise(SIGTERM);
        bool taken = wait_termination_request(5s);
        bool another = wait_termination_request(10ms);
        std::_Exit(taken && !another ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
  // A second one ends the process by that signal.
  EXPECT_EXIT(
      {
        install_termination_handlers();
        ::raise(SIGTERM);
        ::raise(SIGINT);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
  // Once the process winds down, even the first one ends it.
  EXPECT_EXIT(
      {
        install_termination_handlers();
        (void)stop_all_threads(0ms);
        ::raise(SIGHUP);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGHUP), "");
}

// The exit counts from the request as the signal's handler took it, not from when a thread got
// to it; a later request (an exit call, another signal) does not move it.
TEST(TerminationSignals, TheExitCountsFromTheInstantTheHandlerTookTheSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_termination_handlers();
        const bool none_before = !exit_asked_at();
        const auto before = std::chrono::steady_clock::now();
        ::raise(SIGTERM);
        const auto after = std::chrono::steady_clock::now();
        const auto asked = exit_asked_at();
        const bool taken = wait_termination_request(5s);
        const bool in_the_handler = asked && *asked >= before && *asked <= after;
        const bool first_stays = asked && note_exit_asked(after + 1h) == *asked && exit_asked_at() == asked;
        std::_Exit(none_before && taken && in_the_handler && first_stays ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
  // Without a signal, the exit's caller notes the request; forgetting it (an exit prevented)
  // lets the next one count.
  EXPECT_EXIT(
      {
        const auto now = std::chrono::steady_clock::now();
        const bool noted = note_exit_asked(now) == now && exit_asked_at() == now;
        forget_exit_asked();
        const bool forgotten = !exit_asked_at() && note_exit_asked(now + 1s) == now + 1s;
        std::_Exit(noted && forgotten ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(ProcessDescriptors, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        prepare_process_descriptors();
        char in[64] = {};
        char out[64] = {};
        ssize_t a = ::readlink("/proc/self/fd/0", in, sizeof in - 1);
        ssize_t b = ::readlink("/proc/self/fd/1", out, sizeof out - 1);
        bool ok = a > 0 && b > 0 && std::string(in) == "/dev/null" && std::string(out) == "/dev/null";
        std::_Exit(ok ? 3 : 1);
      },
      ::testing::ExitedWithCode(3), "");
}
