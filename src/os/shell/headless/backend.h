#pragma once
// The headless backend: its own event loop on the main thread (a queue of closures plus
// timers), windows kept in memory, and the IPC bridge on a local control socket that carries
// the pages' command calls, answers, channel messages and events as JSON lines (README.md,
// "Driving Vedur over its control socket").

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "os/shell/app.h"
#include "os/shell/backend.h"
#include "os/shell/headless/control_server.h"

namespace vedur::os::shell::headless {

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(std::string label, WindowState initial)
      : label_(std::move(label)), state_(initial) {}
  const std::string& label() const override { return label_; }
  WindowState state() const override;
  Status show() override;
  Status hide() override;
  Status minimize() override;
  Status unminimize() override;
  Status set_focus() override;
  void blur();

 private:
  std::string label_;
  mutable std::mutex mutex_;
  WindowState state_;
};

class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(BackendOptions options);
  ~HeadlessBackend() override;

  std::string_view name() const override { return "headless"; }
  Status start(AppCore& app) override;
  void shutdown() override;

  bool post(std::function<void()> fn) override;
  // Like post; `dropped` runs instead of `fn` when the loop ends before `fn` ran (on the thread
  // that ends the loop), so whoever waits on `fn` is told.
  bool post_or_drop(std::function<void()> fn, std::function<void()> dropped);
  bool post_after(core::Duration delay, std::function<void()> fn) override;
  bool is_loop_thread() const override;
  void run_loop() override;
  void stop_loop() override;

  Result<std::shared_ptr<Window>> create_window(const context::MainWindowSpec& spec) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  void destroy_window(std::string_view label) override;

  Status emit(std::string_view event, const std::string& payload_json) override;

  // Where the control socket listens (empty before start).
  std::string control_socket_path() const;

 private:
  void on_line(const std::shared_ptr<Connection>& conn, std::string line);
  void on_op(const std::shared_ptr<Connection>& conn, const std::string& id,
             const std::string& op, const nlohmann::json& msg);

  BackendOptions options_;
  AppCore* app_ = nullptr;

  mutable std::mutex loop_mutex_;
  std::condition_variable loop_cv_;
  struct Posted {
    std::function<void()> run;
    std::function<void()> dropped;  // may be empty
  };
  std::deque<Posted> queue_;
  std::multimap<core::Instant, std::function<void()>> timers_;
  bool stopped_ = false;
  bool ended_ = false;
  std::thread::id loop_thread_;

  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<HeadlessWindow>> windows_;

  std::unique_ptr<ControlServer> server_;
  core::StopFlag signals_stop_ = core::make_stop_flag();
  core::Thread signals_thread_;
};

}  // namespace vedur::os::shell::headless
