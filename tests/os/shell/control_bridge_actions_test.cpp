// The control actions off the control socket's line thread: while one connection's key script
// plays, the lines of another connection are answered (its calls, the actions the line thread
// answers and those that run beside the script); the script's own answer comes once it is
// through.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "headless_app.h"
#include "os/input/control_ops.h"
#include "os/sim/world.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/quiet.h"
#include "support/wait.h"
#include "unix_connect.h"

using namespace vedur;
using namespace vedur::os::shell;
using nlohmann::json;

namespace {

// The answers (resolve and reject lines) that come on `fd` by id, until those of `ids` have all
// come (or nothing more comes within the patience).
std::map<int, json> answers_for(int fd, std::string& buffer, const std::vector<int>& ids) {
  std::map<int, json> got;
  auto all = [&] {
    for (int id : ids) {
      if (!got.count(id)) return false;
    }
    return true;
  };
  while (!all()) {
    size_t nl = buffer.find('\n');
    if (nl == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, int(std::chrono::milliseconds(test::kPatience).count())) <= 0) break;
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      buffer.append(buf, static_cast<size_t>(n));
      continue;
    }
    const json line = json::parse(buffer.substr(0, nl), nullptr, false);
    buffer.erase(0, nl + 1);
    const std::string type = line.is_object() ? line.value("type", "") : "";
    if (type == "resolve" || type == "reject") got[line.value("id", -1)] = line;
  }
  return got;
}

// Whether an answer line has come on `fd` by now (nothing is waited for); what came is kept.
bool answered_by_now(int fd, std::string& buffer) {
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) buffer.append(buf, static_cast<size_t>(n));
  return buffer.find("\"type\":\"resolve\"") != std::string::npos || buffer.find("\"type\":\"reject\"") != std::string::npos;
}

void send_json_line(int fd, const json& message) {
  const std::string text = message.dump() + "\n";
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

}  // namespace

// One connection's script is held at its first key event (a listener of the keyboard waits);
// another connection's call, memory look and media list are answered meanwhile, and the script's
// answer comes once it is let go, with every event it pushed.
TEST(ControlBridgeActions, AnotherConnectionsLinesAreAnsweredWhileAKeyScriptPlays) {
  constexpr size_t kTaps = 2 * os::input::KeysAction::kPartTokens;
  auto gate = std::make_shared<test::Gate>();
  test::OpenOnExit open_on_exit(*gate);
  auto& keyboard = os::sim::World::global().keyboard();
  // Shared with the listener, which a script still playing may call after the test has left.
  auto first = std::make_shared<std::atomic<bool>>(true);
  struct Listening {
    os::sim::Keyboard& keyboard;
    uint64_t id;
    ~Listening() { keyboard.unsubscribe(id); }
  } listening{keyboard, keyboard.subscribe([first, gate](const os::sim::KeyEvent&) {
                if (first->exchange(false)) gate->enter();
              })};
  test::HeadlessApp app([](AppCore& core) {
    core.command_handler = [](CommandRequest request) {
      request.responder.resolve_json("\"ran\"");
      return true;
    };
  });
  ASSERT_TRUE(app.started) << app.started.error();
  const int player = test::connect_to(app.backend->control_socket_path());
  const int other = test::connect_to(app.backend->control_socket_path());
  ASSERT_GE(player, 0);
  ASSERT_GE(other, 0);
  std::string script;
  for (size_t i = 0; i < kTaps; ++i) script += "F2 ";
  send_json_line(player, {{"id", 1}, {"op", "keys"}, {"script", script}});
  ASSERT_TRUE(gate->wait_inside(1)) << "the script began to play";

  send_json_line(other, {{"id", 2}, {"cmd", "some_command"}});
  send_json_line(other, {{"id", 3}, {"op", "memory"}});
  send_json_line(other, {{"id", 4}, {"op", "media"}, {"action", "list"}});
  std::string other_buffer;
  auto answers = answers_for(other, other_buffer, {2, 3, 4});
  ASSERT_EQ(answers.size(), 3u) << "the other connection's lines are answered while the script plays";
  EXPECT_EQ(answers[2], (json{{"type", "resolve"}, {"id", 2}, {"value", "ran"}}));
  EXPECT_TRUE(answers[3]["value"].contains("inUse")) << answers[3].dump();
  EXPECT_TRUE(answers[4]["value"].contains("sessions")) << answers[4].dump();
  std::string player_buffer;
  ASSERT_TRUE(test::settle());
  EXPECT_FALSE(answered_by_now(player, player_buffer)) << "the script is still held";

  gate->open();
  auto played = answers_for(player, player_buffer, {1});
  EXPECT_EQ(played[1], (json{{"type", "resolve"}, {"id", 1}, {"value", {{"events", 2 * kTaps}}}}));
  ::close(player);
  ::close(other);
}

// A key script whose connection closes while it plays stops at its next part, releases the key
// it held, and says so in the log (its answer reaches no one). The script's first key event
// waits in a listener of the keyboard until the connection has closed, so the script is at its
// first part then; it used to play on to its end.
TEST(ControlBridgeActions, AKeyScriptWhoseConnectionClosesStopsAtItsNextPartAndReleasesItsKey) {
  constexpr size_t kTaps = 4 * os::input::KeysAction::kPartTokens;
  auto gate = std::make_shared<test::Gate>();
  test::OpenOnExit open_on_exit(*gate);
  auto& keyboard = os::sim::World::global().keyboard();
  // Shared with the listener, which a script still playing may call after the test has left.
  struct Seen {
    std::atomic<bool> first{true};
    std::atomic<uint64_t> pushed{0};
  };
  auto seen = std::make_shared<Seen>();
  struct Listening {
    os::sim::Keyboard& keyboard;
    uint64_t id;
    ~Listening() { keyboard.unsubscribe(id); }
  } listening{keyboard, keyboard.subscribe([seen, gate](const os::sim::KeyEvent&) {
                ++seen->pushed;
                if (seen->first.exchange(false)) gate->enter();
              })};
  test::LogCapture logs;
  test::HeadlessApp app;
  ASSERT_TRUE(app.started) << app.started.error();
  const int player = test::connect_to(app.backend->control_socket_path());
  ASSERT_GE(player, 0);
  std::string script = "+ShiftLeft ";
  for (size_t i = 0; i < kTaps; ++i) script += "F2 ";
  send_json_line(player, {{"id", 1}, {"op", "keys"}, {"script", script + "-ShiftLeft"}});
  ASSERT_TRUE(gate->wait_inside(1)) << "the script began to play";
  ::close(player);
  ASSERT_TRUE(test::settle());  // the control socket has seen it close
  gate->open();
  ASSERT_TRUE(test::eventually([&] { return !keyboard.is_down("ShiftLeft"); })) << "the key it held is released";
  const uint64_t pushed = seen->pushed.load();
  ASSERT_LT(pushed, 2 + 2 * kTaps) << "it stopped before its end";
  ASSERT_TRUE(test::eventually([&] { return !logs.matching("key script stopped").empty(); }));
  const auto said = logs.matching("key script stopped");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].message.ends_with(fmt::format(
      ": key script stopped as its connection closed, after {} of its events were pushed; the 1 key it held down was "
      "released",
      pushed - 1)))
      << said[0].message;
}

// A part that fails (a listener of the keyboard throws as a tap's press goes out) stops its
// script: the keys it held, the half-done tap's among them, are released, and its answer says
// what it did and what failed.
TEST(ControlBridgeActions, AKeyScriptWhosePartFailsReleasesWhatItHeldAndSaysWhatItDid) {
  auto& keyboard = os::sim::World::global().keyboard();
  // Shared with the listener, which a script still playing may call after the test has left.
  auto pushed = std::make_shared<std::atomic<uint64_t>>(0);
  struct Listening {
    os::sim::Keyboard& keyboard;
    uint64_t id;
    ~Listening() { keyboard.unsubscribe(id); }
  } listening{keyboard, keyboard.subscribe([pushed](const os::sim::KeyEvent&) {
                // The 100th event is the press of the 50th tap, after the press of ShiftLeft.
                if (++*pushed == 100) throw std::runtime_error("a listener failed");
              })};
  test::HeadlessApp app;
  ASSERT_TRUE(app.started) << app.started.error();
  const int player = test::connect_to(app.backend->control_socket_path());
  ASSERT_GE(player, 0);
  std::string script = "+ShiftLeft ";
  for (size_t i = 0; i < 200; ++i) script += "F2 ";
  send_json_line(player, {{"id", 1}, {"op", "keys"}, {"script", script + "-ShiftLeft"}});
  std::string buffer;
  auto answers = answers_for(player, buffer, {1});
  ASSERT_EQ(answers.count(1), 1u);
  EXPECT_EQ(answers[1]["type"], "reject") << answers[1].dump();
  const std::string error = answers[1].value("error", "");
  const std::string said =
      "key script stopped by an error after 99 of its events were pushed; the 2 keys it held down were released; the "
      "error: ";
  EXPECT_TRUE(error.starts_with(said)) << error;
  EXPECT_NE(error.find("a listener failed"), std::string::npos) << error;
  EXPECT_EQ(pushed->load(), 102u) << "F2 and ShiftLeft released, and nothing more played";
  EXPECT_FALSE(keyboard.is_down("F2"));
  EXPECT_FALSE(keyboard.is_down("ShiftLeft"));
  ::close(player);
}
