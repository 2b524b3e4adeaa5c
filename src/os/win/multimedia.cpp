#include "os/win/multimedia.h"

#include <sys/resource.h>

#include <map>
#include <mutex>
#include <set>

#include "os/win/error.h"
#include "os/win/fault.h"

namespace vedur::os::win {

namespace {

struct State {
  std::mutex mutex;
  std::map<uint32_t, uint32_t> periods;
  std::set<MmcssHandle> registrations;
  MmcssHandle next_handle = 0x4D4D0001;
  uint32_t next_task_index = 1;
  uint32_t misuse = 0;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

bool SetCurrentThreadPriority(int priority) {
  if (detail::take_fault("SetThreadPriority")) return false;
  // A higher priority is a lower nice value; unprivileged processes are refused, as a
  // restricted account would be.
  if (setpriority(PRIO_PROCESS, 0, -priority) != 0) {
    SetLastError(5);  // ERROR_ACCESS_DENIED
    return false;
  }
  return true;
}

uint32_t timeBeginPeriod(uint32_t period_ms) {
  if (detail::take_fault("timeBeginPeriod")) return kTimerNoCanDo;
  if (period_ms == 0 || period_ms > 1'000'000) return kTimerNoCanDo;
  std::lock_guard lock(state().mutex);
  ++state().periods[period_ms];
  return kTimerNoError;
}

uint32_t timeEndPeriod(uint32_t period_ms) {
  std::lock_guard lock(state().mutex);
  auto it = state().periods.find(period_ms);
  if (it == state().periods.end() || it->second == 0) return kTimerNoCanDo;
  --it->second;
  return kTimerNoError;
}

uint32_t timer_period_requests(uint32_t period_ms) {
  std::lock_guard lock(state().mutex);
  auto it = state().periods.find(period_ms);
  return it == state().periods.end() ? 0 : it->second;
}

MmcssHandle AvSetMmThreadCharacteristicsW(std::u16string_view task_name, uint32_t* task_index) {
  if (detail::take_fault("AvSetMmThreadCharacteristicsW")) return 0;
  if (task_name.empty() || !task_index) {
    SetLastError(87);  // ERROR_INVALID_PARAMETER
    return 0;
  }
  std::lock_guard lock(state().mutex);
  if (*task_index == 0) *task_index = state().next_task_index++;
  MmcssHandle h = state().next_handle++;
  state().registrations.insert(h);
  return h;
}

bool AvRevertMmThreadCharacteristics(MmcssHandle handle) {
  std::lock_guard lock(state().mutex);
  if (state().registrations.erase(handle) == 0) {
    ++state().misuse;
    SetLastError(6);  // ERROR_INVALID_HANDLE
    return false;
  }
  return true;
}

uint32_t live_mmcss_registrations() {
  std::lock_guard lock(state().mutex);
  return static_cast<uint32_t>(state().registrations.size());
}

uint32_t mmcss_misuse() {
  std::lock_guard lock(state().mutex);
  return state().misuse;
}

}  // namespace vedur::os::win
