// A key script played a part at a time (as the control socket plays a long one): it pushes what
// it pushes played whole, counts the events it pushed itself, and a wrong token anywhere in it
// plays nothing of it.
#include "os/sim/keyboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

using namespace vedur::os::sim;

namespace {

using KeyNote = std::tuple<uint16_t, uint16_t, uint16_t, bool, bool>;  // vkey, make, flags, swallowed, synthetic

// Notes what a keyboard pushes while it lives.
class KeyNotes {
 public:
  explicit KeyNotes(Keyboard& kb) : kb_(kb) {
    id_ = kb.subscribe([this](const KeyEvent& e) {
      notes_.emplace_back(e.vkey, e.make_code, e.flags, e.swallowed, e.synthetic);
    });
  }
  ~KeyNotes() { kb_.unsubscribe(id_); }
  // Those not of `other` (a key the script does not use).
  std::vector<KeyNote> without(uint16_t other) const {
    std::vector<KeyNote> out;
    for (const auto& n : notes_) {
      if (std::get<0>(n) != other) out.push_back(n);
    }
    return out;
  }
  const std::vector<KeyNote>& all() const { return notes_; }

 private:
  Keyboard& kb_;
  uint64_t id_ = 0;
  std::vector<KeyNote> notes_;
};

constexpr const char* kScript = "+ShiftLeft KeyA ~KeyB +KeyC +KeyC -KeyC PrintScreen AltRight -ShiftLeft  F1\tF2\n";

}  // namespace

// In parts of any size, with another key tapped on the same keyboard between the parts, the
// script pushes the events it pushes played whole, and counts those alone.
TEST(KeyScript, InPartsItPushesWhatItPushesWholeAndCountsItsOwnEvents) {
  Keyboard whole_kb;
  whole_kb.set_altgr_layout(true);
  KeyNotes whole(whole_kb);
  ASSERT_TRUE(whole_kb.play(kScript));
  ASSERT_FALSE(whole.all().empty());
  const KeyInfo* other = key_of_code("F12");
  ASSERT_NE(other, nullptr);
  for (size_t part : {size_t{1}, size_t{2}, size_t{3}, size_t{1000}}) {
    SCOPED_TRACE(part);
    Keyboard kb;
    kb.set_altgr_layout(true);
    KeyNotes notes(kb);
    KeyScript script(kScript);
    int parts = 0;
    while (!script.through()) {
      ASSERT_TRUE(kb.play_part(script, part));
      ++parts;
      kb.press(*other);  // another's key between the parts
      ASSERT_TRUE(kb.release(*other));
    }
    EXPECT_EQ(notes.without(other->vkey), whole.all());
    EXPECT_EQ(script.events(), whole.all().size()) << "its own events alone";
    if (part == 1) {
      EXPECT_GT(parts, 20) << "a part goes through no more tokens than asked";
    }
    EXPECT_FALSE(kb.is_down("ShiftLeft"));
    EXPECT_FALSE(kb.is_down("KeyC"));
  }
}

// A wrong token found in a later part than the first: nothing of the script is played, and the
// error names the token's place, never its key.
TEST(KeyScript, AWrongTokenInALaterPartPlaysNothingOfTheScript) {
  const struct Row {
    const char* script;
    const char* error;
  } rows[] = {
      {"KeyA KeyB KeyC KeyD Keyq", "key script token 5: not a key code"},
      {"+KeyA KeyB -KeyA KeyC -KeyA", "key script token 5: that key is not down"},
      {"+KeyA +KeyD -KeyA KeyE ~-KeyB", "key script token 5: that key is not down"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    Keyboard kb;
    KeyNotes notes(kb);
    KeyScript script(row.script);
    vedur::Status played = vedur::Ok();
    for (int i = 0; i < 10 && played && !script.through(); ++i) played = kb.play_part(script, 2);
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error(), row.error);
    EXPECT_TRUE(script.through());
    EXPECT_TRUE(notes.all().empty()) << "nothing was pushed";
    EXPECT_EQ(script.events(), 0u);
    EXPECT_FALSE(kb.is_down("KeyA"));
  }
}

// Two clients' scripts on one keyboard, their parts taking turns: each is checked against the
// keys held when its check began, and played against the keys held when its turn comes. A
// release whose key another script released meanwhile stops its script there, with an error
// naming the token and what was pushed before it; nothing after it is played. A key another
// script pressed, or released and pressed again, is no fault.
TEST(KeyScript, AReleaseWhoseKeyAnotherScriptReleasedMeanwhileStopsItsScriptWithAnError) {
  const struct Row {
    const char* name;
    const char* held;     // played whole before the two scripts
    const char* first;    // checked first
    size_t first_ahead;   // tokens of it played before the other plays whole
    const char* other;    // checked after it
    const char* error;    // of the first script's play; empty: it plays through
    uint64_t first_events;
  } rows[] = {
      {"a held key released by the other", "+KeyA", "KeyX -KeyA KeyY", 0, "-KeyA",
       "key script token 2: that key was up when its turn came (another script released it); the script "
       "stopped there, with 2 of its events pushed",
       2},
      {"its own press released by the other", "", "+KeyB KeyX -KeyB KeyY", 1, "KeyB",
       "key script token 3: that key was up when its turn came (another script released it); the script "
       "stopped there, with 3 of its events pushed",
       3},
      {"released and pressed again", "+KeyA", "KeyX -KeyA", 0, "-KeyA +KeyA", "", 3},
      {"the other presses a key it holds", "+KeyA", "KeyX -KeyA", 1, "+KeyA", "", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Keyboard kb;
    ASSERT_TRUE(kb.play(row.held));
    KeyNotes notes(kb);
    KeyScript first(row.first);
    KeyScript other(row.other);
    // Both checked (the first one's check first), then the first's play and the other's take turns.
    ASSERT_TRUE(kb.play_part(first, 100));
    ASSERT_TRUE(kb.play_part(other, 100));
    for (size_t i = 0; i < row.first_ahead; ++i) ASSERT_TRUE(kb.play_part(first, 1));
    ASSERT_TRUE(kb.play_part(other, 100));
    ASSERT_TRUE(other.through());
    vedur::Status played = vedur::Ok();
    while (played && !first.through()) played = kb.play_part(first, 1);
    EXPECT_TRUE(first.through());
    if (*row.error) {
      ASSERT_FALSE(played);
      EXPECT_EQ(played.error(), row.error);
    } else {
      EXPECT_TRUE(played) << played.error();
      EXPECT_FALSE(kb.is_down("KeyA"));
    }
    EXPECT_EQ(first.events(), row.first_events);
    EXPECT_EQ(notes.all().size(), row.first_events + other.events()) << "what each pushed, and no more";
  }
}

// A script stopped before its end (the exit, its client gone) releases the keys its presses put
// down and it has not released, the last pressed first, those still down: not a key held before
// it began (its press was a repeat), nor one another script released meanwhile. AltRight goes
// with the fake left Ctrl its press added, though the layout changed since. A script played
// through has nothing to release.
TEST(KeyScript, StoppedBeforeItsEndItReleasesTheKeysItPutDownAndNoOthers) {
  using Release = std::tuple<uint16_t, bool>;  // vkey, synthetic (every note here is a release)
  const struct Row {
    const char* name;
    const char* held;   // played whole before the script
    const char* script;
    size_t played;      // tokens of it played before the stop (SIZE_MAX: all of it)
    const char* other;  // played whole before the stop
    bool altgr_off;     // the layout is switched off before the stop
    std::vector<Release> released;
    std::vector<const char*> down;  // after the stop
  } rows[] = {
      {"the keys it put down, the last first", "", "+ShiftLeft +KeyB KeyC +KeyD -KeyB F1", 4, "", false,
       {{0x44, false}, {0x42, false}, {0x10, false}}, {}},
      {"a key held before it began is not its own", "+KeyA", "+KeyA +KeyB KeyC", 2, "", false, {{0x42, false}}, {"KeyA"}},
      {"a key another script released meanwhile", "", "+KeyB KeyC KeyD", 1, "-KeyB", false, {}, {}},
      {"a key it released itself", "", "+KeyB -KeyB +KeyC KeyD", 3, "", false, {{0x43, false}}, {}},
      {"AltRight with its fake left Ctrl, the layout switched off since", "", "+AltRight KeyA", 1, "", true,
       {{0x12, false}, {0x11, true}}, {}},
      {"a script played through", "", "+KeyB", SIZE_MAX, "", false, {}, {"KeyB"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Keyboard kb;
    kb.set_altgr_layout(true);
    ASSERT_TRUE(kb.play(row.held));
    KeyScript script(row.script);
    while (!script.checked()) ASSERT_TRUE(kb.play_part(script, 100));
    if (row.played == SIZE_MAX) {
      while (!script.through()) ASSERT_TRUE(kb.play_part(script, 100));
    } else {
      ASSERT_TRUE(kb.play_part(script, row.played));
      ASSERT_FALSE(script.through());
    }
    ASSERT_TRUE(kb.play(row.other));
    if (row.altgr_off) kb.set_altgr_layout(false);
    const uint64_t events = script.events();
    KeyNotes notes(kb);
    const size_t keys = kb.stop(script);
    std::vector<Release> released;
    for (const auto& [vkey, make, flags, swallowed, synthetic] : notes.all()) {
      EXPECT_TRUE(flags & kKeyBreak) << "a stop only releases";
      released.emplace_back(vkey, synthetic);
    }
    EXPECT_EQ(released, row.released);
    EXPECT_EQ(keys, static_cast<size_t>(std::count_if(row.released.begin(), row.released.end(),
                                                     [](const Release& r) { return !std::get<1>(r); })))
        << "the keys released";
    EXPECT_TRUE(script.through());
    EXPECT_EQ(script.events(), events) << "its count is of the events it played";
    for (const char* code : {"ShiftLeft", "KeyA", "KeyB", "KeyC", "KeyD", "AltRight"}) {
      const bool expected = std::find_if(row.down.begin(), row.down.end(), [&](const char* d) {
                              return std::string_view(d) == code;
                            }) != row.down.end();
      EXPECT_EQ(kb.is_down(code), expected) << code;
    }
    ASSERT_TRUE(kb.play_part(script, 100));
    EXPECT_EQ(notes.all().size(), released.size()) << "nothing more of it plays";
  }
}
