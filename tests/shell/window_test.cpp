// Closing the main window: hidden to the tray, or the program quits and stops the share first.
#include "shell/window.h"

#include <gtest/gtest.h>

#include <thread>

#include "capture/session/commands.h"
#include "capture/session/slots.h"
#include "shell/slots.h"

using namespace vedur;
using namespace std::chrono_literals;

namespace {

struct TestWindow final : os::shell::Window {
  std::string name{shell::kMainWindow};
  bool hidden = false;
  const std::string& label() const override { return name; }
  os::shell::WindowState state() const override { return {}; }
  Status show() override { return {}; }
  Status hide() override {
    hidden = true;
    return {};
  }
  Status minimize() override { return {}; }
  Status unminimize() override { return {}; }
  Status set_focus() override { return {}; }
  Status maximize() override { return {}; }
  Status unmaximize() override { return {}; }
  Status set_fullscreen(bool) override { return {}; }
  Status set_size(double, double) override { return {}; }
  Status set_position(double, double) override { return {}; }
  Status start_dragging() override { return {}; }
  Status set_rounded_corners(bool) override { return {}; }
  Status set_decorations(bool) override { return {}; }
  Status set_title(std::string) override { return {}; }
  Status set_icon(const os::shell::Icon&) override { return {}; }
  Status close() override { return {}; }
  Status with_web_view(const std::function<void(os::shell::WebView&)>&) override {
    return Err("no web view");
  }
};

}  // namespace

TEST(MainWindow, ClosingToQuitStopsTheShareAndThePreview) {
  auto core = std::make_shared<os::shell::AppCore>();
  core->self = core;
  const os::shell::AppHandle app(core);

  for (bool to_tray : {true, false}) {
    SCOPED_TRACE(to_tray ? "hides to the tray" : "quits");
    shell::close_to_tray = to_tray;
    shell::tray_built = true;
    capture::session::CaptureStartParams params;
    params.ip = "127.0.0.1";
    params.port = 5004;
    core::StopFlag share_stop;
    std::atomic<bool> started{false};
    ASSERT_TRUE(capture::session::spawn_capture_session(
        app, params, [&](capture::session::ShareStart s) {
          share_stop = s.stop;
          started = true;
          while (!core::stop_requested(s.stop)) std::this_thread::sleep_for(1ms);
        }));
    while (!started) std::this_thread::sleep_for(1ms);
    capture::session::preview_on = true;

    TestWindow window;
    os::shell::WindowEvent event{os::shell::WindowEventKind::CloseRequested};
    shell::on_main_window_event(app, window, event);
    EXPECT_EQ(event.prevent_close, to_tray);
    EXPECT_EQ(window.hidden, to_tray);
    EXPECT_EQ(core::stop_requested(share_stop), !to_tray);
    EXPECT_EQ(capture::session::preview_on.load(), to_tray);
    capture::session::stop_capture_task();
  }
  shell::close_to_tray = true;
  shell::tray_built = false;
}
