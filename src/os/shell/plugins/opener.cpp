#include "os/shell/plugins/opener.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "core/thread.h"
#include "os/shell/exit_text.h"
#include "os/shell/plugins/path_module.h"
#include "os/shell/spawn.h"

extern char** environ;

namespace vedur::os::shell::plugins {

namespace {

constexpr const char* kOpenerLogTarget = "app_lib::os::shell::opener";

// What the system allows a program it starts (execve): one argument of at most 32 pages with
// its NUL; all arguments and environment entries, each with its NUL and its pointer, and the
// program's path within a quarter of the stack limit, at most 6 MiB and at least 128 KiB.
constexpr size_t kArgumentPages = 32;
constexpr size_t kArgumentsMost = size_t{6} << 20;
constexpr size_t kArgumentsLeast = size_t{128} << 10;
// Kept for the handler's path (up to PATH_MAX), and for a script handler its path again and its
// interpreter line (the system reads at most 256 bytes of it).
constexpr size_t kHandlerPathRoom = 2 * PATH_MAX + 256;

size_t page_size() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

// The bytes of all arguments and environment entries together that the system allows now.
size_t arguments_room() {
  rlimit stack{};
  size_t quarter = kArgumentsMost;
  if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY) {
    quarter = static_cast<size_t>(std::min<rlim_t>(stack.rlim_cur / 4, kArgumentsMost));
  }
  return std::max(quarter, kArgumentsLeast);
}

// Why a target cannot be handed to the handler, or none.
std::optional<std::string> refusal_of(std::string_view target) {
  if (target.empty()) return "nothing to open: the target is empty";
  if (target.find('\0') != std::string_view::npos) return "cannot open a target that holds a NUL byte";
  if (target.front() == '-') return fmt::format("refusing to open {}: a target may not begin with '-'", target);
  if (const size_t room = handler_target_room(); target.size() > room) {
    return fmt::format("cannot open a target of {} bytes: the desktop's handler takes one of at most {} bytes "
                       "(Argument list too long)",
                       target.size(), room);
  }
  return std::nullopt;
}

}  // namespace

size_t handler_target_room() {
  const size_t one_argument = kArgumentPages * page_size() - 1;
  // The handler's arguments: its name and the target, and its environment (this process's).
  size_t used = 2 * sizeof(char*) + std::char_traits<char>::length(kSystemOpenProgram) + 1 + 1 +
                kHandlerPathRoom;
  for (char** e = environ; e && *e; ++e) used += std::char_traits<char>::length(*e) + 1 + sizeof(char*);
  const size_t all = arguments_room();
  const size_t left = all > used ? all - used : 0;
  return std::min(one_argument, left);
}

Result<pid_t> start_system_open(std::string_view target) {
  if (auto refused = refusal_of(target)) return Err(std::move(*refused));
  return start_program({kSystemOpenProgram, std::string(target)});
}

Status wait_system_open(pid_t pid) { return wait_program(pid, kSystemOpenProgram); }

namespace {

// The handlers of system_open: the targets waiting for a turn, the handlers alive, and the one
// thread that starts and reaps them while there is any.
class HandlerQueue {
 public:
  static HandlerQueue& global() {
    static auto* queue = new HandlerQueue();  // its thread may outlive main
    return *queue;
  }

  Status submit(std::vector<std::string> targets, std::function<void(size_t, Status)> done);
  HandlerCounts counts() {
    std::lock_guard lock(mutex_);
    return {running_.size(), waiting_.size(), waiting_bytes_, refused_};
  }
  HandlerLimits limits() {
    std::lock_guard lock(mutex_);
    return limits_;
  }
  void set_limits(HandlerLimits limits) {
    {
      std::lock_guard lock(mutex_);
      limits_ = limits;
    }
    wake();
  }

 private:
  struct Job {
    std::string target;
    size_t bytes = 0;  // the target's, counted in waiting_bytes_ while it waits
    std::function<void(Status)> done;
  };
  struct Running {
    pid_t pid = -1;
    int pidfd = -1;  // -1: looked at every 50 ms instead (no process descriptors here)
    std::function<void(Status)> done;
  };
  using Answers = std::vector<std::pair<std::function<void(Status)>, Status>>;

  HandlerQueue() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void wake() {
    const uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  }
  // With the lock held: starts handlers while the limit allows; failed starts are answered.
  void start_waiting_locked(Answers& answers);
  // With the lock held: reaps the handlers that have ended.
  void reap_locked(Answers& answers);
  void run(const core::StopFlag& stop);

  std::mutex mutex_;
  HandlerLimits limits_;
  std::deque<Job> waiting_;
  size_t waiting_bytes_ = 0;  // of the targets in waiting_
  size_t refused_ = 0;        // opens refused because the waiting ones were full
  std::vector<Running> running_;
  bool thread_alive_ = false;
  const int wake_fd_;
};

Status HandlerQueue::submit(std::vector<std::string> targets, std::function<void(size_t, Status)> done) {
  for (const auto& t : targets) {
    if (auto refused = refusal_of(t)) return Err(std::move(*refused));
  }
  {
    std::unique_lock lock(mutex_);
    // The targets past the free turns wait, with what waits already (which takes its turns first).
    const size_t taken = running_.size() + waiting_.size();
    const size_t free_turns = limits_.running > taken ? limits_.running - taken : 0;
    const size_t new_waiting = targets.size() > free_turns ? targets.size() - free_turns : 0;
    size_t new_bytes = 0;
    for (size_t i = targets.size() - new_waiting; i < targets.size(); ++i) new_bytes += targets[i].size();
    if (waiting_.size() + new_waiting > limits_.waiting ||
        (new_waiting > 0 && new_bytes > limits_.waiting_bytes - std::min(waiting_bytes_, limits_.waiting_bytes))) {
      ++refused_;
      const std::string most = limits_.waiting_bytes == SIZE_MAX
                                   ? fmt::format("{} and {}", limits_.running, limits_.waiting)
                                   : fmt::format("{}, {} and {} bytes", limits_.running, limits_.waiting,
                                                 limits_.waiting_bytes);
      std::string busy = fmt::format("the desktop's handler is busy: {} handlers run and {} opens wait holding {} "
                                     "bytes (at most {}); try again once they have ended",
                                     running_.size(), waiting_.size(), waiting_bytes_, most);
      lock.unlock();
      LOG_WARN(kOpenerLogTarget, "{} opens refused: {}", targets.size(), busy);
      return Err(std::move(busy));
    }
    for (size_t i = 0; i < targets.size(); ++i) {
      const size_t bytes = targets[i].size();
      waiting_bytes_ += bytes;
      waiting_.push_back(Job{std::move(targets[i]), bytes, [done, i](Status s) {
                               if (done) done(i, std::move(s));
                             }});
    }
    if (!thread_alive_) {
      auto stop = core::make_stop_flag();
      auto thread = core::Thread::spawn("opener-reaper", [this, stop] { run(stop); },
                                        core::ThreadOptions{0, stop, [this] { wake(); }});
      if (!thread) {
        for (size_t i = 0; i < targets.size(); ++i) {
          waiting_bytes_ -= waiting_.back().bytes;
          waiting_.pop_back();
        }
        return Errf("the desktop's handler cannot be started: {}", thread.error());
      }
      thread->detach();
      thread_alive_ = true;
    }
  }
  wake();
  return Ok();
}

void HandlerQueue::start_waiting_locked(Answers& answers) {
  while (running_.size() < limits_.running && !waiting_.empty()) {
    Job job = std::move(waiting_.front());
    waiting_.pop_front();
    waiting_bytes_ -= job.bytes;
    auto pid = start_program({kSystemOpenProgram, job.target});
    if (!pid) {
      answers.emplace_back(std::move(job.done), Status(tl::unexpected(pid.error())));
      continue;
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    running_.push_back(Running{*pid, pidfd, std::move(job.done)});
  }
}

void HandlerQueue::reap_locked(Answers& answers) {
  for (auto it = running_.begin(); it != running_.end();) {
    auto outcome = try_reap_program(it->pid, kSystemOpenProgram);
    if (!outcome) {
      ++it;
      continue;
    }
    if (it->pidfd >= 0) ::close(it->pidfd);
    answers.emplace_back(std::move(it->done), std::move(*outcome));
    it = running_.erase(it);
  }
}

void HandlerQueue::run(const core::StopFlag& stop) {
  std::vector<pollfd> fds;
  for (;;) {
    Answers answers;
    bool done = false;
    bool look_often = false;
    {
      std::lock_guard lock(mutex_);
      reap_locked(answers);
      if (core::stop_requested(stop)) {
        // The program ends: what waits never starts, and nobody waits for what runs.
        const Status ending = Err(std::string(kShuttingDownText));
        for (auto& job : waiting_) answers.emplace_back(std::move(job.done), ending);
        for (auto& r : running_) {
          if (r.pidfd >= 0) ::close(r.pidfd);
          answers.emplace_back(std::move(r.done), ending);
        }
        waiting_.clear();
        waiting_bytes_ = 0;
        running_.clear();
      } else {
        start_waiting_locked(answers);
      }
      if (running_.empty() && waiting_.empty()) {
        thread_alive_ = false;
        done = true;
      } else {
        fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
        // Without a wake-up descriptor (or a process descriptor) the thread looks again soon.
        look_often = wake_fd_ < 0;
        for (const auto& r : running_) {
          if (r.pidfd >= 0) fds.push_back(pollfd{r.pidfd, POLLIN, 0});
          else look_often = true;
        }
      }
    }
    for (auto& [answer, outcome] : answers) {
      if (answer) answer(std::move(outcome));
    }
    if (done) return;
    (void)::poll(fds.data(), fds.size(), look_often ? 50 : -1);
    uint64_t drained = 0;
    while (::read(wake_fd_, &drained, sizeof drained) > 0) {
    }
  }
}

}  // namespace

HandlerLimits handler_limits() { return HandlerQueue::global().limits(); }

void set_handler_limits(HandlerLimits limits) { HandlerQueue::global().set_limits(limits); }

HandlerCounts handler_counts() { return HandlerQueue::global().counts(); }

Status system_open_each(std::vector<std::string> targets, std::function<void(size_t, Status)> done) {
  return HandlerQueue::global().submit(std::move(targets), std::move(done));
}

void system_open(std::string target, std::function<void(Status)> done) {
  std::vector<std::string> one;
  one.push_back(std::move(target));
  auto queued = system_open_each(std::move(one), [done](size_t, Status s) {
    if (done) done(std::move(s));
  });
  if (!queued && done) done(queued);
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kLinkScript = R"JS((function () {
  'use strict';
  const ipc = window.__VEDUR_IPC__;
  if (!ipc) return;
  const invoke = ipc.invoke;
  const opened = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    const path = typeof e.composedPath === 'function' ? e.composedPath() : [];
    let a = null;
    for (const node of path) {
      if (node instanceof HTMLAnchorElement) { a = node; break; }
    }
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href, document.baseURI); } catch (err) { return; }
    if (!opened.includes(url.protocol)) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(function (err) { console.error(err); });
  });
})();
)JS";

// The call's text member `name`, or an error.
Result<std::string> text_member(const json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) return Errf("missing field `{}`", name);
  if (!it->is_string()) return Errf("`{}` must be a text", name);
  return it->get<std::string>();
}

// The application a call names in "with" (none when absent or null).
Result<std::optional<std::string>> named_app(const json& args) {
  auto it = args.find("with");
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Err("`with` must be a text");
  return std::optional<std::string>(it->get<std::string>());
}

// " with {app}" for a call that names an application, else "".
std::string with_suffix(const std::optional<std::string>& app) {
  return app ? " with " + core::echo_start(*app) : std::string();
}

std::optional<std::string_view> view_of(const std::optional<std::string>& app) {
  return app ? std::optional<std::string_view>(*app) : std::nullopt;
}

void answer_when_done(Responder responder, std::string target) {
  system_open(std::move(target), [responder](Status s) mutable {
    if (s) {
      responder.resolve_json("null");
    } else {
      responder.reject(json(s.error()));
    }
  });
}

}  // namespace

std::string_view opener_page_script() { return kLinkScript; }

std::span<const ArgBound> OpenerPlugin::arg_bounds(std::string_view) const {
  static constexpr ArgBound kBounds[] = {
      {"url", kMaxOpenUrlBytes},
      {"path", kMaxPathBytes},
      {"paths", kMaxPathBytes, ArgMeasure::Joined},
  };
  return kBounds;
}

bool OpenerPlugin::command(std::string_view command, CommandRequest& request) {
  if (command != "open_url" && command != "open_path" && command != "reveal_item_in_dir") return false;
  static const json kEmpty = json::object();
  const auto* given = std::get_if<json>(&request.payload);
  const json& args = given && given->is_object() ? *given : kEmpty;
  Responder responder = request.responder;
  auto reject = [&](const std::string& text) {
    responder.reject(json(text));
    return true;
  };

  if (command == "open_url") {
    auto url = text_member(args, "url");
    if (!url) return reject(url.error());
    auto app = named_app(args);
    if (!app) return reject(app.error());
    if (!limits_ || !limits_->admit_url(request, *url, view_of(*app))) {
      return reject(fmt::format("Not allowed to open url {}{}", core::echo_start(*url), with_suffix(*app)));
    }
    answer_when_done(responder, *url);
    return true;
  }

  if (command == "open_path") {
    auto path = text_member(args, "path");
    if (!path) return reject(path.error());
    auto app = named_app(args);
    if (!app) return reject(app.error());
    Result<std::string> admitted = limits_ ? limits_->admit_path(request, *path, view_of(*app))
                                           : Result<std::string>(Err("no limits"));
    if (!admitted) {
      return reject(fmt::format("Not allowed to open path {}{}", core::echo_start(*path), with_suffix(*app)));
    }
    answer_when_done(responder, *admitted);
    return true;
  }

  // reveal_item_in_dir
  std::vector<std::string> items;
  if (auto paths = args.find("paths"); paths != args.end()) {
    if (!paths->is_array()) return reject("`paths` must be a list of texts");
    for (const auto& p : *paths) {
      if (!p.is_string()) return reject("`paths` must be a list of texts");
      items.push_back(p.get<std::string>());
    }
  } else {
    auto path = text_member(args, "path");
    if (!path) return reject(path.error());
    items.push_back(*path);
  }
  if (items.empty()) return reject("no item to reveal");
  std::vector<std::string> folders;
  for (const auto& item : items) {
    std::error_code ec;
    fs::path p(item);
    if (!p.is_absolute() || !fs::exists(p, ec)) {
      return reject(fmt::format("cannot reveal {}: no such item", core::echo_start(item)));
    }
    std::string folder = p.lexically_normal().parent_path().string();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  // One handler per folder; the answer is the first failure, else null, once all have ended.
  // All of them fit among the waiting opens, or none is started.
  struct Pending {
    std::mutex mutex;
    size_t left;
    Status first = Ok();
  };
  auto pending = std::make_shared<Pending>();
  pending->left = folders.size();
  auto queued = system_open_each(std::move(folders), [pending, responder](size_t, Status s) mutable {
    std::lock_guard lock(pending->mutex);
    if (pending->first && !s) pending->first = s;
    if (--pending->left > 0) return;
    if (pending->first) {
      responder.resolve_json("null");
    } else {
      responder.reject(json(pending->first.error()));
    }
  });
  if (!queued) return reject(queued.error());
  return true;
}

}  // namespace vedur::os::shell::plugins
