#include "shell/crash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "context/config.h"
#include "core/log.h"
#include "os/shell/lifecycle.h"
#include "os/shell/message_box.h"
#include "shell/slots.h"

namespace vedur::shell {

namespace {

constexpr const char* kTarget = "app_lib::shell::crash";

thread_local int t_hook_depth = 0;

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
  const char* base = std::getenv("LOCALAPPDATA");
  if (!base || !*base) return std::nullopt;
  return std::filesystem::path(base) / context::kIdentifier / "logs" / "crash.log";
}

void append_crash_log(const std::string& text, core::Clock& clock) {
  auto path = crash_log_path();
  if (!path) return;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return;
  std::string line = fmt::format("[{}] {}\n", core::unix_seconds(clock.wall_now()), text);
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());  // one write: lines of threads never mix
  (void)n;
  ::close(fd);
}

void show_fatal_message(const std::string& text) { os::shell::show_message_box(kFatalCaption, text); }

void crash_hook(const std::string* message, const core::SourceLocation& where) {
  std::string location = fmt::format("{}:{}", where.file, where.line);
  std::string text = message ? *message : std::string("<non-string panic>");
  if (t_hook_depth > 0) {
    // A failure while this thread handles one: record it plainly, never recurse.
    write_stderr(fmt::format("[PANIC] {} (at {}) while handling an earlier failure\n", text, location));
    return;
  }
  ++t_hook_depth;
  std::string line = fmt::format("[PANIC] {} (at {})", text, location);
  try {
    LOG_ERROR(kTarget, "{}", line);
  } catch (...) {
    // The log itself failed; the crash log below still gets the line.
  }
  append_crash_log(line);
  if (!setup_complete.load()) {
    std::string body = fmt::format(
        "Vedur hit an internal error before it finished starting.\n\n{}\n\nat {}", text, location);
    if (os::shell::can_show_message_box()) {
      show_fatal_message(body);
    } else {
      write_stderr(line + "\n");
    }
  }
  --t_hook_depth;
}

void install_crash_hook() {
  core::set_panic_hook(&crash_hook);
  std::set_terminate(&on_terminate);
}

std::string start_failure_text(const std::string& error) {
  return fmt::format(
      "Vedur could not start.\n\n{}\n\nIf this mentions WebView2, installing the Microsoft Edge "
      "WebView2 Runtime will fix it.\n\nDetails were written to:\n%LOCALAPPDATA%\\{}\\logs\\crash.log",
      error, context::kIdentifier);
}

void report_start_failure(const std::string& error) {
  LOG_ERROR(kTarget, "[Startup] fatal: {}", error);
  append_crash_log(fmt::format("[FATAL] could not start: {}", error));
  show_fatal_message(start_failure_text(error));
}

}  // namespace vedur::shell
