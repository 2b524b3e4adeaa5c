// The bind commands in the real program, over its control socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "exit_request.h"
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
  // The listener arms its sink on its own thread: repeat a press until the first edge arrives.
  std::optional<json> first;
  for (int i = 0; i < 50 && !first; ++i) {
    (void)value(client.op("keys", {{"script", "ShiftLeft"}}));
    first = client.event("voice-bind", 1s);
  }
  ASSERT_TRUE(first) << "no voice-bind event";
  EXPECT_EQ((*first)["payload"], (json{{"action", "pushToTalk"}, {"pressed", true}}));
  auto up = client.event("voice-bind", 10s);
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["payload"], (json{{"action", "pushToTalk"}, {"pressed", false}}));

  // A chord in the other order, with the modifiers released first: one press, one release.
  EXPECT_EQ(value(client.op("keys", {{"script", "+ShiftRight +ControlLeft +KeyM +KeyM -ShiftRight -ControlLeft -KeyM"}}))
                ["events"],
            7);
  auto down = client.event("voice-bind", 10s);
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)["payload"], (json{{"action", "mute"}, {"pressed", true}}));
  up = client.event("voice-bind", 10s);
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

// A private X server (Xvfb) on a display number of its own choosing; none when Xvfb is not
// installed or does not start.
class PrivateXServer {
 public:
  PrivateXServer() {
    const char* xvfb = "/usr/bin/Xvfb";
    if (::access(xvfb, X_OK) != 0) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {xvfb, "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", nullptr};
    if (::posix_spawn(&pid_, xvfb, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && ::poll(&p, 1, int(std::chrono::milliseconds(vedur::test::kPatience).count())) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~PrivateXServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

bool run_xdotool(const std::string& display, const std::vector<std::string>& args) {
  std::string cmd = "DISPLAY=" + display + " xdotool";
  for (const auto& a : args) cmd += " " + a;
  return std::system(cmd.c_str()) == 0;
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

TEST(HotkeyProcess, OnX11TheBindsHearTheServersKeysAndTheClipBindIsAKeyGrab) {
  if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  PrivateXServer x;
  if (x.display().empty()) GTEST_SKIP() << "no X server (Xvfb) could be started";
  VedurHome home;
  VedurProcess vedur(home, {"--headless"}, {{"DISPLAY", x.display()}, {"VEDUR_INPUT", "x11"}});
  ControlClient client(home.control_socket());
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
  const std::string log = slurp(home.log_file());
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

// A display under /tmp/.X11-unix that takes connections and never answers them (any local
// user can make one); empty when no such socket can be made.
class SilentXDisplay {
 public:
  SilentXDisplay() {
    const std::filesystem::path dir = "/tmp/.X11-unix";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (int n = 6200 + int(::getpid() % 1000); n < 8200 && display_.empty(); ++n) {
      const auto path = dir / ("X" + std::to_string(n));
      if (std::filesystem::exists(path)) continue;
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
      path_ = path;
      if (::listen(fd_, 16) == 0) display_ = ":" + std::to_string(n);
    }
  }
  ~SilentXDisplay() {
    ::close(fd_);
    if (!path_.empty()) std::filesystem::remove(path_);
  }
  const std::string& display() const { return display_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  std::string display_;
};

// The next answer line (events are skipped); none when the connection ends or nothing comes.
std::optional<json> next_answer(ControlClient& client) {
  for (;;) {
    auto line = client.next_line(std::chrono::duration_cast<std::chrono::seconds>(vedur::test::kPatience));
    if (!line || (*line)["type"] != "event") return line;
  }
}

// With an X display that never answers, a bind waits for it off the event loop: the calls
// after it are answered first, the bind is answered with the display's silence once the
// display's bound has passed, and an exit while the binds still wait ends the program at once.
TEST(HotkeyProcess, ADisplayThatNeverAnswersHoldsUpNoCallAndNotTheExit) {
  SilentXDisplay x;
  if (x.display().empty()) GTEST_SKIP() << "no socket can be made under /tmp/.X11-unix";
  const std::string silence = "raw keyboard input: the X display \"" + x.display() + "\" did not answer within 10 s";
  for (const bool wait_for_binds : {false, true}) {
    SCOPED_TRACE(wait_for_binds ? "the binds are answered, then quit_now" : "SIGTERM while the binds wait");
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
    if (wait_for_binds) {
      std::map<int, json> binds;
      for (int i = 0; i < 2; ++i) {
        const auto answer = next_answer(client);
        ASSERT_TRUE(answer) << "a bind was never answered";
        binds[(*answer)["id"].get<int>()] = *answer;
      }
      EXPECT_EQ(binds[voice]["type"], "reject") << binds[voice].dump();
      EXPECT_EQ(binds[voice].value("error", "").rfind(
                    "KeyM can't be bound outside Vedur: raw-input sink registration failed: " + silence, 0),
                0u)
          << binds[voice].dump();
      EXPECT_EQ(binds[clip]["type"], "reject") << binds[clip].dump();
      EXPECT_EQ(binds[clip].value("error", ""), silence);
    }
    request_exit(vedur, client, /*by_signal=*/!wait_for_binds);
    EXPECT_EQ(vedur.wait(), 0);
    const std::string log = slurp(home.log_file());
    EXPECT_EQ(log.find(kExitGaveUpOnThreads), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace vedur::testing
