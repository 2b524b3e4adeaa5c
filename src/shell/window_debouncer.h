#pragma once
// Window-state saves after moves and resizes: every move or resize sends a notice, and the
// debouncer's thread posts one save to the event loop 1 second after the last notice of a
// burst, however long the burst lasts.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/result.h"
#include "core/thread.h"
#include "os/shell/app.h"

namespace vedur::shell {

// The quiet time after the last notice before the save.
inline constexpr core::Duration kWindowStateQuiet = std::chrono::seconds(1);

class WindowStateDebouncer {
 public:
  // Posts the save of the kept notice's application to the event loop; a failure to post is
  // the poster's to drop.
  using Post = std::function<void(const os::shell::AppHandle&)>;

  // Starts the thread (unnamed, the default stack). Fails with the system's error text.
  static Result<std::shared_ptr<WindowStateDebouncer>> start(core::Clock& clock, Post post);
  ~WindowStateDebouncer();

  // Sends one notice; false once the debouncer is closed.
  bool notify(os::shell::AppHandle app);
  // Closes the channel: a kept notice is still saved, then the thread ends. Waits for it until
  // `bound` has passed; answers whether it ended.
  bool close(core::Duration bound);
  // Notices sent and not yet taken by the thread.
  size_t queued() const;

 private:
  struct Channel {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<os::shell::AppHandle> notices;
    bool closed = false;
    core::StopFlag stop = core::make_stop_flag();
  };
  static void run(Channel& channel, core::Clock& clock, const Post& post);

  WindowStateDebouncer() = default;
  std::shared_ptr<Channel> channel_;
  core::Thread thread_;
};

// The process's debouncer, started by the first move or resize (a thread that cannot start is
// an unexpected fatal error); later calls answer the same one. Its saves run
// save_main_window_state on the event loop.
std::shared_ptr<WindowStateDebouncer> start_window_state_debouncer();

// The exit path: closes the process's debouncer and waits for its thread (bounded). A later
// start makes a new one.
void stop_window_state_debouncer(core::Duration bound = std::chrono::seconds(2));

// The clock the process's debouncer is started with (the machine's clock by default). Tests
// set a virtual one before the first notice.
void set_window_state_clock(core::Clock* clock);

}  // namespace vedur::shell
