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

#include <fmt/format.h>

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

namespace {

// A script that presses ShiftLeft and then taps F3 for `parts` whole parts, and releases it at
// its end.
std::string shift_held_over(size_t parts) {
  std::string script = "+ShiftLeft ";
  for (size_t i = 0; i < parts * KeysAction::kPartTokens; ++i) script += "F3 ";
  return script + "-ShiftLeft";
}

}  // namespace

// The part that ends the check pushes nothing (its player settles its answer before the first
// event). A script stopped before its end, by whatever stopped it, releases the key it held and
// says so with the events it pushed; one stopped before it pushed anything did nothing and says
// nothing of its own.
TEST(KeysAction, AScriptStoppedBeforeItsEndReleasesItsKeyAndSaysWhatItDid) {
  const struct Row {
    const char* name;
    KeysAction::Stop why;
    size_t parts;  // played after the check
    std::optional<std::string> said;
  } rows[] = {
      {"the exit", KeysAction::Stop::Exit, 1,
       "key script stopped by the exit after 4095 of its events were pushed; the 1 key it held down was released"},
      {"its caller gone", KeysAction::Stop::CallerGone, 1,
       "key script stopped as its connection closed, after 4095 of its events were pushed; the 1 key it held down "
       "was released"},
      {"a failure", KeysAction::Stop::Failed, 1,
       "key script stopped by an error after 4095 of its events were pushed; the 1 key it held down was released; the "
       "error: boom"},
      {"the exit before the first event", KeysAction::Stop::Exit, 0, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StillMachineClock machine;
    auto& keyboard = os::sim::World::global().keyboard();
    std::atomic<uint64_t> seen{0};
    struct Listening {
      os::sim::Keyboard& keyboard;
      uint64_t id;
      ~Listening() { keyboard.unsubscribe(id); }
    } listening{keyboard, keyboard.subscribe([&](const os::sim::KeyEvent&) { ++seen; })};
    auto action = KeysAction::from(nlohmann::json{{"op", "keys"}, {"script", shift_held_over(3)}});
    ASSERT_TRUE(action) << action.error();
    EXPECT_FALSE(action->will_push());
    while (!action->will_push()) ASSERT_FALSE(action->play_part()) << "the script is long";
    EXPECT_EQ(seen.load(), 0u) << "the check pushes nothing";
    for (size_t i = 0; i < row.parts; ++i) ASSERT_FALSE(action->play_part());
    EXPECT_EQ(keyboard.is_down("ShiftLeft"), row.parts > 0);
    const uint64_t before = seen.load();
    EXPECT_EQ(action->stop(row.why, "boom"), row.said);
    EXPECT_FALSE(keyboard.is_down("ShiftLeft"));
    EXPECT_EQ(seen.load() - before, row.parts > 0 ? 1u : 0u) << "its one key released";
    EXPECT_FALSE(action->will_push());
  }
}

// A release whose key another script released meanwhile stops the script there: its answer
// names the token and the events pushed, and the key it still held is released.
TEST(KeysAction, AScriptStoppedByItsOwnReleaseFindingItsKeyUpReleasesWhatItHeld) {
  StillMachineClock machine;
  auto& keyboard = os::sim::World::global().keyboard();
  std::string script = "+ShiftLeft +KeyB ";
  for (size_t i = 0; i < KeysAction::kPartTokens; ++i) script += "KeyA ";
  script += "-KeyB -ShiftLeft";
  auto action = KeysAction::from(nlohmann::json{{"op", "keys"}, {"script", script}});
  ASSERT_TRUE(action) << action.error();
  while (!action->will_push()) ASSERT_FALSE(action->play_part());
  ASSERT_FALSE(action->play_part()) << "a whole part: up to token 2048";
  ASSERT_TRUE(keyboard.is_down("KeyB"));
  ASSERT_TRUE(keyboard.release(*os::sim::key_of_code("KeyB")));  // another script's doing
  auto answer = action->play_part();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(),
            fmt::format("key script token {}: that key was up when its turn came (another script released it); the "
                        "script stopped there, with {} of its events pushed; the 1 key it held down was released",
                        KeysAction::kPartTokens + 3, 2 + 2 * KeysAction::kPartTokens));
  EXPECT_FALSE(keyboard.is_down("ShiftLeft"));
}
