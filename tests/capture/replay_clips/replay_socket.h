#pragma once
// Instant replay of the real program's built-in desktop, driven over its control socket.

#include <nlohmann/json.hpp>

#include "vedur_process.h"

namespace vedur::replay_test {

// Starts instant replay of the whole screen, or with `game_only` of the running game: 640 x 360
// at 30 fps, H.264 at 1.5 Mbit/s, 30 s kept. Answers the call's answer.
inline nlohmann::json start_replay(testing::ControlClient& client, bool game_only) {
  return client.call("start_instant_replay", {{"width", 640},
                                              {"height", 360},
                                              {"fps", 30},
                                              {"bitrateKbps", 1500},
                                              {"codec", "h264"},
                                              {"gameOnly", game_only},
                                              {"windowSeconds", 30}});
}
inline nlohmann::json start_screen_replay(testing::ControlClient& client) { return start_replay(client, false); }

}  // namespace vedur::replay_test
