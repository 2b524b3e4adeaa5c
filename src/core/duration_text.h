#pragma once
// Durations as log lines show them: the largest unit that fits, with the fraction written
// without trailing zeros ("12.5ms", "1.000000001s", "250µs", "0ns").

#include <string>

#include "core/clock.h"

namespace vedur::core {

// A negative duration is shown as its magnitude preceded by "-".
std::string debug_duration(Duration d);

}  // namespace vedur::core
