#pragma once
// Hotkey binds: the clip bind and the three voice binds (mute, deafen, push-to-talk) armed for
// the whole desktop. Every bind is matched by a raw-input listener ("bind-rawinput", a
// message-only window with the keyboard's raw input sunk into it, so keys another program's
// hook swallows still count); the clip bind is also a system-wide shortcut. A matched clip
// press asks for a clip (the clip request installed with set_clip_request); a voice edge goes
// to the page as "voice-bind" {action, pressed}.
//
// Key events are never logged.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "os/input/messages.h"
#include "os/input/shortcuts.h"
#include "os/shell/app.h"

namespace vedur::system {

enum class BindAction : uint8_t { Clip = 0, Mute = 1, Deafen = 2, PushToTalk = 3 };
inline constexpr size_t kBindActions = 4;

// "clip", "mute", "deafen", "pushToTalk".
std::string_view action_name(BindAction action);

// Side-specific modifier bits.
inline constexpr uint8_t kControlLeft = 0x01, kControlRight = 0x02, kShiftLeft = 0x04,
                         kShiftRight = 0x08, kAltLeft = 0x10, kAltRight = 0x20,
                         kMetaLeft = 0x40, kMetaRight = 0x80;
// Modifier groups.
inline constexpr uint8_t kGroupCtrl = 1, kGroupShift = 2, kGroupAlt = 4, kGroupMeta = 8;

// The groups a set of held side bits stands for.
uint8_t modifier_groups(uint8_t sides);

struct Bind {
  enum class Kind : uint8_t { VirtualKey, ModifierBit };
  Kind kind = Kind::VirtualKey;
  uint16_t key = 0;        // the virtual key, or the side bit
  uint8_t groups = 0;      // required modifier groups
  bool operator==(const Bind&) const = default;
};
using BindSlot = std::optional<Bind>;

// The bind grammar alone: the slot a bind text gives (no log line, no state).
BindSlot parse_bind_text(std::optional<std::string_view> text);

// Parses the bind, stores it in the action's slot, starts the listener when needed and posts a
// bind sync. True when the slot now holds a bind.
bool parse_bind_and_start_listener(const os::shell::AppHandle& app, BindAction action,
                                   std::optional<std::string_view> text);
// Asks a running listener to re-register its raw-input sink for the current binds.
void post_bind_sync();
// Calls `done` with whether the raw-input path hears the binds as the latest bind change left
// them: once the listener's registration for that change (or a later one) has been made, Ok
// when its sink is armed, else why not; or the reason when the listener has ended or could not
// start. Called at once, on this thread, when that is known already; otherwise on the thread
// that learns it (the listener's). Never waits: the bind commands answer through it.
void when_raw_input_sink_answers(std::function<void(Status)> done);
// Registers or removes the keyboard sink for `window`, by whether any slot is bound. A bind
// sync finds the registration made already when no bind changed since the last one: one
// registration answers each change.
void set_raw_input_sink(os::input::Hwnd window);
// The listener window's procedure.
intptr_t raw_input_wndproc(os::input::Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam);
// The system-wide shortcut facility's handler: a press asks for a clip ("os-hotkey").
void on_clip_shortcut(const os::shell::AppHandle& app, const os::input::Shortcut& shortcut,
                      os::input::ShortcutState state);

// The clip trigger the binds call with the application handle and the source ("raw-input" or
// "os-hotkey"). Installed by whoever builds the clip path; until then a clip press only logs.
using ClipRequest = std::function<void(const os::shell::AppHandle& app, std::string_view source)>;
void set_clip_request(ClipRequest request);

// The private message of a bind sync.
inline constexpr uint32_t kBindSyncMessage = os::input::kWmApp + 1;
// The private message that ends the listener's message loop: posted when the program's
// threads are stopped (it exits), so an armed bind never holds up the exit (a wait of its
// registration for the X display ends then too).
inline constexpr uint32_t kBindStopMessage = os::input::kWmApp + 2;

// --- state, for tests and the page's panel ----------------------------------------------
std::array<BindSlot, kBindActions> current_binds();
bool is_pressed(BindAction action);
uint8_t held_modifiers();
os::input::Hwnd listener_window();
bool listener_started();

}  // namespace vedur::system
