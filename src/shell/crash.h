#pragma once
// The crash log and the handler of unexpected fatal errors. The crash log "crash.log" (in
// LOCALAPPDATA, then the application identifier, then "logs") is written directly, without the
// logging facade, so it works before logging is up and after it has failed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/panic.h"
#include "core/result.h"

namespace vedur::shell {

inline constexpr const char* kFatalCaption = "Vedur failed to start";

// The crash log's path; none when LOCALAPPDATA is not set or not an absolute path. The
// identifier's folder and "logs" are the program's own: created with mode 0700, never followed
// when they are links and never written into when another user owns them; the file itself is
// created with mode 0600 and never followed when it is a link.
std::optional<std::filesystem::path> crash_log_path();

// Appends "[{unix seconds}] {text}\n", the text's control characters escaped (one line
// whatever it carries). Answers whether the line was written, or why not ("LOCALAPPDATA is not
// set", "LOCALAPPDATA is not an absolute path", "PATH belongs to another user", ...).
Status append_crash_log(const std::string& text, core::Clock& clock = core::system_clock());

// The fatal message box ("Vedur failed to start", error icon, one OK button). The process only
// ends after it: while it waits a termination signal ends the process at once, and when one
// came already the box is not shown (its text still goes to standard error).
void show_fatal_message(const std::string& text);

// The process-wide handler of unexpected fatal errors, called on the failing thread before it
// unwinds: logs and appends "[PANIC] {message} (at {file}:{line})"; before setup is complete it
// shows the fatal message box when the failing thread is the event-loop thread and writes the
// message to standard error otherwise. A failure inside the handler does not re-enter it.
void crash_hook(const std::string* message, const core::SourceLocation& where);

// Installs crash_hook as the panic hook and as the std::terminate handler, and a handler of the
// fatal signals (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) that appends
// "[FATAL] {name} (signal {n})" to the crash log with async-signal-safe calls only (its folder
// is worked out here, at start) and then lets the signal end the process with its default
// action.
void install_crash_hook();

// A start that failed while the application was built: the log line, the crash-log line and
// the fatal message box, with `hint` (what a user can do about it; empty: nothing) in the box.
void report_start_failure(const std::string& error, std::string_view hint = {});

// The message box text of a failed start, given how its crash-log line went: the crash log's
// path where the line was written, else that there is none and why, and where the details are
// (the log, when it takes records, and standard error); with `hint` (empty: none) before them.
std::string start_failure_text(const std::string& error, const Status& crash_log, std::string_view hint = {});

}  // namespace vedur::shell
