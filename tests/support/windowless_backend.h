#pragma once
// A shell backend for tests that only watch the events sent to the page: no loop, no posted
// work, no windows, and dialogs that are dismissed at once. A test derives from it and keeps the events its `emit` receives.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "os/shell/backend.h"

namespace vedur::test {

class WindowlessBackend : public os::shell::Backend {
 public:
  std::string_view name() const override { return "events"; }
  Status start(os::shell::AppCore&) override { return Ok(); }
  void shutdown(const os::shell::ExitDeadline&) override {}
  bool post(std::function<void()>) override { return false; }
  bool post_after(core::Duration, std::function<void()>) override { return false; }
  bool is_loop_thread() const override { return false; }
  void run_loop() override {}
  void stop_loop() override {}
  Result<std::shared_ptr<os::shell::Window>> create_window(const context::MainWindowSpec&) override {
    return Err("no windows here");
  }
  std::shared_ptr<os::shell::Window> window(std::string_view) override { return nullptr; }
  std::vector<std::shared_ptr<os::shell::Window>> windows() override { return {}; }
  void destroy_window(std::string_view) override {}
  std::vector<os::shell::MonitorInfo> monitors() override { return {}; }
  void show_message_dialog(os::shell::MessageDialogSpec, os::shell::MessageDialogDone done) override {
    if (done) done(false);
  }
  void show_file_dialog(os::shell::FileDialogSpec, os::shell::FileDialogDone done) override {
    if (done) done(std::nullopt);
  }
};

}  // namespace vedur::test
