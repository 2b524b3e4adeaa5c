#include "os/shell/plugins/opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/runtime.h"

extern char** environ;

namespace vedur::os::shell::plugins {

namespace {

// Owns a posix_spawn file-actions object.
class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

}  // namespace

Result<pid_t> start_system_open(std::string_view target) {
  if (target.empty()) return Err("nothing to open: the target is empty");
  if (target.find('\0') != std::string_view::npos) {
    return Err("cannot open a target that holds a NUL byte");
  }
  if (target.front() == '-') {
    return Errf("refusing to open {}: a target may not begin with '-'", target);
  }
  FileActions actions;
  if (!actions.ok()) return Err("posix_spawn_file_actions_init failed");
  // Standard input and output go nowhere; standard error stays, for the handler's complaints.
  // Every other descriptor is closed in the child, whether or not it was opened close-on-exec.
  if (::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
      ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
      ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) != 0) {
    return Err("posix_spawn_file_actions failed");
  }
  posix_spawnattr_t attr;
  if (::posix_spawnattr_init(&attr) != 0) return Err("posix_spawnattr_init failed");
  // The handler starts with the default signal dispositions and an empty signal mask, whatever
  // this process blocks or ignores.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  (void)::posix_spawnattr_setsigmask(&attr, &none);
  (void)::posix_spawnattr_setsigdefault(&attr, &all);
  (void)::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = kSystemOpenProgram;
  std::string argument(target);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return Errf("cannot start {}: {}", program, std::strerror(rc));
  return pid;
}

Status wait_system_open(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Errf("waiting for {}: {}", kSystemOpenProgram, std::strerror(errno));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Ok();
    return Errf("{} exited with status {}", kSystemOpenProgram, WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return Errf("{} was ended by signal {}", kSystemOpenProgram, WTERMSIG(status));
  }
  return Errf("{} ended with wait status {}", kSystemOpenProgram, status);
}

void system_open(std::string target, std::function<void(Status)> done) {
  auto pid = start_system_open(target);
  if (!pid) {
    if (done) done(tl::unexpected(pid.error()));
    return;
  }
  // The Future is not awaited: the pool job reports through `done` (and a job that cannot run
  // reports its failure there too, through the Future's text).
  auto waited = std::make_shared<core::Future<Result<Status>>>(
      core::Runtime::global().spawn_blocking([p = *pid, done] {
        Status outcome = wait_system_open(p);
        if (done) done(outcome);
        return outcome;
      }));
  if (waited->ready()) {
    auto r = waited->get();
    if (!r) {
      // The pool never ran the wait: reap the handler here so it leaves no zombie.
      Status outcome = wait_system_open(*pid);
      if (done) done(outcome ? Status(tl::unexpected(r.error())) : outcome);
    }
  }
}

}  // namespace vedur::os::shell::plugins
