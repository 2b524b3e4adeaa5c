// The X11 key source: XInput2 raw key events feed the World's keyboard; key grabs on the root
// window carry the system-wide shortcuts. Compiled alone (the X headers' macros stay here).
// Opening the display waits for the server's first answer within a bound (x11_probe.h), and
// the waits of callers that must never wait for the server go to a thread of their own.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/thread.h"
#include "os/input/shortcuts.h"
#include "os/input/source.h"
#include "os/input/x11_probe.h"
#include "os/shell/exit_text.h"
#include "os/sim/world.h"

#if VEDUR_HAVE_XI2
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#undef Status
#endif

namespace vedur::os::input {

namespace {

// Readable once the program's threads are being stopped: a wait for the display's answer
// ends then.
int x11_abort_fd() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// The X server's work for callers that must not wait for it, one job after another.
struct X11Job {
  std::function<void()> run;
  std::function<void(const std::string&)> dropped;
};

struct X11Lane {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<X11Job> jobs;
  bool running = false;  // its thread was started and takes jobs
  bool ended = false;    // the program's threads were stopped: no job runs any more
};

X11Lane& x11_lane() {
  static auto* lane = new X11Lane();  // its thread may outlive main
  return *lane;
}

void run_x11_lane(const core::StopFlag& stop) {
  X11Lane& lane = x11_lane();
  std::deque<X11Job> dropped;
  for (;;) {
    X11Job job;
    {
      std::unique_lock lock(lane.mutex);
      lane.changed.wait(lock, [&] { return core::stop_requested(stop) || !lane.jobs.empty(); });
      if (core::stop_requested(stop)) {
        lane.ended = true;
        dropped.swap(lane.jobs);
        break;
      }
      job = std::move(lane.jobs.front());
      lane.jobs.pop_front();
    }
    job.run();
  }
  for (auto& job : dropped) job.dropped(std::string(os::shell::kShuttingDownText));
}

}  // namespace

void abort_x11_connect() {
  const uint64_t one = 1;
  if (x11_abort_fd() < 0) return;
  const ssize_t n = ::write(x11_abort_fd(), &one, sizeof one);
  (void)n;  // a counter already at its limit is raised all the same
}

void x11_submit(std::function<void()> job, std::function<void(const std::string&)> dropped) {
  X11Lane& lane = x11_lane();
  std::unique_lock lock(lane.mutex);
  if (lane.ended) {
    lock.unlock();
    dropped(std::string(os::shell::kShuttingDownText));
    return;
  }
  lane.jobs.push_back(X11Job{std::move(job), std::move(dropped)});
  if (!lane.running) {
    core::StopFlag stop = core::make_stop_flag();
    auto wake = [] {
      X11Lane& l = x11_lane();
      { std::lock_guard woken(l.mutex); }  // a waiter has either seen the flag or waits now
      l.changed.notify_all();
      abort_x11_connect();
    };
    auto thread = core::Thread::spawn("x11-requests", [stop] { run_x11_lane(stop); },
                                      core::ThreadOptions{0, stop, wake});
    if (!thread) {
      // Nothing runs the jobs: each is told so; the next submit tries again.
      std::deque<X11Job> refused;
      refused.swap(lane.jobs);
      lock.unlock();
      for (auto& j : refused) j.dropped("the X11 requests thread: " + thread.error());
      return;
    }
    thread->detach();
    lane.running = true;
  }
  lock.unlock();
  lane.changed.notify_all();
}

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
  // The library waits for the display's answer without a limit: it is asked for only once the
  // display has answered a probe (whose connection stays open until the library has its own).
  X11ProbeResult probed;
  if (const char* name = std::getenv("DISPLAY"); name && *name) {
    probed = probe_x11_display(name, kX11AnswerBound, x11_abort_fd());
    const X11Probe probe = probed.outcome;
    if (probe == X11Probe::Silent) {
      s.error = fmt::format("raw keyboard input: the X display \"{}\" did not answer within {} s", name,
                            std::chrono::duration_cast<std::chrono::seconds>(kX11AnswerBound).count());
      return Err(s.error);
    }
    if (probe == X11Probe::Aborted) {
      s.error = "raw keyboard input: the X display was still to answer when the program exited";
      return Err(s.error);
    }
  }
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
