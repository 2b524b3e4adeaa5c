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

bool ProcessPlugin::command(std::string_view command, CommandRequest& request) {
  if (command == "restart") {
    request.responder.resolve_json("null");
    request.app.restart();
    return true;
  }
  if (command != "exit") return false;
  const auto* payload = std::get_if<nlohmann::json>(&request.payload);
  int64_t code = 0;
  if (payload && payload->is_object() && payload->contains("code")) {
    const auto& c = (*payload)["code"];
    if (!c.is_number_integer() || c.get<int64_t>() < std::numeric_limits<int32_t>::min() ||
        c.get<int64_t>() > std::numeric_limits<int32_t>::max()) {
      request.responder.reject(nlohmann::json("exit code must be a 32-bit integer"));
      return true;
    }
    code = c.get<int64_t>();
  }
  request.responder.resolve_json("null");
  request.app.exit(static_cast<int>(code));
  return true;
}

}  // namespace vedur::os::shell::plugins
