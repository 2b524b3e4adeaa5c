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
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/result.h"
#include "os/sim/keyboard.h"

namespace vedur::os::input {

// A keys action, played a part at a time so that its player can look at other work between
// the parts (a script may hold millions of keys). A script stopped before its end (the exit, its
// caller gone, a failure, or a release whose key another script released) leaves none of the
// keys it pressed down, and says what it did.
class KeysAction {
 public:
  // A part goes through at most kPartTokens tokens, and ends sooner once kPartTime has gone on
  // the machine's clock (kernel::clock()), which it looks at every kLookTokens tokens: slow
  // listeners of the keyboard make parts shorter, never longer.
  static constexpr size_t kPartTokens = 2048;
  static constexpr core::Duration kPartTime = std::chrono::milliseconds(10);
  static constexpr size_t kLookTokens = 16;
  static_assert(kPartTokens % kLookTokens == 0);

  // What stopped a script before its end.
  enum class Stop {
    Exit,        // the application's exit
    CallerGone,  // its caller's connection closed
    Failed,      // an error of whoever plays it (a part that threw)
  };

  // The action a message asks for (its script is taken out of it); an error when the message
  // is wrong (nothing is played).
  static Result<KeysAction> from(nlohmann::json&& msg);

  // Goes through the next part of the script: none while more is left, else the answer (or why
  // the script is wrong, when nothing of it was played; or why it stopped, with what it pushed,
  // when a release found its key up: then the keys it held are released). The part that ends
  // the check pushes nothing: every part after it pushes events (see will_push).
  std::optional<Result<nlohmann::json>> play_part();
  // Whether the next part pushes events (the script is checked, and not through): its player
  // takes the answer for it before then.
  bool will_push() const { return script_.checked() && !script_.through(); }
  // The events the script has pushed so far.
  uint64_t events() const { return script_.events(); }

  // Ends the script before its end: every key it pressed and has not released (still down) is
  // released. Answers what it did, as the script's answer (an error text, with the events it
  // pushed and the keys released; `failure` is the error of Stop::Failed); none when it pushed
  // nothing, so did nothing. Nothing more of it plays.
  std::optional<std::string> stop(Stop why, std::string_view failure = {});

 private:
  KeysAction(std::string script, std::optional<bool> altgr) : script_(std::move(script)), altgr_(altgr) {}
  sim::KeyScript script_;
  std::optional<bool> altgr_;  // the layout to set before the first event, when given
};

Result<nlohmann::json> focus_op(const nlohmann::json& msg);

}  // namespace vedur::os::input
