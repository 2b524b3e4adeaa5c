#pragma once
// Process-wide settings a process makes about itself: the pseudo handle of the current process
// and SetProcessInformation for power throttling (the only information class offered here).
// The stand-in keeps what the process asked for so tests can read it back.

#include <cstdint>

#include "os/win/types.h"

namespace vedur::os::win {

inline constexpr uint32_t kProcessPowerThrottling = 4;
inline constexpr uint32_t kProcessPowerThrottlingCurrentVersion = 1;
inline constexpr uint32_t kPowerThrottlingExecutionSpeed = 0x1;
inline constexpr uint32_t kPowerThrottlingIgnoreTimerResolution = 0x4;

struct ProcessPowerThrottlingState {
  uint32_t Version = 0;
  uint32_t ControlMask = 0;
  uint32_t StateMask = 0;
};
static_assert(sizeof(ProcessPowerThrottlingState) == 12);

// The pseudo handle that stands for the calling process.
Handle GetCurrentProcess();

// Fails with the last error kErrorInvalidHandle for another process, kErrorBadLength for a
// wrong size, kErrorInvalidParameter for an unknown class, version or mask bits.
bool SetProcessInformation(Handle process, uint32_t info_class, const void* info, uint32_t size);

// The power-throttling settings the process has made so far: for each control bit taken over,
// whether throttling is on (StateMask bit set) or off.
ProcessPowerThrottlingState process_power_throttling();

}  // namespace vedur::os::win
