#include "os/input/control_ops.h"

#include "os/input/messages.h"
#include "os/sim/world.h"

namespace vedur::os::input {

Result<nlohmann::json> keys_op(const nlohmann::json& msg) {
  auto script = msg.find("script");
  if (script == msg.end() || !script->is_string()) return Err("\"keys\" needs \"script\" (a text)");
  auto& keyboard = sim::World::global().keyboard();
  if (auto altgr = msg.find("altgr"); altgr != msg.end()) {
    if (!altgr->is_boolean()) return Err("\"altgr\" must be true or false");
    keyboard.set_altgr_layout(altgr->get<bool>());
  }
  const uint64_t before = keyboard.events();
  if (auto played = keyboard.play(script->get<std::string>()); !played) return Err(played.error());
  return nlohmann::json{{"events", keyboard.events() - before}};
}

Result<nlohmann::json> focus_op(const nlohmann::json& msg) {
  auto& world = sim::World::global();
  auto w = msg.find("window");
  if (w == msg.end()) return Err("\"focus\" needs \"window\" (a handle, a scenario key, \"self\" or null)");
  uint64_t handle = 0;
  if (w->is_number_unsigned()) {
    handle = w->get<uint64_t>();
  } else if (w->is_string()) {
    const std::string key = w->get<std::string>();
    for (const auto& win : world.windows()) {
      if ((key == "self" && win.pid == world.self_pid()) || (key != "self" && win.key == key)) {
        handle = win.handle;
        break;
      }
    }
    if (handle == 0) return Errf("no window \"{}\"", key);
  } else if (!w->is_null()) {
    return Err("\"window\" must be a handle, a scenario key, \"self\" or null");
  }
  if (auto set = world.set_foreground_window(handle); !set) return Err(set.error());
  return nlohmann::json{{"window", handle}, {"pid", world.foreground_pid()}};
}

}  // namespace vedur::os::input
