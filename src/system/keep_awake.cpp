#include "system/keep_awake.h"

#include <mutex>
#include <optional>

#include "core/log.h"
#include "core/text.h"
#include "os/power/power.h"
#include "os/win/error.h"

namespace vedur::system {

namespace {

constexpr const char* kPowerTarget = "app_lib::system::power";

using os::power::RequestType;

// The process's one power request and which of its types are set; absent until the first
// level other than "none", then kept for the life of the process.
struct KeepAwakeState {
  os::power::Handle handle = 0;
  bool system_required = false;
  bool execution_required = false;
  bool display_required = false;
};

std::mutex g_keep_awake_mutex;
std::optional<KeepAwakeState> g_keep_awake;

// Sets or clears one request type when the wanted state differs from the cached flag.
Status set_power_request(os::power::Handle handle, RequestType type, bool& flag, bool wanted) {
  if (wanted == flag) return Ok();
  const bool ok = wanted ? os::power::PowerSetRequest(handle, type)
                         : os::power::PowerClearRequest(handle, type);
  if (!ok) {
    return Errf("power request POWER_REQUEST_TYPE({}) ({}): {}", static_cast<uint32_t>(type),
                wanted, os::win::last_win_error().text());
  }
  flag = wanted;
  return Ok();
}

}  // namespace

Status set_keep_awake(std::string_view level) {
  if (level != "none" && level != "system" && level != "display")
    return Errf("unknown keep-awake level '{}'", core::echo_start(level));
  const bool awake = level != "none";
  const bool display = level == "display";
  std::lock_guard lock(g_keep_awake_mutex);
  if (!g_keep_awake) {
    if (!awake) return Ok();
    os::power::ReasonContext reason{os::power::kPowerRequestContextVersion,
                                    os::power::kPowerRequestContextSimpleString,
                                    u"Vedur voice session"};
    const os::power::Handle h = os::power::PowerCreateRequest(&reason);
    if (h == 0 || h == os::power::kInvalidHandle)
      return Errf("PowerCreateRequest: {}", os::win::last_win_error().text());
    g_keep_awake = KeepAwakeState{h};
  }
  KeepAwakeState& s = *g_keep_awake;
  if (auto r = set_power_request(s.handle, RequestType::SystemRequired, s.system_required, awake); !r)
    return r;
  if (auto r = set_power_request(s.handle, RequestType::ExecutionRequired, s.execution_required,
                                 awake);
      !r)
    return r;
  if (auto r = set_power_request(s.handle, RequestType::DisplayRequired, s.display_required,
                                 display);
      !r)
    return r;
  LOG_INFO(kPowerTarget, "[Power] keep-awake \u2192 {}", level);
  return Ok();
}

void reset_keep_awake_for_tests() {
  std::lock_guard lock(g_keep_awake_mutex);
  g_keep_awake.reset();
}

Result<command::Reply> set_keep_awake_command(command::Call& call) {
  if (auto r = set_keep_awake(call.text("level")); !r) return Err(r.error());
  return command::Reply::null();
}

}  // namespace vedur::system
