#include "shell_app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "capture/platform/wasapi_activate.h"
#include "context/app_context.h"
#include "notify/badge_resources.h"
#include "os/shell/headless/memory_tray.h"
#include "shell/quit.h"
#include "shell/run.h"
#include "shell/slots.h"
#include "shell/window_debouncer.h"
#include "support/wait.h"

namespace vedur::testing {

ShellApp::ShellApp(const VedurHome& home, bool tray_host) : home_(home) {
  const std::map<std::string, std::string> env = {
      {"HOME", (home.root / "home").string()},
      {"XDG_CONFIG_HOME", (home.root / "config").string()},
      {"XDG_DATA_HOME", (home.root / "data").string()},
      {"XDG_RUNTIME_DIR", home.runtime().string()},
      {"LOCALAPPDATA", home.local().string()},
  };
  for (const auto& [k, v] : env) {
    const char* old = std::getenv(k.c_str());
    saved_env_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  shell::tray_built = false;
  shell::setup_complete = false;
  shell::close_to_tray = true;
  notify::reset_badge_resources_for_tests();
  capture::platform::webview2_browser_pid().store(0);
  os::shell::headless::MemoryTrayHost::global().set_present(tray_host);

  exited_ = exit_.get_future();
  // The application is built on the thread that runs its loop, as the program does on its
  // main thread: the backend's windows belong to the thread that made it.
  // The promise is shared with the loop thread: that thread may still be inside set_value when
  // this one has its value and goes on.
  auto made = std::make_shared<std::promise<os::shell::AppHandle>>();
  auto handle = made->get_future();
  loop_ = std::thread([this, made] {
    auto builder = shell::configure_builder({"vedur", "--headless"});
    auto built = builder.build(context::generated_context(context::AssetTable{}));
    EXPECT_TRUE(built && built->app) << (built ? "" : built.error());
    if (!built || !built->app) {
      made->set_value({});
      exit_.set_value(-1);
      return;
    }
    app_ = std::move(built->app);
    made->set_value(app_->handle());
    const int code = app_->run(&shell::on_run_event);
    loop_exit_code_.store(code);
    loop_ended_.store(true);
    exit_.set_value(code);
  });
  handle_ = handle.get();
  if (!handle_.valid()) return;
  test::eventually([&] {
    return shell::setup_complete.load() ||
           exited_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  });
  EXPECT_TRUE(shell::setup_complete.load());
  if (shell::setup_complete.load()) {
    // The client's waits end once the event loop has ended.
    client_ = std::make_unique<ControlClient>(home.control_socket(), [this]() -> std::optional<std::string> {
      if (!loop_ended_.load()) return std::nullopt;
      std::string tail = log();
      if (tail.size() > 3000) tail = "[...]" + tail.substr(tail.size() - 3000);
      return "the application's event loop ended with " + std::to_string(loop_exit_code_.load()) +
             "; the end of its log:\n" + tail;
    });
  }
}

ControlClient& ShellApp::client() {
  // A test that goes on with an application that did not start stops here.
  if (!client_) throw std::runtime_error("the application did not start");
  return *client_;
}

ShellApp::~ShellApp() {
  client_.reset();
  if (handle_.valid()) {
    if (!exit_code_) {
      handle_.exit(0);
      (void)wait_exit();
    }
  }
  if (loop_.joinable()) loop_.join();
  handle_ = {};
  app_.reset();
  shell::stop_window_state_debouncer();
  os::shell::headless::MemoryTrayHost::global().set_present(true);
  for (const auto& [k, v] : saved_env_) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
}

std::optional<int> ShellApp::wait_exit(std::chrono::seconds bound) {
  if (exit_code_) return exit_code_;
  if (exited_.wait_for(bound) != std::future_status::ready) return std::nullopt;
  exit_code_ = exited_.get();
  if (loop_.joinable()) loop_.join();
  return exit_code_;
}

std::shared_ptr<os::shell::headless::HeadlessWebView> ShellApp::main_view() {
  auto w = std::dynamic_pointer_cast<os::shell::headless::HeadlessWindow>(main_window());
  return w ? w->headless_web_view() : nullptr;
}

std::string ShellApp::log() const { return slurp(home_.log_file()); }

}  // namespace vedur::testing
