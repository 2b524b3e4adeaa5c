#include "system/hotkeys_commands.h"

#include "core/log.h"
#include "core/text.h"
#include "os/input/shortcuts.h"
#include "system/hotkeys.h"

namespace vedur::system {

namespace {

constexpr std::string_view kBindCommandsTarget = "app_lib::system::commands";

bool bind_is_blank(const std::optional<std::string>& bind) {
  return !bind || core::trim_unicode_space(*bind).empty();
}

std::optional<std::string_view> bind_view(const std::optional<std::string>& bind) {
  if (!bind) return std::nullopt;
  return std::string_view(*bind);
}

}  // namespace

Result<command::Reply> sync_clip_hotkey_command(command::Call& call) {
  const std::optional<std::string> bind = call.opt_text("bind");
  auto& shortcuts = os::input::SystemShortcuts::global();
  (void)shortcuts.unregister_all();
  const bool stored = parse_bind_and_start_listener(call.app(), BindAction::Clip, bind_view(bind));
  if (bind_is_blank(bind)) {
    LOG_INFO(kBindCommandsTarget, "[Hotkey] clip bind cleared");
    return command::Reply::json(false);
  }
  auto registered = shortcuts.register_shortcut(*bind);
  // A stored bind is armed on raw input only once the listener's sink hears the keyboard.
  const Status raw = stored ? raw_input_sink_armed() : Status(Err("the bind is not recognised"));
  const bool raw_armed = raw.has_value();
  if (registered && raw_armed) {
    LOG_INFO(kBindCommandsTarget, "[Hotkey] clip bind {} armed (OS hotkey + raw input)", *bind);
    return command::Reply::json(true);
  }
  if (registered) {
    LOG_INFO(kBindCommandsTarget, "[Hotkey] clip bind {} armed on the OS hotkey only (raw input: {})", *bind,
             raw.error());
    return command::Reply::json(true);
  }
  if (raw_armed) {
    LOG_INFO(kBindCommandsTarget, "[Hotkey] clip bind {} armed on raw input only (OS hotkey refused: {})", *bind,
             registered.error());
    return command::Reply::json(true);
  }
  LOG_WARN(kBindCommandsTarget, "[Hotkey] clip bind {} could not be armed on either path: {}", *bind, registered.error());
  return Err(registered.error());
}

Result<command::Reply> sync_voice_hotkey_command(command::Call& call) {
  const std::string& action = call.text("action");
  const std::optional<std::string> bind = call.opt_text("bind");
  BindAction slot;
  if (action == "mute") {
    slot = BindAction::Mute;
  } else if (action == "deafen") {
    slot = BindAction::Deafen;
  } else if (action == "pushToTalk") {
    slot = BindAction::PushToTalk;
  } else {
    return Errf("{} is not a voice bind", action);
  }
  const bool stored = parse_bind_and_start_listener(call.app(), slot, bind_view(bind));
  if (bind_is_blank(bind)) {
    LOG_INFO(kBindCommandsTarget, "[Hotkey] {} bind cleared", action);
    return command::Reply::json(false);
  }
  const std::string_view trimmed = core::trim_unicode_space(*bind);
  if (!stored) {
    LOG_WARN(kBindCommandsTarget, "[Hotkey] {} bind {} could not be armed", action, trimmed);
    return Errf("{} can't be bound outside Vedur", trimmed);
  }
  // Stored is not yet heard: the answer is true only once the listener's sink hears the
  // keyboard. The bind stays stored either way, for a listener that arms later.
  if (auto raw = raw_input_sink_armed(); !raw) {
    LOG_WARN(kBindCommandsTarget, "[Hotkey] {} bind {} could not be armed: {}", action, trimmed, raw.error());
    return Errf("{} can't be bound outside Vedur: {}", trimmed, raw.error());
  }
  LOG_INFO(kBindCommandsTarget, "[Hotkey] {} bind {} armed (raw input)", action, trimmed);
  return command::Reply::json(true);
}

}  // namespace vedur::system
