#pragma once
// The machine's clock (os::kernel::clock(): event waits, the World's pictures, the fault plan's
// delays) made a virtual one for a scope, moved by a QuietClockDriver. A bound the program waits
// out on it, such as an encoder's wait for the picture its runtime's worker is encoding, is
// judged on that clock, which moves only while every other thread of the process is blocked: a
// worker that a loaded machine runs late is never overtaken by the bound, and a test reads how
// long a wait lasted off the clock. Encoders whose waits take a clock at creation (Media
// Foundation, AMF) are given `clock` too.
//
// Declare it before whatever waits on it (an encoder closes with bounded waits): it must go
// last.

#include <chrono>
#include <optional>

#include "core/clock.h"
#include "os/kernel/kernel.h"
#include "support/quiet_clock.h"

namespace vedur::test {

struct QuietMachineClock {
  QuietMachineClock() { os::kernel::set_clock(&clock); }
  ~QuietMachineClock() {
    driver.reset();
    os::kernel::set_clock(nullptr);
  }
  QuietMachineClock(const QuietMachineClock&) = delete;
  QuietMachineClock& operator=(const QuietMachineClock&) = delete;

  core::VirtualClock clock{core::WallTime(std::chrono::seconds(1'700'000'000)), false};
  std::optional<QuietClockDriver> driver{std::in_place, clock};
};

}  // namespace vedur::test
