// A keys action's parts: each goes through at most its count of tokens, and ends sooner once
// its time has gone on the machine's clock, so slow listeners of the keyboard make the parts
// shorter, never longer.
#include "os/input/control_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "os/kernel/kernel.h"
#include "os/sim/world.h"

using namespace vedur;
using vedur::os::input::KeysAction;

namespace {

// The machine's clock is a virtual one, standing still unless moved, while this lives.
struct StillMachineClock {
  StillMachineClock() { os::kernel::set_clock(&clock); }
  ~StillMachineClock() { os::kernel::set_clock(nullptr); }
  core::VirtualClock clock{core::WallTime(std::chrono::seconds(1'700'000'000)), false};
};

}  // namespace

// Every key event moves the clock on by the row's time (a listener as slow as that). With the
// clock standing, a part plays its whole count of tokens; with 1 ms an event, a part ends at the
// first look after its 10 ms have gone. Either way every event of the script is played, once.
TEST(KeysAction, APartEndsOnceItsTimeHasGoneOrItsTokensArePlayed) {
  constexpr size_t kTaps = 3 * KeysAction::kPartTokens;
  const struct Row {
    const char* name;
    std::chrono::milliseconds per_event;
    uint64_t events_a_part;  // of each part that plays, but the first and the last
  } rows[] = {
      {"the clock stands", std::chrono::milliseconds(0), 2 * KeysAction::kPartTokens},
      {"1 ms an event", std::chrono::milliseconds(1), 2 * KeysAction::kLookTokens},
  };
  std::string script;
  for (size_t i = 0; i < kTaps; ++i) script += "F3 ";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StillMachineClock machine;
    auto& keyboard = os::sim::World::global().keyboard();
    std::atomic<uint64_t> seen{0};
    struct Listening {
      os::sim::Keyboard& keyboard;
      uint64_t id;
      ~Listening() { keyboard.unsubscribe(id); }
    } listening{keyboard, keyboard.subscribe([&](const os::sim::KeyEvent&) {
                  ++seen;
                  machine.clock.advance(row.per_event);
                })};
    auto action = KeysAction::from(nlohmann::json{{"op", "keys"}, {"script", script}});
    ASSERT_TRUE(action) << action.error();
    std::vector<uint64_t> played;  // the events of each part that pushed any
    std::optional<Result<nlohmann::json>> answer;
    for (size_t parts = 0; !answer && parts < 10 * kTaps; ++parts) {
      const uint64_t before = seen.load();
      answer = action->play_part();
      if (seen.load() > before) played.push_back(seen.load() - before);
    }
    ASSERT_TRUE(answer) << "the script never got through";
    ASSERT_TRUE(*answer) << answer->error();
    EXPECT_EQ(**answer, (nlohmann::json{{"events", 2 * kTaps}}));
    EXPECT_EQ(seen.load(), 2 * kTaps);
    // The first part that plays may have begun with the end of the check, the last is the rest.
    ASSERT_GE(played.size(), 3u);
    for (size_t i = 1; i + 1 < played.size(); ++i) EXPECT_EQ(played[i], row.events_a_part) << "part " << i;
  }
}
