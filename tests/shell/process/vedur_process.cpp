#include "vedur_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "context/permissions.h"
#include "support/started_children.h"

extern char** environ;

namespace vedur::testing {

using nlohmann::json;

VedurHome::VedurHome() {
  std::string tmpl = (fs::temp_directory_path() / "vedur-proc-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  root = tmpl;
  fs::create_directories(root / "home");
  fs::create_directories(runtime());
  fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
}

VedurHome::~VedurHome() {
  std::error_code ec;
  fs::remove_all(root, ec);
}

namespace {

// The programs started and not yet destroyed, for the clients that watch them.
struct StartedPrograms {
  std::mutex mutex;
  std::vector<VedurProcess*> live;
  // Control sockets that a client waited the whole patience for: no later client waits again.
  std::set<std::string> unanswered;
};
StartedPrograms& started_programs() {
  static auto* s = new StartedPrograms();
  return *s;
}

// Whether `path` lies inside `folder` (by their texts).
bool lies_inside(const fs::path& folder, const fs::path& path) {
  const std::string f = folder.lexically_normal().string();
  const std::string p = path.lexically_normal().string();
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/';
}

// The last lines of `text`, at most about `bytes` of them.
std::string last_lines(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t from = text.size() - bytes;
  const size_t line = text.find('\n', from);
  if (line != std::string::npos && line + 1 < text.size()) from = line + 1;
  return "[...]\n" + text.substr(from);
}

}  // namespace

VedurProcess::VedurProcess(const VedurHome& home, std::vector<std::string> args,
                           std::map<std::string, std::string> extra_env, Stdio stdio)
    : home_(home.root) {
  static int counter = 0;
  ++counter;
  out_path_ = home.root / ("out-" + std::to_string(counter) + ".txt");
  err_path_ = home.root / ("err-" + std::to_string(counter) + ".txt");

  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", (home.root / "home").string()},
      {"XDG_CONFIG_HOME", (home.root / "config").string()},
      {"XDG_DATA_HOME", (home.root / "data").string()},
      {"XDG_RUNTIME_DIR", home.runtime().string()},
      {"LOCALAPPDATA", home.local().string()},
  };
  for (auto& [k, v] : extra_env) env[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings = {VEDUR_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdio.close_in) {
    posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (stdio.close_out) {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  } else if (stdio.out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdio.out_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, home.root.c_str());
  // Every signal at its default action and none blocked, whatever this test runner inherited.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, VEDUR_BINARY, &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  if (rc != 0) {
    pid_ = -1;
    status_ = 127;
  } else if (!test::end_with_this_program(pid_)) {
    ADD_FAILURE() << "more programs run at once than can be ended with this test program";
  }
  StartedPrograms& started = started_programs();
  std::lock_guard lock(started.mutex);
  started.live.push_back(this);
}

VedurProcess::~VedurProcess() {
  {
    StartedPrograms& started = started_programs();
    std::lock_guard lock(started.mutex);
    std::erase(started.live, this);
  }
  std::lock_guard lock(mutex_);
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    test::no_longer_end_with_this_program(pid_);  // it is not reaped yet: its pid is still its own
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void VedurProcess::poll_locked() {
  if (status_ || pid_ <= 0) return;
  int st = 0;
  // Seen ended before it is reaped, so that its pid, free once reaped, is no longer ours to end.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_) return;
  test::no_longer_end_with_this_program(pid_);
  if (::waitpid(pid_, &st, 0) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::optional<int> VedurProcess::ended() {
  std::lock_guard lock(mutex_);
  poll_locked();
  return status_;
}

std::optional<std::string> VedurProcess::end_report() {
  const auto status = ended();
  if (!status) return std::nullopt;
  const std::string how = *status > 128 ? "was ended by signal " + std::to_string(*status - 128) + " (" +
                                              strsignal(*status - 128) + ")"
                                        : "ended with exit status " + std::to_string(*status);
  return "vedur (process " + std::to_string(pid_) + ") " + how + "; the end of its standard error:\n" +
         last_lines(err(), 3000);
}

bool VedurProcess::eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  bool gone = false;
  const bool held = test::eventually(
      [&] {
        if (pred()) return true;
        gone = ended().has_value();
        return gone;
      },
      bound);
  if (held && !gone) return true;
  if (gone && pred()) return true;  // what it left behind holds
  if (gone) ADD_FAILURE() << "the program ended before the condition held: " << *end_report();
  return false;
}

std::optional<int> VedurProcess::wait(std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (auto status = ended()) return status;
    if (unanswered_.load()) {
      // A program that never answered on its control socket has had its patience already.
      ADD_FAILURE() << "vedur did not end: it never answered on its control socket, and still runs";
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "vedur did not end in time";
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string VedurProcess::state_report() {
  if (auto report = end_report()) return *report;
  return "vedur (process " + std::to_string(pid_) + ") still runs; the end of its standard error:\n" +
         last_lines(err(), 3000);
}

namespace {

// With the started programs' lock held: the programs behind `socket`.
std::vector<VedurProcess*> behind_locked(StartedPrograms& started, const fs::path& socket) {
  std::vector<VedurProcess*> behind;
  for (VedurProcess* p : started.live) {
    if (lies_inside(p->home(), socket)) behind.push_back(p);
  }
  return behind;
}

std::string reports_of(const std::vector<VedurProcess*>& programs) {
  std::string reports;
  for (VedurProcess* p : programs) reports += (reports.empty() ? "" : "\n") + p->state_report();
  return reports;
}

}  // namespace

std::string gave_up_on(const fs::path& socket) {
  StartedPrograms& started = started_programs();
  std::lock_guard lock(started.mutex);
  started.unanswered.insert(socket.string());
  const auto behind = behind_locked(started, socket);
  for (VedurProcess* p : behind) p->unanswered_.store(true);
  return reports_of(behind);
}

std::string states_behind(const fs::path& socket) {
  StartedPrograms& started = started_programs();
  std::lock_guard lock(started.mutex);
  return reports_of(behind_locked(started, socket));
}

namespace {

// Whether a client waited the patience for `socket` already.
bool gave_up_on_before(const fs::path& socket) {
  StartedPrograms& started = started_programs();
  std::lock_guard lock(started.mutex);
  return started.unanswered.contains(socket.string());
}

}  // namespace

EndProbe processes_behind(const fs::path& socket) {
  return [socket]() -> std::optional<std::string> {
    StartedPrograms& started = started_programs();
    std::lock_guard lock(started.mutex);
    std::string reports;
    for (VedurProcess* p : started.live) {
      if (!lies_inside(p->home(), socket)) continue;
      auto report = p->end_report();
      if (!report) return std::nullopt;  // one of them runs
      reports += (reports.empty() ? "" : "\n") + *report;
    }
    if (reports.empty()) return std::nullopt;
    return reports;
  };
}

namespace {

// The state letter of the task whose /proc stat file is `stat_path`; none when it cannot be read.
std::optional<char> task_state(const std::string& stat_path) {
  std::ifstream in(stat_path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "tid (name) S ...": the state follows the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

}  // namespace

std::optional<WorkSeen> work_of(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // "pid (name) state ppid ...": utime and stime are the 12th and 13th fields after the name.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i == 12) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 13) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (!fields) return std::nullopt;
  WorkSeen seen;
  seen.count = utime + stime;
  std::ifstream io(proc + "/io");
  std::string key;
  uint64_t bytes = 0;
  while (io >> key >> bytes) {
    if (key == "rchar:" || key == "wchar:") seen.count += bytes;
  }
  // Running or ready to run: at work, however long the machine keeps it from showing it.
  std::error_code ec;
  for (fs::directory_iterator task(proc + "/task", ec), end; !ec && task != end && !seen.busy; task.increment(ec)) {
    seen.busy = task_state(task->path().string() + "/stat") == 'R';
  }
  return seen;
}

WorkProbe work_behind(const fs::path& socket) {
  return [socket]() -> std::optional<WorkSeen> {
    StartedPrograms& started = started_programs();
    std::lock_guard lock(started.mutex);
    std::optional<WorkSeen> sum;
    for (VedurProcess* p : behind_locked(started, socket)) {
      if (p->pid() <= 0) continue;
      if (auto work = work_of(p->pid())) {
        if (!sum) sum = WorkSeen{};
        sum->count += work->count;
        sum->busy = sum->busy || work->busy;
      }
    }
    return sum;
  };
}

std::string VedurProcess::out() const { return slurp(out_path_); }
std::string VedurProcess::err() const { return slurp(err_path_); }

ControlClient::ControlClient(const fs::path& socket, std::chrono::seconds bound)
    : ControlClient(socket, processes_behind(socket), bound) {}

ControlClient::ControlClient(const fs::path& socket, EndProbe ended, std::chrono::seconds bound)
    : ended_(std::move(ended)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = socket.string();
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  // One bound for the connection and the greeting: a program that hangs at start costs it once,
  // and once only: a later client of a socket that never answered does not wait again.
  const bool waited_before = gave_up_on_before(socket);
  const auto deadline = std::chrono::steady_clock::now() + (waited_before ? std::chrono::seconds(0) : bound);
  while (true) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    ::close(fd_);
    fd_ = -1;
    if (auto end = program_end()) {
      ADD_FAILURE() << "no control socket at " << path << ": " << *end;
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "no control socket at " << path
                    << (waited_before ? " (an earlier client waited the patience for it)" : "") << "\n"
                    << gave_up_on(socket);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto hello = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
  if (!hello && !program_end()) {
    ADD_FAILURE() << "no greeting on the control socket at " << path << "\n" << gave_up_on(socket);
  } else {
    EXPECT_TRUE(hello.has_value()) << "no greeting on the control socket" << end_note();
  }
  if (hello) hello_ = *hello;
}

std::optional<std::string> ControlClient::program_end() {
  if (!end_ && ended_) end_ = ended_();
  return end_;
}

std::string ControlClient::end_note() {
  auto end = program_end();
  return end ? "\n" + *end : "";
}

ControlClient::~ControlClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<json> ControlClient::read_line(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    size_t nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      return json::parse(line);
    }
    scanned_ = buffer_.size();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (fd_ < 0) return std::nullopt;
    // In slices, so that a program that ended (and left its socket to a child) is noticed.
    pollfd p{fd_, POLLIN, 0};
    const int slice = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 100));
    const int ready = ::poll(&p, 1, slice);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) {
      if (left.count() <= 0 || program_end()) return std::nullopt;
      continue;
    }
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

bool ControlClient::write_all(const std::string& text) {
  if (fd_ < 0) {
    ADD_FAILURE() << "not connected to the control socket" << end_note();
    return false;
  }
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      const std::string why = n < 0 ? std::strerror(errno) : "nothing taken";
      ADD_FAILURE() << "sending to the control socket failed after " << sent << " bytes: " << why << end_note();
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

int ControlClient::send_message(json message) {
  int id = next_id_++;
  message["id"] = id;
  write_all(message.dump() + "\n");
  return id;
}

void ControlClient::send_raw(const std::string& text) { (void)write_all(text); }

json ControlClient::exchange(json message) {
  int id = next_id_++;
  message["id"] = id;
  return send_text(message.dump() + "\n", id);
}

json ControlClient::send_text(const std::string& text, const json& id) {
  if (!write_all(text)) return json{{"type", "none"}};
  for (;;) {
    auto reply = read_line(std::chrono::milliseconds(test::kPatience));
    if (!reply) {
      ADD_FAILURE() << "no answer to " << text.substr(0, 200) << end_note();
      return json{{"type", "none"}};
    }
    if ((*reply)["type"] == "event") {
      events_.push_back(*reply);
      continue;
    }
    if (reply->value("id", json()) == id) return *reply;
  }
}

int ControlClient::send(const std::string& cmd, const json& args) {
  return send_message(json{{"cmd", cmd}, {"args", args}});
}

std::optional<json> ControlClient::next_line(std::chrono::seconds bound) {
  auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(bound));
  if (!line) tell_end();
  return line;
}

void ControlClient::tell_end() {
  // Not a failure of its own (a test may wait for the end): the test's own check fails, and
  // its output says how the program ended.
  if (end_told_) return;
  if (auto end = program_end()) {
    end_told_ = true;
    std::cerr << "The program behind the control socket has ended: " << *end << std::endl;
  }
}

json ControlClient::call(const std::string& cmd, const json& args) {
  return exchange(json{{"cmd", cmd}, {"args", args}});
}

json ControlClient::call_raw(const std::string& cmd, const std::string& body_base64,
                             const json& headers) {
  return exchange(json{{"cmd", cmd}, {"body", body_base64}, {"headers", headers}});
}

json ControlClient::op(const std::string& op, json fields) {
  fields["op"] = op;
  return exchange(std::move(fields));
}

std::optional<json> ControlClient::event(const std::string& name, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if ((*it)["event"] == name) {
        json e = *it;
        events_.erase(it);
        return e;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) {
      tell_end();
      return std::nullopt;
    }
    if ((*line)["type"] == "event") events_.push_back(*line);
  }
}

std::vector<json> ControlClient::events_so_far(const std::string& name) {
  // Take in whatever has arrived already.
  while (auto line = read_line(std::chrono::milliseconds(0))) {
    if ((*line)["type"] == "event") events_.push_back(*line);
  }
  std::vector<json> out;
  for (auto& e : events_) {
    if (e["event"] == name) out.push_back(e);
  }
  return out;
}

std::map<std::string, json> call_admitted_keys(ControlClient& client, const std::vector<std::string>& skip) {
  std::map<std::string, json> replies;
  for (const auto& [key, grants] : context::build_allowed_commands()) {
    if (key == "plugin:process|exit" || key == "plugin:process|restart" || key == "plugin:window|close") continue;
    if (std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
    replies[key] = client.call(key);
  }
  return replies;
}

void expect_admitted_keys_answer(const std::map<std::string, json>& replies) {
  std::map<std::string, std::string> unavailable;
  for (const auto& [key, reply] : replies) {
    for (const char* unbuilt : {"plugin:image|", "plugin:menu|", "plugin:tray|", "plugin:resources|"}) {
      if (key.starts_with(unbuilt)) unavailable[key] = key + " is not available in this build yet";
    }
  }
  for (const char* key : {"plugin:app|register_listener", "plugin:app|remove_listener", "plugin:window|activity_name",
                          "plugin:window|scene_identifier"}) {
    unavailable[key] = std::string(key) + " is not available on this desktop";
  }
  unavailable["plugin:webview|internal_toggle_devtools"] =
      "plugin:webview|internal_toggle_devtools: the developer tools are turned off";
  for (const auto& [key, reply] : replies) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(reply["type"] == "resolve" || reply["type"] == "reject") << reply.dump();
    auto named = unavailable.find(key);
    if (reply["type"] == "resolve") {
      EXPECT_EQ(named, unavailable.end()) << "answers a value: " << reply.dump();
      continue;
    }
    const std::string error = reply.value("error", json()).dump();
    EXPECT_NE(reply["error"], "Command " + key + " not found");
    EXPECT_NE(reply["error"], "Command " + key + " not allowed by ACL");
    if (named != unavailable.end()) {
      EXPECT_EQ(reply["error"], named->second);
    } else {
      EXPECT_EQ(error.find("not available"), std::string::npos) << error;
    }
  }
}

json value(const json& reply) {
  EXPECT_EQ(reply["type"], "resolve") << reply.dump();
  return reply.value("value", json());
}

}  // namespace vedur::testing
