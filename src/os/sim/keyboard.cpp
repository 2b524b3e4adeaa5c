#include "os/sim/keyboard.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace vedur::os::sim {

namespace {

constexpr uint16_t kE0Prefix = kKeyE0;

// A US keyboard: W3C code, virtual key, set-1 make code, prefix, Linux input event code.
// Shift, Ctrl and Alt report the generic virtual keys (as raw input does); NumLock is on.
constexpr KeyInfo kKeys[] = {
    {"Escape", 0x1B, 0x01, 0, 1},        {"Digit1", 0x31, 0x02, 0, 2},
    {"Digit2", 0x32, 0x03, 0, 3},        {"Digit3", 0x33, 0x04, 0, 4},
    {"Digit4", 0x34, 0x05, 0, 5},        {"Digit5", 0x35, 0x06, 0, 6},
    {"Digit6", 0x36, 0x07, 0, 7},        {"Digit7", 0x37, 0x08, 0, 8},
    {"Digit8", 0x38, 0x09, 0, 9},        {"Digit9", 0x39, 0x0A, 0, 10},
    {"Digit0", 0x30, 0x0B, 0, 11},       {"Minus", 0xBD, 0x0C, 0, 12},
    {"Equal", 0xBB, 0x0D, 0, 13},        {"Backspace", 0x08, 0x0E, 0, 14},
    {"Tab", 0x09, 0x0F, 0, 15},          {"KeyQ", 0x51, 0x10, 0, 16},
    {"KeyW", 0x57, 0x11, 0, 17},         {"KeyE", 0x45, 0x12, 0, 18},
    {"KeyR", 0x52, 0x13, 0, 19},         {"KeyT", 0x54, 0x14, 0, 20},
    {"KeyY", 0x59, 0x15, 0, 21},         {"KeyU", 0x55, 0x16, 0, 22},
    {"KeyI", 0x49, 0x17, 0, 23},         {"KeyO", 0x4F, 0x18, 0, 24},
    {"KeyP", 0x50, 0x19, 0, 25},         {"BracketLeft", 0xDB, 0x1A, 0, 26},
    {"BracketRight", 0xDD, 0x1B, 0, 27}, {"Enter", 0x0D, 0x1C, 0, 28},
    {"ControlLeft", 0x11, 0x1D, 0, 29},  {"KeyA", 0x41, 0x1E, 0, 30},
    {"KeyS", 0x53, 0x1F, 0, 31},         {"KeyD", 0x44, 0x20, 0, 32},
    {"KeyF", 0x46, 0x21, 0, 33},         {"KeyG", 0x47, 0x22, 0, 34},
    {"KeyH", 0x48, 0x23, 0, 35},         {"KeyJ", 0x4A, 0x24, 0, 36},
    {"KeyK", 0x4B, 0x25, 0, 37},         {"KeyL", 0x4C, 0x26, 0, 38},
    {"Semicolon", 0xBA, 0x27, 0, 39},    {"Quote", 0xDE, 0x28, 0, 40},
    {"Backquote", 0xC0, 0x29, 0, 41},    {"ShiftLeft", 0x10, 0x2A, 0, 42},
    {"Backslash", 0xDC, 0x2B, 0, 43},    {"KeyZ", 0x5A, 0x2C, 0, 44},
    {"KeyX", 0x58, 0x2D, 0, 45},         {"KeyC", 0x43, 0x2E, 0, 46},
    {"KeyV", 0x56, 0x2F, 0, 47},         {"KeyB", 0x42, 0x30, 0, 48},
    {"KeyN", 0x4E, 0x31, 0, 49},         {"KeyM", 0x4D, 0x32, 0, 50},
    {"Comma", 0xBC, 0x33, 0, 51},        {"Period", 0xBE, 0x34, 0, 52},
    {"Slash", 0xBF, 0x35, 0, 53},        {"ShiftRight", 0x10, 0x36, 0, 54},
    {"NumpadMultiply", 0x6A, 0x37, 0, 55}, {"AltLeft", 0x12, 0x38, 0, 56},
    {"Space", 0x20, 0x39, 0, 57},        {"CapsLock", 0x14, 0x3A, 0, 58},
    {"F1", 0x70, 0x3B, 0, 59},           {"F2", 0x71, 0x3C, 0, 60},
    {"F3", 0x72, 0x3D, 0, 61},           {"F4", 0x73, 0x3E, 0, 62},
    {"F5", 0x74, 0x3F, 0, 63},           {"F6", 0x75, 0x40, 0, 64},
    {"F7", 0x76, 0x41, 0, 65},           {"F8", 0x77, 0x42, 0, 66},
    {"F9", 0x78, 0x43, 0, 67},           {"F10", 0x79, 0x44, 0, 68},
    {"NumLock", 0x90, 0x45, 0, 69},      {"ScrollLock", 0x91, 0x46, 0, 70},
    {"Numpad7", 0x67, 0x47, 0, 71},      {"Numpad8", 0x68, 0x48, 0, 72},
    {"Numpad9", 0x69, 0x49, 0, 73},      {"NumpadSubtract", 0x6D, 0x4A, 0, 74},
    {"Numpad4", 0x64, 0x4B, 0, 75},      {"Numpad5", 0x65, 0x4C, 0, 76},
    {"Numpad6", 0x66, 0x4D, 0, 77},      {"NumpadAdd", 0x6B, 0x4E, 0, 78},
    {"Numpad1", 0x61, 0x4F, 0, 79},      {"Numpad2", 0x62, 0x50, 0, 80},
    {"Numpad3", 0x63, 0x51, 0, 81},      {"Numpad0", 0x60, 0x52, 0, 82},
    {"NumpadDecimal", 0x6E, 0x53, 0, 83}, {"IntlBackslash", 0xE2, 0x56, 0, 86},
    {"F11", 0x7A, 0x57, 0, 87},          {"F12", 0x7B, 0x58, 0, 88},
    {"F13", 0x7C, 0x64, 0, 183},         {"F14", 0x7D, 0x65, 0, 184},
    {"F15", 0x7E, 0x66, 0, 185},         {"F16", 0x7F, 0x67, 0, 186},
    {"F17", 0x80, 0x68, 0, 187},         {"F18", 0x81, 0x69, 0, 188},
    {"F19", 0x82, 0x6A, 0, 189},         {"F20", 0x83, 0x6B, 0, 190},
    {"F21", 0x84, 0x6C, 0, 191},         {"F22", 0x85, 0x6D, 0, 192},
    {"F23", 0x86, 0x6E, 0, 193},         {"F24", 0x87, 0x76, 0, 194},
    {"NumpadEnter", 0x0D, 0x1C, kE0Prefix, 96}, {"ControlRight", 0x11, 0x1D, kE0Prefix, 97},
    {"NumpadDivide", 0x6F, 0x35, kE0Prefix, 98}, {"PrintScreen", 0x2C, 0x37, kE0Prefix, 99},
    {"AltRight", 0x12, 0x38, kE0Prefix, 100},   {"Home", 0x24, 0x47, kE0Prefix, 102},
    {"ArrowUp", 0x26, 0x48, kE0Prefix, 103},    {"PageUp", 0x21, 0x49, kE0Prefix, 104},
    {"ArrowLeft", 0x25, 0x4B, kE0Prefix, 105},  {"ArrowRight", 0x27, 0x4D, kE0Prefix, 106},
    {"End", 0x23, 0x4F, kE0Prefix, 107},        {"ArrowDown", 0x28, 0x50, kE0Prefix, 108},
    {"PageDown", 0x22, 0x51, kE0Prefix, 109},   {"Insert", 0x2D, 0x52, kE0Prefix, 110},
    {"Delete", 0x2E, 0x53, kE0Prefix, 111},     {"Pause", 0x13, 0x1D, kKeyE1, 119},
    {"MetaLeft", 0x5B, 0x5B, kE0Prefix, 125},   {"MetaRight", 0x5C, 0x5C, kE0Prefix, 126},
    {"ContextMenu", 0x5D, 0x5D, kE0Prefix, 127},
};

const KeyInfo* kb_control_left() {
  static const KeyInfo* k = key_of_code("ControlLeft");
  return k;
}
const KeyInfo* kb_print_screen() {
  static const KeyInfo* k = key_of_code("PrintScreen");
  return k;
}
const KeyInfo* kb_alt_right() {
  static const KeyInfo* k = key_of_code("AltRight");
  return k;
}

struct KeyScriptStep {
  const KeyInfo* key;
  enum { Press, Release, Tap } what;
  bool swallowed;
};

}  // namespace

const KeyInfo* key_of_code(std::string_view code) {
  for (const auto& k : kKeys) {
    if (k.code == code) return &k;
  }
  return nullptr;
}

const KeyInfo* key_of_evdev(uint16_t evdev) {
  if (evdev == 0) return nullptr;
  for (const auto& k : kKeys) {
    if (k.evdev == evdev) return &k;
  }
  return nullptr;
}

namespace {

bool key_script_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The next token of `text` from `at` (moved past it); none at the end.
std::optional<std::string_view> next_key_token(std::string_view text, size_t& at) {
  while (at < text.size() && key_script_blank(text[at])) ++at;
  if (at >= text.size()) return std::nullopt;
  const size_t begin = at;
  while (at < text.size() && !key_script_blank(text[at])) ++at;
  return text.substr(begin, at - begin);
}

// What a token asks for; its key is null when its code names none.
KeyScriptStep key_step_of(std::string_view token) {
  KeyScriptStep step{nullptr, KeyScriptStep::Tap, false};
  if (token.starts_with('~')) {
    step.swallowed = true;
    token.remove_prefix(1);
  }
  if (token.starts_with('+')) {
    step.what = KeyScriptStep::Press;
    token.remove_prefix(1);
  } else if (token.starts_with('-')) {
    step.what = KeyScriptStep::Release;
    token.remove_prefix(1);
  }
  step.key = key_of_code(token);
  return step;
}

}  // namespace

Status Keyboard::play(std::string_view script) {
  KeyScript whole{std::string(script)};
  while (!whole.through()) {
    if (auto played = play_part(whole, SIZE_MAX); !played) return played;
  }
  return Ok();
}

Status Keyboard::play_part(KeyScript& script, size_t tokens) {
  if (script.through_) return Ok();
  tokens = std::max<size_t>(tokens, 1);
  const std::string_view text(script.text_);
  if (!script.checked_) {
    // The releases are checked against the keys held along the way, from those held as the
    // check began; nothing is pushed before every token is checked.
    if (!script.began_) {
      std::lock_guard lock(mutex_);
      script.held_ = held_;
      script.began_ = true;
    }
    for (size_t n = 0; n < tokens; ++n) {
      auto token = next_key_token(text, script.at_);
      if (!token) {
        script.checked_ = true;
        script.at_ = 0;
        script.index_ = 0;
        std::vector<const KeyInfo*>().swap(script.held_);
        return Ok();
      }
      ++script.index_;
      const KeyScriptStep step = key_step_of(*token);
      if (!step.key) {
        script.through_ = true;
        return Errf("key script token {}: not a key code", script.index_);
      }
      auto it = std::find(script.held_.begin(), script.held_.end(), step.key);
      if (step.what == KeyScriptStep::Press && it == script.held_.end()) script.held_.push_back(step.key);
      if (step.what == KeyScriptStep::Release) {
        if (it == script.held_.end()) {
          script.through_ = true;
          return Errf("key script token {}: that key is not down", script.index_);
        }
        script.held_.erase(it);
      }
    }
    return Ok();
  }
  for (size_t n = 0; n < tokens; ++n) {
    auto token = next_key_token(text, script.at_);
    if (!token) {
      script.through_ = true;
      std::string().swap(script.text_);
      std::vector<const KeyInfo*>().swap(script.pressed_);  // what it left down, it asked for
      return Ok();
    }
    ++script.index_;
    const KeyScriptStep step = key_step_of(*token);
    std::lock_guard lock(mutex_);
    const bool down = std::find(held_.begin(), held_.end(), step.key) != held_.end();
    // Another script played between the parts may have released a key this one checked as
    // down: the release finds it up, and the script stops there rather than play on from a
    // state it was not checked against.
    if (step.what == KeyScriptStep::Release && !down) {
      script.through_ = true;
      std::string().swap(script.text_);
      return Errf("key script token {}: that key was up when its turn came (another script released it); the "
                  "script stopped there, with {} of its events pushed",
                  script.index_, script.events_);
    }
    // A key it puts down is noted before its events go out, and let go once it is up again: a
    // listener that fails midway (a tap pressed and not released) leaves it known.
    if (step.what != KeyScriptStep::Release && !down) script.pressed_.push_back(step.key);
    if (step.what != KeyScriptStep::Release) script.events_ += press_locked(*step.key, step.swallowed);
    if (step.what != KeyScriptStep::Press) {
      script.events_ += release_locked(*step.key, step.swallowed);
      std::erase(script.pressed_, step.key);
    }
  }
  return Ok();
}

size_t Keyboard::stop(KeyScript& script) {
  script.through_ = true;
  std::string().swap(script.text_);
  std::vector<const KeyInfo*> pressed;
  pressed.swap(script.pressed_);
  size_t released = 0;
  std::lock_guard lock(mutex_);
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
    if (release_locked(**it, false) > 0) ++released;
  }
  return released;
}

void Keyboard::press(const KeyInfo& key, bool swallowed) {
  std::lock_guard lock(mutex_);
  (void)press_locked(key, swallowed);
}

Status Keyboard::release(const KeyInfo& key, bool swallowed) {
  std::lock_guard lock(mutex_);
  if (release_locked(key, swallowed) == 0) return Err("that key is not down");
  return Ok();
}

size_t Keyboard::press_locked(const KeyInfo& key, bool swallowed) {
  const uint64_t before = events_;
  if (std::find(held_.begin(), held_.end(), &key) == held_.end()) held_.push_back(&key);
  if (&key == kb_alt_right() && altgr_) {
    fake_ctrl_down_ = true;
    push_locked({kb_control_left()->vkey, kb_control_left()->make_code, 0, swallowed, true, kb_alt_right()});
  }
  if (&key == kb_print_screen()) {
    push_locked({0xFF, 0x2A, kKeyE0, swallowed, true, kb_print_screen()});
  }
  push_locked({key.vkey, key.make_code, key.prefix, swallowed, false, &key});
  return static_cast<size_t>(events_ - before);
}

size_t Keyboard::release_locked(const KeyInfo& key, bool swallowed) {
  auto it = std::find(held_.begin(), held_.end(), &key);
  if (it == held_.end()) return 0;
  const uint64_t before = events_;
  held_.erase(it);
  push_locked({key.vkey, key.make_code, static_cast<uint16_t>(key.prefix | kKeyBreak), swallowed, false, &key});
  if (&key == kb_print_screen()) {
    push_locked({0xFF, 0x2A, kKeyE0 | kKeyBreak, swallowed, true, kb_print_screen()});
  }
  if (&key == kb_alt_right() && std::exchange(fake_ctrl_down_, false)) {
    push_locked({kb_control_left()->vkey, kb_control_left()->make_code, kKeyBreak, swallowed, true, kb_alt_right()});
  }
  return static_cast<size_t>(events_ - before);
}

void Keyboard::release_all() {
  std::vector<const KeyInfo*> held;
  {
    std::lock_guard lock(mutex_);
    held = held_;
  }
  for (auto it = held.rbegin(); it != held.rend(); ++it) (void)release(**it);
}

void Keyboard::set_altgr_layout(bool on) {
  std::lock_guard lock(mutex_);
  altgr_ = on;
}

bool Keyboard::altgr_layout() const {
  std::lock_guard lock(mutex_);
  return altgr_;
}

bool Keyboard::is_down(std::string_view code) const {
  std::lock_guard lock(mutex_);
  return std::any_of(held_.begin(), held_.end(), [&](const KeyInfo* k) { return k->code == code; });
}

uint64_t Keyboard::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

uint64_t Keyboard::subscribe(Listener listener) {
  std::lock_guard lock(listeners_mutex_);
  uint64_t id = next_listener_++;
  listeners_[id] = std::make_shared<Listener>(std::move(listener));
  return id;
}

void Keyboard::unsubscribe(uint64_t id) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

void Keyboard::deliver(const KeyEvent& event) {
  std::lock_guard lock(mutex_);
  push_locked(event);
}

void Keyboard::push_locked(const KeyEvent& event) {
  ++events_;
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    listeners.reserve(listeners_.size());
    for (auto& [id, l] : listeners_) listeners.push_back(l);
  }
  for (auto& l : listeners) (*l)(event);
}

}  // namespace vedur::os::sim
