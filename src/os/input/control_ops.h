#pragma once
// The control socket's keyboard and focus actions on the simulated desktop:
//   {"op":"keys","script":"+ControlLeft KeyK -ControlLeft","altgr":false}
//     plays a key script on the World's keyboard (os/sim/keyboard.h; "altgr", when given, sets
//     the layout first) and answers {"events": n}, the events pushed;
//   {"op":"focus","window": handle | "scenario key" | "self" | null}
//     puts that window in front ("self": the program's own first window; null: none) and
//     answers {"window": handle, "pid": pid}.
// Keys are never logged.

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vedur::os::input {

Result<nlohmann::json> keys_op(const nlohmann::json& msg);
Result<nlohmann::json> focus_op(const nlohmann::json& msg);

}  // namespace vedur::os::input
