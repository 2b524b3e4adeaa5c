#pragma once
// The thread-scheduling calls a real-time capture thread makes: the calling thread's priority,
// the system timer period, and registration with the multimedia class scheduler. Linux has no
// timer period or task registration, so these hold the state the system would hold (requests
// outstanding, registrations live) for tests to check that every request is undone. Each call
// takes its fault from the plan under its own name.

#include <cstdint>
#include <string_view>

namespace vedur::os::win {

inline constexpr int kThreadPriorityAboveNormal = 1;
inline constexpr uint32_t kTimerNoError = 0;         // TIMERR_NOERROR
inline constexpr uint32_t kTimerNoCanDo = 97;        // TIMERR_NOCANDO

// Sets the calling thread's priority; false when refused (fault "SetThreadPriority").
bool SetCurrentThreadPriority(int priority);

// Requests a minimum timer period in milliseconds; kTimerNoCanDo for a period outside 1..1000000
// or a fault "timeBeginPeriod".
uint32_t timeBeginPeriod(uint32_t period_ms);
// Ends one earlier request of the same period; kTimerNoCanDo when none of it is outstanding.
uint32_t timeEndPeriod(uint32_t period_ms);
// Requests of `period_ms` outstanding in the process.
uint32_t timer_period_requests(uint32_t period_ms);

// A scheduler registration of the calling thread; 0 is no handle.
using MmcssHandle = uintptr_t;
// Registers the calling thread under a task name; 0 when refused (fault
// "AvSetMmThreadCharacteristicsW", or an empty name). `task_index` in and out: 0 asks for a new
// task, which gets the next index.
MmcssHandle AvSetMmThreadCharacteristicsW(std::u16string_view task_name, uint32_t* task_index);
// Ends a registration; false for an unknown handle (counted as misuse).
bool AvRevertMmThreadCharacteristics(MmcssHandle handle);
// Registrations live in the process, and handles reverted that were not live.
uint32_t live_mmcss_registrations();
uint32_t mmcss_misuse();

}  // namespace vedur::os::win
