#include "capture/platform/timer_res.h"

#include <atomic>
#include <mutex>

#include "core/log.h"
#include "os/win/error.h"
#include "os/win/process_info.h"

namespace vedur::capture::platform {

namespace {
std::mutex g_once_mutex;
bool g_done = false;
}  // namespace

void opt_out_timer_resolution() {
  std::lock_guard lock(g_once_mutex);
  if (g_done) return;
  g_done = true;
  os::win::ProcessPowerThrottlingState state;
  state.Version = os::win::kProcessPowerThrottlingCurrentVersion;
  state.ControlMask = os::win::kPowerThrottlingIgnoreTimerResolution;
  state.StateMask = 0;
  if (!os::win::SetProcessInformation(os::win::GetCurrentProcess(),
                                      os::win::kProcessPowerThrottling, &state, sizeof state)) {
    const core::WinError e = os::win::last_win_error();
    LOG_INFO("app_lib::capture::platform::timer_res",
             "[NativeCapture] Background timer-resolution opt-out unavailable: {}", e.text());
  }
}

void testing::reset_timer_resolution_once() {
  std::lock_guard lock(g_once_mutex);
  g_done = false;
}

}  // namespace vedur::capture::platform
