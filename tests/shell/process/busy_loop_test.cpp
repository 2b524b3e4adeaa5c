// The real program with its event loop held by one call that does not come back (the idle-time
// call's platform query hangs, or takes long): an exit asked for by a signal still ends the
// program within the exit's 10 s, and a second launch hands its link over at once, which the
// page gets once the loop is free.

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <string>

#include "os/shell/exit_sequence.h"
#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

// The loop answers the first idle-time call and goes straight on to the second, which holds it
// (the fault plan's `hold` for the second GetLastInputInfo call).
std::string second_idle_call(const std::string& hold) {
  return R"([{"call": "GetLastInputInfo", "nth": 2, )" + hold + "}]";
}

// Sends the two idle-time calls and waits for the first one's answer: the loop is then at the
// second, or about to take it. Answers the second call's id.
int hold_the_loop(ControlClient& client) {
  const int quick = client.send("get_system_idle_ms");
  const int held = client.send("get_system_idle_ms");
  while (auto line = client.next_line(vedur::test::kPatience)) {
    if (line->value("id", -1) == quick) return held;
  }
  ADD_FAILURE() << "the first idle-time call was not answered";
  return held;
}

// The lines of `log` that say `text`.
size_t lines_saying(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

}  // namespace

// The exit's own path never comes back: the watchdog ends the program, with the exit's code and
// its last line counted from the signal, within the 10 s docs/control-socket.md promises. A
// round in which the exit overtook the second call (answered "the application is shutting
// down") shows the normal path only, and is run again.
TEST(VedurProcessBusyLoop, AnExitEndsTheProgramWhenTheEventLoopNeverComesBack) {
  constexpr int64_t kReadmeBoundMs = 10'000;
  bool proved = false;
  for (int round = 0; round < 3 && !proved; ++round) {
    SCOPED_TRACE(round);
    VedurHome home;
    VedurProcess vedur(home, {"--headless"}, {{"VEDUR_FAULTS", second_idle_call(R"("kind": "hang")")}});
    ControlClient client(home.control_socket());
    const int held = hold_the_loop(client);
    ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
    std::optional<json> held_answer;
    while (auto line = client.next_line(vedur::test::kPatience)) {
      if (line->value("id", -1) == held) held_answer = *line;
    }
    ASSERT_EQ(vedur.wait(), 0) << vedur.state_report();
    if (held_answer) {
      EXPECT_EQ(held_answer->value("error", ""), "the application is shutting down") << held_answer->dump();
      continue;  // the exit went ahead of it: the loop was never held
    }
    proved = true;
    const std::string log = slurp(home.log_file());
    EXPECT_NE(log.find("the event loop had not come back to carry out the exit 8000 ms into it; "
                       "the program ends without it"),
              std::string::npos)
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    std::smatch ended;
    ASSERT_TRUE(std::regex_search(log, ended, std::regex(R"(\[Exit\] ended (\d+) ms after it began)")))
        << "the exit did not say how long it took";
    EXPECT_LE(std::stoll(ended[1].str()), kReadmeBoundMs) << ended[0];
    EXPECT_FALSE(fs::exists(home.crash_log())) << slurp(home.crash_log());
  }
  EXPECT_TRUE(proved) << "the exit went ahead of the held call in every round";
}

// The loop, held by one call that takes about the exit's overdue point (8 s), comes back around
// it; when within the call the exit's request comes depends on the machine, so either side may
// hold the teardown. Whichever does, it alone tears down and the log says only what happened:
// the loop's exit ("[Exit] exit requested", "[Exit] shutting down") or the watchdog's line, never
// both; one end, with the exit's code, within the 10 s; and no teardown is cut short.
TEST(VedurProcessBusyLoop, ALoopComingBackAroundTheOverduePointGivesOneTeardownAndATrueLog) {
  const int64_t promised_ms = std::chrono::duration_cast<std::chrono::milliseconds>(vedur::os::shell::kExitPromised).count();
  for (const int held_ms : {7900, 8000, 8100}) {
    SCOPED_TRACE(::testing::Message() << "the call takes " << held_ms << " ms");
    VedurHome home;
    VedurProcess vedur(home, {"--headless"},
                       {{"VEDUR_FAULTS", second_idle_call(R"("kind": "delay", "delayMs": )" + std::to_string(held_ms))}});
    ControlClient client(home.control_socket());
    (void)hold_the_loop(client);
    ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
    while (client.next_line(vedur::test::kPatience)) {
    }
    ASSERT_EQ(vedur.wait(), 0) << vedur.state_report();
    const std::string log = slurp(home.log_file());
    const std::string tail = log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    const size_t watchdog = lines_saying(log, "the event loop had not come back to carry out the exit");
    const size_t loop = lines_saying(log, "[Exit] exit requested");
    EXPECT_EQ(watchdog + loop, 1u) << tail;
    EXPECT_EQ(lines_saying(log, "[Exit] shutting down"), loop) << tail;
    EXPECT_EQ(lines_saying(log, "the exit had not ended the program"), 0u) << tail;
    EXPECT_EQ(lines_saying(log, "[Exit] ended"), 1u) << tail;
    std::smatch ended;
    ASSERT_TRUE(std::regex_search(log, ended, std::regex(R"(\[Exit\] ended (\d+) ms after it began)"))) << tail;
    EXPECT_LE(std::stoll(ended[1].str()), promised_ms) << ended[0];
    EXPECT_FALSE(fs::exists(home.crash_log())) << slurp(home.crash_log());
  }
}

// A second launch while the loop is held longer than a second launch waits: it hands its link
// over and ends with 0 at once, writes nothing into the running program's crash log, and the
// page gets the link once the loop is free.
TEST(VedurProcessBusyLoop, ASecondLaunchHandsOverWhileTheEventLoopIsBusy) {
  VedurHome home;
  // Longer than a second launch keeps trying (10 s).
  VedurProcess first(home, {"--headless"}, {{"VEDUR_FAULTS", second_idle_call(R"("kind": "delay", "delayMs": 12000)")}});
  ControlClient client(home.control_socket());
  const int held = hold_the_loop(client);
  {
    VedurProcess second(home, {"vedur://invite/busy"});
    EXPECT_EQ(second.wait(), 0) << second.err();
    EXPECT_EQ(second.err(), "");
  }
  // The loop comes back, answers the held call and hands the link to the page.
  bool answered = false;
  while (!answered) {
    auto line = client.next_line(vedur::test::kPatience);
    ASSERT_TRUE(line) << "the held call was not answered" << first.state_report();
    answered = line->value("id", -1) == held;
  }
  EXPECT_EQ(value(client.call("take_launch_url")), "vedur://invite/busy");
  EXPECT_FALSE(fs::exists(home.crash_log())) << slurp(home.crash_log());
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(first.wait(), 0);
}
