// The X11 key source: XInput2 raw key events feed the World's keyboard; key grabs on the root
// window carry the system-wide shortcuts. Compiled alone (the X headers' macros stay here).
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/thread.h"
#include "os/input/shortcuts.h"
#include "os/input/source.h"
#include "os/sim/world.h"

#if VEDUR_HAVE_XI2
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#undef Status
#endif

namespace vedur::os::input {

#if VEDUR_HAVE_XI2

namespace {

struct X11InputState {
  std::mutex mutex;
  Display* display = nullptr;
  int xi_opcode = 0;
  std::string error;  // why the source could not start (kept: no retry)
  bool tried = false;
  core::Thread reader;
};

X11InputState& x11_input() {
  static X11InputState* s = new X11InputState();
  return *s;
}

std::atomic<int> g_grab_error{0};
int note_x11_grab_error(Display*, XErrorEvent* e) {
  g_grab_error.store(e->error_code);
  return 0;
}

uint8_t x11_groups_of_state(unsigned int state) {
  uint8_t g = 0;
  if (state & ControlMask) g |= kShortcutCtrl;
  if (state & ShiftMask) g |= kShortcutShift;
  if (state & Mod1Mask) g |= kShortcutAlt;
  if (state & Mod4Mask) g |= kShortcutSuper;
  return g;
}

// Reads the X server's key events until `stop` is raised (the program's threads are stopped).
void read_x11_events(Display* d, int opcode, const core::StopFlag& stop) {
  const int fd = ConnectionNumber(d);
  while (!core::stop_requested(stop)) {
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, 100);
    XLockDisplay(d);
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == KeyPress || ev.type == KeyRelease) {
        // A grabbed shortcut.
        const sim::KeyInfo* key = sim::key_of_evdev(static_cast<uint16_t>(ev.xkey.keycode - 8));
        if (!key) continue;
        Shortcut s;
        s.vkey = key->vkey;
        s.modifiers = x11_groups_of_state(ev.xkey.state);
        XUnlockDisplay(d);
        SystemShortcuts::global().fire(s, ev.type == KeyPress ? ShortcutState::Pressed : ShortcutState::Released);
        XLockDisplay(d);
        continue;
      }
      if (ev.type != GenericEvent || ev.xcookie.extension != opcode) continue;
      if (!XGetEventData(d, &ev.xcookie)) continue;
      const int type = ev.xcookie.evtype;
      if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
        auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
        const sim::KeyInfo* key = sim::key_of_evdev(static_cast<uint16_t>(raw->detail - 8));
        if (key) {
          sim::KeyEvent k;
          k.vkey = key->vkey;
          k.make_code = key->make_code;
          k.flags = static_cast<uint16_t>(key->prefix | (type == XI_RawKeyRelease ? sim::kKeyBreak : 0));
          k.key = key;
          XFreeEventData(d, &ev.xcookie);
          XUnlockDisplay(d);
          sim::World::global().keyboard().deliver(k);
          XLockDisplay(d);
          continue;
        }
      }
      XFreeEventData(d, &ev.xcookie);
    }
    XUnlockDisplay(d);
  }
}

vedur::Status start_x11_locked(X11InputState& s) {
  if (s.display) return Ok();
  if (s.tried) return Err(s.error);
  s.tried = true;
  XInitThreads();
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* display = std::getenv("DISPLAY");
    if (wayland && *wayland && !(display && *display)) {
      s.error = "raw keyboard input needs an X11 display: this is a Wayland session, and Wayland "
                "gives no program the keys of the whole desktop";
    } else {
      s.error = fmt::format("raw keyboard input: cannot open the X display \"{}\"", display ? display : "");
    }
    return Err(s.error);
  }
  int opcode = 0, event = 0, error = 0;
  int major = 2, minor = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(d, &major, &minor) != Success) {
    XCloseDisplay(d);
    s.error = "raw keyboard input: the X server has no XInput2";
    return Err(s.error);
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  Bool supported = False;
  XkbSetDetectableAutoRepeat(d, True, &supported);
  XSync(d, False);
  core::StopFlag stop = core::make_stop_flag();
  auto thread = core::Thread::spawn("x11-keys", [d, opcode, stop] { read_x11_events(d, opcode, stop); },
                                    core::ThreadOptions{0, stop, nullptr});
  if (!thread) {
    XCloseDisplay(d);
    s.error = "raw keyboard input: " + thread.error();
    return Err(s.error);
  }
  s.display = d;
  s.xi_opcode = opcode;
  s.reader = std::move(*thread);
  s.reader.detach();
  return Ok();
}

vedur::Status x11_key_grab(const Shortcut& shortcut, bool on) {
  auto& s = x11_input();
  std::lock_guard lock(s.mutex);
  if (auto ok = start_x11_locked(s); !ok) return ok;
  Display* d = s.display;
  int keycode = 0;
  for (uint16_t evdev = 1; evdev < 256 && keycode == 0; ++evdev) {
    const sim::KeyInfo* k = sim::key_of_evdev(evdev);
    if (k && k->vkey == shortcut.vkey) keycode = evdev + 8;
  }
  if (keycode == 0) return Err("the X server has no key for that shortcut");
  unsigned int mods = 0;
  if (shortcut.modifiers & kShortcutCtrl) mods |= ControlMask;
  if (shortcut.modifiers & kShortcutShift) mods |= ShiftMask;
  if (shortcut.modifiers & kShortcutAlt) mods |= Mod1Mask;
  if (shortcut.modifiers & kShortcutSuper) mods |= Mod4Mask;
  XLockDisplay(d);
  g_grab_error.store(0);
  auto old = XSetErrorHandler(note_x11_grab_error);
  for (unsigned int extra : {0u, static_cast<unsigned int>(LockMask), static_cast<unsigned int>(Mod2Mask),
                             static_cast<unsigned int>(LockMask | Mod2Mask)}) {
    if (on) {
      XGrabKey(d, keycode, mods | extra, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    } else {
      XUngrabKey(d, keycode, mods | extra, DefaultRootWindow(d));
    }
  }
  XSync(d, False);
  XSetErrorHandler(old);
  const int failed = g_grab_error.load();
  if (failed != 0 && on) {
    for (unsigned int extra : {0u, static_cast<unsigned int>(LockMask), static_cast<unsigned int>(Mod2Mask),
                               static_cast<unsigned int>(LockMask | Mod2Mask)}) {
      XUngrabKey(d, keycode, mods | extra, DefaultRootWindow(d));
    }
    XSync(d, False);
  }
  XUnlockDisplay(d);
  if (failed != 0 && on) {
    return Errf("the X server refused the key grab (error {}): another program holds that shortcut", failed);
  }
  return Ok();
}

}  // namespace

vedur::Status ensure_x11_source() {
  auto& s = x11_input();
  std::lock_guard lock(s.mutex);
  return start_x11_locked(s);
}

vedur::Status x11_grab(const Shortcut& shortcut) { return x11_key_grab(shortcut, true); }
void x11_ungrab(const Shortcut& shortcut) { (void)x11_key_grab(shortcut, false); }

#else

vedur::Status ensure_x11_source() { return Err("raw keyboard input: this build has no X11 support"); }
vedur::Status x11_grab(const Shortcut&) { return Err("global shortcuts: this build has no X11 support"); }
void x11_ungrab(const Shortcut&) {}

#endif

}  // namespace vedur::os::input
