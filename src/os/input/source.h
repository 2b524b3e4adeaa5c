#pragma once
// Where key events come from: the World's simulated keyboard (the default, and in CI), or the
// X11 server of the desktop the program runs on, whose raw key events (XInput2) feed the same
// keyboard and whose key grabs carry the system-wide shortcuts. Chosen by the setting
// VEDUR_INPUT ("sim" or "x11"), read once; a test may set it. Wayland gives programs no global
// view of the keyboard: asking for X11 there (without an X display) is a clear error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/result.h"

namespace vedur::os::input {

enum class InputBackend { Sim, X11 };

InputBackend input_backend();
void set_input_backend(InputBackend backend);
// The backend the setting names: "sim", "x11", or empty (sim); an error for anything else.
Result<InputBackend> backend_from_setting(const std::string& value);

// How long a bind waits for the X display: for its connection to be made and answered, and
// for each request after it (a key grab, the check that the display still answers).
inline constexpr core::Duration kX11AnswerBound = std::chrono::seconds(10);

// The instant by which an X request asked for now is answered: kX11AnswerBound from now on the
// stand-ins' clock (World::clock()).
core::Instant x11_deadline();

// X11 only: makes sure a connection to the display is open, with its raw keys selected and its
// reader running, and that the display answers now (a round trip). A connection that was lost
// or given up is replaced by a new one, so a display that failed once is tried again. Waits
// until x11_deadline(), on the caller's thread (so the event loop never calls this, see
// x11_submit): the error says why raw keys are out of reach (no display, a Wayland session, a
// display that did not answer within kX11AnswerBound, no XInput2, the program exiting).
Status ensure_x11_source();
// Ends, at once, every wait for the X display, and every such wait after it (the connection is
// given up): called when the program's threads are stopped, by those that may be waiting.
void abort_x11_connect();
// Whether the keys reach the program now: the simulated keyboard's always; with the X11 source,
// while a connection to the display is open (its raw keys selected, the registered shortcuts
// grabbed on it or about to be); otherwise why not (why the last connection ended, or that the
// display has not answered yet). A connection given up or lost while binds are armed (a
// raw-input registration, a registered shortcut) is replaced by itself, after a wait (below) on
// the stand-ins' clock: the next one opens as soon as the display answers.
Status key_source_hears();
// The waits before a connection is replaced for the armed binds: the first, then twice the one
// before after each connection that could not open or ended within kX11SteadyOpen of opening,
// up to the longest. A connection that stayed open that long starts them over.
inline constexpr core::Duration kX11FirstReopenWait = std::chrono::seconds(1);
inline constexpr core::Duration kX11LongestReopenWait = std::chrono::seconds(30);
inline constexpr core::Duration kX11SteadyOpen = std::chrono::seconds(30);
// X11 only: grabs / ungrabs a shortcut's key combination on the root window, answered by
// `deadline` (with the display's silence then). A grab opens a connection when none is open. An
// ungrab is made on an open connection only: a connection still opening holds no grab.
struct Shortcut;
Status x11_grab(const Shortcut& shortcut, core::Instant deadline);
void x11_ungrab(const Shortcut& shortcut, core::Instant deadline);
// X11 only: grabs a registered shortcut's key combination again, on the connection open now
// (none is opened for it), answered by `deadline`. What came of it: made; refused by the server
// (another client holds the combination); or not made for want of a connection (none is open,
// or the one open ended or stopped answering meanwhile: the next connection grabs the
// registered shortcuts when it opens). `why` says why it was not made.
enum class Regrab { Made, Refused, NoConnection };
struct RegrabOutcome {
  Regrab outcome = Regrab::NoConnection;
  std::string why;
};
RegrabOutcome x11_grab_again(const Shortcut& shortcut, core::Instant deadline);
// Closes the connection to the X display, if there is one (its grabs end with it); the next
// request opens a new one (none opens by itself).
void x11_disconnect();
// Runs `job` on the thread that does the X server's work for callers that must not wait for it
// ("x11-requests"), after every job submitted before it. When it cannot run (no thread can be
// had, or the program's threads were stopped first) `dropped` is called with why, on the
// submitting thread or the stopping one.
void x11_submit(std::function<void()> job, std::function<void(const std::string&)> dropped);
// Runs `job` as x11_submit does once the stand-ins' clock (World::clock()) has reached `due`,
// after the jobs submitted before then. Answers its number, for x11_cancel; 0 when it was
// dropped at once.
uint64_t x11_submit_at(core::Instant due, std::function<void()> job,
                       std::function<void(const std::string&)> dropped);
// Drops the job x11_submit_at answered `number` for, unrun, when it has not begun (its
// `dropped` is not called).
void x11_cancel(uint64_t number);

}  // namespace vedur::os::input
