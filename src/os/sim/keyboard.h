#pragma once
// The simulated keyboard: a queue of key events as a Windows keyboard reports them (virtual
// key, make code of scan-code set 1, the E0/E1 prefix flags, break flag), fed by a script of
// W3C KeyboardEvent code values. The keyboard knows which keys are down, so a second press of
// a held key is an auto-repeat; on a layout with AltGr, AltRight comes with the fake left Ctrl
// press the system adds; PrintScreen comes with its fake E0 2A prefix (virtual key 0xFF). A key
// event may be marked as swallowed by another program's low-level hook: it still reaches raw
// input, but not the system's hotkeys.
//
// Listeners run on the pushing thread, one event at a time in order. The keyboard records no
// key texts anywhere but in its own state.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vedur::os::sim {

// Flags of a key event, as raw input reports them.
inline constexpr uint16_t kKeyBreak = 0x1;
inline constexpr uint16_t kKeyE0 = 0x2;
inline constexpr uint16_t kKeyE1 = 0x4;

// What one physical key reports: its virtual key on a US layout, its set-1 make code, its
// prefix and the Linux input event code of the same key (0: none), so X11 events can be
// mapped back.
struct KeyInfo {
  std::string_view code;
  uint16_t vkey = 0;
  uint16_t make_code = 0;
  uint16_t prefix = 0;  // 0, kKeyE0 or kKeyE1
  uint16_t evdev = 0;
};

// The key of a W3C code value (exact, case-sensitive); none for an unknown code.
const KeyInfo* key_of_code(std::string_view code);
// The key of a Linux input event code; none when the table has none.
const KeyInfo* key_of_evdev(uint16_t evdev);

struct KeyEvent {
  uint16_t vkey = 0;
  uint16_t make_code = 0;
  uint16_t flags = 0;        // kKeyBreak | kKeyE0 | kKeyE1
  bool swallowed = false;    // a low-level hook of another program ate it
  bool synthetic = false;    // a fake key the system adds (AltGr's Ctrl, PrintScreen's prefix)
  const KeyInfo* key = nullptr;  // the physical key (the fake keys name the key they imitate)
  bool released() const { return (flags & kKeyBreak) != 0; }
};

class Keyboard;

// A script played a part at a time (Keyboard::play_part), so that whoever plays a long one can
// look at other work between the parts. Every token is checked before the first is played. The
// script knows the keys it has pressed and not released yet, so that one stopped before its end
// (Keyboard::stop) leaves none of them down.
class KeyScript {
 public:
  explicit KeyScript(std::string text) : text_(std::move(text)) {}
  // Every token has been checked: the next part pushes events.
  bool checked() const { return checked_; }
  // Every token has been played (or the script was found wrong, or stopped).
  bool through() const { return through_; }
  // The events this script has pushed so far (the fake keys the system adds among them).
  uint64_t events() const { return events_; }

 private:
  friend class Keyboard;
  std::string text_;
  size_t at_ = 0;         // bytes of the text gone through in this pass
  size_t index_ = 0;      // tokens gone through in this pass
  bool checked_ = false;  // every token checked: this pass plays
  bool through_ = false;
  bool began_ = false;    // the check has taken the keys held when it began
  std::vector<const KeyInfo*> held_;  // while checking: the keys down at that point
  // While playing: the keys this script's presses put down and it has not released, in the
  // order pressed (a press of a key already down puts none down).
  std::vector<const KeyInfo*> pressed_;
  uint64_t events_ = 0;
};

class Keyboard {
 public:
  using Listener = std::function<void(const KeyEvent&)>;

  Keyboard() = default;
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // Plays a script: tokens separated by white space, each "+Code" (press; a held key repeats),
  // "-Code" (release; the key must be down) or "Code" (press and release), optionally prefixed
  // with "~" (a low-level hook swallows the events of that token). Nothing is played when a
  // token is wrong; the error names the token's position, never its key.
  Status play(std::string_view script);
  // Goes through up to `tokens` more tokens of `script` (at least one): all of them are checked
  // first, against the keys held when the check began, and only then played. A wrong token ends
  // the script with the error play() gives, and nothing of it is played. Between the parts,
  // others may press and release keys too: a release whose key is up when its turn comes (another
  // released it) ends the script there with an error naming the token and what was played
  // before it.
  Status play_part(KeyScript& script, size_t tokens);
  // Ends `script` before its end (nothing more of it plays): every key it pressed and has not
  // released that is still down is released, the last pressed first (AltRight with the fake
  // left Ctrl its press added). Answers how many keys it released. A script played through has
  // nothing to release: what it left down is what it asked for.
  size_t stop(KeyScript& script);
  // Pushes one event of a key (a press of a held key is a repeat).
  void press(const KeyInfo& key, bool swallowed = false);
  Status release(const KeyInfo& key, bool swallowed = false);
  // Releases every held key (in reverse order of pressing).
  void release_all();

  // Whether AltRight works as AltGr (the layout adds a fake left Ctrl). Off at start. The fake
  // left Ctrl a press of AltRight added is released with AltRight, whatever the layout is then.
  void set_altgr_layout(bool on);
  bool altgr_layout() const;

  bool is_down(std::string_view code) const;
  // The number of events pushed so far.
  uint64_t events() const;

  uint64_t subscribe(Listener listener);
  void unsubscribe(uint64_t id);

  // Delivers an event from an outside source (the X11 reader) to the listeners as it is.
  void deliver(const KeyEvent& event);

 private:
  void push_locked(const KeyEvent& event);
  // Both answer the events pushed.
  size_t press_locked(const KeyInfo& key, bool swallowed);
  size_t release_locked(const KeyInfo& key, bool swallowed);

  mutable std::mutex mutex_;  // the held keys and the delivery order
  std::vector<const KeyInfo*> held_;
  bool altgr_ = false;
  bool fake_ctrl_down_ = false;  // AltRight's press added the fake left Ctrl, not released yet
  uint64_t events_ = 0;

  std::mutex listeners_mutex_;
  std::map<uint64_t, std::shared_ptr<Listener>> listeners_;
  uint64_t next_listener_ = 1;
};

}  // namespace vedur::os::sim
