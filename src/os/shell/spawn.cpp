#include "os/shell/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vedur::os::shell {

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

std::vector<std::string> environment_snapshot() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

Result<pid_t> start_program(std::vector<std::string> argv, const std::vector<std::string>* env) {
  if (argv.empty() || argv[0].empty()) return Err("no program to start");
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) return Errf("cannot start {}: an argument holds a NUL byte", argv[0]);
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

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  if (env) {
    env_copy = *env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), actions.get(), &attr, args.data(), env ? envp.data() : environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return Errf("cannot start {}: {}", argv[0], std::strerror(rc));
  return pid;
}

Status wait_program(pid_t pid, std::string_view name) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Errf("waiting for {}: {}", name, std::strerror(errno));
  return program_outcome(status, name);
}

std::optional<Status> try_reap_program(pid_t pid, std::string_view name) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  if (r < 0) return Status(Errf("waiting for {}: {}", name, std::strerror(errno)));
  return program_outcome(status, name);
}

Status program_outcome(int status, std::string_view name) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Ok();
    return Errf("{} exited with status {}", name, WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return Errf("{} was ended by signal {}", name, WTERMSIG(status));
  }
  return Errf("{} ended with wait status {}", name, status);
}

Status run_program(std::vector<std::string> argv, const std::vector<std::string>* env) {
  std::string name = argv.empty() ? std::string() : argv[0];
  auto pid = start_program(std::move(argv), env);
  if (!pid) return tl::unexpected(pid.error());
  return wait_program(*pid, name);
}

}  // namespace vedur::os::shell
