#pragma once
// How the desktop calls take a fault from the fault plan (sim::planned, one rule for every
// stand-in): a Fail sets the last error to the fault's code and makes the call fail; an Empty
// makes it succeed with nothing.

#include <string_view>

#include "os/sim/fault_plan.h"
#include "os/win/error.h"

namespace vedur::os::win::detail {

inline sim::Planned take_fault(std::string_view call) {
  sim::Planned f = sim::planned(call);
  if (f.fail) SetLastError(f.code);
  return f;
}

inline bool is_fail(const sim::Planned& f) { return f.fail; }
inline bool is_empty(const sim::Planned& f) { return f.empty; }

}  // namespace vedur::os::win::detail
