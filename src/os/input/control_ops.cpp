#include "os/input/control_ops.h"

#include "core/text.h"
#include "os/input/messages.h"
#include "os/kernel/kernel.h"
#include "os/sim/world.h"

namespace vedur::os::input {

Result<KeysAction> KeysAction::from(nlohmann::json&& msg) {
  auto script = msg.find("script");
  if (script == msg.end() || !script->is_string()) return Err("\"keys\" needs \"script\" (a text)");
  std::optional<bool> altgr;
  if (auto a = msg.find("altgr"); a != msg.end()) {
    if (!a->is_boolean()) return Err("\"altgr\" must be true or false");
    altgr = a->get<bool>();
  }
  return KeysAction(std::move(script->get_ref<std::string&>()), altgr);
}

std::optional<Result<nlohmann::json>> KeysAction::play_part() {
  auto& keyboard = sim::World::global().keyboard();
  if (altgr_) {
    keyboard.set_altgr_layout(*altgr_);
    altgr_.reset();
  }
  core::Clock& clock = kernel::clock();
  const core::Instant until = clock.now() + kPartTime;
  for (size_t gone = 0; gone < kPartTokens; gone += kLookTokens) {
    if (auto played = keyboard.play_part(script_, kLookTokens); !played) return Result<nlohmann::json>(Err(played.error()));
    if (script_.through()) return Result<nlohmann::json>(nlohmann::json{{"events", script_.events()}});
    if (clock.now() >= until) break;
  }
  return std::nullopt;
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
    if (handle == 0) return Errf("no window \"{}\"", core::echo_start(key));
  } else if (!w->is_null()) {
    return Err("\"window\" must be a handle, a scenario key, \"self\" or null");
  }
  if (auto set = world.set_foreground_window(handle); !set) return Err(set.error());
  return nlohmann::json{{"window", handle}, {"pid", world.foreground_pid()}};
}

}  // namespace vedur::os::input
