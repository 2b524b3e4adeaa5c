// However a test program ends — std::terminate, abort, a crash, a signal to end it — the programs
// it started end with it, rather than run on with no parent. Each case runs in a forked child
// that starts the real program and then dies; this process then sees the program gone.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/started_children.h"
#include "support/wait.h"
#include "vedur_process.h"

namespace {

using vedur::testing::VedurHome;
using vedur::testing::VedurProcess;

struct Ending {
  const char* name;
  void (*die)();
  int signal;  // the signal the child is seen to end by
};

const Ending kEndings[] = {
    {"std::terminate", [] { std::terminate(); }, SIGABRT},
    {"an exception out of a thread (value() of a null answer)",
     [] {
       std::thread([] {
         const nlohmann::json answer;
         (void)answer.value("type", "");
       }).join();
     },
     SIGABRT},
    {"abort", [] { std::abort(); }, SIGABRT},
    {"a segmentation fault", [] { ::raise(SIGSEGV); }, SIGSEGV},
    {"SIGTERM", [] { ::raise(SIGTERM); }, SIGTERM},
    {"SIGINT", [] { ::raise(SIGINT); }, SIGINT},
};

TEST(StartedPrograms, EndWithTheTestProgramHoweverItEnds) {
  for (const Ending& ending : kEndings) {
    SCOPED_TRACE(ending.name);
    VedurHome home;
    const auto end = vedur::test::run_child_that_ends(1, [&](const auto& tell) {
      VedurProcess vedur(home, {"--headless"});
      tell({vedur.pid()});
      ending.die();
    });
    ASSERT_EQ(end.started.size(), 1u) << "the child ended before it started the program, wait status " << end.status;
    EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == ending.signal) << "wait status " << end.status;
    // The program is no child of this process: it is seen gone, or left as a zombie for
    // whichever process reaps orphans.
    EXPECT_TRUE(vedur::test::ends_with_its_starter(end.started[0]))
        << "vedur (process " << end.started[0] << ") still runs after the test program that started it ended";
  }
}

// A child forked by a test program (a death test's) that dies ends none of the programs its
// parent started.
TEST(StartedPrograms, AForkedChildThatDiesLeavesItsParentsProgramsRunning) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) std::terminate();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child) << std::strerror(errno);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "wait status " << status;
  EXPECT_FALSE(vedur.ended().has_value()) << vedur.state_report();
}

}  // namespace
