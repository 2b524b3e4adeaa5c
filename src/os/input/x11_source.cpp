// The X11 key source: XInput2 raw key events feed the World's keyboard; key grabs on the root
// window carry the system-wide shortcuts. Compiled alone (the X headers' macros stay here).
//
// The X library waits for the server without a time limit on every call that needs an answer
// (opening the display, XSync, an extension's query). So each connection to the display has a
// thread of its own, "x11-display", the only one that ever calls the library for it: it opens
// the display, makes the requests other threads hand it, and reads the key events. A caller
// waits for its request's answer until a deadline on the stand-ins' clock; when the deadline
// passes, the connection is given up: its socket is shut down, which fails the library's
// pending read (an I/O error, taken on the connection's thread, which then ends), and the next
// request opens a new connection. The waits of callers that must never wait for the server at
// all go to a thread of their own ("x11-requests").
//
// Binds armed on a connection (the raw-input registration, the shortcuts' key grabs) outlive
// it: when a connection ends other than by the program's own close, and binds are armed, the
// thread of the connection that ended opens the next one by itself, after a wait on the
// stand-ins' clock that grows while connections fail or end soon after opening (source.h), and
// the new one waits for as long as the display takes to answer. Every connection selects the
// raw keys when it opens, and the registered shortcuts are grabbed again on it.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/backoff.h"
#include "core/duration_text.h"
#include "core/log.h"
#include "core/thread.h"
#include "os/input/raw_input.h"
#include "os/input/shortcuts.h"
#include "os/input/source.h"
#include "os/input/x11_probe.h"
#include "os/shell/exit_text.h"
#include "os/sim/world.h"

#if VEDUR_HAVE_XI2
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#undef Status
#endif

namespace vedur::os::input {

namespace {

// The X server's work for callers that must not wait for it, one job after another.
struct X11Job {
  std::function<void()> run;
  std::function<void(const std::string&)> dropped;
};

// A job that waits for an instant on the stand-ins' clock before it joins the queue.
struct X11DelayedJob {
  core::Instant due;
  uint64_t number = 0;
  X11Job job;
};

struct X11Lane {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<X11Job> jobs;
  std::vector<X11DelayedJob> delayed;  // by due instant, then number
  uint64_t delayed_made = 0;           // numbers given so far
  uint64_t delayed_changes = 0;        // delayed jobs added or cancelled so far
  bool running = false;  // its thread was started and takes jobs
  bool ended = false;    // the program's threads were stopped: no job runs any more
};

X11Lane& x11_lane() {
  static auto* lane = new X11Lane();  // its thread may outlive main
  return *lane;
}

// With the lane's mutex held: the delayed jobs due by now join the queue, in their order.
void queue_due_jobs_locked(X11Lane& lane, core::Instant now) {
  auto due = lane.delayed.begin();
  while (due != lane.delayed.end() && due->due <= now) {
    lane.jobs.push_back(std::move(due->job));
    ++due;
  }
  lane.delayed.erase(lane.delayed.begin(), due);
}

void run_x11_lane(const core::StopFlag& stop) {
  X11Lane& lane = x11_lane();
  std::deque<X11Job> dropped;
  for (;;) {
    X11Job job;
    {
      std::unique_lock lock(lane.mutex);
      bool stopping = false;
      for (;;) {
        if (core::stop_requested(stop)) {
          stopping = true;
          break;
        }
        // The clock is asked afresh at each look: a test may put another in place between jobs.
        core::Clock& clock = sim::World::global().clock();
        if (!lane.delayed.empty()) queue_due_jobs_locked(lane, clock.now());
        if (!lane.jobs.empty()) break;
        if (lane.delayed.empty()) {
          lane.changed.wait(lock, [&] {
            return core::stop_requested(stop) || !lane.jobs.empty() || !lane.delayed.empty();
          });
          continue;
        }
        const uint64_t changes = lane.delayed_changes;
        (void)clock.wait_until(lock, lane.changed, lane.delayed.front().due, [&] {
          return core::stop_requested(stop) || !lane.jobs.empty() || lane.delayed_changes != changes;
        });
      }
      if (stopping) {
        lane.ended = true;
        dropped.swap(lane.jobs);
        for (auto& d : lane.delayed) dropped.push_back(std::move(d.job));
        lane.delayed.clear();
        break;
      }
      job = std::move(lane.jobs.front());
      lane.jobs.pop_front();
    }
    job.run();
  }
  for (auto& job : dropped) job.dropped(std::string(os::shell::kShuttingDownText));
}

// With the lane's mutex held (in `lock`): makes sure its thread runs. When it cannot start, the
// queued jobs are told why (with the lock released) and false is answered.
bool start_x11_lane_locked(X11Lane& lane, std::unique_lock<std::mutex>& lock) {
  if (lane.running) return true;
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
    for (auto& d : lane.delayed) refused.push_back(std::move(d.job));
    lane.delayed.clear();
    lock.unlock();
    for (auto& j : refused) j.dropped("the X11 requests thread: " + thread.error());
    return false;
  }
  thread->detach();
  lane.running = true;
  return true;
}

}  // namespace

core::Instant x11_deadline() { return sim::World::global().clock().now() + kX11AnswerBound; }

void x11_submit(std::function<void()> job, std::function<void(const std::string&)> dropped) {
  X11Lane& lane = x11_lane();
  std::unique_lock lock(lane.mutex);
  if (lane.ended) {
    lock.unlock();
    dropped(std::string(os::shell::kShuttingDownText));
    return;
  }
  lane.jobs.push_back(X11Job{std::move(job), std::move(dropped)});
  if (!start_x11_lane_locked(lane, lock)) return;
  lock.unlock();
  lane.changed.notify_all();
}

uint64_t x11_submit_at(core::Instant due, std::function<void()> job,
                       std::function<void(const std::string&)> dropped) {
  X11Lane& lane = x11_lane();
  std::unique_lock lock(lane.mutex);
  if (lane.ended) {
    lock.unlock();
    dropped(std::string(os::shell::kShuttingDownText));
    return 0;
  }
  const uint64_t number = ++lane.delayed_made;
  auto at = std::upper_bound(lane.delayed.begin(), lane.delayed.end(), due,
                             [](core::Instant d, const X11DelayedJob& j) { return d < j.due; });
  lane.delayed.insert(at, X11DelayedJob{due, number, X11Job{std::move(job), std::move(dropped)}});
  ++lane.delayed_changes;
  if (!start_x11_lane_locked(lane, lock)) return 0;
  lock.unlock();
  lane.changed.notify_all();
  return number;
}

void x11_cancel(uint64_t number) {
  X11Lane& lane = x11_lane();
  {
    std::lock_guard lock(lane.mutex);
    const auto before = lane.delayed.size();
    std::erase_if(lane.delayed, [&](const X11DelayedJob& j) { return j.number == number; });
    if (lane.delayed.size() == before) return;
    ++lane.delayed_changes;
  }
  lane.changed.notify_all();
}

#if VEDUR_HAVE_XI2

namespace {

std::string x11_silence_text(const std::string& display) {
  return fmt::format("raw keyboard input: the X display \"{}\" did not answer within {} s", display,
                     std::chrono::duration_cast<std::chrono::seconds>(kX11AnswerBound).count());
}
std::string x11_lost_text(const std::string& display) {
  return fmt::format("raw keyboard input: the X display \"{}\" closed the connection", display);
}
constexpr const char* kX11ExitedText =
    "raw keyboard input: the X display was still to answer when the program exited";
constexpr const char* kX11ClosedText = "raw keyboard input: the connection to the X display was closed";
constexpr const char* kX11NotOpenText = "raw keyboard input: no connection to the X display is open";
constexpr std::string_view kX11LogTarget = "os::input::x11";

void x11_signal(int eventfd) {
  const uint64_t one = 1;
  const ssize_t n = ::write(eventfd, &one, sizeof one);
  (void)n;  // a counter already at its limit is raised all the same
}

struct X11Link;

// One request for a connection's thread.
struct X11Request {
  std::function<Status(X11Link&)> work;
  std::optional<Status> outcome;  // under the connection's mutex
};

enum class X11Phase { Opening, Open, Broken };

// One connection to the display, shared by its thread and the callers waiting for it.
struct X11Connection {
  explicit X11Connection(std::string name) : display_name(std::move(name)) {}
  ~X11Connection() {
    for (int fd : {given_up_fd, wake_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  const std::string display_name;  // DISPLAY when the connection was started
  // Readable once the connection is given up: ends the probe's wait and the thread's.
  const int given_up_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Readable when a request was handed over.
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  std::mutex mutex;
  std::condition_variable changed;
  X11Phase phase = X11Phase::Opening;
  std::string error;  // why it broke (the first reason)
  bool given_up = false;
  bool closed_on_purpose = false;  // x11_disconnect: no connection replaces it by itself
  std::deque<std::shared_ptr<X11Request>> requests;
  int fd = -1;  // the library's socket while the display is open
  // While the library opens the display: the sockets open before it began.
  bool library_opening = false;
  std::vector<uint64_t> sockets_before;
};

struct X11State {
  std::mutex mutex;
  std::condition_variable changed;         // the program exits, a connection is closed on purpose, made or to be waited for
  std::shared_ptr<X11Connection> current;  // the connection requests go to; none: the next opens one
  bool exiting = false;                    // the program's threads were stopped
  uint64_t closes = 0;                     // x11_disconnect calls so far
  std::string last_error;                  // why the connection last taken out of use ended
  // Counts the waits to replace an ended connection: only the newest one goes on waiting.
  uint64_t reopen_turns = 0;
  // The waits before a connection that ended is replaced for the armed binds.
  core::Backoff reopen{kX11FirstReopenWait, kX11LongestReopenWait};
};

X11State& x11_state() {
  static auto* s = new X11State();  // connection threads may outlive main
  return *s;
}

// With the connection's mutex held: ends the wait of the library (or of the probe) that its
// thread is in, and the thread's own. Repeating it is harmless, and catches a socket the
// library made after the last time.
void cut_off_locked(X11Connection& c) {
  x11_signal(c.given_up_fd);
  if (c.fd >= 0) {
    ::shutdown(c.fd, SHUT_RDWR);
  } else if (c.library_opening) {
    (void)shut_down_new_connections(c.display_name, c.sockets_before);
  }
}

// Takes the connection out of use, broken for `why` (a reason given before stays), and wakes
// those waiting for it; when `give_up`, its thread's waits are ended too.
void break_x11_connection(const std::shared_ptr<X11Connection>& c, std::string why, bool give_up) {
  bool was_current = false;
  {
    X11State& state = x11_state();
    std::lock_guard lock(state.mutex);
    was_current = state.current == c;
    if (was_current) state.current.reset();
  }
  std::string error;
  {
    std::lock_guard lock(c->mutex);
    if (c->phase != X11Phase::Broken) {
      c->phase = X11Phase::Broken;
      c->error = std::move(why);
    }
    if (give_up) {
      c->given_up = true;
      cut_off_locked(*c);
    }
    error = c->error;
  }
  c->changed.notify_all();
  if (was_current) {
    X11State& state = x11_state();
    std::lock_guard lock(state.mutex);
    state.last_error = std::move(error);
  }
}

// What the connection's thread knows of its display; the library's error handlers find it
// through t_x11_link (they run on the thread whose call met the error).
struct X11Link {
  explicit X11Link(X11Connection& c) : conn(c) {}
  X11Connection& conn;
  Display* display = nullptr;
  int xi_opcode = 0;
  bool io_error = false;    // the library lost the connection
  int protocol_error = 0;  // the error code the server last reported (0: none)
};

thread_local X11Link* t_x11_link = nullptr;

// The library calls the I/O error handler when a connection fails and ends the process once
// the handler returns, unless the display has an exit handler of its own, which can be set
// only once the display is open. And once it is, the XInput library, which sets itself up on a
// display at its first call, takes a reply the failure cut off for one that came, and reads
// through a null pointer. A failure while the display is opened and set up (the answers the
// libraries wait for, up to the selection of the raw keys) is therefore left by jumping out of
// the handler to where that began: the library has released the display's lock by then. The
// display is left half-made: the library cannot close it (a request on it may find no buffer to
// write in), so its socket is closed and the rest kept, never to be touched again.
struct X11OpenGuard {
  std::jmp_buf jump;
  bool armed = false;
  Display* failed = nullptr;
};

thread_local X11OpenGuard t_x11_open_guard;

void on_x11_io_error_exit(Display*, void*) {}

// Leaves the display `d`, which a failure jumped out of, half-made: its socket closed, the rest
// kept for good.
void keep_half_made(Display* d) {
  ::close(ConnectionNumber(d));
  static std::mutex kept_mutex;
  static auto* kept = new std::vector<Display*>();
  std::lock_guard lock(kept_mutex);
  kept->push_back(d);
}

Display* open_display_guarded(const char* name) {
  X11OpenGuard& guard = t_x11_open_guard;
  guard.failed = nullptr;
  if (setjmp(guard.jump) != 0) {
    guard.armed = false;
    if (guard.failed) keep_half_made(guard.failed);
    return nullptr;
  }
  guard.armed = true;
  Display* d = XOpenDisplay(name);
  guard.armed = false;
  return d;
}

enum class X11Setup { Done, NoXInput2, Lost };

// Sets up the open display `d`: XInput2 asked for and the raw keys selected on its root window
// (their opcode in `xi_opcode`), key repeats made detectable, all answered. Lost when the
// connection failed on the way: the failure jumped out of the libraries' calls, and `d` is to be
// left half-made (its socket is still open).
X11Setup set_up_display_guarded(Display* d, int& xi_opcode) {
  X11OpenGuard& guard = t_x11_open_guard;
  guard.failed = nullptr;
  if (setjmp(guard.jump) != 0) {
    guard.armed = false;
    return X11Setup::Lost;
  }
  guard.armed = true;
  int opcode = 0, event = 0, error = 0;
  int major = 2, minor = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(d, &major, &minor) != Success) {
    guard.armed = false;
    return X11Setup::NoXInput2;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  Bool supported = False;
  XkbSetDetectableAutoRepeat(d, True, &supported);
  XSync(d, False);
  guard.armed = false;
  xi_opcode = opcode;
  return X11Setup::Done;
}

// The handlers that were installed before ours: errors of other threads' displays (the
// window's toolkit) go on to them.
std::atomic<XErrorHandler> g_next_error_handler{nullptr};
std::atomic<XIOErrorHandler> g_next_io_error_handler{nullptr};

int on_x11_error(Display* d, XErrorEvent* e) {
  if (X11Link* link = t_x11_link) {
    link->protocol_error = e->error_code;
    return 0;
  }
  const XErrorHandler next = g_next_error_handler.load();
  return next ? next(d, e) : 0;
}

int on_x11_io_error(Display* d) {
  if (X11Link* link = t_x11_link) {
    link->io_error = true;
    X11OpenGuard& guard = t_x11_open_guard;
    if (guard.armed) {
      guard.armed = false;
      guard.failed = d;
      std::longjmp(guard.jump, 1);
    }
    return 0;  // the display's exit handler returns too: the connection's thread goes on
  }
  const XIOErrorHandler next = g_next_io_error_handler.load();
  return next ? next(d) : 0;
}


void install_x11_handlers() {
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  // Whoever set a handler before (or after, replacing ours) keeps the errors of its own threads.
  if (const XErrorHandler before = XSetErrorHandler(on_x11_error); before != on_x11_error) {
    g_next_error_handler.store(before);
  }
  if (const XIOErrorHandler before = XSetIOErrorHandler(on_x11_io_error); before != on_x11_io_error) {
    g_next_io_error_handler.store(before);
  }
}

uint8_t x11_groups_of_state(unsigned int state) {
  uint8_t g = 0;
  if (state & ControlMask) g |= kShortcutCtrl;
  if (state & ShiftMask) g |= kShortcutShift;
  if (state & Mod1Mask) g |= kShortcutAlt;
  if (state & Mod4Mask) g |= kShortcutSuper;
  return g;
}

// Hands on the key events the display has sent so far.
void pump_x11_events(X11Link& link) {
  Display* d = link.display;
  while (!link.io_error && XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == KeyPress || ev.type == KeyRelease) {
      // A grabbed shortcut.
      const sim::KeyInfo* key = sim::key_of_evdev(static_cast<uint16_t>(ev.xkey.keycode - 8));
      if (!key) continue;
      Shortcut s;
      s.vkey = key->vkey;
      s.modifiers = x11_groups_of_state(ev.xkey.state);
      SystemShortcuts::global().fire(s, ev.type == KeyPress ? ShortcutState::Pressed : ShortcutState::Released);
      continue;
    }
    if (ev.type != GenericEvent || ev.xcookie.extension != link.xi_opcode) continue;
    if (!XGetEventData(d, &ev.xcookie)) continue;
    const int type = ev.xcookie.evtype;
    if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
      auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
      if (const sim::KeyInfo* key = sim::key_of_evdev(static_cast<uint16_t>(raw->detail - 8))) {
        sim::KeyEvent k;
        k.vkey = key->vkey;
        k.make_code = key->make_code;
        k.flags = static_cast<uint16_t>(key->prefix | (type == XI_RawKeyRelease ? sim::kKeyBreak : 0));
        k.key = key;
        XFreeEventData(d, &ev.xcookie);
        sim::World::global().keyboard().deliver(k);
        continue;
      }
    }
    XFreeEventData(d, &ev.xcookie);
  }
}

// Opens the display for the connection and selects its raw keys. The library is asked only once
// the display has answered a probe, whose connection stays open until the library has its own.
Status open_x11_display(X11Link& link) {
  X11Connection& c = link.conn;
  const std::string& name = c.display_name;
  X11ProbeConnection probe;
  if (!name.empty()) {
    // No bound of its own: the callers' deadlines give the connection up.
    X11ProbeResult probed = probe_x11_display(name, core::Duration::max(), c.given_up_fd);
    if (probed.outcome == X11Probe::Aborted) return Err(kX11ClosedText);  // its callers were told why
    probe = std::move(probed.connection);
  }
  install_x11_handlers();
  {
    std::lock_guard lock(c.mutex);
    if (c.given_up) return Err(kX11ClosedText);
    c.sockets_before = open_socket_inodes();
    c.library_opening = true;
  }
  Display* d = open_display_guarded(name.empty() ? nullptr : name.c_str());
  {
    std::lock_guard lock(c.mutex);
    c.library_opening = false;
    if (d) {
      c.fd = ConnectionNumber(d);
      if (c.given_up) ::shutdown(c.fd, SHUT_RDWR);  // given up while the library finished
    }
  }
  probe = X11ProbeConnection();
  if (!d) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (link.io_error) return Err(x11_lost_text(name));
    if (wayland && *wayland && name.empty()) {
      return Err("raw keyboard input needs an X11 display: this is a Wayland session, and Wayland "
                 "gives no program the keys of the whole desktop");
    }
    return Errf("raw keyboard input: cannot open the X display \"{}\"", name);
  }
  link.display = d;
  XSetIOErrorExitHandler(d, on_x11_io_error_exit, nullptr);
  int opcode = 0;
  switch (set_up_display_guarded(d, opcode)) {
    case X11Setup::Done:
      break;
    case X11Setup::NoXInput2:
      return Err("raw keyboard input: the X server has no XInput2");
    case X11Setup::Lost: {
      {
        std::lock_guard lock(c.mutex);
        c.fd = -1;  // closed now: never shut down again
      }
      link.display = nullptr;
      keep_half_made(d);
      return Err(x11_lost_text(name));
    }
  }
  link.xi_opcode = opcode;
  return Ok();
}

// Makes the requests handed over and reads the key events, until the connection is given up
// or lost.
void serve_x11_connection(X11Link& link, const std::shared_ptr<X11Connection>& c) {
  const int fd = ConnectionNumber(link.display);
  for (;;) {
    std::deque<std::shared_ptr<X11Request>> todo;
    {
      std::lock_guard lock(c->mutex);
      if (c->given_up) return;
      todo.swap(c->requests);
    }
    for (auto& request : todo) {
      Status outcome = Ok();
      if (!link.io_error) outcome = request->work(link);
      {
        std::lock_guard lock(c->mutex);
        // A connection given up fails its library calls: that is the reason they failed.
        if (link.io_error) outcome = Err(c->given_up ? c->error : x11_lost_text(c->display_name));
        request->outcome = std::move(outcome);
      }
      c->changed.notify_all();
    }
    pump_x11_events(link);
    if (link.io_error) {
      break_x11_connection(c, x11_lost_text(c->display_name), false);
      return;
    }
    pollfd p[3] = {{fd, POLLIN, 0}, {c->wake_fd, POLLIN, 0}, {c->given_up_fd, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0 && errno != EINTR) {
      break_x11_connection(c, fmt::format("raw keyboard input: poll: {}", std::strerror(errno)), false);
      return;
    }
    uint64_t count = 0;
    if (::read(c->wake_fd, &count, sizeof count) < 0) count = 0;  // nothing handed over: fine
  }
}

// Whether binds are armed that hear the display: a raw-input registration, or a shortcut.
bool binds_armed_on_display() {
  return keyboard_registration(nullptr) || !SystemShortcuts::global().registered().empty();
}

Result<std::shared_ptr<X11Connection>> start_x11_connection();

// The connection `ended` has ended, having been open for `open_for` (none: it never opened). When
// binds are armed and nothing else has taken its place, the next connection is opened for them
// after the wait that is due (one that stayed open for kX11SteadyOpen starts the waits over);
// the program's exit, or a close on purpose, ends that wait.
void reopen_for_armed_binds(const std::shared_ptr<X11Connection>& ended, std::optional<core::Duration> open_for) {
  std::string why;
  {
    std::lock_guard lock(ended->mutex);
    if (ended->closed_on_purpose) return;
    why = ended->error;
  }
  if (!binds_armed_on_display()) return;
  X11State& state = x11_state();
  core::Clock& clock = sim::World::global().clock();
  std::unique_lock lock(state.mutex);
  if (state.exiting || state.current) return;
  if (open_for && *open_for >= kX11SteadyOpen) state.reopen.reset();
  const core::Duration wait = state.reopen.next();
  const core::Instant due = clock.now() + wait;
  const uint64_t closes = state.closes;
  // One thread waits to replace the connection: a wait begun before this one ends now.
  const uint64_t turn = ++state.reopen_turns;
  state.changed.notify_all();
  // Logged with the state let go: an output may take its time, and a request for the display
  // (a key's shortcut among them) must not wait for it. What changes meanwhile ends the wait.
  lock.unlock();
  if (open_for) {
    LOG_INFO(kX11LogTarget, "[Hotkey] the binds' connection to the X display ended after {} ({}); the next opens in {}",
             core::rounded_duration(*open_for), why, core::rounded_duration(wait));
  } else {
    LOG_DEBUG(kX11LogTarget, "[Hotkey] the binds' connection to the X display did not open ({}); the next opens in {}",
              why, core::rounded_duration(wait));
  }
  lock.lock();
  const auto ended_meanwhile = [&] {
    return state.exiting || state.current || state.closes != closes || state.reopen_turns != turn;
  };
  (void)clock.wait_until(lock, state.changed, due, ended_meanwhile);
  if (ended_meanwhile()) return;
  lock.unlock();
  if (!binds_armed_on_display()) return;  // let go of meanwhile
  lock.lock();
  if (ended_meanwhile()) return;
  // A connection that cannot even start (no thread) is tried again by the next bind.
  if (auto started = start_x11_connection()) state.current = std::move(*started);
}

void run_x11_connection(const std::shared_ptr<X11Connection>& c) {
  X11Link link(*c);
  t_x11_link = &link;
  core::Clock& clock = sim::World::global().clock();
  std::optional<core::Instant> opened_at;
  if (Status opened = open_x11_display(link); !opened) {
    break_x11_connection(c, opened.error(), false);
  } else {
    {
      std::lock_guard lock(c->mutex);
      if (c->phase == X11Phase::Opening) {
        c->phase = X11Phase::Open;
        opened_at = clock.now();
      }
    }
    c->changed.notify_all();
    // A connection holds no grab of an earlier one: the shortcuts registered are grabbed on it.
    if (opened_at) SystemShortcuts::global().grab_again();
    serve_x11_connection(link, c);
  }
  {
    std::lock_guard lock(c->mutex);
    c->fd = -1;  // never shut down again: the number may be another file's soon
  }
  if (link.display) XCloseDisplay(link.display);
  t_x11_link = nullptr;
  std::optional<core::Duration> open_for;
  if (opened_at) open_for = clock.now() - *opened_at;
  reopen_for_armed_binds(c, open_for);
}

// Starts a connection to the display DISPLAY names, on a thread of its own.
Result<std::shared_ptr<X11Connection>> start_x11_connection() {
  const char* name = std::getenv("DISPLAY");
  auto c = std::make_shared<X11Connection>(name ? name : "");
  if (c->given_up_fd < 0 || c->wake_fd < 0) return Errf("raw keyboard input: eventfd: {}", std::strerror(errno));
  std::weak_ptr<X11Connection> weak = c;
  auto wake = [weak] {
    // The program's threads are being stopped: no wait for the display outlasts this.
    abort_x11_connect();
    if (auto conn = weak.lock()) break_x11_connection(conn, kX11ExitedText, true);
  };
  auto thread = core::Thread::spawn("x11-display", [c] { run_x11_connection(c); },
                                    core::ThreadOptions{0, core::make_stop_flag(), std::move(wake)});
  if (!thread) return Err("raw keyboard input: " + thread.error());
  thread->detach();
  return c;
}

// Runs `work` on the connection's thread and waits for its outcome until `deadline` (on the
// stand-ins' clock); the display's silence when it passes, and the connection is given up.
// With `open`, a connection is opened when none is; without, the request is for the open
// connection only (none, or one still opening, holds nothing it could undo): Ok then.
Status x11_call(std::function<Status(X11Link&)> work, core::Instant deadline, bool open) {
  if (X11Link* own = t_x11_link; own && own->display) return work(*own);  // from a key handler
  core::Clock& clock = sim::World::global().clock();
  auto request = std::make_shared<X11Request>(X11Request{std::move(work), std::nullopt});
  for (int look = 0;; ++look) {
    std::shared_ptr<X11Connection> c;
    {
      X11State& state = x11_state();
      std::lock_guard lock(state.mutex);
      if (state.exiting) return Err(kX11ExitedText);
      c = state.current;
      if (!c) {
        if (!open) return Ok();
        if (clock.now() >= deadline) {
          const char* name = std::getenv("DISPLAY");
          return Err(x11_silence_text(name ? name : ""));
        }
        auto started = start_x11_connection();
        if (!started) return Err(started.error());
        c = state.current = std::move(*started);
        state.changed.notify_all();  // a connection waiting to replace an ended one is not needed
      }
    }
    std::unique_lock lock(c->mutex);
    if (c->phase == X11Phase::Broken) {
      if (look == 0) continue;  // it broke just now: a fresh connection is tried
      return Err(c->error);
    }
    if (!open && c->phase != X11Phase::Open) return Ok();
    c->requests.push_back(request);
    x11_signal(c->wake_fd);
    (void)clock.wait_until(lock, c->changed, deadline,
                           [&] { return request->outcome.has_value() || c->phase == X11Phase::Broken; });
    if (request->outcome) return *request->outcome;
    if (c->phase == X11Phase::Broken) return Err(c->error);
    lock.unlock();
    break_x11_connection(c, x11_silence_text(c->display_name), true);
    lock.lock();
    return Err(c->error);
  }
}

// What a grab request came to, besides its status: whether the server refused it, and whether it
// was made at all (a request for the open connection only makes nothing when none is open).
struct X11GrabMarks {
  std::atomic<bool> refused{false};
  std::atomic<bool> made{false};
};

// `open`: a connection is opened when none is (a grab only; an ungrab never opens one). `marks`
// (optional) tells what became of the request; it outlives the call (the request may still run
// on a connection given up at the deadline).
Status x11_key_grab(const Shortcut& shortcut, bool on, core::Instant deadline, bool open,
                    std::shared_ptr<X11GrabMarks> marks = nullptr) {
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
  auto work = [keycode, mods, on, marks](X11Link& link) -> Status {
    Display* d = link.display;
    static constexpr unsigned int kExtras[] = {0u, LockMask, Mod2Mask, LockMask | Mod2Mask};
    link.protocol_error = 0;
    for (unsigned int extra : kExtras) {
      if (on) {
        XGrabKey(d, keycode, mods | extra, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
      } else {
        XUngrabKey(d, keycode, mods | extra, DefaultRootWindow(d));
      }
    }
    XSync(d, False);
    const int failed = link.protocol_error;
    if (failed != 0 && on) {
      for (unsigned int extra : kExtras) XUngrabKey(d, keycode, mods | extra, DefaultRootWindow(d));
      XSync(d, False);
    }
    if (link.io_error) return Err(x11_lost_text(link.conn.display_name));
    if (failed != 0 && on) {
      if (marks) marks->refused.store(true);
      return Errf("the X server refused the key grab (error {}): another program holds that shortcut", failed);
    }
    if (marks) marks->made.store(true);
    return Ok();
  };
  return x11_call(std::move(work), deadline, open);
}

}  // namespace

Status ensure_x11_source() {
  return x11_call(
      [](X11Link& link) -> Status {
        XSync(link.display, False);
        if (link.io_error) return Err(x11_lost_text(link.conn.display_name));
        return Ok();
      },
      x11_deadline(), /*open=*/true);
}

void abort_x11_connect() {
  std::shared_ptr<X11Connection> c;
  X11State& state = x11_state();
  {
    std::lock_guard lock(state.mutex);
    state.exiting = true;
    c = state.current;
  }
  state.changed.notify_all();  // a connection waiting to replace an ended one stops waiting
  if (c) break_x11_connection(c, kX11ExitedText, true);
}

void x11_disconnect() {
  std::shared_ptr<X11Connection> c;
  X11State& state = x11_state();
  {
    std::lock_guard lock(state.mutex);
    c = state.current;
    ++state.closes;  // a connection waiting to replace an ended one is not opened
  }
  state.changed.notify_all();
  if (!c) return;
  {
    std::lock_guard lock(c->mutex);
    c->closed_on_purpose = true;
  }
  break_x11_connection(c, kX11ClosedText, true);
}

Status key_source_hears() {
  if (input_backend() != InputBackend::X11) return Ok();
  std::shared_ptr<X11Connection> c;
  std::string why;
  {
    X11State& state = x11_state();
    std::lock_guard lock(state.mutex);
    c = state.current;
    why = state.last_error;
  }
  std::string display;
  if (c) {
    std::lock_guard lock(c->mutex);
    if (c->phase == X11Phase::Open) return Ok();
    if (c->phase == X11Phase::Broken) why = c->error;
    display = c->display_name;
  } else if (const char* name = std::getenv("DISPLAY")) {
    display = name;
  }
  if (why.empty()) why = fmt::format("raw keyboard input: the X display \"{}\" has not answered yet", display);
  return Err(why);
}

Status x11_grab(const Shortcut& shortcut, core::Instant deadline) {
  return x11_key_grab(shortcut, true, deadline, /*open=*/true);
}
RegrabOutcome x11_grab_again(const Shortcut& shortcut, core::Instant deadline) {
  auto marks = std::make_shared<X11GrabMarks>();
  Status grabbed = x11_key_grab(shortcut, true, deadline, /*open=*/false, marks);
  // The connection may have ended right after the request was answered: what it answered counts.
  if (marks->made.load()) return {Regrab::Made, {}};
  if (grabbed && !marks->refused.load()) {
    Status heard = key_source_hears();
    return {Regrab::NoConnection, heard ? std::string(kX11NotOpenText) : heard.error()};
  }
  return {marks->refused.load() ? Regrab::Refused : Regrab::NoConnection, grabbed ? std::string() : grabbed.error()};
}
void x11_ungrab(const Shortcut& shortcut, core::Instant deadline) {
  (void)x11_key_grab(shortcut, false, deadline, false);
}

#else

Status ensure_x11_source() { return Err("raw keyboard input: this build has no X11 support"); }
void abort_x11_connect() {}
void x11_disconnect() {}
Status key_source_hears() {
  if (input_backend() != InputBackend::X11) return Ok();
  return Err("raw keyboard input: this build has no X11 support");
}
Status x11_grab(const Shortcut&, core::Instant) { return Err("global shortcuts: this build has no X11 support"); }
RegrabOutcome x11_grab_again(const Shortcut&, core::Instant) {
  return {Regrab::NoConnection, "global shortcuts: this build has no X11 support"};
}
void x11_ungrab(const Shortcut&, core::Instant) {}

#endif

}  // namespace vedur::os::input
