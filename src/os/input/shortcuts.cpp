#include "os/input/shortcuts.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/duration_text.h"
#include "core/log.h"
#include "core/text.h"
#include "os/input/source.h"
#include "os/sim/world.h"
#include "os/win/error.h"
#include "os/win/fault.h"

namespace vedur::os::input {

namespace {

constexpr uint32_t kErrorHotkeyAlreadyRegistered = 1409;
constexpr std::string_view kShortcutsLogTarget = "os::input::shortcuts";

std::string accel_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view accel_trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool accel_modifier_vkey(uint16_t vk) { return vk == 0x10 || vk == 0x11 || vk == 0x12 || vk == 0x5B || vk == 0x5C; }

// The key of one piece: a code value, a letter or digit, or a code name without its prefix.
const sim::KeyInfo* accel_key_of_piece(std::string_view piece) {
  const std::string l = accel_lower(piece);
  if (l.size() == 1 && std::isalpha(static_cast<unsigned char>(l[0]))) {
    return sim::key_of_code(std::string("Key") + static_cast<char>(std::toupper(l[0])));
  }
  if (l.size() == 1 && std::isdigit(static_cast<unsigned char>(l[0]))) {
    return sim::key_of_code(std::string("Digit") + l[0]);
  }
  static const char* const kPrefixes[] = {"", "Key", "Digit", "Arrow"};
  static const char* const kNames[] = {
      "Escape", "Minus", "Equal", "Backspace", "Tab", "BracketLeft", "BracketRight", "Enter",
      "Semicolon", "Quote", "Backquote", "Backslash", "Comma", "Period", "Slash", "Space",
      "CapsLock", "NumLock", "ScrollLock", "IntlBackslash", "NumpadEnter", "NumpadDivide",
      "NumpadMultiply", "NumpadSubtract", "NumpadAdd", "NumpadDecimal", "PrintScreen", "Home",
      "End", "PageUp", "PageDown", "Insert", "Delete", "Pause", "ContextMenu", "Up", "Down",
      "Left", "Right"};
  for (const char* name : kNames) {
    if (accel_lower(name) != l) continue;
    for (const char* prefix : kPrefixes) {
      if (auto* k = sim::key_of_code(std::string(prefix) + name)) return k;
    }
  }
  // KeyK, Digit1, Numpad5, F1 .. F24 as code values, in any case.
  for (const char* prefix : {"Key", "Digit", "Numpad", "F"}) {
    const std::string p = accel_lower(prefix);
    if (l.size() > p.size() && l.compare(0, p.size(), p) == 0) {
      std::string rest(piece.substr(p.size()));
      if (std::string(prefix) == "Key") {
        for (auto& c : rest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      if (auto* k = sim::key_of_code(std::string(prefix) + rest)) return k;
    }
  }
  return nullptr;
}

uint8_t accel_side_bit(const sim::KeyEvent& e) {
  switch (e.vkey) {
    case 0x10: return e.make_code == 0x36 ? 0x08 : 0x04;
    case 0x11: return (e.flags & sim::kKeyE0) ? 0x02 : 0x01;
    case 0x12: return (e.flags & sim::kKeyE0) ? 0x20 : 0x10;
    case 0x5B: return 0x40;
    case 0x5C: return 0x80;
    default: return 0;
  }
}

uint8_t accel_groups_of(uint8_t sides) {
  uint8_t g = 0;
  if (sides & 0x03) g |= kShortcutCtrl;
  if (sides & 0x0C) g |= kShortcutShift;
  if (sides & 0x30) g |= kShortcutAlt;
  if (sides & 0xC0) g |= kShortcutSuper;
  return g;
}

void register_hotkey_messages() {
  static const bool done = [] {
    core::register_system_message(static_cast<uint32_t>(win::hresult_from_win32(kErrorHotkeyAlreadyRegistered)),
                                  "Hot key is already registered.");
    return true;
  }();
  (void)done;
}

bool accel_taken_elsewhere(const Shortcut& s) {
  auto section = sim::World::global().section("keyboard");
  if (!section.is_object()) return false;
  auto it = section.find("takenShortcuts");
  if (it == section.end() || !it->is_array()) return false;
  for (const auto& t : *it) {
    if (!t.is_string()) continue;
    auto other = parse_accelerator(t.get<std::string>());
    if (other && *other == s) return true;
  }
  return false;
}

}  // namespace

Result<Shortcut> parse_accelerator(std::string_view text) {
  Shortcut s;
  s.text = std::string(text);
  const sim::KeyInfo* key = nullptr;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    std::string_view piece = accel_trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (piece.empty()) return Err("Couldn't parse shortcut: an empty piece");
    const std::string l = accel_lower(piece);
    if (l == "ctrl" || l == "control" || l == "cmdorctrl" || l == "commandorcontrol") {
      s.modifiers |= kShortcutCtrl;
    } else if (l == "shift") {
      s.modifiers |= kShortcutShift;
    } else if (l == "alt" || l == "option") {
      s.modifiers |= kShortcutAlt;
    } else if (l == "super" || l == "meta" || l == "cmd" || l == "command") {
      s.modifiers |= kShortcutSuper;
    } else {
      if (key) return Err("Couldn't parse shortcut: more than one key");
      key = accel_key_of_piece(piece);
      if (!key) return Errf("Couldn't parse shortcut: unknown key {}", core::echo_start(piece));
      if (accel_modifier_vkey(key->vkey)) return Err("Couldn't parse shortcut: a modifier key alone is no shortcut");
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!key) return Err("Couldn't parse shortcut: no key");
  s.vkey = key->vkey;
  return s;
}

SystemShortcuts& SystemShortcuts::global() {
  static SystemShortcuts* s = new SystemShortcuts();
  return *s;
}

SystemShortcuts::SystemShortcuts() {
  register_hotkey_messages();
  sim::World::global().keyboard().subscribe([this](const sim::KeyEvent& e) { on_sim_key(e); });
}

void SystemShortcuts::install(shell::AppHandle app, Handler handler) {
  std::lock_guard lock(mutex_);
  app_ = std::move(app);
  handler_ = std::move(handler);
}

void SystemShortcuts::register_shortcut(std::string_view accelerator, std::function<void(Status)> done) {
  // The X server's part is answered within its bound from now, however long the jobs before
  // it wait for the server.
  const core::Instant deadline = x11_deadline();
  if (input_backend() == InputBackend::X11) {
    x11_submit([this, text = std::string(accelerator), done, deadline] { done(register_now(text, deadline)); },
               [done](const std::string& why) { done(Err(why)); });
    return;
  }
  done(register_now(accelerator, deadline));
}

Status SystemShortcuts::unregister_all() {
  const core::Instant deadline = x11_deadline();
  if (input_backend() == InputBackend::X11) {
    x11_submit([this, deadline] { unregister_all_now(deadline); }, [](const std::string&) {});
    return Ok();
  }
  unregister_all_now(deadline);
  return Ok();
}

Status SystemShortcuts::register_now(std::string_view accelerator, core::Instant deadline) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return Err(parsed.error());
  if (auto f = win::detail::take_fault("RegisterHotKey")) {
    if (f.fail) return Err(f.error().text());
  }
  {
    std::lock_guard lock(mutex_);
    if (std::find(shortcuts_.begin(), shortcuts_.end(), *parsed) != shortcuts_.end()) {
      return Err(win::win_error(kErrorHotkeyAlreadyRegistered).text());
    }
  }
  if (input_backend() == InputBackend::X11) {
    if (auto ok = x11_grab(*parsed, deadline); !ok) return ok;
  } else if (accel_taken_elsewhere(*parsed)) {
    return Err(win::win_error(kErrorHotkeyAlreadyRegistered).text());
  }
  std::lock_guard lock(mutex_);
  shortcuts_.push_back(std::move(*parsed));
  return Ok();
}

void SystemShortcuts::unregister_all_now(core::Instant deadline) {
  std::vector<Shortcut> gone;
  uint64_t regrab_job = 0;
  {
    std::lock_guard lock(mutex_);
    gone.swap(shortcuts_);
    pressed_.clear();
    refused_.clear();
    regrab_waits_.reset();
    regrab_job = std::exchange(regrab_job_, 0);
  }
  if (regrab_job != 0) x11_cancel(regrab_job);
  if (input_backend() == InputBackend::X11) {
    for (const auto& s : gone) x11_ungrab(s, deadline);
  }
}

void SystemShortcuts::grab_again() {
  {
    // A key held when the last connection ended sends its release to no one now.
    std::lock_guard lock(mutex_);
    pressed_.clear();
    if (shortcuts_.empty()) return;
  }
  x11_submit([this] { grab_on_open_connection(/*refused_only=*/false); }, [](const std::string&) {});
}

void SystemShortcuts::grab_on_open_connection(bool refused_only) {
  const core::Instant deadline = x11_deadline();
  // What came of each grab, logged once the lock is let go: an output may take its time, and a
  // key's shortcut must not wait for it.
  std::vector<Shortcut> made_again;
  std::vector<std::pair<Shortcut, std::string>> newly_refused, still_refused;
  bool refused_now = false;
  for (const Shortcut& s : refused_only ? refused() : registered()) {
    // On the connection open now only: one that ends meanwhile is replaced by another, which
    // grabs them in turn.
    const RegrabOutcome grabbed = x11_grab_again(s, deadline);
    std::lock_guard lock(mutex_);
    if (std::find(shortcuts_.begin(), shortcuts_.end(), s) == shortcuts_.end()) continue;  // unregistered meanwhile
    const bool was_refused = std::find(refused_.begin(), refused_.end(), s) != refused_.end();
    if (grabbed.outcome == Regrab::Made && was_refused) {
      std::erase(refused_, s);
      made_again.push_back(s);
    } else if (grabbed.outcome == Regrab::Refused) {
      refused_now = true;
      if (was_refused) {
        still_refused.emplace_back(s, grabbed.why);
      } else {
        refused_.push_back(s);
        newly_refused.emplace_back(s, grabbed.why);
      }
    }
    // Not made for want of a connection: the next connection grabs it.
  }
  core::Duration next_try{};
  {
    // Only this thread (the X11 requests thread) changes the refused shortcuts and their job.
    std::lock_guard lock(mutex_);
    const core::Instant now = sim::World::global().clock().now();
    if (refused_.empty()) {
      regrab_waits_.reset();
      if (regrab_job_ != 0) x11_cancel(std::exchange(regrab_job_, 0));
    } else if (refused_now && regrab_job_ == 0) {
      regrab_due_ = now + regrab_waits_.next();
      // The job knows its number once it is given (it runs on this thread, after this): it clears
      // the number only while it is still its own, never that of a job made after it.
      auto number = std::make_shared<uint64_t>(0);
      regrab_job_ = x11_submit_at(
          regrab_due_,
          [this, number] {
            {
              std::lock_guard held(mutex_);
              if (regrab_job_ == *number) regrab_job_ = 0;
            }
            grab_on_open_connection(/*refused_only=*/true);
          },
          [](const std::string&) {});
      *number = regrab_job_;
    }
    next_try = regrab_due_ - now;
  }
  for (const Shortcut& s : made_again) {
    LOG_INFO(kShortcutsLogTarget, "[Hotkey] shortcut {} grabbed again: the key grab is made", s.text);
  }
  for (const auto& [s, why] : still_refused) {
    LOG_DEBUG(kShortcutsLogTarget, "[Hotkey] shortcut {}: the key grab is still refused: {}", s.text, why);
  }
  for (const auto& [s, why] : newly_refused) {
    LOG_WARN(kShortcutsLogTarget,
             "[Hotkey] shortcut {} could not be grabbed again on the new connection to the X display: {}; it stays "
             "registered, and its grab is tried again in {} and on every new connection",
             s.text, why, core::rounded_duration(next_try));
  }
}

std::vector<Shortcut> SystemShortcuts::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::vector<Shortcut> SystemShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  return shortcuts_;
}

void SystemShortcuts::fire(const Shortcut& shortcut, ShortcutState state) {
  shell::AppHandle app;
  Handler handler;
  Shortcut registered;
  {
    std::lock_guard lock(mutex_);
    // A press matches the key with its modifiers; its release is the key's, whatever is held
    // then (the modifiers may be let go first).
    auto it = std::find_if(shortcuts_.begin(), shortcuts_.end(), [&](const Shortcut& s) {
      return state == ShortcutState::Pressed ? s == shortcut : s.vkey == shortcut.vkey;
    });
    if (it == shortcuts_.end()) return;
    registered = *it;
    auto p = std::find(pressed_.begin(), pressed_.end(), shortcut.vkey);
    if (state == ShortcutState::Pressed) {
      if (p != pressed_.end()) return;  // auto-repeat
      pressed_.push_back(shortcut.vkey);
    } else {
      if (p == pressed_.end()) return;
      pressed_.erase(p);
    }
    if (!handler_) return;
    app = app_;
    handler = handler_;
  }
  handler(app, registered, state);
}

void SystemShortcuts::on_sim_key(const sim::KeyEvent& e) {
  if (e.swallowed || e.vkey == 0xFF) return;  // the system's hotkey processing never sees it
  if (input_backend() != InputBackend::Sim) return;
  Shortcut match;
  std::optional<ShortcutState> state;
  {
    std::lock_guard lock(mutex_);
    if (uint8_t bit = accel_side_bit(e)) {
      if (e.released()) {
        sim_held_ &= static_cast<uint8_t>(~bit);
      } else {
        sim_held_ |= bit;
      }
      return;
    }
    for (const auto& s : shortcuts_) {
      if (s.vkey != e.vkey) continue;
      const bool down = std::find(pressed_.begin(), pressed_.end(), s.vkey) != pressed_.end();
      if (!e.released() && !down && s.modifiers == accel_groups_of(sim_held_)) {
        match = s;
        state = ShortcutState::Pressed;
      } else if (e.released() && down) {
        match = s;
        state = ShortcutState::Released;
      }
      if (state) break;
    }
  }
  if (state) fire(match, *state);
}

}  // namespace vedur::os::input
