#include "system/hotkeys.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/slot.h"
#include "core/text.h"
#include "core/thread.h"
#include "os/input/raw_input.h"
#include "os/input/source.h"
#include "os/win/error.h"

namespace vedur::system {

namespace {

using os::input::Hwnd;

constexpr std::string_view kHotkeyTarget = "app_lib::system::hotkey";

// --- the module's process-wide state --------------------------------------------------------
std::mutex g_binds_mutex;
std::array<BindSlot, kBindActions> g_binds{};
uint64_t g_bind_changes = 0;  // slot writes so far (under g_binds_mutex)
std::array<std::atomic<bool>, kBindActions> g_pressed{};
std::atomic<uint8_t> g_held{0};
std::atomic<uint64_t> g_window{0};
std::atomic<bool> g_started{false};
// Wakes a listener that waits for messages once its stop flag is up (the program's threads are
// being stopped: it exits). The flag was raised before this runs and the listener publishes its
// window before it looks at the flag, so either this finds the window or the listener finds
// the flag (both sides fence).
void wake_listener_to_stop() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const Hwnd window = static_cast<Hwnd>(g_window.load());
  if (window != Hwnd{}) (void)os::input::PostMessageW(window, kBindStopMessage, 0, 0);
  // A registration that waits for the X display stops waiting.
  os::input::abort_x11_connect();
}

std::mutex g_app_mutex;
std::atomic<bool> g_app_set{false};
// The module's application handle; never destroyed, since the listener may outlive main.
os::shell::AppHandle& module_app() {
  static auto* app = new os::shell::AppHandle();
  return *app;
}

// The listener's sink as the listener last found it, so that a command answers whether its
// bind is heard rather than only stored.
struct SinkReport {
  std::mutex mutex;
  uint64_t served = 0;  // the newest bind change the listener has registered for
  bool armed = false;   // the keyboard sink is registered for the listener's window
  std::string why_not;  // why it is not armed (when it is not)
  // The answers that wait for the listener to take a bind change (the change, the answer).
  std::vector<std::pair<uint64_t, std::function<void(Status)>>> waiting;
};

SinkReport& sink_report() {
  static auto* r = new SinkReport();  // the listener may outlive main
  return *r;
}

// The bind change the listener last registered its sink for, or whose registration failed
// (answered already).
std::atomic<uint64_t> g_sink_registered_for{0};

uint64_t bind_changes() {
  std::lock_guard lock(g_binds_mutex);
  return g_bind_changes;
}

// With the report's mutex held: what the answer is while the sink is as reported.
Status sink_outcome_locked(const SinkReport& r) {
  if (r.armed) return Ok();
  return Err(r.why_not.empty() ? std::string("the raw-input listener is not running") : r.why_not);
}

// Records what became of the sink. `served`: the bind change this outcome answers (none: no
// change in particular); `armed`: the sink's state now (none: as it was). The answers waiting
// for that change (or an earlier one) are given.
void report_sink(std::optional<uint64_t> served, std::optional<bool> armed, std::string why_not) {
  auto& r = sink_report();
  std::vector<std::function<void(Status)>> due;
  Status outcome = Ok();
  {
    std::lock_guard lock(r.mutex);
    if (served) r.served = std::max(r.served, *served);
    if (armed) r.armed = *armed;
    if (!r.armed) r.why_not = std::move(why_not);
    outcome = sink_outcome_locked(r);
    std::erase_if(r.waiting, [&](auto& w) {
      if (w.first > r.served) return false;
      due.push_back(std::move(w.second));
      return true;
    });
  }
  for (auto& answer : due) answer(outcome);
}

// The listener is gone (or never came): no change will be answered until another starts, so
// every waiting answer is given now.
void report_listener_gone(std::string why) {
  auto& r = sink_report();
  std::vector<std::pair<uint64_t, std::function<void(Status)>>> due;
  {
    std::lock_guard lock(r.mutex);
    r.armed = false;
    r.why_not = why;
    g_started.store(false);
    due.swap(r.waiting);
  }
  for (auto& w : due) w.second(Err(why));
}

core::Slot<std::shared_ptr<const ClipRequest>>& clip_request() {
  static auto* s = new core::Slot<std::shared_ptr<const ClipRequest>>();
  return *s;
}

// The bind text in quoted form, escaped like a debug string.
std::string bind_debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

struct BindNamedKey {
  std::string_view name;
  uint16_t key;
};

constexpr BindNamedKey kModifierKeys[] = {
    {"ControlLeft", kControlLeft}, {"ControlRight", kControlRight}, {"ShiftLeft", kShiftLeft},
    {"ShiftRight", kShiftRight},   {"AltLeft", kAltLeft},           {"AltRight", kAltRight},
    {"MetaLeft", kMetaLeft},       {"MetaRight", kMetaRight}};

constexpr BindNamedKey kBindNamedKeys[] = {
    {"Backspace", 0x08},  {"Tab", 0x09},          {"Enter", 0x0D},        {"Pause", 0x13},
    {"CapsLock", 0x14},   {"Escape", 0x1B},       {"Space", 0x20},        {"PageUp", 0x21},
    {"PageDown", 0x22},   {"End", 0x23},          {"Home", 0x24},         {"ArrowLeft", 0x25},
    {"ArrowUp", 0x26},    {"ArrowRight", 0x27},   {"ArrowDown", 0x28},    {"PrintScreen", 0x2C},
    {"Insert", 0x2D},     {"Delete", 0x2E},       {"NumLock", 0x90},      {"ScrollLock", 0x91},
    {"Semicolon", 0xBA},  {"Equal", 0xBB},        {"Comma", 0xBC},        {"Minus", 0xBD},
    {"Period", 0xBE},     {"Slash", 0xBF},        {"Backquote", 0xC0},    {"BracketLeft", 0xDB},
    {"Backslash", 0xDC},  {"BracketRight", 0xDD}, {"Quote", 0xDE},        {"IntlBackslash", 0xE2}};

constexpr BindNamedKey kNumpadRest[] = {{"Add", 0x6B},     {"Enter", 0x0D},    {"Divide", 0x6F},
                                    {"Decimal", 0x6E}, {"Multiply", 0x6A}, {"Subtract", 0x6D}};

bool bind_is_digit(char c) { return c >= '0' && c <= '9'; }

// The key of one candidate piece, or none.
std::optional<Bind> bind_key_of(std::string_view piece) {
  for (const auto& m : kModifierKeys) {
    if (piece == m.name) return Bind{Bind::Kind::ModifierBit, m.key, 0};
  }
  auto vk = [](uint16_t code) { return Bind{Bind::Kind::VirtualKey, code, 0}; };
  if (piece.starts_with("Key")) {
    if (piece.size() > 3 && piece[3] >= 'A' && piece[3] <= 'Z') return vk(static_cast<uint16_t>(piece[3]));
    return std::nullopt;
  }
  if (piece.starts_with("Digit")) {
    if (piece.size() > 5 && bind_is_digit(piece[5])) return vk(static_cast<uint16_t>(piece[5]));
    return std::nullopt;
  }
  if (piece.starts_with("Numpad")) {
    std::string_view rest = piece.substr(6);
    if (!rest.empty() && bind_is_digit(rest[0])) return vk(static_cast<uint16_t>(0x60 + (rest[0] - '0')));
    for (const auto& n : kNumpadRest) {
      if (rest == n.name) return vk(n.key);
    }
    return std::nullopt;
  }
  if (piece.starts_with("F") && piece.size() > 1) {
    std::string_view digits = piece.substr(1);
    uint32_t n = 0;
    for (char c : digits) {
      if (!bind_is_digit(c)) {
        n = 0;
        break;
      }
      n = std::min<uint32_t>(n * 10 + static_cast<uint32_t>(c - '0'), 1000);
    }
    if (n >= 1 && n <= 24) return vk(static_cast<uint16_t>(0x6F + n));
    // Other "F..." texts may still be named keys below (none are today).
  }
  for (const auto& n : kBindNamedKeys) {
    if (piece == n.name) return vk(n.key);
  }
  return std::nullopt;
}

enum class BindParse { Blank, Bound, Unrecognised };

BindParse parse_bind_pieces(std::optional<std::string_view> text, BindSlot& out, std::string_view& trimmed) {
  out.reset();
  if (!text) return BindParse::Blank;
  trimmed = core::trim_unicode_space(*text);
  if (trimmed.empty()) return BindParse::Blank;
  uint8_t groups = 0;
  std::optional<std::string_view> candidate;
  size_t start = 0;
  while (true) {
    const size_t plus = trimmed.find('+', start);
    std::string_view piece =
        trimmed.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (piece == "Ctrl") {
      groups |= kGroupCtrl;
    } else if (piece == "Shift") {
      groups |= kGroupShift;
    } else if (piece == "Alt") {
      groups |= kGroupAlt;
    } else if (piece == "Meta") {
      groups |= kGroupMeta;
    } else {
      candidate = piece;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!candidate) return BindParse::Unrecognised;
  auto key = bind_key_of(*candidate);
  if (!key) return BindParse::Unrecognised;
  key->groups = groups;
  out = key;
  return BindParse::Bound;
}

// The modifier bit of a raw key event, 0 for other keys.
uint8_t raw_modifier_bit(uint16_t vkey, uint16_t make_code, uint16_t flags) {
  const bool e0 = (flags & os::input::kRiKeyE0) != 0;
  switch (vkey) {
    case 0x10: return make_code == 0x36 ? kShiftRight : kShiftLeft;
    case 0x11: return e0 ? kControlRight : kControlLeft;
    case 0x12: return e0 ? kAltRight : kAltLeft;
    case 0x5B: return kMetaLeft;
    case 0x5C: return kMetaRight;
    case 0xA0: return kShiftLeft;
    case 0xA1: return kShiftRight;
    case 0xA2: return kControlLeft;
    case 0xA3: return kControlRight;
    case 0xA4: return kAltLeft;
    case 0xA5: return kAltRight;
    default: return 0;
  }
}

void request_clip_raw(const os::shell::AppHandle& app) {
  auto request = clip_request().get();
  if (!request || !*request) {
    LOG_WARN(kHotkeyTarget, "[Hotkey] clip bind pressed but no clip trigger is installed");
    return;
  }
  (*request)(app, "raw-input");
}

void act_on_edge(BindAction action, bool pressed) {
  if (!g_app_set.load(std::memory_order_acquire)) return;
  os::shell::AppHandle app;
  {
    std::lock_guard lock(g_app_mutex);
    app = module_app();
  }
  if (action == BindAction::Clip) {
    if (pressed) request_clip_raw(app);
    return;
  }
  nlohmann::ordered_json payload;
  payload["action"] = std::string(action_name(action));
  payload["pressed"] = pressed;
  if (auto sent = app.emit("voice-bind", payload); !sent) {
    LOG_WARN(kHotkeyTarget, "[Hotkey] {} bind edge didn't reach the webview: {}", action_name(action), sent.error());
  }
}

// The listener thread's body; it leaves its loop once `stop` is raised.
void run_raw_input_sink(const core::StopFlag& stop) {
  struct Done {
    std::string why = "the raw-input listener ended";
    ~Done() {
      g_window.store(0);
      report_listener_gone(std::move(why));
    }
  } done;
  const os::input::Hinstance module = os::input::GetModuleHandleW(nullptr);
  if (module == os::input::Hinstance{}) {
    LOG_WARN(kHotkeyTarget, "[Hotkey] raw-input sink: GetModuleHandleW failed");
    done.why = "raw-input sink: GetModuleHandleW failed";
    return;
  }
  static constexpr char16_t kClass[] = u"RuvizOvavAviDezur";
  os::input::WndClassEx wc;
  wc.lpfnWndProc = raw_input_wndproc;
  wc.hInstance = module;
  wc.lpszClassName = kClass;
  (void)os::input::RegisterClassExW(&wc);  // a class left by an earlier listener is reused
  const Hwnd window = os::input::CreateWindowExW(0, kClass, u"Vedur binds", 0, 0, 0, 0, 0,
                                                 os::input::kHwndMessage, 0, module, nullptr);
  if (window == Hwnd{}) {
    done.why = fmt::format("raw-input sink: message window failed: {}", os::win::last_win_error().text());
    LOG_WARN(kHotkeyTarget, "[Hotkey] {}", done.why);
    return;
  }
  g_window.store(os::win::value(window));
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!core::stop_requested(stop)) {
    set_raw_input_sink(window);
    os::input::Msg msg;
    while (os::input::GetMessageW(&msg, Hwnd{}, 0, 0) > 0) os::input::DispatchMessageW(&msg);
  }
  if (core::stop_requested(stop)) LOG_INFO(kHotkeyTarget, "[Hotkey] raw-input listener stopped");
  g_window.store(0);
  (void)os::input::DestroyWindow(window);
}

}  // namespace

std::string_view action_name(BindAction action) {
  switch (action) {
    case BindAction::Clip: return "clip";
    case BindAction::Mute: return "mute";
    case BindAction::Deafen: return "deafen";
    case BindAction::PushToTalk: return "pushToTalk";
  }
  return "clip";
}

uint8_t modifier_groups(uint8_t sides) {
  uint8_t g = 0;
  if (sides & 0x03) g |= kGroupCtrl;
  if (sides & 0x0C) g |= kGroupShift;
  if (sides & 0x30) g |= kGroupAlt;
  if (sides & 0xC0) g |= kGroupMeta;
  return g;
}

BindSlot parse_bind_text(std::optional<std::string_view> text) {
  BindSlot slot;
  std::string_view trimmed;
  (void)parse_bind_pieces(text, slot, trimmed);
  return slot;
}

bool parse_bind_and_start_listener(const os::shell::AppHandle& app, BindAction action,
                                   std::optional<std::string_view> text) {
  const size_t index = static_cast<size_t>(action);
  BindSlot slot;
  std::string_view trimmed;
  if (parse_bind_pieces(text, slot, trimmed) == BindParse::Unrecognised) {
    LOG_WARN(kHotkeyTarget, "[Hotkey] raw-input sink can't parse {} bind {}", action_name(action), bind_debug_quoted(trimmed));
  }
  bool all_empty = true;
  {
    std::lock_guard lock(g_binds_mutex);
    g_binds[index] = slot;
    ++g_bind_changes;
    for (const auto& s : g_binds) all_empty = all_empty && !s.has_value();
  }
  g_held.store(0);
  g_pressed[index].store(false);
  if (all_empty) {
    post_bind_sync();
    return false;
  }
  {
    std::lock_guard lock(g_app_mutex);
    if (!g_app_set.load()) {
      module_app() = app;
      g_app_set.store(true, std::memory_order_release);
    }
  }
  if (!g_started.exchange(true)) {
    core::StopFlag stop = core::make_stop_flag();
    auto thread = core::Thread::spawn("bind-rawinput", [stop] { run_raw_input_sink(stop); },
                                      core::ThreadOptions{0, stop, &wake_listener_to_stop});
    if (!thread) {
      LOG_ERROR(kHotkeyTarget, "[Hotkey] raw-input listener thread failed to spawn: {}", thread.error());
      report_listener_gone("raw-input listener thread failed to spawn: " + thread.error());
    } else {
      thread->detach();
    }
  }
  post_bind_sync();
  return slot.has_value();
}

void post_bind_sync() {
  const Hwnd window = static_cast<Hwnd>(g_window.load());
  if (window == Hwnd{}) return;
  const uint64_t change = bind_changes();
  if (!os::input::PostMessageW(window, kBindSyncMessage, 0, 0)) {
    const std::string error = os::win::last_win_error().text();
    LOG_WARN(kHotkeyTarget, "[Hotkey] bind sync post failed: {} — listener keeps the old bind", error);
    // The sink stays as it is; that is the answer to this change.
    report_sink(change, std::nullopt, "bind sync post failed: " + error);
  }
}

void when_raw_input_sink_answers(std::function<void(Status)> done) {
  const uint64_t change = bind_changes();
  auto& r = sink_report();
  std::optional<Status> known;
  {
    std::lock_guard lock(r.mutex);
    // The listener's answer to this change (or a later one) is in, or no listener runs to give
    // one; otherwise it is given when the listener reports, or goes.
    if (r.served >= change || !g_started.load()) {
      known = sink_outcome_locked(r);
    } else {
      r.waiting.emplace_back(change, std::move(done));
    }
  }
  if (known) done(std::move(*known));
}

void set_raw_input_sink(Hwnd window) {
  bool all_empty = true;
  uint64_t change = 0;
  {
    std::lock_guard lock(g_binds_mutex);
    for (const auto& s : g_binds) all_empty = all_empty && !s.has_value();
    change = g_bind_changes;
  }
  g_sink_registered_for.store(change);
  os::input::RawInputDevice device;
  device.usUsagePage = 1;
  device.usUsage = 6;
  if (all_empty) {
    device.dwFlags = os::input::kRidevRemove;
    device.hwndTarget = Hwnd{};
  } else {
    device.dwFlags = os::input::kRidevInputSink;
    device.hwndTarget = window;
  }
  if (!os::input::RegisterRawInputDevices(&device, 1, sizeof device)) {
    const std::string error = os::win::last_win_error().text();
    LOG_WARN(kHotkeyTarget, "[Hotkey] raw-input sink registration failed: {}", error);
    // The previous registration stays, as far as the system kept it; it hears the binds only
    // while the keys reach the program (an X server that stopped answering sends none until a
    // later connection opens). The failure also answers the bind changes made while the
    // registration was tried (it may wait for an X display as long as a bind's answer may
    // take): a registration of their own would answer them only that much later, so their
    // syncs find nothing left to do; the next change tries again.
    const uint64_t covered = bind_changes();
    g_sink_registered_for.store(covered);
    os::input::KeyboardRegistration kept;
    const bool armed = os::input::keyboard_registration(&kept) && kept.target == window &&
                       os::input::key_source_hears().has_value();
    report_sink(covered, armed, "raw-input sink registration failed: " + error);
  } else if (all_empty) {
    LOG_INFO(kHotkeyTarget, "[Hotkey] raw-input sink released");
    report_sink(change, false, "");
  } else {
    LOG_INFO(kHotkeyTarget, "[Hotkey] raw-input sink armed (survives hook-swallowed keys)");
    report_sink(change, true, "");
  }
}

intptr_t raw_input_wndproc(Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (message == kBindSyncMessage) {
    // Several syncs may come for one change (the listener also registers when it starts): the
    // first registration answers it, and it alone.
    if (bind_changes() != g_sink_registered_for.load()) set_raw_input_sink(hwnd);
    return 0;
  }
  if (message == kBindStopMessage) {
    os::input::PostQuitMessage(0);
    return 0;
  }
  if (message != os::input::kWmInput) return os::input::DefWindowProcW(hwnd, message, wparam, lparam);

  alignas(8) os::input::RawInput input;
  uint32_t size = sizeof input;
  const uint32_t got = os::input::GetRawInputData(static_cast<os::input::HRawInput>(lparam), os::input::kRidInput,
                                                  &input, &size, sizeof(os::input::RawInputHeader));
  if (got == ~uint32_t{0} || input.header.dwType != os::input::kRimTypeKeyboard ||
      input.data.keyboard.VKey == 0xFF) {
    return os::input::DefWindowProcW(hwnd, message, wparam, lparam);
  }
  const auto& kb = input.data.keyboard;
  const bool released = (kb.Flags & os::input::kRiKeyBreak) != 0;
  const uint8_t bit = raw_modifier_bit(kb.VKey, kb.MakeCode, kb.Flags);
  uint8_t held = g_held.load(std::memory_order_relaxed);
  if (bit != 0) {
    held = released ? static_cast<uint8_t>(held & ~bit) : static_cast<uint8_t>(held | bit);
    g_held.store(held, std::memory_order_relaxed);
  }

  std::array<BindSlot, kBindActions> binds;
  {
    std::lock_guard lock(g_binds_mutex);
    binds = g_binds;
  }
  for (size_t i = 0; i < kBindActions; ++i) {
    const BindSlot& slot = binds[i];
    if (!slot) continue;
    const bool modifier_bind = slot->kind == Bind::Kind::ModifierBit;
    if (modifier_bind != (bit != 0)) continue;
    if (modifier_bind ? slot->key != bit : slot->key != kb.VKey) continue;
    auto& pressed = g_pressed[i];
    bool now_pressed;
    if (!released) {
      if (pressed.load(std::memory_order_relaxed)) continue;  // auto-repeat
      uint8_t mask = 0xFF;
      if (modifier_bind) mask = static_cast<uint8_t>(~bit);
      if (bit == kAltRight && !(slot->groups & kGroupCtrl)) mask = 0xDC;
      if (modifier_groups(static_cast<uint8_t>(held & mask)) != slot->groups) continue;
      pressed.store(true, std::memory_order_relaxed);
      now_pressed = true;
    } else {
      if (!pressed.load(std::memory_order_relaxed)) continue;
      pressed.store(false, std::memory_order_relaxed);
      now_pressed = false;
    }
    act_on_edge(static_cast<BindAction>(i), now_pressed);
  }
  return os::input::DefWindowProcW(hwnd, message, wparam, lparam);
}

void on_clip_shortcut(const os::shell::AppHandle& app, const os::input::Shortcut& shortcut,
                      os::input::ShortcutState state) {
  (void)shortcut;
  if (state != os::input::ShortcutState::Pressed) return;
  auto request = clip_request().get();
  if (!request || !*request) {
    LOG_WARN(kHotkeyTarget, "[Hotkey] clip bind pressed but no clip trigger is installed");
    return;
  }
  (*request)(app, "os-hotkey");
}

void set_clip_request(ClipRequest request) {
  clip_request().set(request ? std::make_shared<const ClipRequest>(std::move(request)) : nullptr);
}

std::array<BindSlot, kBindActions> current_binds() {
  std::lock_guard lock(g_binds_mutex);
  return g_binds;
}

bool is_pressed(BindAction action) { return g_pressed[static_cast<size_t>(action)].load(); }
uint8_t held_modifiers() { return g_held.load(); }
Hwnd listener_window() { return static_cast<Hwnd>(g_window.load()); }
bool listener_started() { return g_started.load(); }

}  // namespace vedur::system
