#include "os/shell/lifecycle.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/runtime.h"
#include "core/thread.h"

namespace vedur::os::shell {

void block_termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool stop_all_threads(core::Duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Raise every flag first, so threads wind down while the runtime drains.
  (void)core::shutdown_threads(core::Duration::zero());
  bool runtime_done = core::Runtime::global().shutdown(bound / 2);
  auto left = deadline - std::chrono::steady_clock::now();
  size_t running = core::shutdown_threads(left > core::Duration::zero()
                                              ? std::chrono::duration_cast<core::Duration>(left)
                                              : core::Duration::zero());
  return runtime_done && running == 0;
}

void end_process_now(int code, core::Duration bound) {
  (void)stop_all_threads(bound);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void restart_process_now(const std::vector<std::string>& args, int code_if_failed,
                         core::Duration bound) {
  (void)stop_all_threads(bound);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>("vedur"));
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  // Descriptors opened close-on-exec (the single-instance lock among them) go with the image.
  ::execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "Vedur: could not start again: %s\n", std::strerror(errno));
  std::fflush(stderr);
  std::_Exit(code_if_failed);
}

}  // namespace vedur::os::shell
