#pragma once
// Durations as log lines show them: the largest unit that fits, with the fraction written
// without trailing zeros ("12.5ms", "1.000000001s", "250µs", "0ns"), or rounded to the
// millisecond first ("5.406s").

#include <string>

#include "core/clock.h"

namespace vedur::core {

// A negative duration is shown as its magnitude preceded by "-".
std::string debug_duration(Duration d);

// A duration as a person reads it in a log line: rounded to the nearest millisecond (halves
// away from zero), below a millisecond to the nearest microsecond, then shown as debug_duration
// shows it: "5.406s", "250ms", "-12ms", "781µs". For durations the program measured, whose
// nanoseconds say nothing.
std::string rounded_duration(Duration d);

}  // namespace vedur::core
