#include "os/win/process_info.h"

#include <cstring>
#include <mutex>

#include "os/win/error.h"
#include "os/win/fault.h"

namespace vedur::os::win {

namespace {

// The pseudo handle of the calling process (the all-ones value an invalid handle also has).
const Handle kCurrentProcess = kernel::kInvalidHandle;

struct Throttling {
  std::mutex mutex;
  ProcessPowerThrottlingState state{kProcessPowerThrottlingCurrentVersion, 0, 0};
};

Throttling& throttling() {
  static auto* t = new Throttling();
  return *t;
}

}  // namespace

Handle GetCurrentProcess() { return kCurrentProcess; }

bool SetProcessInformation(Handle process, uint32_t info_class, const void* info, uint32_t size) {
  if (detail::is_fail(detail::take_fault("SetProcessInformation"))) return false;
  if (process != kCurrentProcess) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (info_class != kProcessPowerThrottling || !info) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  if (size != sizeof(ProcessPowerThrottlingState)) {
    SetLastError(kErrorBadLength);
    return false;
  }
  ProcessPowerThrottlingState asked;
  std::memcpy(&asked, info, sizeof asked);
  constexpr uint32_t kKnown = kPowerThrottlingExecutionSpeed | kPowerThrottlingIgnoreTimerResolution;
  if (asked.Version != kProcessPowerThrottlingCurrentVersion || (asked.ControlMask & ~kKnown) ||
      (asked.StateMask & ~asked.ControlMask)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  Throttling& t = throttling();
  std::lock_guard lock(t.mutex);
  t.state.ControlMask |= asked.ControlMask;
  t.state.StateMask = (t.state.StateMask & ~asked.ControlMask) | asked.StateMask;
  return true;
}

ProcessPowerThrottlingState process_power_throttling() {
  Throttling& t = throttling();
  std::lock_guard lock(t.mutex);
  return t.state;
}

}  // namespace vedur::os::win
