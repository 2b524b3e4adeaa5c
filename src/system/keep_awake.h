#pragma once
// Keep-awake during a voice session: one power request of the process, with the system,
// execution and display request types set to match the level the page asks for ("none",
// "system", "display").

#include <string_view>

#include "command/call.h"
#include "core/result.h"

namespace vedur::system {

// Applies a keep-awake level; the error text names what failed. Level changes apply one at a
// time (the state's lock is held across the power calls).
Status set_keep_awake(std::string_view level);

// Forgets the process's power request (tests only; the program keeps it until it ends).
void reset_keep_awake_for_tests();

// `level`: answers null or the error text.
Result<command::Reply> set_keep_awake_command(command::Call& call);

}  // namespace vedur::system
