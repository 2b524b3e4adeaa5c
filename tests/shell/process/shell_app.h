#pragma once
// The program's application in this test process: configured as run configures it, on the
// headless backend, with its event loop on a thread of its own, its folders in a private tree
// and its tray on the in-memory tray host. Commands and events go over its control socket.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "os/shell/app.h"
#include "os/shell/headless/backend.h"
#include "support/wait.h"
#include "vedur_process.h"

namespace vedur::testing {

class ShellApp {
 public:
  // `tray_host`: whether a notification-area host runs.
  explicit ShellApp(const VedurHome& home, bool tray_host = true);
  ~ShellApp();

  // Whether the application was built and finished its setup (a test stops at a false one).
  bool started() const { return client_ != nullptr; }
  os::shell::AppHandle& app() { return handle_; }
  ControlClient& client();
  // Waits for the application to end; its exit code (none when it did not end in time).
  std::optional<int> wait_exit(std::chrono::seconds bound = test::kPatience);

  // Runs `fn` on the event loop and answers its result. Throws (the test fails) when the loop
  // does not run it: it had ended, or ended first.
  template <class F>
  auto on_loop(F fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    // The loop holds the only other reference: dropped unrun, the result is a broken promise.
    const bool posted = handle_.run_on_main_thread([task] { (*task)(); });
    EXPECT_TRUE(posted) << "the event loop is not running";
    task.reset();
    return result.get();
  }

  std::shared_ptr<os::shell::Window> main_window() {
    return on_loop([this] { return handle_.window("main"); });
  }
  std::shared_ptr<os::shell::headless::HeadlessWebView> main_view();

  std::string log() const;

 private:
  std::map<std::string, std::optional<std::string>> saved_env_;
  std::unique_ptr<os::shell::App> app_;
  os::shell::AppHandle handle_;
  std::thread loop_;
  std::promise<int> exit_;
  std::future<int> exited_;
  std::optional<int> exit_code_;
  std::atomic<bool> loop_ended_{false};
  std::atomic<int> loop_exit_code_{0};
  std::unique_ptr<ControlClient> client_;
  const VedurHome& home_;
};

}  // namespace vedur::testing
