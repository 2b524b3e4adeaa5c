#include "shell/crash.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "context/config.h"
#include "core/log.h"
#include "core/private_file.h"
#include "os/shell/backend.h"
#include "os/shell/lifecycle.h"
#include "os/shell/message_box.h"
#include "shell/slots.h"

namespace vedur::shell {

namespace {

constexpr const char* kTarget = "app_lib::shell::crash";

constexpr const char* kCrashFile = "crash.log";
// The folders below LOCALAPPDATA that are the program's own: the identifier, then "logs".
constexpr int kOwnedFolders = 2;

thread_local int t_hook_depth = 0;

// Counts this thread into the hook for as long as it is inside, on every way out.
class HookDepth {
 public:
  HookDepth() { ++t_hook_depth; }
  ~HookDepth() { --t_hook_depth; }
  HookDepth(const HookDepth&) = delete;
  HookDepth& operator=(const HookDepth&) = delete;
};

// The crash log's folder, worked out at start for the fatal-signal handler, which may not
// allocate or read the environment.
char g_signal_crash_dir[4096];

// The crash log's folder: LOCALAPPDATA (absolute only, as for the log), the identifier, "logs";
// else why there is none.
Result<std::string> crash_dir() {
  const char* base = std::getenv("LOCALAPPDATA");
  if (!base || !*base) return Err("LOCALAPPDATA is not set");
  if (base[0] != '/') return Err("LOCALAPPDATA is not an absolute path");
  return (std::filesystem::path(base) / context::kIdentifier / "logs").string();
}

// Appends an already formatted line; async-signal-safe. Answers 0 when the whole line was
// written, else the system's error number (an open that failed is noted in `failure`).
int append_line(const char* dir, const char* line, size_t size,
                core::PrivateOpenFailure* failure = nullptr) noexcept {
  int fd = core::open_private_append(dir, kOwnedFolders, kCrashFile, failure);
  if (fd < 0) return errno != 0 ? errno : EIO;
  ssize_t n = ::write(fd, line, size);  // one write: lines of threads never mix
  const int error = n < 0 ? errno : (static_cast<size_t>(n) < size ? ENOSPC : 0);
  ::close(fd);
  return error;
}

// Decimal digits of `v` at `out`; answers the count.
size_t put_decimal(char* out, unsigned long long v) noexcept {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

size_t put_text(char* out, const char* text) noexcept {
  size_t n = std::strlen(text);
  std::memcpy(out, text, n);
  return n;
}

const char* fatal_signal_name(int sig) noexcept {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
  }
  return "signal";
}

// A fatal signal: one crash-log line written with async-signal-safe calls only, then the
// signal again with its default action (restored on entry), so the process ends by it.
void on_fatal_signal(int sig) {
  int saved_errno = errno;
  if (g_signal_crash_dir[0] != '\0') {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char line[160];
    size_t n = 0;
    line[n++] = '[';
    n += put_decimal(line + n, now.tv_sec > 0 ? static_cast<unsigned long long>(now.tv_sec) : 0);
    n += put_text(line + n, "] [FATAL] ");
    n += put_text(line + n, fatal_signal_name(sig));
    n += put_text(line + n, " (signal ");
    n += put_decimal(line + n, static_cast<unsigned long long>(sig));
    n += put_text(line + n, ")\n");
    append_line(g_signal_crash_dir, line, n);
  }
  errno = saved_errno;
  ::raise(sig);  // delivered with the default action once this handler returns
}

void install_fatal_signal_handlers() {
  if (auto dir = crash_dir(); dir && dir->size() < sizeof g_signal_crash_dir) {
    std::memcpy(g_signal_crash_dir, dir->c_str(), dir->size() + 1);
  } else {
    g_signal_crash_dir[0] = '\0';
  }
  // A stack overflow on this thread still reaches the handler.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  (void)::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = &on_fatal_signal;
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) (void)::sigaction(sig, &sa, nullptr);
}

void write_stderr(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

[[noreturn]] void on_terminate() {
  core::SourceLocation where{"<terminate>", 0};
  if (auto error = std::current_exception()) {
    // Through the panic hook (crash_hook), with the failure's text when it carries one; a
    // panic was recorded when it was raised.
    (void)core::report_caught(error, where);
  } else {
    std::string message = "terminate called without an active exception";
    crash_hook(&message, where);
  }
  os::shell::end_process_now(101, std::chrono::seconds(1));
}

}  // namespace

std::optional<std::filesystem::path> crash_log_path() {
  auto dir = crash_dir();
  if (!dir) return std::nullopt;
  return std::filesystem::path(*dir) / kCrashFile;
}

Status append_crash_log(const std::string& text, core::Clock& clock) {
  auto dir = crash_dir();
  if (!dir) return Err(dir.error());
  // One failure, one line, whatever its text carries from outside.
  std::string line =
      fmt::format("[{}] {}\n", core::unix_seconds(clock.wall_now()), core::log::escape_control(text));
  core::PrivateOpenFailure failure;
  const int error = append_line(dir->c_str(), line.data(), line.size(), &failure);
  if (error == 0) return Ok();
  if (failure.why != core::PrivateOpenFailure::Why::None) {
    return Err(core::private_open_failure_text(*dir, kCrashFile, failure));
  }
  return Errf("{}/{}: {}", *dir, kCrashFile, std::strerror(error));
}

void show_fatal_message(const std::string& text) {
  if (os::shell::end_on_termination_signal()) {
    os::shell::record_message_box(kFatalCaption, text);  // asked to exit already: nobody waits for it
    return;
  }
  os::shell::show_message_box(kFatalCaption, text);
}

void crash_hook(const std::string* message, const core::SourceLocation& where) {
  std::string location = fmt::format("{}:{}", where.file, where.line);
  std::string text = message ? *message : std::string("<non-string panic>");
  if (t_hook_depth > 0) {
    // A failure while this thread handles one: record it plainly, never recurse.
    write_stderr(fmt::format("[PANIC] {} (at {}) while handling an earlier failure\n", text, location));
    return;
  }
  HookDepth depth;
  std::string line = fmt::format("[PANIC] {} (at {})", text, location);
  try {
    LOG_ERROR(kTarget, "{}", line);
  } catch (...) {
    // The log itself failed; the crash log below still gets the line.
  }
  (void)append_crash_log(line);
  if (!setup_complete.load()) {
    std::string body = fmt::format(
        "Vedur hit an internal error before it finished starting.\n\n{}\n\nat {}", text, location);
    if (os::shell::can_show_message_box()) {
      show_fatal_message(body);
    } else {
      write_stderr(line + "\n");
    }
  }
}

void install_crash_hook() {
  core::set_panic_hook(&crash_hook);
  std::set_terminate(&on_terminate);
  install_fatal_signal_handlers();
}

std::string start_failure_text(const std::string& error, const Status& crash_log, std::string_view hint) {
  // The crash log's own path where the line was written to it; else the box (always on standard
  // error) and the log, when it takes records, hold the details.
  const auto crash = crash_log_path();
  std::string where;
  if (crash_log && crash) {
    where = crash->string();
  } else {
    const bool logged = core::log::Logger::global().enabled(kTarget, core::log::Level::Error);
    where = fmt::format("{} (there is no crash log: {})", logged ? "the log and standard error" : "standard error",
                        crash_log ? std::string("LOCALAPPDATA is not set") : crash_log.error());
  }
  return fmt::format("Vedur could not start.\n\n{}\n\n{}Details were written to:\n{}", error,
                     hint.empty() ? std::string() : fmt::format("{}\n\n", hint), where);
}

void report_start_failure(const std::string& error, std::string_view hint) {
  LOG_ERROR(kTarget, "[Startup] fatal: {}", error);
  const Status written = append_crash_log(fmt::format("[FATAL] could not start: {}", error));
  show_fatal_message(start_failure_text(error, written, hint));
}

}  // namespace vedur::shell
