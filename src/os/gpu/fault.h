#pragma once
// How the GPU stand-in's calls consult the fault plan.

#include <optional>
#include <string_view>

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

}  // namespace vedur::os::gpu::detail
