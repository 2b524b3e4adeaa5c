#pragma once
// The control socket's keyboard and focus actions on the simulated desktop:
//   {"op":"keys","script":"+ControlLeft KeyK -ControlLeft","altgr":false}
//     plays a key script on the World's keyboard (os/sim/keyboard.h; "altgr", when given, sets
//     the layout first) and answers {"events": n}, the events the script pushed;
//   {"op":"focus","window": handle | "scenario key" | "self" | null}
//     puts that window in front ("self": the program's own window, a scenario's window of the
//     program's process or else the main window its shell made; null: none) and answers
//     {"window": handle, "pid": pid}.
// Keys are never logged.

#include <chrono>
#include <cstddef>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/result.h"
#include "os/sim/keyboard.h"

namespace vedur::os::input {

// A keys action, played a part at a time so that its player can look at other work between
// the parts (a script may hold millions of keys).
class KeysAction {
 public:
  // A part goes through at most kPartTokens tokens, and ends sooner once kPartTime has gone on
  // the machine's clock (kernel::clock()), which it looks at every kLookTokens tokens: slow
  // listeners of the keyboard make parts shorter, never longer.
  static constexpr size_t kPartTokens = 2048;
  static constexpr core::Duration kPartTime = std::chrono::milliseconds(10);
  static constexpr size_t kLookTokens = 16;
  static_assert(kPartTokens % kLookTokens == 0);

  // The action a message asks for (its script is taken out of it); an error when the message
  // is wrong (nothing is played).
  static Result<KeysAction> from(nlohmann::json&& msg);

  // Goes through the next part of the script: none while more is left, else the answer (or why
  // the script is wrong, when nothing of it was played).
  std::optional<Result<nlohmann::json>> play_part();

 private:
  KeysAction(std::string script, std::optional<bool> altgr) : script_(std::move(script)), altgr_(altgr) {}
  sim::KeyScript script_;
  std::optional<bool> altgr_;  // the layout to set first, when given
};

Result<nlohmann::json> focus_op(const nlohmann::json& msg);

}  // namespace vedur::os::input
