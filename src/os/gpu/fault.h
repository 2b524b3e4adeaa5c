#pragma once
// How the GPU stand-in's calls fail: faults taken from the fault plan, and refusals of what
// the platform refuses.

#include <optional>
#include <string_view>

#include "core/log.h"
#include "core/winerr.h"
#include "os/sim/fault_plan.h"

namespace vedur::os::gpu::detail {

// The plan's answer for a call (sim::planned, the rule every stand-in applies): `fail` makes
// the call fail with `error`, `empty` makes it succeed and hand back nothing.
struct Injected {
  bool fail = false;
  bool empty = false;
  core::WinError error;
};

inline Injected inject(std::string_view call) {
  const sim::Planned p = sim::planned(call);
  return Injected{p.fail, p.empty, p.fail ? p.error() : core::WinError{}};
}

// The call fails with `code`; the reason goes to the debug log.
inline tl::unexpected<core::WinError> refuse(uint32_t code, std::string_view call,
                                             std::string_view why) {
  LOG_DEBUG("app_lib::os::gpu", "[GPU] {} refused: {}", call, why);
  return core::WinErr(code);
}

}  // namespace vedur::os::gpu::detail
