// A key script that stops before its end in the real program, as a local client plays one: by
// the exit (another client's quit_now, or SIGTERM), on its own error, or because its client
// left. Each time the key it held is released, so a push-to-talk bind on that key sees its
// release edge, and what it did is said: in its answer, or in the log when no one is left to
// read one. Every key event reaches the bind's raw-input sink, whose posted message takes 1 ms
// (a planned delay), so a script of many keys plays for minutes unless it is stopped.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "exit_request.h"
#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

constexpr const char* kSlowSink = R"([{"call": "PostMessageW", "kind": "delay", "delayMs": 1}])";

// The edges of the push-to-talk bind.
const json kPressed = {{"action", "pushToTalk"}, {"pressed", true}};
const json kReleased = {{"action", "pushToTalk"}, {"pressed", false}};

// The line the bind logs when its edge came once the exit left the events to the page out.
constexpr const char* kEdgeLeftOut =
    "[Hotkey] pushToTalk bind edge didn't reach the webview: events to the page are left out at the exit";

// Binds push-to-talk to ShiftLeft through `client`.
void bind_push_to_talk(ControlClient& client) {
  EXPECT_EQ(value(client.call("sync_voice_hotkey", {{"action", "pushToTalk"}, {"bind", "ShiftLeft"}})), true);
}

// A keys line with `id` that holds ShiftLeft down over `taps` taps of KeyA.
std::string shift_held_over(int id, size_t taps) {
  std::string script = "+ShiftLeft ";
  for (size_t i = 0; i < taps; ++i) script += "KeyA ";
  return json{{"id", id}, {"op", "keys"}, {"script", script + "-ShiftLeft"}}.dump() + "\n";
}

bool has_payload(const std::vector<json>& events, const json& payload) {
  for (const json& e : events) {
    if (e.value("payload", json()) == payload) return true;
  }
  return false;
}

}  // namespace

// The exit stops a script that holds ShiftLeft, by SIGTERM and by another client's quit_now:
// the script is answered with the events it pushed, that the exit stopped it and that its key
// was released; the bind sees that release: its edge reaches the page when it comes before the
// exit's answers are written, and the bind logs that it did not when it comes after. The script
// used to be answered that the application was shutting down, and ShiftLeft stayed down: the
// page saw the press edge and never a release.
TEST(VedurProcessKeyScriptStops, AScriptTheExitStopsSaysWhatItDidAndItsBindSeesTheRelease) {
  constexpr size_t kTaps = 6000;
  for (const bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "another client's quit_now");
    VedurHome home;
    VedurProcess vedur(home, {"--headless"}, {{"VEDUR_FAULTS", kSlowSink}});
    ControlClient other(home.control_socket());
    bind_push_to_talk(other);
    ControlClient player(home.control_socket());
    player.send_raw(shift_held_over(1, kTaps));
    auto pressed = player.event("voice-bind");
    ASSERT_TRUE(pressed) << "the script does not play; " << vedur.state_report();
    EXPECT_EQ((*pressed)["payload"], kPressed);
    request_exit(vedur, other, by_signal);
    std::vector<json> answers;
    std::vector<json> edges;
    while (auto next = player.next_line(vedur::test::kPatience)) {
      const std::string type = next->value("type", "");
      if (type == "resolve" || type == "reject") answers.push_back(*next);
      if (type == "event" && next->value("event", "") == "voice-bind") edges.push_back(*next);
    }
    for (const json& e : other.events_so_far("voice-bind")) edges.push_back(e);
    EXPECT_EQ(vedur.wait(), 0);

    ASSERT_EQ(answers.size(), 1u) << "the script gets exactly one answer";
    EXPECT_EQ(answers[0]["type"], "reject") << answers[0].dump();
    const std::string error = answers[0].value("error", "");
    std::smatch said;
    ASSERT_TRUE(std::regex_match(error, said,
                                 std::regex(R"(key script stopped by the exit after (\d+) of its events were pushed; )"
                                            R"(the 1 key it held down was released)")))
        << error;
    const uint64_t events = std::stoull(said[1].str());
    EXPECT_GE(events, 1u) << "ShiftLeft's press among them";
    EXPECT_LT(events, 2 + 2 * kTaps) << "it stopped before its end";
    const std::string log = slurp(home.log_file());
    EXPECT_TRUE(has_payload(edges, kReleased) || log.find(kEdgeLeftOut) != std::string::npos)
        << "the bind saw no release edge; its edges to the pages: " << json(edges).dump();
    EXPECT_NE(log.find(": " + error), std::string::npos) << "the log tells what became of the script";
    EXPECT_EQ(log.find("KeyA"), std::string::npos) << "played keys never reach the log";
  }
}

// Two clients' scripts take turns on the keyboard: one holds ShiftLeft and presses, taps and
// releases KeyB over and over; the other releases KeyB until one of its releases comes while
// the first holds KeyB. The first script's next release of KeyB finds it up and stops the
// script there: its answer names the token and the events it pushed, and says that ShiftLeft,
// which it still held, was released; the bind sees that release. ShiftLeft used to stay down.
TEST(VedurProcessKeyScriptStops, AScriptStoppedByItsOwnErrorReleasesTheKeyItHeld) {
  constexpr size_t kCycles = 50'000;  // minutes of play: only the other client's release ends it
  VedurHome home;
  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_FAULTS", kSlowSink}});
  ControlClient watcher(home.control_socket());
  bind_push_to_talk(watcher);
  ControlClient player(home.control_socket());
  std::string script = "+ShiftLeft ";
  for (size_t i = 0; i < kCycles; ++i) script += "+KeyB KeyA -KeyB ";
  player.send_raw(json{{"id", 1}, {"op", "keys"}, {"script", script + "-ShiftLeft"}}.dump() + "\n");
  auto pressed = watcher.event("voice-bind");
  ASSERT_TRUE(pressed) << "the script does not play; " << vedur.state_report();
  EXPECT_EQ((*pressed)["payload"], kPressed);

  ControlClient other(home.control_socket());
  std::optional<json> answer;
  // Each try is refused or played whole; the first script plays on until a release lands.
  ASSERT_TRUE(vedur.eventually([&] {
    (void)other.op("keys", {{"script", "-KeyB"}});
    for (std::optional<json> line; !answer && (line = player.next_line(std::chrono::seconds(0)));) {
      if (line->value("type", "") != "event") answer = *line;
    }
    return answer.has_value();
  })) << "the first script never stopped; " << vedur.state_report();
  EXPECT_EQ((*answer)["type"], "reject") << answer->dump();
  const std::string error = answer->value("error", "");
  std::smatch said;
  ASSERT_TRUE(std::regex_match(
      error, said,
      std::regex(R"(key script token (\d+): that key was up when its turn came \(another script released it\); )"
                 R"(the script stopped there, with (\d+) of its events pushed; the 1 key it held down was released)")))
      << error;
  // Token 1 presses ShiftLeft; cycle i (from 0) is tokens 2 + 3i to 4 + 3i, KeyB's release last,
  // and the events before that release are ShiftLeft's, four of each cycle before it and three
  // of its own.
  const uint64_t token = std::stoull(said[1].str());
  ASSERT_GE(token, 4u);
  EXPECT_EQ((token - 4) % 3, 0u) << "a release of KeyB";
  EXPECT_EQ(std::stoull(said[2].str()), 4 + 4 * ((token - 4) / 3));
  auto released = watcher.event("voice-bind");
  ASSERT_TRUE(released) << "the bind saw no release edge; " << vedur.state_report();
  EXPECT_EQ((*released)["payload"], kReleased);
  EXPECT_EQ(value(watcher.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}

// A client leaves while its script holds ShiftLeft: the script stops at its next part, releases
// the key, and the log says so (its answer reaches no one); the program runs on, and the bind
// sees the release edge. The script used to play on to its end, minutes later here.
TEST(VedurProcessKeyScriptStops, AScriptWhoseClientLeavesStopsAndReleasesTheKeyItHeld) {
  constexpr size_t kTaps = 100'000;  // minutes of play
  VedurHome home;
  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_FAULTS", kSlowSink}});
  ControlClient watcher(home.control_socket());
  bind_push_to_talk(watcher);
  {
    ControlClient player(home.control_socket());
    player.send_raw(shift_held_over(1, kTaps));
    auto pressed = watcher.event("voice-bind");
    ASSERT_TRUE(pressed) << "the script does not play; " << vedur.state_report();
    EXPECT_EQ((*pressed)["payload"], kPressed);
  }  // the player leaves
  auto released = watcher.event("voice-bind");
  ASSERT_TRUE(released) << "the bind saw no release edge; " << vedur.state_report();
  EXPECT_EQ((*released)["payload"], kReleased);
  const std::regex stopped(R"(\[ControlSocket\] connection \d+: key script stopped as its connection closed, after )"
                           R"((\d+) of its events were pushed; the 1 key it held down was released)");
  std::smatch said;
  std::string log;
  ASSERT_TRUE(vedur.eventually([&] {
    log = slurp(home.log_file());
    return std::regex_search(log, said, stopped);
  })) << "the log does not tell what became of the script";
  EXPECT_LT(std::stoull(said[1].str()), 2 + 2 * kTaps);
  EXPECT_EQ(value(watcher.call("take_launch_url")), nullptr) << "the program runs on";
  EXPECT_EQ(value(watcher.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}
