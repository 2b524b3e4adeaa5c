#include "os/notify/toast_op.h"

#include "os/notify/action_centre.h"

namespace vedur::os::notify {

namespace {

nlohmann::json toast_json(const ShownToast& t) {
  return {{"id", t.id},
          {"appId", t.app_id},
          {"tag", t.tag},
          {"group", t.group},
          {"title", t.title},
          {"body", t.body},
          {"launch", t.launch},
          {"activationType", t.activation_type},
          {"image", t.image ? nlohmann::json(*t.image) : nlohmann::json(nullptr)},
          {"popup", t.popup},
          {"sequence", t.sequence}};
}

}  // namespace

Result<nlohmann::json> run_toast_op(const nlohmann::json& msg) {
  auto action = msg.find("action");
  if (action == msg.end() || !action->is_string()) return Err("\"action\" must be a text");
  auto centre = ActionCentre::global();
  const std::string what = action->get<std::string>();
  if (what == "list") {
    nlohmann::json list = nlohmann::json::array();
    for (auto& t : centre->toasts()) list.push_back(toast_json(t));
    return nlohmann::json{{"toasts", list}, {"popups", centre->popups()}, {"backend", toast_backend()->name()}};
  }
  if (what == "click") {
    auto id = msg.find("toast");
    if (id == msg.end() || !id->is_number_unsigned()) return Err("\"toast\" must be a toast number");
    if (auto done = centre->click(id->get<uint64_t>()); !done) return Err(done.error());
    return nlohmann::json(nullptr);
  }
  if (what == "setting") {
    auto app = msg.find("appId");
    auto value = msg.find("value");
    if (app == msg.end() || !app->is_string()) return Err("\"appId\" must be a text");
    if (value == msg.end() || !value->is_number_unsigned() || value->get<uint64_t>() > 4) {
      return Err("\"value\" must be a setting number (0 to 4)");
    }
    if (auto set = centre->set_setting(app->get_ref<const std::string&>(),
                                       static_cast<NotificationSetting>(value->get<uint32_t>()));
        !set) {
      return Err(set.error());
    }
    return nlohmann::json(nullptr);
  }
  return Err("unknown toast action " + what);
}

}  // namespace vedur::os::notify
