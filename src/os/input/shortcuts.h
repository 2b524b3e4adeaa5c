#pragma once
// The desktop shell's system-wide shortcut facility: shortcuts given as accelerator text are
// registered with the system, and one handler hears every registered shortcut's press and
// release, whichever window is in front. The facility parses the text with its own grammar:
// pieces joined by "+", each trimmed and compared without regard to case; modifiers
// "Ctrl"/"Control"/"CmdOrCtrl"/"CommandOrControl", "Shift", "Alt"/"Option",
// "Super"/"Meta"/"Cmd"/"Command"; exactly one key: a KeyboardEvent code value ("KeyK",
// "Digit1", "F5", "ArrowUp", "NumpadAdd"), a single letter or digit, or one of the code names
// without their prefix ("Up", "Space", "Enter"). Modifier keys alone are not shortcuts.
//
// Simulated, the system sees the World's keyboard: a press of the key while exactly the
// shortcut's modifiers are held is a press (auto-repeat gives none), its release a release.
// Keys a low-level hook swallows never reach it. A shortcut another program holds (the
// scenario's "keyboard" section, "takenShortcuts") is refused as the system refuses it. With
// the X11 source the shortcuts are key grabs on the root window.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/backoff.h"
#include "core/clock.h"
#include "core/result.h"
#include "os/shell/app.h"
#include "os/sim/keyboard.h"

namespace vedur::os::input {

inline constexpr uint8_t kShortcutCtrl = 1;
inline constexpr uint8_t kShortcutShift = 2;
inline constexpr uint8_t kShortcutAlt = 4;
inline constexpr uint8_t kShortcutSuper = 8;

struct Shortcut {
  uint8_t modifiers = 0;
  uint16_t vkey = 0;
  std::string text;  // as registered
  bool operator==(const Shortcut& o) const { return modifiers == o.modifiers && vkey == o.vkey; }
};

enum class ShortcutState { Pressed, Released };

// The facility's grammar; the error says what is wrong with the text.
Result<Shortcut> parse_accelerator(std::string_view text);

class SystemShortcuts {
 public:
  using Handler = std::function<void(const shell::AppHandle&, const Shortcut&, ShortcutState)>;

  static SystemShortcuts& global();

  // The one handler, called with `app` (the shell installs it when the application is built).
  void install(shell::AppHandle app, Handler handler);
  // Registers a shortcut and calls `done` with the outcome: an error text when it cannot be
  // parsed or registered. Simulated, at once on this thread; with the X11 source the server's
  // part is done on the X11 requests thread (x11_submit), in the order of the calls, and `done`
  // is called from there (with the reason when it could not run), within kX11AnswerBound of
  // this call (the display's silence then).
  void register_shortcut(std::string_view accelerator, std::function<void(Status)> done);
  // Unregisters every shortcut, whoever registered it (with the X11 source, on the X11
  // requests thread, before any shortcut registered after this call).
  Status unregister_all();
  std::vector<Shortcut> registered() const;

  // Called by the X11 source when a grab fires: a press of a shortcut already down (a
  // repeat) is dropped; a release is its key's, whatever modifiers are held then (a grab
  // reports the key's release with the modifiers let go before it).
  void fire(const Shortcut& shortcut, ShortcutState state);
  // Called by the X11 source when a connection to the display has opened (it holds no grab of
  // an earlier one): the registered shortcuts are grabbed on it, on the X11 requests thread
  // after the registrations asked for before. A shortcut stays registered whatever becomes of
  // its grab. One the server refuses now (another program took the combination meanwhile) is
  // logged and grabbed again after a wait on the stand-ins' clock (kRegrabFirstWait, doubling
  // while it is refused, up to kRegrabLongestWait), and on every connection that opens, until
  // it is made (logged too) or the shortcut unregistered. One not made for want of a connection
  // (it ended or stopped answering meanwhile) is grabbed when the next one opens.
  void grab_again();
  // The registered shortcuts whose grab the X server refused on the connection open now.
  std::vector<Shortcut> refused() const;

  static constexpr core::Duration kRegrabFirstWait = std::chrono::seconds(1);
  static constexpr core::Duration kRegrabLongestWait = std::chrono::seconds(30);

 private:
  SystemShortcuts();
  void on_sim_key(const sim::KeyEvent& event);
  // `deadline`: by when the X server's part is answered (with the X11 source).
  Status register_now(std::string_view accelerator, core::Instant deadline);
  void unregister_all_now(core::Instant deadline);
  // On the X11 requests thread: grabs on the open connection the registered shortcuts (or,
  // with `refused_only`, those refused), and arranges the next try of those refused.
  void grab_on_open_connection(bool refused_only);

  mutable std::mutex mutex_;
  std::vector<Shortcut> shortcuts_;
  std::vector<uint16_t> pressed_;  // shortcuts (by vkey) between press and release
  uint8_t sim_held_ = 0;           // modifier keys the system sees held (one bit a side)
  // With the X11 source: the registered shortcuts the server refused to grab again, the waits
  // between their tries, and the delayed job of the next try (0: none).
  std::vector<Shortcut> refused_;
  core::Backoff regrab_waits_{kRegrabFirstWait, kRegrabLongestWait};
  uint64_t regrab_job_ = 0;
  core::Instant regrab_due_{};
  shell::AppHandle app_;
  Handler handler_;
};

}  // namespace vedur::os::input
