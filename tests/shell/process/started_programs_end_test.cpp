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

using vedur::test::process_runs;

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
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0) << std::strerror(errno);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
      ::close(pipe_fds[0]);
      VedurProcess vedur(home, {"--headless"});
      const pid_t started = vedur.pid();
      if (::write(pipe_fds[1], &started, sizeof started) != ssize_t(sizeof started)) ::_exit(90);
      ending.die();
      ::_exit(91);  // not reached
    }
    ::close(pipe_fds[1]);
    pid_t started = -1;
    const ssize_t got = ::read(pipe_fds[0], &started, sizeof started);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child) << std::strerror(errno);
    ASSERT_EQ(got, ssize_t(sizeof started)) << "the child ended before it started the program, wait status "
                                            << status;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == ending.signal) << "wait status " << status;
    // The program is no child of this process: it is seen gone, or left as a zombie for
    // whichever process reaps orphans.
    EXPECT_TRUE(vedur::test::eventually([&] { return !process_runs(started); }))
        << "vedur (process " << started << ") still runs after the test program that started it ended";
    if (process_runs(started)) ::kill(started, SIGKILL);  // not left behind by this test either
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
