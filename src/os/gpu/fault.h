#pragma once
// How the GPU stand-in's calls fail: faults taken from the fault plan, and refusals of what
// the platform refuses.

#include <optional>
#include <string_view>

#include "core/log.h"
#include "core/winerr.h"
#include "os/sim/fault_plan.h"

namespace vedur::os::gpu::detail {

struct Injected {
  bool fail = false;   // the call fails with `error`
  bool empty = false;  // the call succeeds and hands back nothing
  core::WinError error;
};

inline Injected inject(std::string_view call) {
  Injected out;
  auto f = sim::fault(call);
  if (!f) return out;
  if (f->kind == sim::FaultKind::Empty) {
    out.empty = true;
  } else if (f->kind == sim::FaultKind::Fail) {
    out.fail = true;
    out.error = f->message.empty() ? core::WinError::from(f->code)
                                   : core::WinError{f->code, f->message};
  }
  return out;
}

// The call fails with `code`; the reason goes to the debug log.
inline tl::unexpected<core::WinError> refuse(uint32_t code, std::string_view call,
                                             std::string_view why) {
  LOG_DEBUG("app_lib::os::gpu", "[GPU] {} refused: {}", call, why);
  return core::WinErr(code);
}

}  // namespace vedur::os::gpu::detail
