#include "os/shell/headless/control_idle_setting.h"

#include <fmt/format.h>

#include "core/decimal.h"

namespace vedur::os::shell::headless {

namespace {

constexpr uint64_t kControlIdleMs =
    static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(ControlLimits{}.idle).count());
static_assert(ControlLimits{}.rate_window == ControlLimits{}.idle, "one setting lowers both");

const core::CountSetting<core::Duration>& control_idle_setting() {
  static const core::CountSetting<core::Duration> setting =
      core::read_count_setting("VEDUR_CONTROL_IDLE", ControlLimits{}.idle, parse_control_idle_setting);
  return setting;
}

}  // namespace

Result<core::Duration> parse_control_idle_setting(std::string_view text) {
  auto ms = core::parse_decimal_count(text, kMinControlIdleMs, kControlIdleMs);
  if (!ms) {
    return Errf("VEDUR_CONTROL_IDLE: \"{}\" is not a span: give a decimal count of milliseconds from {} to {}; "
                "the control socket keeps its limits of {} s",
                text, kMinControlIdleMs, kControlIdleMs, kControlIdleMs / 1000);
  }
  return core::Duration(std::chrono::milliseconds(*ms));
}

ControlLimits program_control_limits(size_t max_body) {
  ControlLimits limits = control_limits_for_body(max_body);
  limits.idle = control_idle_setting().value;
  limits.rate_window = limits.idle;
  return limits;
}

std::optional<std::string> control_idle_setting_problem() { return control_idle_setting().problem; }

}  // namespace vedur::os::shell::headless
