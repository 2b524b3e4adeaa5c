#pragma once
// The opener: hands a URL or a path to the desktop's default handler. The handler program
// ("xdg-open", found on PATH) is started directly with an argument list, so no shell ever reads
// the target: spaces, quotes, ';', "$(...)" and line breaks reach it as they are. It inherits
// no descriptor of this process but standard error (standard input and output are /dev/null).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "core/result.h"
#include "os/shell/plugins/core_modules.h"

namespace vedur::os::shell::plugins {

inline constexpr const char* kSystemOpenProgram = "xdg-open";

// The longest URL a page may ask to open: more than any handler takes as its argument (at most 32
// pages, see handler_target_room()), which refuses a longer one with its own size and limit.
inline constexpr size_t kMaxOpenUrlBytes = size_t{256} << 10;

// Starts the handler for `target` and answers its process id. Refused without starting
// anything: an empty target, one holding a NUL byte, one that begins with '-' (the handler
// would read it as an option), and one longer than handler_target_room() (the system would
// refuse to start the handler with it: "Argument list too long").
Result<pid_t> start_system_open(std::string_view target);

// The most bytes a target may hold for a handler started now. The system takes a single
// argument of at most 32 pages with its terminating NUL (131,071 bytes of text with 4 KiB
// pages); all arguments and the environment together (each with its NUL and its pointer) get a
// quarter of the stack limit, at most 6 MiB and at least 128 KiB, less what the handler's own
// path takes (room is kept for a path of PATH_MAX bytes, twice over, and an interpreter line,
// for a handler that is a script). With a large environment the second is the smaller.
size_t handler_target_room();

// Waits for a started handler: Ok when it exited with status 0, else an error that names the
// status or the signal that ended it.
Status wait_system_open(pid_t pid);

// How many handlers may be alive at once, how many targets may wait for one of them, and how
// many bytes the waiting targets may hold together (none by default: the application sets its
// own).
struct HandlerLimits {
  size_t running = 16;
  size_t waiting = 1024;
  size_t waiting_bytes = SIZE_MAX;
};
// The limits system_open keeps (tests may lower them).
HandlerLimits handler_limits();
void set_handler_limits(HandlerLimits limits);

// The handlers now: alive (started and not yet reaped), targets waiting for a turn and the
// bytes they hold; and the opens refused so far because the waiting ones were full.
struct HandlerCounts {
  size_t running = 0;
  size_t waiting = 0;
  size_t waiting_bytes = 0;
  size_t refused = 0;
};
HandlerCounts handler_counts();

// Opens each of `targets` with its own handler, as handler_limits allow: at most `running`
// handlers are alive at once and the others wait their turn in order. One thread
// ("opener-reaper", started while there is work) starts the handlers and reaps each as it ends,
// so a slow handler holds no thread of the program's pools. `done` (may be empty) receives each
// target's outcome (with its index), on that thread. Refused, with nothing started, when a
// target would be refused by start_system_open or when the targets would not all fit among the
// waiting ones, by count or by bytes (that refusal is counted and logged); an exit (the
// program's threads are stopped) answers the waiting ones with "the application is shutting
// down".
Status system_open_each(std::vector<std::string> targets, std::function<void(size_t, Status)> done);

// One target: system_open_each with a single target; a refusal reaches `done` too, on the
// calling thread.
void system_open(std::string target, std::function<void(Status)> done);

// What the page may open. The application fills it from its permission tables; the opener
// asks it before every open and opens only what it admits. `app` is the application the call
// names (none: the desktop's default handler).
class OpenerLimits {
 public:
  virtual ~OpenerLimits() = default;
  // Whether `url` may be opened; it is opened exactly as given.
  virtual bool admit_url(const CommandRequest& call, std::string_view url,
                         std::optional<std::string_view> app) const = 0;
  // The path to open in place of `path` (its canonical form), or an error when it may not be
  // opened or cannot be resolved.
  virtual Result<std::string> admit_path(const CommandRequest& call, std::string_view path,
                                         std::optional<std::string_view> app) const = 0;
};

// The opener facility's page commands, each answered when the handler has finished:
//   "plugin:opener|open_url" {url, with?}     -> null, or "Not allowed to open url {url}{ with app}"
//   "plugin:opener|open_path" {path, with?}   -> null, or "Not allowed to open path {path}{ with app}"
//       (the path is opened in the canonical form the limits answer)
// Without limits nothing is admitted.
//   "plugin:opener|reveal_item_in_dir" {path} or {paths: [...]} -> null: opens the folder that
//       holds each item (the item itself is not selected); an item that does not exist is refused.
// A handler that fails rejects with its error text. Handlers run as system_open_each allows
// (a call waits its turn while others run; one that would not fit among the waiting ones, by
// count or by bytes, or whose target is too long to hand to a handler, is refused at once, with
// nothing started).
class OpenerPlugin final : public CoreModule {
 public:
  explicit OpenerPlugin(std::shared_ptr<const OpenerLimits> limits) : limits_(std::move(limits)) {}
  std::string_view name() const override { return "opener"; }
  // A URL of at most kMaxOpenUrlBytes, a path (and "paths" joined) of at most kMaxPathBytes.
  std::span<const ArgBound> arg_bounds(std::string_view command) const override;
  bool command(std::string_view command, CommandRequest& request) override;

 private:
  std::shared_ptr<const OpenerLimits> limits_;
};

// The opener's page script: a primary-button click, without Alt or Meta and not already
// handled by the page, on a link (the nearest anchor on the click's path) whose target is
// "_blank" or that is clicked with Ctrl or Shift held, and whose protocol is "http:", "https:",
// "mailto:" or "tel:", is taken from the page and opened with "plugin:opener|open_url".
std::string_view opener_page_script();

}  // namespace vedur::os::shell::plugins
