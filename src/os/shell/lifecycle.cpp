#include "os/shell/lifecycle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/log.h"
#include "core/runtime.h"
#include "os/kernel/kernel.h"
#include "os/shell/app.h"
#include "core/thread.h"

namespace vedur::os::shell {

namespace {

// The termination requests: a pipe the handler writes one byte into per request.
int g_request_pipe[2] = {-1, -1};
std::atomic<int> g_requests{0};
std::atomic<bool> g_shutting_down{false};
// The signal of the first termination request.
std::atomic<int> g_first_signal{0};
// When the exit was first asked for: the system's monotonic clock in nanoseconds (what the
// machine's clock reads unless a test set another), kNotAsked before. The signal handler writes
// it itself: it may read that clock and store a lock-free atomic, and nothing else it could do
// would be as early.
constexpr int64_t kNotAsked = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> g_asked_ns{kNotAsked};
static_assert(std::atomic<int64_t>::is_always_lock_free, "the signal handler stores it");

int64_t steady_ns(core::Instant at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Whether the machine's clock is the system's own, which the signal handler reads.
bool machine_clock_is_the_systems() { return &kernel::clock() == &core::system_clock(); }

void on_termination_signal(int sig) {
  int saved_errno = errno;
  if (g_requests.fetch_add(1) > 0 || g_shutting_down.load()) {
    // Asked again, or asked while winding down: end now, as that signal ends a process.
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // delivered once this handler returns
  } else {
    int64_t none = kNotAsked;
    (void)g_asked_ns.compare_exchange_strong(none, steady_ns(std::chrono::steady_clock::now()));
    g_first_signal.store(sig);
    char byte = static_cast<char>(sig);
    ssize_t n = ::write(g_request_pipe[1], &byte, 1);
    (void)n;
  }
  errno = saved_errno;
}

}  // namespace

void prepare_process_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, as the lower ones are open by now.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
  ::signal(SIGPIPE, SIG_IGN);
}

void install_termination_handlers() {
  if (g_request_pipe[0] < 0 && ::pipe2(g_request_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = &on_termination_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) (void)::sigaction(sig, &sa, nullptr);
}

bool wait_termination_request(core::Duration timeout) {
  // Without the handlers no request can come: the wait still lasts its time, so a caller that
  // waits in a loop does not spin.
  pollfd p{g_request_pipe[0], POLLIN, 0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (::poll(&p, g_request_pipe[0] < 0 ? 0 : 1, static_cast<int>(ms)) <= 0) return false;
  char byte = 0;
  return ::read(g_request_pipe[0], &byte, 1) == 1;
}

bool end_on_termination_signal() {
  // Set before the requests are read: a signal the handler takes after this ends the process,
  // and one it took before is counted here.
  g_shutting_down.store(true);
  return g_requests.load() > 0;
}

std::optional<core::Instant> exit_asked_at() {
  const int64_t ns = g_asked_ns.load();
  if (ns == kNotAsked || !machine_clock_is_the_systems()) return std::nullopt;
  return core::Instant(std::chrono::duration_cast<core::Instant::duration>(std::chrono::nanoseconds(ns)));
}

core::Instant note_exit_asked(core::Instant at) {
  if (!machine_clock_is_the_systems()) return at;
  int64_t first = kNotAsked;
  if (g_asked_ns.compare_exchange_strong(first, steady_ns(at))) return at;
  return core::Instant(std::chrono::duration_cast<core::Instant::duration>(std::chrono::nanoseconds(first)));
}

void forget_exit_asked() { g_asked_ns.store(kNotAsked); }

bool stop_all_threads(core::Instant deadline) {
  g_shutting_down.store(true);
  core::Clock& clock = kernel::clock();
  // What is left of the time until `deadline`, on the clock it is set on.
  auto left = [&clock, deadline] {
    const auto rest = deadline - clock.now();
    return rest > core::Duration::zero() ? std::chrono::duration_cast<core::Duration>(rest) : core::Duration::zero();
  };
  // Raise every flag first, so threads wind down while the runtime drains.
  (void)core::shutdown_threads(core::Duration::zero());
  bool runtime_done = core::Runtime::global().shutdown(left() / 2);
  size_t running = core::shutdown_threads(left());
  if (running > 0) {
    // Every thread is meant to end once stopped; one that did not is named with what it does,
    // so it can be found.
    LOG_WARN(kShellTarget, "the exit stopped waiting for threads still running: {}",
             core::threads_text(core::running_thread_activities()));
  }
  return runtime_done && running == 0;
}

bool stop_all_threads(core::Duration bound) { return stop_all_threads(kernel::clock().now() + bound); }

void end_process_now(int code, core::Instant deadline) {
  (void)stop_all_threads(deadline);
  end_process_at_once(code);
}

void end_process_now(int code, core::Duration bound) { end_process_now(code, kernel::clock().now() + bound); }

void end_process_at_once(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void restart_process_now(const std::vector<std::string>& args, int code_if_failed, core::Instant deadline) {
  (void)stop_all_threads(deadline);
  start_afresh(args, code_if_failed);
}

void start_afresh(const std::vector<std::string>& args, int code_if_failed) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>("vedur"));
  argv.push_back(nullptr);
  // A termination signal taken while the restart wound down asked for an end, not a new start:
  // the program ends as that signal ends a process. (One from now on does so at once.)
  if (g_requests.load() > 0) {
    const int first = g_first_signal.load();
    const int sig = first != 0 ? first : SIGTERM;  // its handler is still storing it
    LOG_INFO(kShellTarget, "[Exit] a termination signal ({}) came during the restart: the program ends instead of "
             "starting again", ::strsignal(sig));
    std::fflush(stdout);
    std::fflush(stderr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::signal(sig, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The new image starts as a fresh process would: nothing blocked, SIGPIPE at its default.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // Descriptors opened close-on-exec (the single-instance lock among them) go with the image.
  ::execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "Vedur: could not start again: %s\n", std::strerror(errno));
  std::fflush(stderr);
  std::_Exit(code_if_failed);
}

void restart_process_now(const std::vector<std::string>& args, int code_if_failed, core::Duration bound) {
  restart_process_now(args, code_if_failed, kernel::clock().now() + bound);
}

Result<core::Thread> spawn_exit_request_watcher(core::StopFlag stop, std::weak_ptr<AppCore> app) {
  return core::Thread::spawn(
      "signals",
      [stop, app] {
        while (!core::stop_requested(stop)) {
          if (!wait_termination_request(std::chrono::milliseconds(200))) continue;
          if (auto core = app.lock()) AppHandle(core).exit(0);
        }
      },
      core::ThreadOptions{0, stop});
}

}  // namespace vedur::os::shell
