#include "os/shell/plugins/facilities.h"

#include <limits>

namespace vedur::os::shell::plugins {

Result<std::optional<int>> FacilityPlugin::setup(AppCore& app) {
  if (settings_.is_null() && app.context) {
    auto it = app.context->config.plugins.find(name_);
    if (it != app.context->config.plugins.end()) settings_ = it->second;
  }
  return std::optional<int>{};
}

Result<int32_t> exit_code_of(const nlohmann::json& code) {
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  // An unsigned value is compared as such: 2^64-1 is not -1.
  bool fits = code.is_number_unsigned() ? code.get<uint64_t>() <= static_cast<uint64_t>(hi)
              : code.is_number_integer() ? code.get<int64_t>() >= lo && code.get<int64_t>() <= hi
                                         : false;
  if (!fits) {
    return Errf("exit code must be an integer from {} to {}, not {}", lo, hi, code.dump());
  }
  return static_cast<int32_t>(code.get<int64_t>());
}

bool ProcessPlugin::command(std::string_view command, CommandRequest& request) {
  if (command == "restart") {
    request.responder.resolve_json("null");
    request.app.restart();
    return true;
  }
  if (command != "exit") return false;
  const auto* payload = std::get_if<nlohmann::json>(&request.payload);
  int32_t code = 0;
  if (payload && payload->is_object() && payload->contains("code")) {
    auto taken = exit_code_of((*payload)["code"]);
    if (!taken) {
      request.responder.reject(nlohmann::json(taken.error()));
      return true;
    }
    code = *taken;
  }
  request.responder.resolve_json("null");
  request.app.exit(code);
  return true;
}

}  // namespace vedur::os::shell::plugins
