#include "capture/platform/commands.h"

#include "capture/platform/source_wait.h"
#include "capture/platform/targets.h"
#include "capture/platform/thumbnail.h"
#include "core/log.h"
#include "core/runtime.h"

namespace vedur::capture::platform {

namespace {
constexpr const char* kLog = "app_lib::capture::commands";
}

Result<command::Reply> list_capture_targets_command(command::Call&) {
  // On the blocking pool already: the enumeration runs here.
  auto targets = core::run_caught([] { return enumerate_targets_task(); });
  if (!targets) {
    LOG_ERROR(kLog, "[NativeCapture] list_capture_targets task failed: {}", targets.error());
    return command::Reply::json(nlohmann::json::array());
  }
  return command::Reply::record(to_json(*targets));
}

Result<command::Reply> get_capture_thumbnail_command(command::Call& call) {
  std::string id = call.text("targetId");
  auto url = core::run_caught([&id] { return thumbnail_task(std::move(id)); });
  if (!url) return tl::unexpected(url.error());
  if (!*url) return tl::unexpected(url->error());
  return command::Reply::json(**url);
}

Result<command::Reply> native_capture_waiting_for_source_command(command::Call&) {
  return command::Reply::json(waiting_for_source.load());
}

}  // namespace vedur::capture::platform
