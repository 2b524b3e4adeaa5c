// Hotkey binds: the bind grammar, the raw-input listener matching key edges from the simulated
// keyboard, the system-wide clip shortcut, the two commands and their failure rows.
#include "system/hotkeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/thread.h"
#include "os/input/raw_input.h"
#include "os/input/shortcuts.h"
#include "os/shell/app.h"
#include "os/sim/fault_plan.h"
#include "os/sim/world.h"
#include "shell/dispatch.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "support/windowless_backend.h"

namespace vedur::system {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A page that keeps the events sent to it; it can be told to refuse them.
class HotkeyPage final : public test::WindowlessBackend {
 public:
  Status emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mutex);
    if (refuse) return Err("the page is gone");
    events.emplace_back(std::string(event), json::parse(payload));
    texts.push_back(payload);
    return Ok();
  }
  std::mutex mutex;
  bool refuse = false;
  std::vector<std::pair<std::string, json>> events;
  std::vector<std::string> texts;  // as sent
};

struct Edge {
  std::string action;
  bool pressed;
  bool operator==(const Edge&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Edge& e) {
  return os << e.action << (e.pressed ? " down" : " up");
}

// One application for the whole program: the module keeps the handle of its first bind.
struct HotkeyApp {
  HotkeyApp() {
    core = std::make_shared<os::shell::AppCore>();
    core->self = core;
    auto backend = std::make_unique<HotkeyPage>();
    page = backend.get();
    core->backend = std::move(backend);
    set_clip_request([this](const os::shell::AppHandle& app, std::string_view source) {
      std::lock_guard lock(clips_mutex);
      clips.emplace_back(source);
      EXPECT_TRUE(app.valid());
    });
    os::input::SystemShortcuts::global().install(os::shell::AppHandle(core), on_clip_shortcut);
  }
  std::shared_ptr<os::shell::AppCore> core;
  HotkeyPage* page = nullptr;
  std::mutex clips_mutex;
  std::vector<std::string> clips;
};

HotkeyApp& app() {
  static HotkeyApp* a = new HotkeyApp();
  return *a;
}

struct Answer {
  bool ok;
  json value;  // the result, or the rejection
};

// A call whose answer may come later, from another thread.
struct PendingCall {
  std::mutex mutex;
  std::optional<os::shell::Answer> answer;
  bool answered() {
    std::lock_guard lock(mutex);
    return answer.has_value();
  }
};

std::shared_ptr<PendingCall> send(const std::string& name, json args) {
  auto pending = std::make_shared<PendingCall>();
  os::shell::CommandRequest r;
  r.name = name;
  r.payload = std::move(args);
  r.app = os::shell::AppHandle(app().core);
  r.responder = os::shell::Responder(name, [pending](os::shell::Answer a) {
    std::lock_guard lock(pending->mutex);
    pending->answer = std::move(a);
  });
  EXPECT_TRUE(shell::dispatch_command(std::move(r)));
  return pending;
}

// The answer of a call sent: a bind that is set is answered once its paths have told, from
// the listener's thread.
Answer answer_of(PendingCall& pending) {
  EXPECT_TRUE(test::eventually([&] { return pending.answered(); })) << "no answer";
  std::lock_guard lock(pending.mutex);
  if (!pending.answer) return {false, "no answer"};
  return {pending.answer->kind != os::shell::Answer::Kind::Reject, json::parse(pending.answer->json)};
}

Answer call(const std::string& name, json args) { return answer_of(*send(name, std::move(args))); }

Answer voice(const std::string& action, json bind) { return call("sync_voice_hotkey", {{"action", action}, {"bind", bind}}); }
Answer clip(json bind) { return call("sync_clip_hotkey", {{"bind", bind}}); }

os::sim::World& world() { return os::sim::World::global(); }

using test::eventually;

// Waits until a listener that was started has its window and has taken every message (its
// bind syncs among them).
void settle() {
  ASSERT_TRUE(eventually([] {
    if (!listener_started()) return true;
    if (listener_window() == os::input::Hwnd{}) return false;
    const auto binds = current_binds();
    if (std::none_of(binds.begin(), binds.end(), [](const BindSlot& b) { return b.has_value(); })) return true;
    os::input::KeyboardRegistration reg;
    return os::input::keyboard_registration(&reg) && reg.target == listener_window();
  }));
  ASSERT_TRUE(os::input::wait_until_idle(test::kPatience));
}

// Plays keys and waits until the listener has taken every message they caused.
void play(const std::string& script) {
  settle();
  ASSERT_TRUE(world().keyboard().play(script));
  ASSERT_TRUE(os::input::wait_until_idle(test::kPatience)) << "the listener did not take its messages";
}

class HotkeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    os::sim::FaultPlan::global().clear();
    world().keyboard().release_all();
    world().keyboard().set_altgr_layout(false);
    clear_all();
    take_edges();
    take_clips();
  }
  void TearDown() override {
    os::sim::FaultPlan::global().clear();
    core::set_thread_start_fault(nullptr);
    world().keyboard().release_all();
    settle();
    {
      std::lock_guard lock(app().page->mutex);
      app().page->refuse = false;
    }
    clear_all();
    EXPECT_EQ(os::input::outstanding_raw_inputs(), 0u) << "a WM_INPUT did not end in DefWindowProcW";
  }

  static void clear_all() {
    for (auto a : {"mute", "deafen", "pushToTalk"}) voice(a, nullptr);
    clip(nullptr);
    os::input::wait_until_idle(test::kPatience);
  }

  static std::vector<Edge> take_edges() {
    std::lock_guard lock(app().page->mutex);
    std::vector<Edge> out;
    for (auto& [name, payload] : app().page->events) {
      EXPECT_EQ(name, "voice-bind");
      out.push_back({payload.at("action").get<std::string>(), payload.at("pressed").get<bool>()});
    }
    for (const auto& t : app().page->texts) EXPECT_EQ(t.rfind("{\"action\":", 0), 0u) << t;
    app().page->events.clear();
    app().page->texts.clear();
    return out;
  }
  static std::vector<std::string> take_clips() {
    std::lock_guard lock(app().clips_mutex);
    auto out = std::move(app().clips);
    app().clips.clear();
    std::sort(out.begin(), out.end());
    return out;
  }

  // Stops the listener thread (nothing in the program does) and waits for its end.
  static void stop_listener() {
    const auto w = listener_window();
    if (w != os::input::Hwnd{}) os::input::PostMessageW(w, os::input::kWmQuit, 0, 0);
    ASSERT_TRUE(eventually([] { return !listener_started(); }));
  }
};

// ------------------------------------------------------------------------------------------
// The grammar.

struct GrammarRow {
  const char* text;
  std::optional<Bind> want;
};

constexpr auto VK = Bind::Kind::VirtualKey;
constexpr auto MB = Bind::Kind::ModifierBit;

TEST(BindGrammar, TextsGiveTheirKeysAndRequiredGroups) {
  const GrammarRow rows[] = {
      {"Ctrl+Shift+KeyK", Bind{VK, 0x4B, kGroupCtrl | kGroupShift}},
      {"Shift+Ctrl+KeyK", Bind{VK, 0x4B, kGroupCtrl | kGroupShift}},
      {"KeyK+Alt+Meta", Bind{VK, 0x4B, kGroupAlt | kGroupMeta}},
      {"  \tAlt+Digit1 \n", Bind{VK, 0x31, kGroupAlt}},
      {"ctrl+KeyK", Bind{VK, 0x4B, 0}},
      {"KeyA+KeyB", Bind{VK, 0x42, 0}},
      {"Keyz+KeyZ", Bind{VK, 0x5A, 0}},
      {"F07", Bind{VK, 0x76, 0}},
      {"F1", Bind{VK, 0x70, 0}},
      {"F24", Bind{VK, 0x87, 0}},
      {"Digit12", Bind{VK, 0x31, 0}},
      {"Digit0", Bind{VK, 0x30, 0}},
      {"KeyQx", Bind{VK, 0x51, 0}},
      {"Numpad0", Bind{VK, 0x60, 0}},
      {"Numpad9x", Bind{VK, 0x69, 0}},
      {"NumpadEnter", Bind{VK, 0x0D, 0}},
      {"Enter", Bind{VK, 0x0D, 0}},
      {"NumpadAdd", Bind{VK, 0x6B, 0}},
      {"NumpadDecimal", Bind{VK, 0x6E, 0}},
      {"NumpadMultiply", Bind{VK, 0x6A, 0}},
      {"NumpadSubtract", Bind{VK, 0x6D, 0}},
      {"NumpadDivide", Bind{VK, 0x6F, 0}},
      {"Space", Bind{VK, 0x20, 0}},
      {"Backquote", Bind{VK, 0xC0, 0}},
      {"IntlBackslash", Bind{VK, 0xE2, 0}},
      {"PrintScreen", Bind{VK, 0x2C, 0}},
      {"Ctrl+ShiftLeft", Bind{MB, kShiftLeft, kGroupCtrl}},
      {"ShiftLeft", Bind{MB, kShiftLeft, 0}},
      {"AltRight", Bind{MB, kAltRight, 0}},
      {"Ctrl+AltRight", Bind{MB, kAltRight, kGroupCtrl}},
      {"MetaRight", Bind{MB, kMetaRight, 0}},
      {"ControlRight", Bind{MB, kControlRight, 0}},
      // Not recognised: the slot is empty.
      {"Ctrl+Shift", std::nullopt},
      {"KeyA+", std::nullopt},
      {"+", std::nullopt},
      {"Ctrl + KeyA", std::nullopt},
      {"F0", std::nullopt},
      {"F25", std::nullopt},
      {"F", std::nullopt},
      {"F1x", std::nullopt},
      {"Keya", std::nullopt},
      {"Key", std::nullopt},
      {"Digit", std::nullopt},
      {"Numpad", std::nullopt},
      {"NumpadEnterX", std::nullopt},
      {"keyK", std::nullopt},
      {"Control", std::nullopt},
      {"Shift+ShiftLeftX", std::nullopt},
      // Blank: empty without a warning.
      {"", std::nullopt},
      {" \t ", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_bind_text(std::string_view(row.text)), row.want) << '"' << row.text << '"';
  }
  EXPECT_EQ(parse_bind_text(std::nullopt), std::nullopt);
}

TEST(BindGrammar, ModifierBitsMapToGroups) {
  const std::pair<uint8_t, uint8_t> rows[] = {
      {0x00, 0},          {0x01, kGroupCtrl}, {0x02, kGroupCtrl},  {0x04, kGroupShift},
      {0x08, kGroupShift}, {0x10, kGroupAlt}, {0x20, kGroupAlt},   {0x40, kGroupMeta},
      {0x80, kGroupMeta}, {0xFF, 15},         {0xDC, kGroupShift | kGroupAlt | kGroupMeta}};
  for (auto [sides, groups] : rows) EXPECT_EQ(modifier_groups(sides), groups) << int(sides);
}

// ------------------------------------------------------------------------------------------
// Matching through the simulated keyboard and the real listener.

struct MatchRow {
  const char* name;
  std::vector<std::pair<const char*, const char*>> binds;  // action, bind
  bool altgr;
  const char* script;
  std::vector<Edge> want;
  std::vector<std::string> clips;  // sorted
};

TEST_F(HotkeyTest, KeyEdgesMatchTheBinds) {
  const MatchRow rows[] = {
      {"chord, Ctrl first", {{"mute", "Ctrl+Shift+KeyK"}}, false,
       "+ControlLeft +ShiftLeft +KeyK -KeyK -ShiftLeft -ControlLeft",
       {{"mute", true}, {"mute", false}}, {}},
      {"chord, Shift first, right-hand keys", {{"mute", "Ctrl+Shift+KeyK"}}, false,
       "+ShiftRight +ControlRight KeyK -ControlRight -ShiftRight", {{"mute", true}, {"mute", false}}, {}},
      {"an extra modifier prevents the match", {{"mute", "Ctrl+KeyK"}}, false,
       "+ControlLeft +ShiftLeft KeyK -ShiftLeft -ControlLeft", {}, {}},
      {"a plain bind does not fire under Ctrl", {{"deafen", "KeyK"}}, false, "+ControlLeft KeyK -ControlLeft", {}, {}},
      {"a missing modifier prevents the match", {{"mute", "Ctrl+Shift+KeyK"}}, false, "+ControlLeft KeyK -ControlLeft",
       {}, {}},
      {"repeats give one press edge", {{"pushToTalk", "KeyV"}}, false, "+KeyV +KeyV +KeyV +KeyV -KeyV",
       {{"pushToTalk", true}, {"pushToTalk", false}}, {}},
      {"release after the modifiers", {{"mute", "Ctrl+KeyM"}}, false, "+ControlLeft +KeyM -ControlLeft -KeyM",
       {{"mute", true}, {"mute", false}}, {}},
      {"AltGr push-to-talk on a layout with the fake Ctrl", {{"pushToTalk", "AltRight"}}, true,
       "+AltRight +AltRight -AltRight", {{"pushToTalk", true}, {"pushToTalk", false}}, {}},
      {"AltGr push-to-talk without the fake Ctrl", {{"pushToTalk", "AltRight"}}, false, "AltRight",
       {{"pushToTalk", true}, {"pushToTalk", false}}, {}},
      {"Ctrl+AltRight needs Ctrl for real", {{"mute", "Ctrl+AltRight"}}, false, "AltRight", {}, {}},
      {"Ctrl+AltRight with Ctrl held", {{"mute", "Ctrl+AltRight"}}, false,
       "+ControlLeft AltRight -ControlLeft", {{"mute", true}, {"mute", false}}, {}},
      {"ShiftLeft push-to-talk alone", {{"pushToTalk", "ShiftLeft"}}, false, "+ShiftLeft +ShiftLeft -ShiftLeft",
       {{"pushToTalk", true}, {"pushToTalk", false}}, {}},
      {"ShiftRight is another key", {{"pushToTalk", "ShiftLeft"}}, false, "ShiftRight", {}, {}},
      {"Ctrl+ShiftLeft with Ctrl held", {{"pushToTalk", "Ctrl+ShiftLeft"}}, false,
       "+ControlRight ShiftLeft -ControlRight", {{"pushToTalk", true}, {"pushToTalk", false}}, {}},
      {"ShiftLeft push-to-talk with Ctrl held", {{"pushToTalk", "ShiftLeft"}}, false,
       "+ControlLeft ShiftLeft -ControlLeft", {}, {}},
      {"a modifier bind does not answer a virtual key", {{"pushToTalk", "ShiftLeft"}}, false, "KeyA", {}, {}},
      {"one key in two slots", {{"mute", "KeyG"}, {"deafen", "KeyG"}}, false, "KeyG",
       {{"mute", true}, {"deafen", true}, {"mute", false}, {"deafen", false}}, {}},
      {"NumpadEnter answers an Enter bind", {{"deafen", "Enter"}}, false, "NumpadEnter Enter",
       {{"deafen", true}, {"deafen", false}, {"deafen", true}, {"deafen", false}}, {}},
      {"PrintScreen's fake prefix is no key", {{"mute", "PrintScreen"}}, false, "PrintScreen",
       {{"mute", true}, {"mute", false}}, {}},
      {"a key a hook swallows still reaches raw input", {{"mute", "KeyK"}}, false, "~KeyK",
       {{"mute", true}, {"mute", false}}, {}},
      {"the clip bind on both paths", {{"clip", "Ctrl+KeyC"}}, false, "+ControlLeft KeyC -ControlLeft", {},
       {"os-hotkey", "raw-input"}},
      {"a repeated clip press is one press on each path", {{"clip", "F9"}}, false, "+F9 +F9 +F9 -F9", {},
       {"os-hotkey", "raw-input"}},
      {"a swallowed clip press: raw input only", {{"clip", "Ctrl+KeyC"}}, false,
       "~+ControlLeft ~KeyC ~-ControlLeft", {}, {"raw-input"}},
      {"a clip bind the shortcut grammar refuses: raw input only", {{"clip", "ShiftRight"}}, false, "ShiftRight", {},
       {"raw-input"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    world().keyboard().set_altgr_layout(row.altgr);
    for (auto [action, bind] : row.binds) {
      const Answer a = std::string(action) == "clip" ? clip(bind) : voice(action, bind);
      ASSERT_TRUE(a.ok) << a.value.dump();
      EXPECT_EQ(a.value, true);
    }
    play(row.script);
    EXPECT_EQ(take_edges(), row.want);
    EXPECT_EQ(take_clips(), row.clips);
    EXPECT_EQ(held_modifiers(), 0) << "every key went up again";
    clear_all();
    take_edges();
    take_clips();
  }
}

TEST_F(HotkeyTest, ARebindMidPressDropsTheRelease) {
  ASSERT_TRUE(voice("pushToTalk", "KeyV").ok);
  play("+KeyV");
  EXPECT_TRUE(is_pressed(BindAction::PushToTalk));
  ASSERT_TRUE(voice("pushToTalk", "KeyV").ok);
  EXPECT_FALSE(is_pressed(BindAction::PushToTalk));
  play("-KeyV");
  EXPECT_EQ(take_edges(), (std::vector<Edge>{{"pushToTalk", true}}));
  // The held modifiers are forgotten too: a Ctrl held across the change no longer counts.
  ASSERT_TRUE(voice("mute", "KeyM").ok);
  play("+ControlLeft");
  ASSERT_TRUE(voice("deafen", "KeyD").ok);
  play("KeyM -ControlLeft");
  EXPECT_EQ(take_edges(), (std::vector<Edge>{{"mute", true}, {"mute", false}}));
}

TEST_F(HotkeyTest, BindsFireWhateverWindowIsInFront) {
  os::sim::Window other;
  other.pid = 7400;
  other.rect = {0, 0, 800, 600};
  const uint64_t elsewhere = world().add_window(other);
  os::sim::Window own;
  own.pid = world().self_pid();
  own.rect = {0, 0, 800, 600};
  const uint64_t ours = world().add_window(own);
  ASSERT_TRUE(voice("mute", "KeyK").ok);
  for (uint64_t front : {elsewhere, ours, uint64_t{0}}) {
    ASSERT_TRUE(world().set_foreground_window(front));
    play("KeyK");
    EXPECT_EQ(take_edges(), (std::vector<Edge>{{"mute", true}, {"mute", false}})) << front;
  }
  os::input::KeyboardRegistration reg;
  ASSERT_TRUE(os::input::keyboard_registration(&reg));
  EXPECT_EQ(reg.flags, os::input::kRidevInputSink);
  EXPECT_EQ(reg.target, listener_window());
  (void)world().close_window(elsewhere);
  (void)world().close_window(ours);
}

TEST_F(HotkeyTest, ClearingEveryBindReleasesTheSinkAndKeepsTheListener) {
  test::LogCapture log;
  ASSERT_TRUE(voice("deafen", "KeyD").ok);
  settle();
  ASSERT_TRUE(os::input::keyboard_registration(nullptr));
  EXPECT_EQ(log.matching("[Hotkey] raw-input sink armed (survives hook-swallowed keys)").size(), 1u);
  const auto window = listener_window();
  EXPECT_EQ(voice("deafen", nullptr).value, false);
  settle();
  EXPECT_FALSE(os::input::keyboard_registration(nullptr));
  EXPECT_EQ(log.matching("[Hotkey] raw-input sink released").size(), 1u);
  EXPECT_TRUE(listener_started());
  EXPECT_EQ(listener_window(), window);
  play("KeyD");
  EXPECT_TRUE(take_edges().empty());
  // A later bind re-arms the same listener through the bind sync.
  ASSERT_TRUE(voice("deafen", "KeyD").ok);
  settle();
  EXPECT_EQ(listener_window(), window);
  play("KeyD");
  EXPECT_EQ(take_edges(), (std::vector<Edge>{{"deafen", true}, {"deafen", false}}));
}

// ------------------------------------------------------------------------------------------
// The commands.

TEST_F(HotkeyTest, VoiceCommandAnswersAndLogs) {
  test::LogCapture log;
  struct Row {
    json action, bind;
    bool ok;
    json value;
    const char* line;
  };
  const Row rows[] = {
      {"mute", "Ctrl+KeyM", true, true, "[Hotkey] mute bind Ctrl+KeyM armed (raw input)"},
      {"deafen", "  Alt+KeyD ", true, true, "[Hotkey] deafen bind Alt+KeyD armed (raw input)"},
      {"mute", nullptr, true, false, "[Hotkey] mute bind cleared"},
      {"pushToTalk", "   ", true, false, "[Hotkey] pushToTalk bind cleared"},
      {"clip", "KeyC", false, "clip is not a voice bind", nullptr},
      {"Mute", "KeyC", false, "Mute is not a voice bind", nullptr},
      {"deafen", " Ctrl+Shift ", false, "Ctrl+Shift can't be bound outside Vedur",
       "[Hotkey] deafen bind Ctrl+Shift could not be armed"},
      {"mute", "Ctrl\"+\n", false, "Ctrl\"+ can't be bound outside Vedur",
       "[Hotkey] raw-input sink can't parse mute bind \"Ctrl\\\"+\""},
  };
  for (const auto& r : rows) {
    const Answer a = call("sync_voice_hotkey", {{"action", r.action}, {"bind", r.bind}});
    EXPECT_EQ(a.ok, r.ok) << r.action << " " << r.bind;
    EXPECT_EQ(a.value, r.value) << r.action << " " << r.bind;
    if (r.line) {
      EXPECT_EQ(log.matching(r.line).size(), 1u) << r.line;
    }
  }
  EXPECT_EQ(current_binds()[static_cast<size_t>(BindAction::Clip)], std::nullopt) << "clip was left alone";
  EXPECT_EQ(current_binds()[static_cast<size_t>(BindAction::Deafen)], std::nullopt) << "the bad bind emptied it";
  // An unparsable bind warns with the action and the quoted, escaped text.
  EXPECT_EQ(log.matching("[Hotkey] raw-input sink can't parse deafen bind \"Ctrl+Shift\"").size(), 1u);
  // A blank bind is no parse failure.
  EXPECT_TRUE(log.matching("can't parse pushToTalk").empty());
  // Without "bind" the call clears; without "action" it is refused before the body.
  EXPECT_EQ(call("sync_voice_hotkey", {{"action", "mute"}}).value, false);
  EXPECT_FALSE(call("sync_voice_hotkey", {{"bind", "KeyK"}}).ok);
}

TEST_F(HotkeyTest, ClipCommandArmsEitherPath) {
  test::LogCapture log;
  // Both paths.
  Answer a = clip("Ctrl+KeyC");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, true);
  EXPECT_EQ(log.matching("[Hotkey] clip bind Ctrl+KeyC armed (OS hotkey + raw input)").size(), 1u);
  ASSERT_EQ(os::input::SystemShortcuts::global().registered().size(), 1u);
  // A shortcut the system refuses: raw input only.
  os::sim::FaultPlan::global().add({.call = "RegisterHotKey", .code = 0x80070581});
  a = clip("Alt+KeyX");
  EXPECT_EQ(a.value, true);
  EXPECT_EQ(log.matching("[Hotkey] clip bind Alt+KeyX armed on raw input only (OS hotkey refused: ").size(), 1u);
  EXPECT_TRUE(os::input::SystemShortcuts::global().registered().empty()) << "the old shortcut was unregistered";
  os::sim::FaultPlan::global().clear();
  // Neither path: the facility's error.
  a = clip("Ctrl+Shift");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Couldn't parse shortcut: no key");
  EXPECT_EQ(log.matching("[Hotkey] clip bind Ctrl+Shift could not be armed on either path: Couldn't parse shortcut: no key")
                .size(),
            1u);
  // Cleared.
  a = clip("  ");
  EXPECT_EQ(a.value, false);
  EXPECT_EQ(log.matching("[Hotkey] clip bind cleared").size(), 1u);
  // The text goes to the facility untrimmed, which trims by its own grammar.
  a = clip(" F8 ");
  EXPECT_EQ(a.value, true);
  ASSERT_EQ(os::input::SystemShortcuts::global().registered().size(), 1u);
  EXPECT_EQ(os::input::SystemShortcuts::global().registered()[0].text, " F8 ");
}

TEST_F(HotkeyTest, AShortcutAnotherProgramHoldsIsRefused) {
  auto desktop = world().snapshot();
  const auto before = desktop;
  desktop.sections["keyboard"] = R"({"takenShortcuts": ["ctrl+alt+K"]})";
  world().load(desktop);
  test::LogCapture log;
  EXPECT_EQ(clip("Ctrl+Alt+KeyK").value, true);
  EXPECT_EQ(log.matching("armed on raw input only (OS hotkey refused: Hot key is already registered.").size(), 1u);
  play("+ControlLeft +AltLeft KeyK -AltLeft -ControlLeft");
  EXPECT_EQ(take_clips(), (std::vector<std::string>{"raw-input"}));
  world().load(before);
}

TEST(ShortcutGrammar, AcceleratorTexts) {
  struct Row {
    const char* text;
    bool ok;
    uint8_t modifiers;
    uint16_t vkey;
  };
  using namespace os::input;
  const Row rows[] = {
      {"Ctrl+Shift+KeyK", true, kShortcutCtrl | kShortcutShift, 0x4B},
      {"control + k", true, kShortcutCtrl, 0x4B},
      {"CommandOrControl+1", true, kShortcutCtrl, 0x31},
      {"Super+Option+F12", true, kShortcutSuper | kShortcutAlt, 0x7B},
      {"Shift+Up", true, kShortcutShift, 0x26},
      {"numpadenter", true, 0, 0x0D},
      {"Space", true, 0, 0x20},
      {"Ctrl+Shift", false, 0, 0},
      {"ShiftLeft", false, 0, 0},
      {"Ctrl++K", false, 0, 0},
      {"K+L", false, 0, 0},
      {"Hyper+K", false, 0, 0},
  };
  for (const auto& r : rows) {
    auto s = parse_accelerator(r.text);
    ASSERT_EQ(s.has_value(), r.ok) << r.text;
    if (!s) continue;
    EXPECT_EQ(s->modifiers, r.modifiers) << r.text;
    EXPECT_EQ(s->vkey, r.vkey) << r.text;
  }
}

// ------------------------------------------------------------------------------------------
// Failure rows.

TEST_F(HotkeyTest, AListenerThatCannotStartIsRetriedOnTheNextBindChange) {
  stop_listener();
  test::LogCapture log;
  core::set_thread_start_fault([](std::string_view name) { return name == "bind-rawinput" ? EAGAIN : 0; });
  // Stored but not heard: the answer says so, and why.
  const Answer a = voice("mute", "KeyK");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.get<std::string>().rfind("KeyK can't be bound outside Vedur: raw-input listener thread failed to spawn: ", 0),
            0u)
      << a.value;
  EXPECT_FALSE(listener_started());
  EXPECT_EQ(log.matching("[Hotkey] raw-input listener thread failed to spawn: ").size(), 1u);
  EXPECT_EQ(log.matching("[Hotkey] raw-input listener thread failed to spawn: ")[0].level, core::log::Level::Error);
  EXPECT_EQ(log.matching("[Hotkey] mute bind KeyK could not be armed: raw-input listener thread failed to spawn: ").size(),
            1u);
  EXPECT_TRUE(current_binds()[1].has_value()) << "the slot is kept";
  // The clip bind is heard on the system-wide shortcut alone, and says so.
  EXPECT_EQ(clip("F9").value, true);
  EXPECT_EQ(log.matching("[Hotkey] clip bind F9 armed on the OS hotkey only (raw input: raw-input listener thread failed "
                         "to spawn: ")
                .size(),
            1u);
  core::set_thread_start_fault(nullptr);
  ASSERT_TRUE(voice("deafen", "KeyD").ok);
  ASSERT_TRUE(eventually([] { return listener_window() != os::input::Hwnd{}; }));
  settle();
  play("KeyK");
  EXPECT_EQ(take_edges(), (std::vector<Edge>{{"mute", true}, {"mute", false}}));
}

TEST_F(HotkeyTest, AListenerWithoutModuleOrWindowEndsAndTheNextBindStartsAnother) {
  struct Row {
    const char* call;
    const char* line;
  };
  const Row rows[] = {{"GetModuleHandleW", "[Hotkey] raw-input sink: GetModuleHandleW failed"},
                      {"CreateWindowExW", "[Hotkey] raw-input sink: message window failed: "}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.call);
    stop_listener();
    test::LogCapture log;
    os::sim::FaultPlan::global().add({.call = r.call, .code = 8, .times = 1});
    const Answer a = voice("mute", "KeyK");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value.get<std::string>().rfind(std::string("KeyK can't be bound outside Vedur: ") + (r.line + 9), 0), 0u)
        << a.value;
    ASSERT_TRUE(eventually([] { return !listener_started(); }));
    EXPECT_EQ(log.matching(r.line).size(), 1u);
    EXPECT_EQ(listener_window(), os::input::Hwnd{});
    ASSERT_TRUE(voice("mute", "KeyK").ok);
    ASSERT_TRUE(eventually([] { return listener_window() != os::input::Hwnd{}; }));
    settle();
    play("KeyK");
    EXPECT_EQ(take_edges(), (std::vector<Edge>{{"mute", true}, {"mute", false}}));
  }
}

TEST_F(HotkeyTest, ABindTheSinkCannotHearIsNotAnsweredAsArmed) {
  settle();
  ASSERT_FALSE(os::input::keyboard_registration(nullptr)) << "no bind, no sink";
  test::LogCapture log;
  struct Row {
    const char* name;
    std::vector<const char*> refused;  // calls that fail once
    const char* action;
    const char* bind;
    bool ok;
    const char* answer_prefix;
    const char* line;
  };
  const Row rows[] = {
      {"voice, sink refused", {"RegisterRawInputDevices"}, "mute", "KeyK", false,
       "KeyK can't be bound outside Vedur: raw-input sink registration failed: ",
       "[Hotkey] mute bind KeyK could not be armed: raw-input sink registration failed: "},
      {"clip, sink refused", {"RegisterRawInputDevices"}, "clip", "Ctrl+KeyC", true, nullptr,
       "[Hotkey] clip bind Ctrl+KeyC armed on the OS hotkey only (raw input: raw-input sink registration failed: "},
      {"clip, both refused", {"RegisterRawInputDevices", "RegisterHotKey"}, "clip", "Ctrl+KeyC", false, "",
       "[Hotkey] clip bind Ctrl+KeyC could not be armed on either path: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (const char* call : r.refused) os::sim::FaultPlan::global().add({.call = call, .code = 5, .times = 1});
    const Answer a = std::string(r.action) == "clip" ? clip(r.bind) : voice(r.action, r.bind);
    EXPECT_EQ(a.ok, r.ok) << a.value;
    if (r.answer_prefix) {
      EXPECT_EQ(a.value.get<std::string>().rfind(r.answer_prefix, 0), 0u) << a.value;
    } else {
      EXPECT_EQ(a.value, true);
    }
    EXPECT_EQ(log.matching(r.line).size(), 1u) << r.line;
    os::sim::FaultPlan::global().clear();
    // The bind was kept: the next change arms the sink, and the same bind is then heard.
    const Answer again = std::string(r.action) == "clip" ? clip(r.bind) : voice(r.action, r.bind);
    EXPECT_EQ(again.value, true);
    play(std::string(r.action) == "clip" ? "+ControlLeft KeyC -ControlLeft" : "KeyK");
    if (std::string(r.action) == "clip") {
      EXPECT_EQ(take_clips(), (std::vector<std::string>{"os-hotkey", "raw-input"}));
    } else {
      EXPECT_EQ(take_edges(), (std::vector<Edge>{{"mute", true}, {"mute", false}}));
    }
    clear_all();
    log.clear();
  }
}

// A listener kept busy while the binds changed finds several bind syncs waiting for one final
// table: the first registers the sink for it, and its outcome is the answer; the others find
// nothing left to do. A refused registration is therefore the bind's answer, and the sink stays
// as it was (none here), as that answer says.
TEST_F(HotkeyTest, SyncsThatPiledUpRegisterOnceAndTheirOutcomeIsTheAnswer) {
  // A running listener whose sink is released.
  ASSERT_TRUE(voice("deafen", "KeyD").ok);
  settle();
  EXPECT_EQ(voice("deafen", nullptr).value, false);
  ASSERT_TRUE(os::input::wait_until_idle(test::kPatience));
  ASSERT_FALSE(os::input::keyboard_registration(nullptr));

  // The listener's next wait for a message lasts until this clock moves.
  static auto* held = new core::VirtualClock(core::WallTime{}, /*auto_advance=*/false);
  auto& plan = os::sim::FaultPlan::global();
  plan.set_clock(held);
  struct Release {
    ~Release() {
      held->advance(std::chrono::hours(1));
      os::sim::FaultPlan::global().set_clock(nullptr);
    }
  } release;
  plan.add({.call = "GetMessageW", .kind = os::sim::FaultKind::Delay, .times = 1, .delay = 1s});
  EXPECT_EQ(voice("pushToTalk", nullptr).value, false);  // a change whose sync ends the listener's wait
  ASSERT_TRUE(eventually([] { return held->waiters() == 1; })) << "the listener never came back for a message";

  // Two more changes while it is held: two syncs wait for it.
  EXPECT_EQ(voice("mute", nullptr).value, false);
  const uint64_t registrations = plan.calls("RegisterRawInputDevices");
  plan.add({.call = "RegisterRawInputDevices", .code = 5, .times = 1});
  test::LogCapture log;
  auto bound = send("sync_voice_hotkey", {{"action", "mute"}, {"bind", "KeyK"}});
  EXPECT_FALSE(bound->answered()) << "answered before the listener took the bind";
  held->advance(1s);
  const Answer a = answer_of(*bound);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.get<std::string>().rfind("KeyK can't be bound outside Vedur: raw-input sink registration failed: ", 0),
            0u)
      << a.value;
  ASSERT_TRUE(os::input::wait_until_idle(test::kPatience));
  EXPECT_EQ(plan.calls("RegisterRawInputDevices") - registrations, 1u) << "one registration for the one table";
  EXPECT_FALSE(os::input::keyboard_registration(nullptr)) << "a bind answered as unheard is heard after all";
  EXPECT_EQ(log.matching("[Hotkey] raw-input sink registration failed: ").size(), 1u);
  EXPECT_EQ(voice("mute", nullptr).value, false);
}

TEST_F(HotkeyTest, ARefusedRegistrationKeepsThePreviousOne) {
  ASSERT_TRUE(voice("mute", "KeyK").ok);
  settle();
  test::LogCapture log;
  os::sim::FaultPlan::global().add({.call = "RegisterRawInputDevices", .code = 5, .times = 1});
  EXPECT_EQ(voice("mute", nullptr).value, false);
  settle();
  EXPECT_EQ(log.matching("[Hotkey] raw-input sink registration failed: ").size(), 1u);
  EXPECT_TRUE(os::input::keyboard_registration(nullptr)) << "the sink was not released";
  play("KeyK");
  EXPECT_TRUE(take_edges().empty()) << "the bind itself is gone";
}

TEST_F(HotkeyTest, AFailedBindSyncWarnsAndKeepsTheOldSink) {
  ASSERT_TRUE(voice("mute", "KeyK").ok);
  settle();
  test::LogCapture log;
  os::sim::FaultPlan::global().add({.call = "PostMessageW", .code = 1816, .times = 1});
  EXPECT_EQ(voice("mute", nullptr).value, false);
  settle();
  EXPECT_EQ(log.matching("[Hotkey] bind sync post failed: ").size(), 1u);
  EXPECT_EQ(log.matching(" — listener keeps the old bind").size(), 1u);
  EXPECT_TRUE(os::input::keyboard_registration(nullptr));
}

TEST_F(HotkeyTest, AnEdgeThePageDoesNotTakeIsLoggedAndTheFlagStillMoves) {
  ASSERT_TRUE(voice("pushToTalk", "KeyV").ok);
  {
    std::lock_guard lock(app().page->mutex);
    app().page->refuse = true;
  }
  test::LogCapture log;
  play("+KeyV");
  EXPECT_TRUE(is_pressed(BindAction::PushToTalk));
  EXPECT_EQ(log.matching("[Hotkey] pushToTalk bind edge didn't reach the webview: the page is gone").size(), 1u);
  {
    std::lock_guard lock(app().page->mutex);
    app().page->refuse = false;
  }
  play("-KeyV");
  EXPECT_EQ(take_edges(), (std::vector<Edge>{{"pushToTalk", false}}));
}

TEST_F(HotkeyTest, NoKeyIsEverLogged) {
  test::LogCapture log;
  ASSERT_TRUE(voice("mute", "KeyK").ok);
  ASSERT_TRUE(clip("F9").ok);
  settle();
  const size_t before = log.lines().size();
  play("+ShiftLeft KeyQ KeyK F9 -ShiftLeft");
  for (size_t i = before; i < log.lines().size(); ++i) ADD_FAILURE() << log.lines()[i].message;
}

// ------------------------------------------------------------------------------------------
// The raw-input stand-in on its own: a registration without the sink hears keys only while a
// window of the program is in front.

intptr_t count_inputs_proc(os::input::Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam);
std::atomic<int> g_counted_inputs{0};
std::atomic<uintptr_t> g_last_wparam{99};

intptr_t count_inputs_proc(os::input::Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (message == os::input::kWmInput) {
    os::input::RawInput in;
    uint32_t size = 0;
    EXPECT_EQ(os::input::GetRawInputData(static_cast<os::input::HRawInput>(lparam), os::input::kRidInput, nullptr,
                                         &size, sizeof(os::input::RawInputHeader)),
              0u);
    EXPECT_EQ(size, 40u);
    uint32_t small = 20;
    EXPECT_EQ(os::input::GetRawInputData(static_cast<os::input::HRawInput>(lparam), os::input::kRidInput, &in,
                                         &small, sizeof(os::input::RawInputHeader)),
              ~uint32_t{0});
    size = sizeof in;
    EXPECT_EQ(os::input::GetRawInputData(static_cast<os::input::HRawInput>(lparam), os::input::kRidInput, &in, &size,
                                         16),
              ~uint32_t{0})
        << "a wrong header size is refused";
    ++g_counted_inputs;
    g_last_wparam = wparam;
  }
  return os::input::DefWindowProcW(hwnd, message, wparam, lparam);
}

TEST(RawInputStandIn, WithoutTheSinkOnlyWhileTheProgramIsInFront) {
  auto& w = os::sim::World::global();
  // The listener's registration is the process's: take it down while this test owns the keyboard.
  for (auto a : {"mute", "deafen", "pushToTalk"}) voice(a, nullptr);
  clip(nullptr);
  settle();

  os::input::WndClassEx wc;
  wc.lpfnWndProc = count_inputs_proc;
  wc.lpszClassName = u"RawInputStandInProbe";
  ASSERT_NE(os::input::RegisterClassExW(&wc), 0);
  EXPECT_EQ(os::input::RegisterClassExW(&wc), 0) << "a class name is registered once";
  const auto hwnd = os::input::CreateWindowExW(0, u"RawInputStandInProbe", u"", 0, 0, 0, 0, 0,
                                               os::input::kHwndMessage, 0, {}, nullptr);
  ASSERT_NE(hwnd, os::input::Hwnd{});

  os::input::RawInputDevice d{1, 6, os::input::kRidevInputSink, os::input::Hwnd{}};
  EXPECT_FALSE(os::input::RegisterRawInputDevices(&d, 1, sizeof d)) << "a sink needs a target";
  d = {1, 6, os::input::kRidevRemove, hwnd};
  EXPECT_FALSE(os::input::RegisterRawInputDevices(&d, 1, sizeof d)) << "a removal takes no target";
  d = {1, 6, 0, hwnd};
  EXPECT_FALSE(os::input::RegisterRawInputDevices(&d, 1, 12));
  ASSERT_TRUE(os::input::RegisterRawInputDevices(&d, 1, sizeof d));

  os::sim::Window own;
  own.pid = w.self_pid();
  own.rect = {0, 0, 100, 100};
  const uint64_t ours = w.add_window(own);
  os::sim::Window other;
  other.pid = 7400;
  other.rect = {0, 0, 100, 100};
  const uint64_t theirs = w.add_window(other);

  // Runs the window's thread (this one) until the keys' messages are taken.
  auto pump = [] {
    os::input::PostQuitMessage(0);
    os::input::Msg m;
    while (os::input::GetMessageW(&m, os::input::Hwnd{}, 0, 0) > 0) os::input::DispatchMessageW(&m);
  };
  const struct {
    uint64_t front;
    int inputs;
  } rows[] = {{theirs, 0}, {0, 0}, {ours, 2}};
  for (const auto& r : rows) {
    ASSERT_TRUE(w.set_foreground_window(r.front));
    g_counted_inputs = 0;
    ASSERT_TRUE(w.keyboard().play("KeyJ"));
    pump();
    EXPECT_EQ(g_counted_inputs.load(), r.inputs) << r.front;
  }
  EXPECT_EQ(g_last_wparam.load(), os::input::kRimInput);
  EXPECT_EQ(os::input::outstanding_raw_inputs(), 0u);

  // A closed foreground window leaves nothing in front.
  ASSERT_TRUE(w.close_window(ours));
  EXPECT_EQ(w.foreground_window(), 0u);
  d = {1, 6, os::input::kRidevRemove, os::input::Hwnd{}};
  ASSERT_TRUE(os::input::RegisterRawInputDevices(&d, 1, sizeof d));
  EXPECT_TRUE(os::input::DestroyWindow(hwnd));
  os::input::forget_class(u"RawInputStandInProbe");
  (void)w.close_window(theirs);
  ASSERT_TRUE(w.set_foreground_window(0));
}

TEST(KeyboardScript, ReportsWhatAWindowsKeyboardReports) {
  os::sim::Keyboard kb;
  std::vector<os::sim::KeyEvent> seen;
  kb.subscribe([&](const os::sim::KeyEvent& e) { seen.push_back(e); });
  using os::sim::kKeyBreak;
  using os::sim::kKeyE0;
  struct Row {
    bool altgr;
    const char* script;
    std::vector<std::tuple<uint16_t, uint16_t, uint16_t, bool>> want;  // vkey, make, flags, swallowed
  };
  const Row rows[] = {
      {false, "ShiftRight", {{0x10, 0x36, 0, false}, {0x10, 0x36, kKeyBreak, false}}},
      {false, "ControlRight", {{0x11, 0x1D, kKeyE0, false}, {0x11, 0x1D, kKeyE0 | kKeyBreak, false}}},
      {false, "NumpadEnter", {{0x0D, 0x1C, kKeyE0, false}, {0x0D, 0x1C, kKeyE0 | kKeyBreak, false}}},
      {true, "AltRight",
       {{0x11, 0x1D, 0, false}, {0x12, 0x38, kKeyE0, false}, {0x12, 0x38, kKeyE0 | kKeyBreak, false},
        {0x11, 0x1D, kKeyBreak, false}}},
      {false, "AltRight", {{0x12, 0x38, kKeyE0, false}, {0x12, 0x38, kKeyE0 | kKeyBreak, false}}},
      {false, "+KeyA +KeyA ~-KeyA", {{0x41, 0x1E, 0, false}, {0x41, 0x1E, 0, false}, {0x41, 0x1E, kKeyBreak, true}}},
      {false, "PrintScreen",
       {{0xFF, 0x2A, kKeyE0, false}, {0x2C, 0x37, kKeyE0, false}, {0x2C, 0x37, kKeyE0 | kKeyBreak, false},
        {0xFF, 0x2A, kKeyE0 | kKeyBreak, false}}},
      {false, "MetaLeft", {{0x5B, 0x5B, kKeyE0, false}, {0x5B, 0x5B, kKeyE0 | kKeyBreak, false}}},
  };
  for (const auto& r : rows) {
    seen.clear();
    kb.set_altgr_layout(r.altgr);
    ASSERT_TRUE(kb.play(r.script)) << r.script;
    std::vector<std::tuple<uint16_t, uint16_t, uint16_t, bool>> got;
    for (const auto& e : seen) got.emplace_back(e.vkey, e.make_code, e.flags, e.swallowed);
    EXPECT_EQ(got, r.want) << r.script;
  }
  // A wrong script plays nothing, and its error names no key.
  seen.clear();
  for (const char* bad : {"KeyA Keyq", "-KeyB", "+KeyC -KeyC -KeyC"}) {
    auto played = kb.play(bad);
    ASSERT_FALSE(played) << bad;
    EXPECT_EQ(played.error().find("Key"), std::string::npos) << played.error();
  }
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(kb.is_down("KeyC"));
}

}  // namespace
}  // namespace vedur::system
