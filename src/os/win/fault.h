#pragma once
// How the desktop calls take a fault from the fault plan: a Fail sets the last error to the
// fault's code and makes the call fail; an Empty makes it succeed with nothing.

#include <optional>
#include <string_view>

#include "os/sim/fault_plan.h"
#include "os/win/error.h"

namespace vedur::os::win::detail {

inline std::optional<sim::Fault> take_fault(std::string_view call) {
  auto f = sim::fault(call);
  if (f && f->kind == sim::FaultKind::Fail) SetLastError(f->code);
  return f;
}

inline bool is_fail(const std::optional<sim::Fault>& f) {
  return f && f->kind == sim::FaultKind::Fail;
}
inline bool is_empty(const std::optional<sim::Fault>& f) {
  return f && f->kind == sim::FaultKind::Empty;
}

}  // namespace vedur::os::win::detail
