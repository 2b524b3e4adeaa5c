#pragma once
// Where key events come from: the World's simulated keyboard (the default, and in CI), or the
// X11 server of the desktop the program runs on, whose raw key events (XInput2) feed the same
// keyboard and whose key grabs carry the system-wide shortcuts. Chosen by the setting
// VEDUR_INPUT ("sim" or "x11"), read once; a test may set it. Wayland gives programs no global
// view of the keyboard: asking for X11 there (without an X display) is a clear error.

#include <string>

#include "core/result.h"

namespace vedur::os::input {

enum class InputBackend { Sim, X11 };

InputBackend input_backend();
void set_input_backend(InputBackend backend);
// The backend the setting names: "sim", "x11", or empty (sim); an error for anything else.
Result<InputBackend> backend_from_setting(const std::string& value);

// X11 only: connects to the display and starts the reader (once). The error says why raw
// keys are out of reach (no display, a Wayland session, no XInput2).
Status ensure_x11_source();
// X11 only: grabs / ungrabs a shortcut's key combination on the root window.
struct Shortcut;
Status x11_grab(const Shortcut& shortcut);
void x11_ungrab(const Shortcut& shortcut);

}  // namespace vedur::os::input
