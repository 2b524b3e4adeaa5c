#include "os/input/control_ops.h"

#include <fmt/format.h>

#include "core/text.h"
#include "os/input/messages.h"
#include "os/kernel/kernel.h"
#include "os/sim/world.h"
#include "os/win/taskbar.h"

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

namespace {

// What became of the keys a script stopped before its end held.
std::string released_text(size_t keys) {
  if (keys == 0) return "it held no key down";
  if (keys == 1) return "the 1 key it held down was released";
  return fmt::format("the {} keys it held down were released", keys);
}

}  // namespace

std::optional<Result<nlohmann::json>> KeysAction::play_part() {
  auto& keyboard = sim::World::global().keyboard();
  const bool checking = !script_.checked();
  if (!checking && altgr_) {
    keyboard.set_altgr_layout(*altgr_);
    altgr_.reset();
  }
  core::Clock& clock = kernel::clock();
  const core::Instant until = clock.now() + kPartTime;
  for (size_t gone = 0; gone < kPartTokens; gone += kLookTokens) {
    if (auto played = keyboard.play_part(script_, kLookTokens); !played) {
      if (checking) return Result<nlohmann::json>(Err(played.error()));  // nothing of it was played
      return Result<nlohmann::json>(Errf("{}; {}", played.error(), released_text(keyboard.stop(script_))));
    }
    if (script_.through()) return Result<nlohmann::json>(nlohmann::json{{"events", script_.events()}});
    // The next part pushes the first events: its player may settle its answer first.
    if (checking && script_.checked()) return std::nullopt;
    if (clock.now() >= until) break;
  }
  return std::nullopt;
}

std::optional<std::string> KeysAction::stop(Stop why, std::string_view failure) {
  const size_t released = sim::World::global().keyboard().stop(script_);
  const uint64_t events = script_.events();
  if (events == 0) return std::nullopt;
  switch (why) {
    case Stop::Exit:
      return fmt::format("key script stopped by the exit after {} of its events were pushed; {}", events,
                         released_text(released));
    case Stop::CallerGone:
      return fmt::format("key script stopped as its connection closed, after {} of its events were pushed; {}", events,
                         released_text(released));
    case Stop::Failed:
      break;
  }
  return fmt::format("key script stopped by an error after {} of its events were pushed; {}; the error: {}", events,
                     released_text(released), failure);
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
    // "self": a window of the program's process that the scenario holds, else the program's own
    // main window, which the desktop knows as its shell made it (os::win::own_window_made).
    const uint32_t self = kernel::current_process_id();
    for (const auto& window : world.windows()) {
      if ((key == "self" && window.pid == self) || (key != "self" && window.key == key)) {
        handle = window.handle;
        break;
      }
    }
    if (handle == 0 && key == "self") {
      const uint64_t main = win::value(win::own_window_handle("main"));
      if (world.is_window(main)) handle = main;
    }
    if (handle == 0) return Errf("no window \"{}\"", core::echo_start(key));
  } else if (!w->is_null()) {
    return Err("\"window\" must be a handle, a scenario key, \"self\" or null");
  }
  if (auto set = world.set_foreground_window(handle); !set) return Err(set.error());
  return nlohmann::json{{"window", handle}, {"pid", world.foreground_pid()}};
}

}  // namespace vedur::os::input
