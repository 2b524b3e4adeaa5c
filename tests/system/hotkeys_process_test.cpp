// The bind commands in the real program, over its control socket.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exit_request.h"
#include "os/sim/keyboard.h"
#include "support/x_displays.h"
#include "vedur_process.h"

namespace vedur::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(HotkeyProcess, VoiceBindEdgesReachThePageOverTheSocket) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  // Binds, one of them a modifier-only push-to-talk.
  EXPECT_EQ(value(client.call("sync_voice_hotkey", {{"action", "mute"}, {"bind", "Ctrl+Shift+KeyM"}})), true);
  EXPECT_EQ(value(client.call("sync_voice_hotkey", {{"action", "pushToTalk"}, {"bind", "ShiftLeft"}})), true);
  const json refused = client.call("sync_voice_hotkey", {{"action", "clip"}, {"bind", "KeyC"}});
  EXPECT_EQ(refused["type"], "reject") << refused.dump();
  EXPECT_EQ(refused["error"], "clip is not a voice bind");

  // Another program is in front: the binds still fire.
  EXPECT_EQ(value(client.op("focus", {{"window", "browser"}}))["pid"], 7400);
  // A bind is answered true once the listener's sink hears the keyboard: one press gives one
  // edge each way, however late a busy machine hands them on.
  (void)value(client.op("keys", {{"script", "ShiftLeft"}}));
  auto first = client.event("voice-bind");
  ASSERT_TRUE(first) << "no voice-bind event";
  EXPECT_EQ((*first)["payload"], (json{{"action", "pushToTalk"}, {"pressed", true}}));
  auto up = client.event("voice-bind");
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["payload"], (json{{"action", "pushToTalk"}, {"pressed", false}}));

  // A chord in the other order, with the modifiers released first: one press, one release.
  EXPECT_EQ(value(client.op("keys", {{"script", "+ShiftRight +ControlLeft +KeyM +KeyM -ShiftRight -ControlLeft -KeyM"}}))
                ["events"],
            7);
  auto down = client.event("voice-bind");
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)["payload"], (json{{"action", "mute"}, {"pressed", true}}));
  up = client.event("voice-bind");
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["payload"], (json{{"action", "mute"}, {"pressed", false}}));
  EXPECT_TRUE(client.events_so_far("voice-bind").empty()) << "the repeat gave no second edge";

  // Wrong ops are refused with what is wrong.
  EXPECT_EQ(client.op("keys", {{"script", "+NoSuchKey"}})["type"], "reject");
  EXPECT_EQ(client.op("focus", {{"window", "no-such-window"}})["type"], "reject");
  (void)value(client.op("focus", {{"window", nullptr}}));
  // Played keys never reach the log (the bind texts do).
  const std::string log = slurp(home.log_file());
  for (const char* key : {"ShiftRight", "ControlLeft", "NoSuchKey"}) EXPECT_EQ(log.find(key), std::string::npos) << key;
  EXPECT_NE(log.find("[Hotkey] mute bind Ctrl+Shift+KeyM armed (raw input)"), std::string::npos) << log;
}

// The clip bind pressed while instant replay is off and another program is in front: the save
// fails, and the program, still running, says so with a "Couldn't clip" toast and the page's
// "replay-clip-error".
TEST(HotkeyProcess, AFailedClipPressWithTheWindowBehindShowsAToastAndTellsThePage) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  EXPECT_EQ(value(client.call("sync_clip_hotkey", {{"bind", "Ctrl+Alt+KeyC"}})), true);
  EXPECT_EQ(value(client.op("window", {{"label", "main"}, {"action", "blur"}}))["focused"], false);
  EXPECT_EQ(value(client.op("focus", {{"window", "browser"}}))["pid"], 7400);

  EXPECT_EQ(value(client.op("keys", {{"script", "+ControlLeft +AltLeft KeyC -AltLeft -ControlLeft"}}))["events"], 6);
  const auto error = client.event("replay-clip-error");
  ASSERT_TRUE(error) << vedur.state_report();
  EXPECT_EQ((*error)["payload"], "instant replay is not running");
  json toast;
  ASSERT_TRUE(vedur.eventually([&] {
    const json list = value(client.op("toast", {{"action", "list"}}));
    for (const json& t : list["toasts"]) {
      if (t["title"] == "Couldn't clip") toast = t;
    }
    return !toast.is_null();
  }));
  EXPECT_EQ(toast["body"], "instant replay is not running");
  EXPECT_EQ(toast["popup"], true);
  // Still running: a call is answered.
  EXPECT_EQ(value(client.call("take_launch_url")), nullptr);
  EXPECT_EQ(vedur.ended(), std::nullopt) << vedur.state_report();
  const std::string log = slurp(home.log_file());
  EXPECT_NE(log.find("[Replay] hotkey clip failed: instant replay is not running"), std::string::npos) << log;
}

// `focus` "self" puts the program's own window in front in any scenario: a window of the
// program's process where the scenario has one, else its main window as `inspect` shows it (the
// built-in desktop has no window of the program's own, nor has a scenario without "selfPid").
// The clip bind pressed then names the program in front, as a save reads the window in front.
TEST(HotkeyProcess, FocusSelfPutsTheProgramsOwnWindowInFrontInAnyScenario) {
  struct Row {
    const char* name;
    std::string scenario;  // empty: the built-in one
    uint64_t own_window;   // the scenario's window of the program's process; 0: none
    std::string in_front;  // what the clip bind's log line names in front
  };
  const std::string monitor = R"("monitors": [{"device": "\\\\.\\DISPLAY1", "rect": [0, 0, 1920, 1080], "primary": true}])";
  const std::string browser =
      R"({"pid": 7400, "parent": 0, "image": "C:\\Program Files\\Kestrel\\kestrel.exe"})";
  const std::string browser_window =
      R"({"key": "browser", "pid": 7400, "class": "KestrelWindowClass", "title": "Notes", "rect": [0, 0, 800, 600]})";
  const Row rows[] = {
      {"the built-in desktop", "", 0, "vedur.exe"},
      {"a desktop without selfPid", "{" + monitor + R"(, "processes": [)" + browser + R"(], "windows": [)" +
                                        browser_window + "]}",
       0, "unknown"},
      {"a desktop with a window of the program's own", "{" + monitor + R"(, "selfPid": 6200, "processes": [)" + browser +
                                                           R"(, {"pid": 6200, "parent": 0, "image": "C:\\Vedur\\vedur.exe"}], "windows": [)" +
                                                           browser_window +
                                                           R"(, {"key": "own", "handle": 900010, "pid": 6200, "class": "VedurWindow", "title": "Vedur", "rect": [100, 100, 900, 700]}]})",
       900010, "vedur.exe"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    VedurHome home;
    std::vector<std::string> args{"--headless"};
    if (!r.scenario.empty()) {
      const fs::path file = home.root / "desktop.json";
      std::ofstream(file) << r.scenario;
      args.insert(args.end(), {"--scenario", file.string()});
    }
    VedurProcess vedur(home, args);
    ControlClient client(home.control_socket());
    // The main window, once the program has made it.
    json main;
    ASSERT_TRUE(vedur.eventually([&] {
      const json windows = value(client.op("inspect"))["windows"];
      for (const json& w : windows) {
        if (w["label"] == "main") main = w;
      }
      return !main.is_null();
    }));
    ASSERT_TRUE(main.contains("handle")) << "inspect shows no handle of the main window: " << main.dump();
    const uint64_t own = r.own_window != 0 ? r.own_window : main["handle"].get<uint64_t>();

    // Another program in front first, then the program's own window.
    EXPECT_EQ(value(client.op("focus", {{"window", "browser"}}))["pid"], 7400);
    json self = client.op("focus", {{"window", "self"}});
    EXPECT_EQ(self.value("type", ""), "resolve") << self.dump();
    EXPECT_EQ(self["value"]["window"], own) << self.dump();
    EXPECT_NE(self["value"]["pid"], 7400) << self.dump();
    EXPECT_NE(self["value"]["pid"], 0) << self.dump();
    if (r.own_window != 0 || r.scenario.empty()) {
      EXPECT_EQ(self["value"]["pid"], 6200) << self.dump();
    }
    EXPECT_EQ(value(client.call("sync_clip_hotkey", {{"bind", "Ctrl+Alt+KeyC"}})), true);
    EXPECT_EQ(value(client.op("keys", {{"script", "+ControlLeft +AltLeft KeyC -AltLeft -ControlLeft"}}))["events"], 6);
    const std::string said = "(foreground: " + r.in_front + ")";
    EXPECT_TRUE(vedur.eventually([&] {
      const std::string log = slurp(home.log_file());
      const size_t at = log.find("[Replay] clip bind pressed via ");
      return at != std::string::npos && log.find('\n', at) != std::string::npos &&
             log.substr(at, log.find('\n', at) - at).find(said) != std::string::npos;
    })) << "no clip bind press with " << said << " in the log:\n"
        << slurp(home.log_file());
    EXPECT_EQ(value(client.call("quit_now")), nullptr);
    EXPECT_EQ(vedur.wait(), 0);
  }
}

TEST(HotkeyProcess, ABindTextCannotWriteALineOfItsOwnIntoTheLog) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  const std::string forged = "[1999-01-01][00:00:00][app_lib][ERROR] forged";
  // Only the character after "Key" counts: this binds K, and its text is logged as it came.
  EXPECT_EQ(value(client.call("sync_voice_hotkey", {{"action", "mute"}, {"bind", "KeyK\n" + forged}})), true);
  const json clip = client.call("sync_clip_hotkey", {{"bind", "Ctrl+\r\n" + forged}});
  EXPECT_EQ(clip["type"], "reject") << clip.dump();
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
  const std::string log = slurp(home.log_file());
  EXPECT_NE(log.find("[Hotkey] mute bind KeyK\\n" + forged + " armed (raw input)"), std::string::npos) << log;
  size_t start = 0;
  while (start < log.size()) {
    const size_t end = log.find('\n', start);
    const std::string line = log.substr(start, end - start);
    EXPECT_NE(line.rfind("[", 0), std::string::npos) << "a line that is no record: " << line;
    EXPECT_EQ(line.rfind("[1999-01-01]", 0), std::string::npos) << "a forged record: " << line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// An armed bind's listener waits for the keyboard's messages; an exit (the page's quit, or
// SIGTERM) stops it at once rather than leaving it for the exit's bounded wait to give up on.
TEST(HotkeyProcess, AnArmedBindsListenerStopsWhenTheProgramExits) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "quit_now");
    VedurHome home;
    VedurProcess vedur(home, {"--headless"});
    {
      ControlClient client(home.control_socket());
      EXPECT_EQ(value(client.call("sync_voice_hotkey", {{"action", "mute"}, {"bind", "Ctrl+Shift+KeyM"}})), true);
      EXPECT_TRUE(vedur::test::eventually([&] {
        return slurp(home.log_file()).find("[Hotkey] raw-input sink armed") != std::string::npos;
      }));
      request_exit(vedur, client, by_signal);
    }
    EXPECT_EQ(vedur.wait(), 0);
    const std::string log = slurp(home.log_file());
    EXPECT_NE(log.find("[Hotkey] raw-input listener stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find(kExitGaveUpOnThreads), std::string::npos) << log;
  }
}

bool run_xdotool(const std::string& display, const std::vector<std::string>& args) {
  std::string cmd = "DISPLAY=" + display + " xdotool";
  for (const auto& a : args) cmd += " " + a;
  return std::system(("exec </dev/null; " + cmd).c_str()) == 0;
}

// Reads voice-bind events until the marker bind's press and release (mute) have come; answers
// the other events that came before the marker. Keys pressed before the marker reach the
// program before it: the X server takes one client's input after the one that ended before.
std::vector<json> voice_binds_before_marker(ControlClient& client) {
  std::vector<json> before;
  for (;;) {
    const auto e = client.event("voice-bind");
    if (!e) {
      ADD_FAILURE() << "the marker's press never came";
      return before;
    }
    const json& payload = (*e)["payload"];
    if (payload["action"] != "mute") {
      before.push_back(payload);
      continue;
    }
    EXPECT_EQ(payload["pressed"], true);
    const auto up = client.event("voice-bind");
    EXPECT_TRUE(up && (*up)["payload"] == (json{{"action", "mute"}, {"pressed", false}}));
    return before;
  }
}

// Why a test of the keys of a private X server cannot run here; none when it can.
std::optional<std::string> x_keys_unavailable(const test::PrivateXServer& x) {
  if (::access("/usr/bin/xdotool", X_OK) != 0) return "xdotool is not installed";
  if (x.display().empty()) return "no X server (Xvfb) could be started";
  return std::nullopt;
}

// The program with its binds on the private X server `x`.
struct ProgramOnX {
  explicit ProgramOnX(const test::PrivateXServer& x)
      : vedur(home, {"--headless"}, {{"DISPLAY", x.display()}, {"VEDUR_INPUT", "x11"}}),
        client(home.control_socket()) {}
  VedurHome home;
  VedurProcess vedur;
  ControlClient client;
};

TEST(HotkeyProcess, OnX11TheBindsHearTheServersKeysAndTheClipBindIsAKeyGrab) {
  test::PrivateXServer x;
  if (auto why = x_keys_unavailable(x)) GTEST_SKIP() << *why;
  ProgramOnX program(x);
  ControlClient& client = program.client;
  EXPECT_EQ(value(client.call("sync_voice_hotkey", {{"action", "deafen"}, {"bind", "Ctrl+KeyD"}})), true);
  EXPECT_EQ(value(client.call("sync_voice_hotkey", {{"action", "mute"}, {"bind", "Ctrl+KeyM"}})), true);
  EXPECT_EQ(value(client.call("sync_clip_hotkey", {{"bind", "Ctrl+Alt+KeyC"}})), true);
  // The server may take keys before it delivers the listener's raw events: press again until
  // one is heard.
  std::optional<json> down;
  const auto give_up = std::chrono::steady_clock::now() + vedur::test::kPatience;
  while (!down && std::chrono::steady_clock::now() < give_up) {
    ASSERT_TRUE(run_xdotool(x.display(), {"key", "ctrl+d"}));
    down = client.event("voice-bind", 1s);
  }
  ASSERT_TRUE(down) << "no voice-bind event from the X server's keys";
  EXPECT_EQ((*down)["payload"], (json{{"action", "deafen"}, {"pressed", true}}));
  auto up = client.event("voice-bind");
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["payload"], (json{{"action", "deafen"}, {"pressed", false}}));
  // Presses of the tries that were heard late come before a marker; then a plain D, with the
  // bind needing Ctrl, is heard as nothing.
  ASSERT_TRUE(run_xdotool(x.display(), {"key", "ctrl+m"}));
  for (const json& late : voice_binds_before_marker(client)) {
    EXPECT_EQ(late["action"], "deafen") << late.dump();
  }
  ASSERT_TRUE(run_xdotool(x.display(), {"key", "d"}));
  ASSERT_TRUE(run_xdotool(x.display(), {"key", "ctrl+m"}));
  EXPECT_EQ(voice_binds_before_marker(client), std::vector<json>{});
  const std::string log = slurp(program.home.log_file());
  EXPECT_NE(log.find("[Hotkey] clip bind Ctrl+Alt+KeyC armed (OS hotkey + raw input)"), std::string::npos) << log;
}

TEST(HotkeyProcess, WithoutAUsableX11DisplayTheBindsAreRefusedWithTheReason) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    const char* why;
  };
  const Row rows[] = {
      {"a Wayland session", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-0"}},
       "raw keyboard input needs an X11 display: this is a Wayland session"},
      {"an X display that is not there", {{"DISPLAY", ":4097"}, {"WAYLAND_DISPLAY", ""}},
       "raw keyboard input: cannot open the X display \":4097\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    VedurHome home;
    auto env = r.env;
    env["VEDUR_INPUT"] = "x11";
    VedurProcess vedur(home, {"--headless"}, env);
    ControlClient client(home.control_socket());
    // The bind is stored, but nothing hears it: neither command answers that it is armed.
    const json voice = client.call("sync_voice_hotkey", {{"action", "mute"}, {"bind", "KeyM"}});
    EXPECT_EQ(voice["type"], "reject") << voice.dump();
    EXPECT_EQ(voice.value("error", "").rfind(std::string("KeyM can't be bound outside Vedur: raw-input sink registration "
                                                         "failed: ") + r.why,
                                             0),
              0u)
        << voice.dump();
    const json clip = client.call("sync_clip_hotkey", {{"bind", "Ctrl+KeyC"}});
    EXPECT_EQ(clip["type"], "reject") << clip.dump();
    EXPECT_EQ(clip.value("error", "").rfind(r.why, 0), 0u) << clip.dump();
    EXPECT_EQ(value(client.call("quit_now")), nullptr);
    EXPECT_EQ(vedur.wait(), 0);
    const std::string log = slurp(home.log_file());
    EXPECT_NE(log.find(std::string("[Hotkey] raw-input sink registration failed: ") + r.why), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("[Hotkey] clip bind Ctrl+KeyC could not be armed on either path: ") + r.why),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("armed (raw input)"), std::string::npos) << log;
  }
}

// The next answer line (events are skipped); none when the connection ends or nothing comes.
std::optional<json> next_answer(ControlClient& client) {
  for (;;) {
    auto line = client.next_line(std::chrono::duration_cast<std::chrono::seconds>(vedur::test::kPatience));
    if (!line || (*line)["type"] != "event") return line;
  }
}

// The answers of the calls `ids`, by id, in whatever order they come.
std::map<int, json> answers_of(ControlClient& client, std::initializer_list<int> ids) {
  std::map<int, json> got;
  while (got.size() < ids.size()) {
    const auto answer = next_answer(client);
    if (!answer) {
      ADD_FAILURE() << "a call was never answered";
      break;
    }
    got[(*answer)["id"].get<int>()] = *answer;
  }
  return got;
}

size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::string silence_of(const std::string& display) {
  return "raw keyboard input: the X display \"" + display + "\" did not answer within 10 s";
}

// The refusal of a voice bind `bind` whose registration failed for `why`.
void expect_voice_refused(const json& voice, const std::string& bind, const std::string& why) {
  EXPECT_EQ(voice["type"], "reject") << voice.dump();
  const std::string refusal = bind + " can't be bound outside Vedur: raw-input sink registration failed: " + why;
  EXPECT_EQ(voice.value("error", "").rfind(refusal, 0), 0u) << voice.dump();
}

// Calls `cmd` until it is answered other than a refusal for the X display's silence (within the
// patience): that answer's value, or its error as a text.
json call_while_silent(ControlClient& client, const std::string& display, const std::string& cmd, const json& args) {
  const auto give_up = std::chrono::steady_clock::now() + vedur::test::kPatience;
  for (;;) {
    const json reply = client.call(cmd, args);
    const std::string error = reply.value("error", "");
    if (reply["type"] != "reject" || error.find(silence_of(display)) == std::string::npos ||
        std::chrono::steady_clock::now() >= give_up) {
      return reply["type"] == "reject" ? json(error) : reply.value("value", json());
    }
  }
}

// The refusal of a clip bind that neither path arms, for `why`.
void expect_clip_refused(const json& clip, const std::string& why) {
  EXPECT_EQ(clip["type"], "reject") << clip.dump();
  EXPECT_EQ(clip.value("error", ""), why) << clip.dump();
}

// With an X display that does not answer, a bind waits for it off the event loop: the calls
// after it are answered first, and the bind is answered with the display's silence once the
// display's bound has passed. A later bind tries the display again, and an exit while it waits
// ends the program at once. Whether the display answers nothing, or only its first connection
// (the X library's own connection is the second) makes no difference.
TEST(HotkeyProcess, ADisplayThatDoesNotAnswerHoldsUpNoCallAndNotTheExit) {
  using Answers = test::FakeXDisplay::Answers;
  for (const auto answers : {Answers::Never, Answers::FirstConnectionOnly}) {
    SCOPED_TRACE(answers == Answers::Never ? "never answers" : "answers its first connection");
    test::FakeXDisplay x(answers);
    if (x.display().empty()) GTEST_SKIP() << "no socket can be made under /tmp/.X11-unix";
    VedurHome home;
    VedurProcess vedur(home, {"--headless"},
                       {{"DISPLAY", x.display()}, {"WAYLAND_DISPLAY", ""}, {"VEDUR_INPUT", "x11"}});
    ControlClient client(home.control_socket());
    const int voice = client.send("sync_voice_hotkey", {{"action", "mute"}, {"bind", "KeyM"}});
    const int clip = client.send("sync_clip_hotkey", {{"bind", "Ctrl+KeyC"}});
    const int name = client.send("plugin:app|name");
    const int dir = client.send("get_clips_dir");
    // Answered in the order they can be: the other calls while the binds still wait.
    for (const int id : {name, dir}) {
      const auto answer = next_answer(client);
      ASSERT_TRUE(answer) << "no answer";
      EXPECT_EQ((*answer)["id"], id) << answer->dump();
      EXPECT_EQ((*answer)["type"], "resolve") << answer->dump();
    }
    // A bind made while the display is being tried is answered with that try.
    ASSERT_TRUE(vedur.eventually([&] { return x.connections() > 0; }));
    const int during = client.send("sync_voice_hotkey", {{"action", "pushToTalk"}, {"bind", "KeyP"}});
    auto binds = answers_of(client, {voice, clip, during});
    expect_voice_refused(binds[voice], "KeyM", silence_of(x.display()));
    expect_clip_refused(binds[clip], silence_of(x.display()));
    expect_voice_refused(binds[during], "KeyP", silence_of(x.display()));
    EXPECT_EQ(count_of(slurp(home.log_file()), "[Hotkey] raw-input sink registration failed: "), 1u)
        << "one try answers the binds made while it lasted";

    const int connections = x.connections();
    const int again = client.send("sync_voice_hotkey", {{"action", "deafen"}, {"bind", "KeyD"}});
    ASSERT_TRUE(vedur.eventually([&] { return x.connections() > connections; })) << "not tried again";
    request_exit(vedur, client, /*by_signal=*/true);
    EXPECT_EQ(answers_of(client, {again}).at(again)["type"], "reject");
    EXPECT_EQ(vedur.wait(), 0);
    const std::string log = slurp(home.log_file());
    EXPECT_EQ(log.find(kExitGaveUpOnThreads), std::string::npos) << log;
  }
}

// An X server that stops answering after the binds were armed (stopped with SIGSTOP): new binds
// are refused with its silence once the bound has passed; once it answers again, a later bind
// is armed on a connection of its own and heard; an exit while a bind waits for the stopped
// server ends the program at once.
TEST(HotkeyProcess, ANewBindBehindAServerThatStoppedIsRefusedAndALaterOneArmsAgain) {
  test::PrivateXServer x;
  if (auto why = x_keys_unavailable(x)) GTEST_SKIP() << *why;
  ProgramOnX program(x);
  VedurProcess& vedur = program.vedur;
  ControlClient& client = program.client;
  EXPECT_EQ(value(client.call("sync_voice_hotkey", {{"action", "mute"}, {"bind", "Ctrl+KeyM"}})), true);
  EXPECT_EQ(value(client.call("sync_clip_hotkey", {{"bind", "Ctrl+Alt+KeyC"}})), true);

  ASSERT_TRUE(x.stop());
  const int voice = client.send("sync_voice_hotkey", {{"action", "deafen"}, {"bind", "Ctrl+KeyD"}});
  const int clip = client.send("sync_clip_hotkey", {{"bind", "Ctrl+Alt+KeyX"}});
  auto binds = answers_of(client, {voice, clip});
  expect_voice_refused(binds[voice], "Ctrl+KeyD", silence_of(x.display()));
  expect_clip_refused(binds[clip], silence_of(x.display()));

  ASSERT_TRUE(x.resume());
  // A server let go on a loaded machine may work through what it was sent while stopped for
  // longer than the program's 10 s bound: a bind refused for its silence then is made again, as a
  // user would; any other answer is the bind's own.
  EXPECT_EQ(call_while_silent(client, x.display(), "sync_voice_hotkey", {{"action", "pushToTalk"}, {"bind", "Ctrl+KeyP"}}),
            json(true));
  EXPECT_EQ(call_while_silent(client, x.display(), "sync_clip_hotkey", {{"bind", "Ctrl+Alt+KeyY"}}), json(true));
  // Heard: the bind's edges come from the server's keys.
  ASSERT_TRUE(run_xdotool(x.display(), {"key", "ctrl+p"}));
  auto down = client.event("voice-bind");
  ASSERT_TRUE(down) << "no voice-bind event from the X server's keys";
  EXPECT_EQ((*down)["payload"], (json{{"action", "pushToTalk"}, {"pressed", true}}));

  ASSERT_TRUE(x.stop());
  const int waiting = client.send("sync_voice_hotkey", {{"action", "deafen"}, {"bind", "Ctrl+KeyE"}});
  request_exit(vedur, client, /*by_signal=*/true);
  const auto answer = answers_of(client, {waiting});
  EXPECT_EQ(answer.at(waiting)["type"], "reject") << answer.at(waiting).dump();
  EXPECT_EQ(vedur.wait(), 0);
  const std::string log = slurp(program.home.log_file());
  EXPECT_EQ(log.find(kExitGaveUpOnThreads), std::string::npos) << log;
}

// Presses `keys` on the X server `display` until the program is heard answering them: `heard`
// looks for the event that shows it, a second after each press (the server may take keys
// before it delivers the program's events). The event, or none when it never came.
std::optional<json> press_until_heard(const std::string& display, const std::string& keys,
                                      const std::function<std::optional<json>()>& heard) {
  const auto give_up = std::chrono::steady_clock::now() + vedur::test::kPatience;
  while (std::chrono::steady_clock::now() < give_up) {
    if (!run_xdotool(display, {"key", keys})) return std::nullopt;
    if (auto e = heard()) return e;
  }
  return std::nullopt;
}

// The program with its binds on the X server `x` behind the proxy `proxy`, with `env` added.
struct ProgramBehindProxy {
  ProgramBehindProxy(const test::XDisplayProxy& proxy, std::map<std::string, std::string> env = {})
      : vedur(home, {"--headless"}, with(proxy, std::move(env))), client(home.control_socket()) {}
  static std::map<std::string, std::string> with(const test::XDisplayProxy& proxy,
                                                 std::map<std::string, std::string> env) {
    env["DISPLAY"] = proxy.display();
    env["WAYLAND_DISPLAY"] = "";
    env["VEDUR_INPUT"] = "x11";
    return env;
  }
  VedurHome home;
  VedurProcess vedur;
  ControlClient client;
};

// A display that stops answering, both ways, when the program sends the clip bind's key grab
// (a proxy that stalls there), with a voice bind armed before, and the raw-input path having
// answered before the grab went (the grab waits 2 s first): the grab's silence gives up the
// connection the raw keys came over, so neither path hears the clip bind, which is refused with
// that silence rather than answered true; so is a voice bind another client makes meanwhile.
// Once the display answers again, the binds are heard, over a connection the program opened by
// itself: no bind was made since.
TEST(HotkeyProcess, AClipBindBehindADisplayThatStallsAtItsGrabIsRefusedAndTheBindsAreHeardOnceItAnswers) {
  test::PrivateXServer x;
  if (auto why = x_keys_unavailable(x)) GTEST_SKIP() << *why;
  test::XDisplayProxy proxy(x.display());
  if (proxy.display().empty()) GTEST_SKIP() << "no socket can be made under /tmp/.X11-unix";
  ProgramBehindProxy program(
      proxy, {{"VEDUR_FAULTS", R"([{"call":"RegisterHotKey","kind":"delay","delayMs":2000,"times":1}])"}});
  ControlClient& client = program.client;
  ControlClient other(program.home.control_socket());
  EXPECT_EQ(value(client.call("sync_voice_hotkey", {{"action", "mute"}, {"bind", "Ctrl+KeyM"}})), true);

  proxy.stall_at_next_grab();
  const int clip = client.send("sync_clip_hotkey", {{"bind", "Ctrl+KeyK"}});
  ASSERT_TRUE(program.vedur.eventually([&] { return proxy.stalled(); })) << "the grab never came";
  const int voice = other.send("sync_voice_hotkey", {{"action", "deafen"}, {"bind", "Ctrl+KeyD"}});
  expect_clip_refused(answers_of(client, {clip}).at(clip), silence_of(proxy.display()));
  expect_voice_refused(answers_of(other, {voice}).at(voice), "Ctrl+KeyD", silence_of(proxy.display()));
  const std::string log = slurp(program.home.log_file());
  EXPECT_NE(log.find("[Hotkey] clip bind Ctrl+KeyK could not be armed on either path: " + silence_of(proxy.display())),
            std::string::npos)
      << log;

  proxy.resume();
  const auto mute = press_until_heard(x.display(), "ctrl+m", [&] { return client.event("voice-bind", 1s); });
  ASSERT_TRUE(mute) << "the voice bind armed before is not heard once the display answers";
  EXPECT_EQ((*mute)["payload"], (json{{"action", "mute"}, {"pressed", true}}));
  // The clip bind was kept, for a path that hears it: the raw keys of the new connection.
  const auto pressed = press_until_heard(x.display(), "ctrl+k", [&] { return client.event("replay-clip-error", 1s); });
  ASSERT_TRUE(pressed) << "the clip bind is not heard once the display answers";
  EXPECT_EQ((*pressed)["payload"], "instant replay is not running");
}

// The clip bind armed on the OS hotkey alone (its text a shortcut the raw-input path cannot
// read) is a key grab, heard at every press, which ends with its connection. A bind behind a
// display that stopped answering gives that connection up; once the display answers again, the
// grab is made again on the next connection (the one the program opens by itself, or a later
// bind's), without the clip bind being made again.
TEST(HotkeyProcess, AKeyGrabIsMadeAgainOnTheConnectionAfterOneGivenUp) {
  test::PrivateXServer x;
  if (auto why = x_keys_unavailable(x)) GTEST_SKIP() << *why;
  test::XDisplayProxy proxy(x.display());
  if (proxy.display().empty()) GTEST_SKIP() << "no socket can be made under /tmp/.X11-unix";
  ProgramBehindProxy program(proxy);
  ControlClient& client = program.client;
  EXPECT_EQ(value(client.call("sync_clip_hotkey", {{"bind", "Ctrl+Alt+C"}})), true);
  const auto clip_heard = [&] { return client.event("replay-clip-error", 1s); };
  // Heard at each press: a grab reports the key's release after the modifiers', with none held.
  for (const char* press : {"first", "second"}) {
    ASSERT_TRUE(press_until_heard(x.display(), "ctrl+alt+c", clip_heard)) << "the key grab is not heard at the " << press
                                                                          << " press";
  }

  proxy.stall();
  const json refused = client.call("sync_voice_hotkey", {{"action", "mute"}, {"bind", "Ctrl+KeyM"}});
  expect_voice_refused(refused, "Ctrl+KeyM", silence_of(proxy.display()));
  proxy.resume();
  EXPECT_EQ(value(client.call("sync_voice_hotkey", {{"action", "mute"}, {"bind", "Ctrl+KeyM"}})), true);
  EXPECT_TRUE(press_until_heard(x.display(), "ctrl+alt+c", clip_heard)) << "the key grab was not made again";
  const std::string log = slurp(program.home.log_file());
  EXPECT_EQ(count_of(log, "[Hotkey] clip bind Ctrl+Alt+C armed on the OS hotkey only (raw input: "), 1u) << log;
}

// The X key code of the C key: the key its evdev code names, as the program grabs it.
uint8_t keycode_of_c() { return static_cast<uint8_t>(os::sim::key_of_code("KeyC")->evdev + 8); }

// The clip bind armed on the key grab alone. Its connection ends, and while the display holds
// the next one, another X client takes the combination: the bind stays set, its refusal on the
// new connection is logged, and once the other client lets go the grab is made again by itself
// (no bind is made since) and the presses are heard again.
TEST(HotkeyProcess, AClipBindWhoseGrabIsRefusedOnTheNewConnectionIsLoggedAndHeardOnceTheOtherClientLetsGo) {
  test::PrivateXServer x;
  if (auto why = x_keys_unavailable(x)) GTEST_SKIP() << *why;
  test::XDisplayProxy proxy(x.display());
  if (proxy.display().empty()) GTEST_SKIP() << "no socket can be made under /tmp/.X11-unix";
  ProgramBehindProxy program(proxy);
  ControlClient& client = program.client;
  EXPECT_EQ(value(client.call("sync_clip_hotkey", {{"bind", "Ctrl+Alt+C"}})), true);
  const auto clip_heard = [&] { return client.event("replay-clip-error", 1s); };
  ASSERT_TRUE(press_until_heard(x.display(), "ctrl+alt+c", clip_heard)) << "the key grab is not heard";

  // Connected before the program's connection ends: a server whose last client leaves resets.
  test::XKeyGrabber other(x.display());
  proxy.stall();
  ASSERT_TRUE(proxy.cut());
  ASSERT_TRUE(program.vedur.eventually([&] { return other.grab(keycode_of_c()); })) << other.why();
  proxy.resume();
  const std::string refused =
      "[Hotkey] shortcut Ctrl+Alt+C could not be grabbed again on the new connection to the X display: the X server "
      "refused the key grab (error 10): another program holds that shortcut; it stays registered, and its grab is "
      "tried again in 1s and on every new connection";
  ASSERT_TRUE(program.vedur.eventually([&] { return slurp(program.home.log_file()).find(refused) != std::string::npos; }))
      << slurp(program.home.log_file());

  ASSERT_TRUE(other.let_go(keycode_of_c())) << other.why();
  EXPECT_TRUE(press_until_heard(x.display(), "ctrl+alt+c", clip_heard))
      << "the grab was not made again once the other client let go";
  const std::string log = slurp(program.home.log_file());
  EXPECT_NE(log.find("[Hotkey] shortcut Ctrl+Alt+C grabbed again: the key grab is made"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "[Hotkey] clip bind Ctrl+Alt+C armed on the OS hotkey only (raw input: "), 1u) << log;
}

// A display that takes each connection and drops it as soon as it is in use (at the clip bind's
// grab again) is not tried in a loop: each connection comes no sooner after the one before
// ended than the wait due, which doubles from 1 s, as the display sees them come. Once the
// display keeps a connection, the grab is made again on it by itself, with no bind made since:
// the bind, armed on the key grab alone, is heard.
TEST(HotkeyProcess, ADisplayThatDropsEachConnectionOnceInUseIsTriedAtGrowingIntervalsAndTheBindIsHeardOnceOneStays) {
  test::PrivateXServer x;
  if (auto why = x_keys_unavailable(x)) GTEST_SKIP() << *why;
  test::XDisplayProxy proxy(x.display());
  if (proxy.display().empty()) GTEST_SKIP() << "no socket can be made under /tmp/.X11-unix";
  ProgramBehindProxy program(proxy);
  ControlClient& client = program.client;
  EXPECT_EQ(value(client.call("sync_clip_hotkey", {{"bind", "Ctrl+Alt+C"}})), true);

  proxy.drop_at_grabs(true);
  ASSERT_TRUE(proxy.cut());
  ASSERT_TRUE(program.vedur.eventually([&] { return proxy.grab_drops().size() >= 3; }))
      << proxy.grab_drops().size() << " connections dropped at their grab";
  proxy.drop_at_grabs(false);
  // The waits: 1 s after the cut, then 2 s, 4 s, ... after each drop.
  const auto drops = proxy.grab_drops();
  for (size_t i = 1; i < drops.size(); ++i) {
    const std::chrono::seconds due(1 << i);
    EXPECT_GE(drops[i] - drops[i - 1], due) << "connection " << i + 1 << " came "
                                            << std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   drops[i] - drops[i - 1])
                                                   .count()
                                            << " ms after the one before was dropped";
  }

  EXPECT_TRUE(press_until_heard(x.display(), "ctrl+alt+c", [&] { return client.event("replay-clip-error", 1s); }))
      << "the grab was not made again on the connection that stayed";
  const std::string log = slurp(program.home.log_file());
  EXPECT_GE(count_of(log, "[Hotkey] the binds' connection to the X display ended after "), drops.size()) << log;
  EXPECT_EQ(count_of(log, "[Hotkey] clip bind Ctrl+Alt+C armed on the OS hotkey only (raw input: "), 1u) << log;
  // How long each connection lasted, as a person reads it: to the millisecond (or microsecond).
  const std::regex ended(R"(ended after (\S+) \()");
  for (auto m = std::sregex_iterator(log.begin(), log.end(), ended); m != std::sregex_iterator(); ++m) {
    EXPECT_TRUE(std::regex_match((*m)[1].str(), std::regex(R"((\d+(\.\d{1,3})?s|\d+ms|\d+µs))"))) << (*m)[0];
  }
}

// An X server that goes away while binds are armed ends the binds' connection, not the program;
// a bind is then refused with the reason. The server's display number is one no server that
// picks its own takes (they take the lowest free ones): none of another test's comes up on it
// once this one has gone.
TEST(HotkeyProcess, AnXServerThatGoesAwayLeavesTheProgramRunning) {
  std::optional<test::PrivateXServer> x(std::in_place, test::unused_x_display_number(7900 + int(::getpid() % 300)));
  if (x->display().empty()) GTEST_SKIP() << "no X server (Xvfb) could be started";
  const std::string display = x->display();
  VedurHome home;
  VedurProcess vedur(home, {"--headless"}, {{"DISPLAY", display}, {"VEDUR_INPUT", "x11"}});
  ControlClient client(home.control_socket());
  EXPECT_EQ(value(client.call("sync_voice_hotkey", {{"action", "mute"}, {"bind", "KeyM"}})), true);
  x.reset();
  const json refused = client.call("sync_voice_hotkey", {{"action", "deafen"}, {"bind", "KeyD"}});
  const std::string error = refused.value("error", "");
  const std::string gone = "raw keyboard input: the X display \"" + display + "\" closed the connection";
  const std::string absent = "raw keyboard input: cannot open the X display \"" + display + "\"";
  EXPECT_TRUE(error.find(gone) != std::string::npos || error.find(absent) != std::string::npos) << refused.dump();
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}

// A display that could not be opened when the first bind came (its server still starting) is
// tried again by the next bind, which is armed once the server answers.
TEST(HotkeyProcess, ABindAfterTheDisplayFailedOnceTriesItAgain) {
  const int number = test::unused_x_display_number(7400 + int(::getpid() % 500));
  const std::string display = ":" + std::to_string(number);
  VedurHome home;
  VedurProcess vedur(home, {"--headless"},
                     {{"DISPLAY", display}, {"WAYLAND_DISPLAY", ""}, {"VEDUR_INPUT", "x11"}});
  ControlClient client(home.control_socket());
  const json first = client.call("sync_voice_hotkey", {{"action", "mute"}, {"bind", "KeyM"}});
  EXPECT_EQ(first["type"], "reject") << first.dump();
  EXPECT_NE(first.value("error", "").find("raw keyboard input: cannot open the X display \"" + display + "\""),
            std::string::npos)
      << first.dump();
  test::PrivateXServer x(number);
  if (x.display().empty()) GTEST_SKIP() << "no X server (Xvfb) could be started on " << display;
  EXPECT_EQ(value(client.call("sync_voice_hotkey", {{"action", "mute"}, {"bind", "KeyM"}})), true);
  EXPECT_EQ(value(client.call("sync_clip_hotkey", {{"bind", "Ctrl+Alt+KeyC"}})), true);
}

}  // namespace
}  // namespace vedur::testing
