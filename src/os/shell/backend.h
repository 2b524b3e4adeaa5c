#pragma once
// A backend of the shell: the event loop, the windows and the IPC bridge to the pages. The
// headless backend keeps windows in memory and carries the IPC over a local control socket.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/config.h"
#include "core/clock.h"
#include "core/result.h"
#include "os/shell/window.h"

namespace vedur::os::shell {

struct AppCore;
struct BackendOptions;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string_view name() const = 0;

  // Starts the IPC bridge. Part of building the application; a failure fails the build.
  virtual Status start(AppCore& app) = 0;
  // Closes the IPC bridge and stops the backend's threads (bounded).
  virtual void shutdown() = 0;

  // Event loop. post/post_after are safe on any thread and answer false once the loop has
  // ended; run_loop runs on the calling thread until stop_loop.
  virtual bool post(std::function<void()> fn) = 0;
  virtual bool post_after(core::Duration delay, std::function<void()> fn) = 0;
  virtual bool is_loop_thread() const = 0;
  virtual void run_loop() = 0;
  virtual void stop_loop() = 0;

  // Windows; called on the event-loop thread.
  virtual Result<std::shared_ptr<Window>> create_window(const context::MainWindowSpec& spec) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  virtual void destroy_window(std::string_view label) = 0;

  // Sends an event with its JSON payload text to every page.
  virtual Status emit(std::string_view event, const std::string& payload_json) = 0;
};

// The backend this build runs with.
std::unique_ptr<Backend> make_backend(const BackendOptions& options);

}  // namespace vedur::os::shell
