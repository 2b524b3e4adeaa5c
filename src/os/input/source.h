#pragma once
// Where key events come from: the World's simulated keyboard (the default, and in CI), or the
// X11 server of the desktop the program runs on, whose raw key events (XInput2) feed the same
// keyboard and whose key grabs carry the system-wide shortcuts. Chosen by the setting
// VEDUR_INPUT ("sim" or "x11"), read once; a test may set it. Wayland gives programs no global
// view of the keyboard: asking for X11 there (without an X display) is a clear error.

#include <chrono>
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

// How long opening the X display waits for the server's first answer.
inline constexpr core::Duration kX11AnswerBound = std::chrono::seconds(10);

// X11 only: connects to the display and starts the reader (once). The error says why raw
// keys are out of reach (no display, a Wayland session, a display that does not answer within
// kX11AnswerBound, no XInput2). The display's first answer is waited for on the caller's thread;
// so the event loop never calls this (see x11_submit).
Status ensure_x11_source();
// Ends, at once, a wait of ensure_x11_source for the display's first answer, and every such
// wait after it: called when the program's threads are stopped, by those that may be waiting.
void abort_x11_connect();
// X11 only: grabs / ungrabs a shortcut's key combination on the root window.
struct Shortcut;
Status x11_grab(const Shortcut& shortcut);
void x11_ungrab(const Shortcut& shortcut);
// Runs `job` on the thread that does the X server's work for callers that must not wait for it
// ("x11-requests"), after every job submitted before it. When it cannot run (no thread can be
// had, or the program's threads were stopped first) `dropped` is called with why, on the
// submitting thread or the stopping one.
void x11_submit(std::function<void()> job, std::function<void(const std::string&)> dropped);

}  // namespace vedur::os::input
