// The real program with its event loop held by one call that does not come back (the idle-time
// call's platform query hangs, or takes long): an exit asked for by a signal still ends the
// program within the exit's 10 s; a second launch waits for the loop to take its link, and
// withdraws it when the loop stays busy past the launch's 10 s; and a link handed over while the
// loop is busy is never lost to an exit that comes before the loop gets to it.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <regex>
#include <string>

#include "os/shell/exit_sequence.h"
#include "support/joined_thread.h"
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

// A second launch while the loop is held longer than a second launch waits (10 s from its start):
// it withdraws its link when its time is up and ends with 1, saying so on its own standard error,
// and the page never gets the link, not even once the loop is free. Nothing of it goes into the
// running program's crash log. A launch that a busy machine started so late that the loop came
// back within its time is taken instead (it ends with 0 and the page gets its link): that round
// is run again with the loop held longer.
TEST(VedurProcessBusyLoop, ASecondLaunchWithdrawsItsLinkWhenTheEventLoopStaysBusyPastItsBound) {
  bool proved = false;
  for (int held_s : {12, 24, 48}) {
    SCOPED_TRACE(held_s);
    VedurHome home;
    const std::string hold = fmt::format(R"("kind": "delay", "delayMs": {})", held_s * 1000);
    VedurProcess first(home, {"--headless"}, {{"VEDUR_FAULTS", second_idle_call(hold)}});
    ControlClient client(home.control_socket());
    EXPECT_EQ(value(client.call("take_launch_url")), nullptr) << "the page has taken its URL: links go out as events";
    const int held = hold_the_loop(client);
    std::optional<int> code;
    {
      VedurProcess second(home, {"--headless", "vedur://invite/busy"});
      code = second.wait();
      ASSERT_TRUE(code == 0 || code == 1) << second.state_report();
      const std::string err = second.err();
      if (code == 1) {
        EXPECT_NE(err.find("single instance: the running instance is busy: it had not taken the arguments when this "
                           "launch stopped waiting ("),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(" s), so they were withdrawn, and it will not get them"), std::string::npos) << err;
      } else {
        EXPECT_EQ(err, "");
      }
    }
    // The loop comes back and answers the held call.
    bool answered = false;
    while (!answered) {
      auto line = client.next_line(vedur::test::kPatience);
      ASSERT_TRUE(line) << "the held call was not answered" << first.state_report();
      if (code == 1) {
        EXPECT_NE(line->value("event", ""), "deep-link-url") << line->dump();
      }
      answered = line->value("id", -1) == held;
    }
    if (code == 0) {
      // Taken by the loop before the launch's time was up: the page gets the link.
      auto link = client.event("deep-link-url");
      ASSERT_TRUE(link) << first.state_report();
      EXPECT_EQ((*link)["payload"], "vedur://invite/busy");
    }
    EXPECT_EQ(value(client.call("quit_now")), nullptr);
    EXPECT_EQ(first.wait(), 0);
    EXPECT_FALSE(fs::exists(home.crash_log())) << slurp(home.crash_log());
    if (code == 0) continue;
    proved = true;
    EXPECT_TRUE(client.events_so_far("deep-link-url").empty());
    const std::string log = slurp(home.log_file());
    EXPECT_NE(log.find("a second launch withdrew its arguments after they had waited "), std::string::npos) << log;
    EXPECT_EQ(log.find("second instance forwarded"), std::string::npos) << log;
    break;
  }
  EXPECT_TRUE(proved) << "the loop came back within the second launch's time in every round";
}

// A link handed over while the loop is busy, and then the exit: the loop takes it before the
// exit (the launch ends with 0 and the page gets it), or the exit comes first and drops it (the
// launch is told, waits for the running program to end and starts as the instance itself with
// its link, which its page takes). Never a launch that ends with 0 and a link lost.
TEST(VedurProcessBusyLoop, ALinkHandedOverWhileTheLoopIsBusyIsNeverLostToTheExit) {
  enum class Exit { Signal, QuitNow, ProcessExit };
  enum class Outcome { TakenByTheLoop, LaunchIsTheInstance, Either };
  struct Case {
    const char* name;
    const char* hold;   // the fault that holds the loop
    Exit exit;
    bool exit_first;    // the exit is asked for before the second launch starts
    int code;           // the running program's exit code
    Outcome outcome;
  };
  const Case cases[] = {
      // The loop never comes back: the exit ends the program without it, 8 s into the exit.
      {"a signal, the loop never coming back", R"("kind": "hang")", Exit::Signal, false, 0,
       Outcome::LaunchIsTheInstance},
      // The loop comes back and carries the exit out first (unless it came back before the signal).
      {"a signal, the loop coming back", R"("kind": "delay", "delayMs": 4000)", Exit::Signal, false, 0,
       Outcome::Either},
      // Another client's exit call: the loop takes the link ahead of the call queued behind it.
      {"quit_now after the hand-over", R"("kind": "delay", "delayMs": 3000)", Exit::QuitNow, false, 0,
       Outcome::TakenByTheLoop},
      // Another client's exit call, queued ahead of the hand-over (unless the launch overtook it).
      {"plugin:process|exit before the hand-over", R"("kind": "delay", "delayMs": 3000)", Exit::ProcessExit,
       true, 3, Outcome::Either},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VedurHome home;
    const std::string link = fmt::format("vedur://probe/{}", static_cast<int>(&c - cases));
    VedurProcess first(home, {"--headless"}, {{"VEDUR_FAULTS", second_idle_call(c.hold)}});
    ControlClient client(home.control_socket());
    EXPECT_EQ(value(client.call("take_launch_url")), nullptr) << "the page has taken its URL: links go out as events";
    // Another client asks for the exit: the held call holds back the next call of its own client.
    ControlClient other(home.control_socket());
    (void)hold_the_loop(client);
    // The page reads what it is sent as it comes (what it has not taken holds back what follows),
    // until its connection closes.
    std::atomic<bool> page_got_it{false};
    vedur::test::JoinedThread page([&] {
      while (auto line = client.next_line(vedur::test::kPatience)) {
        if (line->value("event", "") == "deep-link-url") {
          EXPECT_EQ((*line)["payload"], link);
          page_got_it = true;
        }
      }
    });
    auto ask_exit = [&] {
      switch (c.exit) {
        case Exit::Signal:
          ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
          break;
        case Exit::QuitNow:
          (void)other.send("quit_now");
          break;
        case Exit::ProcessExit:
          (void)other.send("plugin:process|exit", {{"code", c.code}});
          break;
      }
    };
    if (c.exit_first) ask_exit();
    VedurProcess second(home, {"--headless", link});
    const std::string queued = "a second launch's arguments wait for the event loop";
    ASSERT_TRUE(vedur::test::eventually([&] {
      return second.ended() || slurp(home.log_file()).find(queued) != std::string::npos;
    })) << first.state_report();
    if (!c.exit_first) ask_exit();
    page.join();
    EXPECT_EQ(first.wait(), c.code) << first.state_report();
    const std::string log = slurp(home.log_file());
    if (page_got_it) {
      EXPECT_NE(c.outcome, Outcome::LaunchIsTheInstance) << "the loop took the link although it never came back";
      EXPECT_EQ(second.wait(), 0) << second.err();
      EXPECT_NE(log.find("second instance forwarded to the running one"), std::string::npos) << log;
      continue;
    }
    EXPECT_NE(c.outcome, Outcome::TakenByTheLoop)
        << "the loop came back before the exit, but the page never got the link";
    const std::optional<int> ended = second.ended();
    ASSERT_FALSE(ended) << "the second launch ended with " << *ended << " and its link never reached the page: "
                        << second.err() << log;
    // The launch has become the instance: its page takes its link.
    ControlClient next(home.control_socket());
    EXPECT_EQ(next.hello()["pid"], second.pid());
    EXPECT_EQ(value(next.call("take_launch_url")), link);
    EXPECT_EQ(value(next.call("quit_now")), nullptr);
    EXPECT_EQ(second.wait(), 0) << second.err();
    EXPECT_EQ(second.err(), "");
    EXPECT_NE(log.find("a second launch's arguments were not taken, as the program is ending"), std::string::npos)
        << log;
  }
}
