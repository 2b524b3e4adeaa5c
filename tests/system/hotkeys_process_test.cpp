// The bind commands in the real program, over its control socket.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace vedur::testing
