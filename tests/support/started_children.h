#pragma once
// The programs a test program starts (the real program, an X server, a peer) end with it however
// it ends: std::terminate (an uncaught exception), abort, a crash (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL) or a signal to end it (SIGTERM, SIGINT, SIGHUP). Each started child is noted here; the
// first note installs a terminate handler and signal handlers that SIGKILL every noted child of
// this process, then hand the signal to what was there before. The pids sit in a fixed array of
// atomics, read without a lock from the handlers. A child forked from the test program (a death
// test's) inherits the notes but ends none of them: each note holds the pid of the process that
// started it.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "support/wait.h"

namespace vedur::test {

namespace started_children_detail {

struct Slot {
  std::atomic<pid_t> program{0};
  std::atomic<pid_t> starter{0};  // -pid while that process fills the slot in
};
inline constexpr size_t kSlots = 256;
inline Slot slots[kSlots];

inline constexpr int kEndingSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGINT, SIGHUP};
inline struct sigaction previous_actions[std::size(kEndingSignals)];
inline std::terminate_handler previous_terminate = nullptr;

// Kills every noted child of this process; async-signal-safe.
inline void kill_children() {
  const pid_t self = ::getpid();
  for (Slot& slot : slots) {
    // The starter first: a slot's program is in place before its starter reads as this process.
    if (slot.starter.load() != self) continue;
    const pid_t program = slot.program.load();
    if (program > 0) ::kill(program, SIGKILL);
  }
}

inline void on_ending_signal(int sig) {
  const int saved_errno = errno;
  kill_children();
  // What was there before takes the signal again, as the signal would have found it.
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (kEndingSignals[i] == sig) ::sigaction(sig, &previous_actions[i], nullptr);
  }
  ::raise(sig);
  errno = saved_errno;
}

[[noreturn]] inline void on_terminate() {
  kill_children();
  if (previous_terminate) previous_terminate();
  std::abort();
}

inline void install_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    previous_terminate = std::set_terminate(on_terminate);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      struct sigaction action {};
      action.sa_handler = on_ending_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_ONSTACK;
      ::sigaction(kEndingSignals[i], &action, &previous_actions[i]);
    }
  });
}

}  // namespace started_children_detail

// Notes `child`, started by this process, to be killed if this process ends abnormally; false
// when too many are noted at once. A slot noted by no process, or by the process this one was
// forked from, is free here.
inline bool end_with_this_program(pid_t child) {
  using namespace started_children_detail;
  install_once();
  const pid_t self = ::getpid();
  for (Slot& slot : slots) {
    pid_t owner = slot.starter.load();
    if (owner == self || owner == -self) continue;
    if (!slot.starter.compare_exchange_strong(owner, -self)) continue;
    slot.program.store(child);
    slot.starter.store(self);
    return true;
  }
  return false;
}

// Takes back the note of `child`: call it once the child is ended or about to be, before it is
// reaped (once reaped, its pid may be another process's).
inline void no_longer_end_with_this_program(pid_t child) {
  using namespace started_children_detail;
  const pid_t self = ::getpid();
  for (Slot& slot : slots) {
    if (slot.starter.load() != self || slot.program.load() != child) continue;
    slot.program.store(0);
    slot.starter.store(0);
    return;
  }
}

// Starts `argv` (its first word a path) as a child that ends with this program however it ends:
// noted here, and killed by the kernel once the thread that started it ends (PR_SET_PDEATHSIG,
// which also covers this program killed outright: SIGKILL, a time limit), so start it from a
// thread that outlives it. Its standard input and output are `stdin_fd` and `stdout_fd` (-1: this
// program's); it has this program's other descriptors that are not marked close-on-exec. Answers
// its pid, or -1 when it could not be started.
inline pid_t start_ended_with_this_program(const std::vector<std::string>& argv, int stdin_fd = -1,
                                           int stdout_fd = -1) {
  if (argv.empty()) return -1;
  // Everything the child needs is made before the fork: it only calls what is safe there.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A parent gone before the request took hold leaves it to end at once.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
    if ((stdin_fd >= 0 && ::dup2(stdin_fd, STDIN_FILENO) < 0) || (stdout_fd >= 0 && ::dup2(stdout_fd, STDOUT_FILENO) < 0)) {
      ::_exit(126);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (pid > 0) (void)end_with_this_program(pid);
  return pid;
}

// Whether the process `pid` is there and not yet a zombie (a program whose parent ended is
// reaped by whichever process takes orphans, maybe never).
inline bool process_runs(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  std::FILE* f = std::fopen(path, "re");
  if (!f) return false;
  char stat[512];
  const size_t n = std::fread(stat, 1, sizeof stat - 1, f);
  std::fclose(f);
  stat[n] = '\0';
  // "pid (name) S ...": the state follows the last ')'.
  const char* close = std::strrchr(stat, ')');
  return close && close[1] == ' ' && close[2] != '\0' && close[2] != 'Z' && close[2] != 'X';
}

// Whether the process `pid` sleeps with no SIGKILL on its way: nothing will end it. One that was
// killed is gone, or has the signal pending until it runs.
inline bool asleep_and_not_killed(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", int(pid));
  std::FILE* f = std::fopen(path, "re");
  if (!f) return false;
  bool asleep = false, killed = false;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "State:", 6) == 0) asleep = std::strstr(line, "\tS (") != nullptr;
    if (std::strncmp(line, "SigPnd:", 7) == 0 || std::strncmp(line, "ShdPnd:", 7) == 0) {
      if (std::strtoull(line + 7, nullptr, 16) & (1ull << (SIGKILL - 1))) killed = true;
    }
  }
  std::fclose(f);
  return asleep && !killed;
}

// Whether the program `pid`, which a process that has ended started, ends too: looked at until it
// is gone, or sleeps on with no kill on its way (then it would run for good, and false comes at
// once). One that still runs is killed here, so that the test leaves nothing behind.
inline bool ends_with_its_starter(pid_t pid) {
  (void)eventually([&] { return !process_runs(pid) || asleep_and_not_killed(pid); });
  if (!process_runs(pid)) return true;
  ::kill(pid, SIGKILL);
  return false;
}

// The exit code of a child of run_child_that_ends that outlived its end.
inline constexpr int kOutlivedItsEnd = 93;

// What a child of run_child_that_ends started, and how it ended.
struct EndedChild {
  std::vector<pid_t> started;  // fewer than asked for when it ended before it told them all
  int status = 0;              // its wait status
};

// Runs `body` in a forked child, a test program of its own, with a function it hands the pids of
// the programs it started (`count` of them in all), before it ends itself however `body` means
// to. Answers those pids and how the child ended.
template <class Body>
EndedChild run_child_that_ends(size_t count, Body body) {
  EndedChild out;
  int fds[2];
  if (::pipe(fds) != 0) return out;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    body([&](const std::vector<pid_t>& started) {
      const ssize_t size = ssize_t(started.size() * sizeof(pid_t));
      if (::write(fds[1], started.data(), size_t(size)) != size) ::_exit(kOutlivedItsEnd - 1);
    });
    ::_exit(kOutlivedItsEnd);
  }
  ::close(fds[1]);
  if (child > 0) {
    std::vector<pid_t> told(count);
    size_t have = 0;
    while (have < count * sizeof(pid_t)) {
      const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(told.data()) + have, count * sizeof(pid_t) - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += size_t(n);
    }
    told.resize(have / sizeof(pid_t));
    out.started = std::move(told);
    while (::waitpid(child, &out.status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(fds[0]);
  return out;
}

}  // namespace vedur::test
