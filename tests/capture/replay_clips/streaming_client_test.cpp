// The clip-sized calls' client watches the program behind its socket: a wait ends as soon as the
// program has ended, and the failure says how it ended, with the end of its standard error; a
// program that stops answering ends a wait after the client's bound, named as still running.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <iterator>

#include "streaming_client.h"
#include "support/joined_thread.h"
#include "support/quiet.h"
#include "vedur_process.h"

namespace {

using nlohmann::json;
using streaming_client::StreamingClient;
using testing::HasSubstr;
using vedur::testing::ControlClient;
using vedur::testing::VedurHome;
using vedur::testing::VedurProcess;

// A call whose answer is a line, not bytes.
json clips_dir(StreamingClient& client) {
  return client.call("get_clips_dir", json::object(), std::nullopt, json::object(),
                     [](std::span<const uint8_t>) { return true; });
}

// Stops the program (SIGSTOP) and waits until every thread of it has stopped: the signal
// reaches each thread only as it next runs, and until then the program may still answer.
bool stop_program(VedurProcess& vedur) {
  if (::kill(vedur.pid(), SIGSTOP) != 0) return false;
  const std::string tasks = "/proc/" + std::to_string(vedur.pid()) + "/task";
  return vedur.eventually([&] {
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return false;
    bool all = true;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(tasks + "/" + e->d_name + "/stat");
      const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // "tid (name) S ...": the state follows the last ')'.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') all = false;
    }
    ::closedir(dir);
    return all;
  });
}

// The bound here is past any test's time limit: only the program's end can end these waits.
constexpr std::chrono::hours kLongerThanAnyTest{1};

TEST(StreamingClient, AProgramThatEndsAtStartFailsTheClientAtOnceWithHowItEnded) {
  VedurHome home;
  VedurProcess vedur(home, {"--gtk"});  // no display to open a window on
  StreamingClient client(home.control_socket(), kLongerThanAnyTest);
  EXPECT_THAT(client.failure(), HasSubstr("ended with exit status 1; the end of its standard error:\n"
                                          "[message box] Vedur failed to start"));
  EXPECT_TRUE(clips_dir(client).is_null());
  EXPECT_EQ(vedur.wait(), 1);
}

TEST(StreamingClient, AProgramKilledWhileTheClientWaitsFailsTheCallWithHowItEnded) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  StreamingClient client(home.control_socket(), kLongerThanAnyTest);
  ASSERT_EQ(client.failure(), "");
  EXPECT_EQ(clips_dir(client).value("type", ""), "resolve") << client.failure();
  // The program answers nothing more, and is killed once the client waits for an answer (this
  // thread is blocked then).
  ASSERT_TRUE(stop_program(vedur));
  vedur::test::JoinedThread killer([&] {
    (void)vedur::test::settle();
    ::kill(vedur.pid(), SIGKILL);
  });
  EXPECT_TRUE(clips_dir(client).is_null());
  EXPECT_THAT(client.failure(), HasSubstr("was ended by signal 9 (Killed); the end of its standard error:"));
  killer.join();
  EXPECT_EQ(vedur.wait(), 128 + SIGKILL);
}

TEST(StreamingClient, AProgramThatStopsAnsweringFailsTheWaitAfterTheBoundNamingItsState) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient control(home.control_socket());  // the program listens
  ASSERT_TRUE(stop_program(vedur));
  // The connection is made (the system takes it for the stopped program), and its greeting
  // never comes.
  StreamingClient client(home.control_socket(), std::chrono::seconds(1));
  EXPECT_THAT(client.failure(), HasSubstr("no greeting: the client waited 1 s for an answer: vedur (process " +
                                          std::to_string(vedur.pid()) +
                                          ") still runs; the end of its standard error:"));
  EXPECT_TRUE(clips_dir(client).is_null());
  // (The program is killed as the test ends: it never answered, so nothing waits for its end.)
}

}  // namespace
