#pragma once
// The system's input clock: the tick of the user's last input and the current tick count,
// both in milliseconds on the same 32-bit wrapping clock. Here the clock runs from process
// start, and "input" is what the desktop in front of the program reports (the headless
// shell's control connection sends it).

#include <cstdint>
#include <optional>

namespace vedur::os::win {

// The tick of the last input; none when the call fails (fault "GetLastInputInfo"). Before any
// input it is the tick of process start.
std::optional<uint32_t> get_last_input_tick();

// Milliseconds since process start, wrapping at 2^32.
uint32_t get_tick_count();

// The desktop saw user input now.
void note_user_input();

}  // namespace vedur::os::win
