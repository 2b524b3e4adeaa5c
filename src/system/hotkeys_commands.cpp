#include "system/hotkeys_commands.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "os/input/shortcuts.h"
#include "os/input/source.h"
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

// The clip bind's answer: given once both paths have told how they fared, from whichever thread
// tells last.
class ClipBindAnswer {
 public:
  ClipBindAnswer(command::LaterAnswer answer, std::string bind) : answer_(std::move(answer)), bind_(std::move(bind)) {}

  void shortcut(Status registered) { settle(std::move(registered), std::nullopt); }
  void raw_input(Status raw) { settle(std::nullopt, std::move(raw)); }

 private:
  void settle(std::optional<Status> registered, std::optional<Status> raw) {
    {
      std::lock_guard lock(mutex_);
      if (registered) registered_ = std::move(registered);
      if (raw) raw_ = std::move(raw);
      if (!registered_ || !raw_ || given_) return;
      given_ = true;
    }
    answer_(outcome(*registered_, *raw_));
  }

  Result<command::Reply> outcome(Status registered, Status raw) const {
    // A path armed counts only while the keys still reach the program: the X display's
    // connection that one path armed on may have been given up while the other waited (for a
    // display that stopped answering at the grab). The binds are armed again on the next
    // connection, but until then neither path hears the key.
    if (registered || raw) {
      if (Status heard = os::input::key_source_hears(); !heard) {
        if (registered) registered = heard;
        if (raw) raw = heard;
      }
    }
    const bool raw_armed = raw.has_value();
    if (registered && raw_armed) {
      LOG_INFO(kBindCommandsTarget, "[Hotkey] clip bind {} armed (OS hotkey + raw input)", bind_);
      return command::Reply::json(true);
    }
    if (registered) {
      LOG_INFO(kBindCommandsTarget, "[Hotkey] clip bind {} armed on the OS hotkey only (raw input: {})", bind_,
               raw.error());
      return command::Reply::json(true);
    }
    if (raw_armed) {
      LOG_INFO(kBindCommandsTarget, "[Hotkey] clip bind {} armed on raw input only (OS hotkey refused: {})", bind_,
               registered.error());
      return command::Reply::json(true);
    }
    LOG_WARN(kBindCommandsTarget, "[Hotkey] clip bind {} could not be armed on either path: {}", bind_,
             registered.error());
    return Err(registered.error());
  }

  command::LaterAnswer answer_;
  const std::string bind_;
  std::mutex mutex_;
  std::optional<Status> registered_, raw_;
  bool given_ = false;
};

}  // namespace

// The binds are stored, and the listener asked to take them, here on the event loop; whether a
// path hears a bind is answered once that path has told, off the loop (the listener registers
// on its own thread, and an X server's shortcut grab waits for the server), so no call waits
// behind a bind.
Result<command::Reply> sync_clip_hotkey_command(command::Call& call) {
  const std::optional<std::string> bind = call.opt_text("bind");
  auto& shortcuts = os::input::SystemShortcuts::global();
  (void)shortcuts.unregister_all();
  const bool stored = parse_bind_and_start_listener(call.app(), BindAction::Clip, bind_view(bind));
  if (bind_is_blank(bind)) {
    LOG_INFO(kBindCommandsTarget, "[Hotkey] clip bind cleared");
    return command::Reply::json(false);
  }
  auto answer = std::make_shared<ClipBindAnswer>(call.answer_later(), *bind);
  shortcuts.register_shortcut(*bind, [answer](Status registered) { answer->shortcut(std::move(registered)); });
  // A stored bind is armed on raw input only once the listener's sink hears the keyboard.
  if (stored) {
    when_raw_input_sink_answers([answer](Status raw) { answer->raw_input(std::move(raw)); });
  } else {
    answer->raw_input(Err("the bind is not recognised"));
  }
  return command::Reply::later();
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
    return Errf("{} is not a voice bind", core::echo_start(action));
  }
  const bool stored = parse_bind_and_start_listener(call.app(), slot, bind_view(bind));
  if (bind_is_blank(bind)) {
    LOG_INFO(kBindCommandsTarget, "[Hotkey] {} bind cleared", action);
    return command::Reply::json(false);
  }
  const std::string trimmed(core::trim_unicode_space(*bind));
  if (!stored) {
    LOG_WARN(kBindCommandsTarget, "[Hotkey] {} bind {} could not be armed", action, trimmed);
    return Errf("{} can't be bound outside Vedur", core::echo_start(trimmed));
  }
  // Stored is not yet heard: the answer is true only once the listener's sink hears the
  // keyboard. The bind stays stored either way, for a listener that arms later.
  when_raw_input_sink_answers([answer = call.answer_later(), action, trimmed](Status raw) mutable {
    if (!raw) {
      LOG_WARN(kBindCommandsTarget, "[Hotkey] {} bind {} could not be armed: {}", action, trimmed, raw.error());
      answer(Errf("{} can't be bound outside Vedur: {}", core::echo_start(trimmed), raw.error()));
      return;
    }
    LOG_INFO(kBindCommandsTarget, "[Hotkey] {} bind {} armed (raw input)", action, trimmed);
    answer(command::Reply::json(true));
  });
  return command::Reply::later();
}

}  // namespace vedur::system
