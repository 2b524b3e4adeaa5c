// Windows, web views and dialogs belong to the event-loop thread: a call from another thread is
// reported by the thread contract, and by default ends the process.
#include "os/shell/thread_contract.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "headless_app.h"

using namespace vedur;
using namespace vedur::os::shell;

namespace {

// Records broken contracts instead of aborting, for the life of one test.
struct ContractRecorder {
  ContractRecorder() {
    set_thread_contract_handler([this](std::string_view call) {
      std::lock_guard lock(mutex);
      calls.emplace_back(call);
    });
  }
  ~ContractRecorder() { set_thread_contract_handler(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

struct Call {
  const char* name;
  std::function<void(headless::HeadlessBackend&, Window&)> run;
};

const std::vector<Call>& window_calls() {
  static const std::vector<Call> calls = {
      {"Window::state", [](auto&, Window& w) { (void)w.state(); }},
      {"Window::show", [](auto&, Window& w) { (void)w.show(); }},
      {"Window::hide", [](auto&, Window& w) { (void)w.hide(); }},
      {"Window::minimize", [](auto&, Window& w) { (void)w.minimize(); }},
      {"Window::unminimize", [](auto&, Window& w) { (void)w.unminimize(); }},
      {"Window::set_focus", [](auto&, Window& w) { (void)w.set_focus(); }},
      {"Window::maximize", [](auto&, Window& w) { (void)w.maximize(); }},
      {"Window::unmaximize", [](auto&, Window& w) { (void)w.unmaximize(); }},
      {"Window::set_fullscreen", [](auto&, Window& w) { (void)w.set_fullscreen(false); }},
      {"Window::set_size", [](auto&, Window& w) { (void)w.set_size(1200, 800); }},
      {"Window::set_position", [](auto&, Window& w) { (void)w.set_position(10, 20); }},
      {"Window::start_dragging", [](auto&, Window& w) { (void)w.start_dragging(); }},
      {"Window::set_rounded_corners", [](auto&, Window& w) { (void)w.set_rounded_corners(true); }},
      {"Window::set_decorations", [](auto&, Window& w) { (void)w.set_decorations(false); }},
      {"Window::set_title", [](auto&, Window& w) { (void)w.set_title("Vedur"); }},
      {"Window::set_icon", [](auto&, Window& w) { (void)w.set_icon(Icon{1, 1, {0, 0, 0, 255}}); }},
      {"Window::with_web_view", [](auto&, Window& w) { (void)w.with_web_view([](WebView&) {}); }},
      {"Backend::monitors", [](auto& b, Window&) { (void)b.monitors(); }},
      {"Backend::show_message_dialog",
       [](auto& b, Window&) { b.show_message_dialog(MessageDialogSpec{}, [](bool) {}); }},
      {"Backend::show_file_dialog", [](auto& b, Window&) { b.show_file_dialog(FileDialogSpec{}, nullptr); }},
      {"Backend::destroy_window", [](auto& b, Window&) { b.destroy_window("nothing by that name"); }},
  };
  return calls;
}

}  // namespace

TEST(ThreadContract, EveryWindowAndDialogCallOffTheLoopIsReportedByName) {
  ContractRecorder recorder;
  test::HeadlessApp app;
  ASSERT_TRUE(app.started) << app.started.error();
  auto window = app.on_loop([&] { return *app.backend->create_window(context::MainWindowSpec{}); });
  ASSERT_TRUE(window);
  for (const auto& call : window_calls()) {
    SCOPED_TRACE(call.name);
    std::thread([&] { call.run(*app.backend, *window); }).join();
    EXPECT_EQ(recorder.take(), std::vector<std::string>{call.name});
    app.on_loop([&] { call.run(*app.backend, *window); });
    EXPECT_EQ(recorder.take(), std::vector<std::string>{}) << "on the loop thread the call is fine";
  }
}

TEST(ThreadContract, WebViewCallsOffTheLoopAreReportedByName) {
  ContractRecorder recorder;
  test::HeadlessApp app;
  ASSERT_TRUE(app.started) << app.started.error();
  WebView* view = app.on_loop([&] {
    WebView* found = nullptr;
    auto w = *app.backend->create_window(context::MainWindowSpec{});
    EXPECT_TRUE(w->with_web_view([&](WebView& v) { found = &v; }));
    return found;
  });
  ASSERT_NE(view, nullptr);
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"WebView::browser_process_id", [&] { (void)view->browser_process_id(); }},
      {"WebView::set_permission_handler", [&] { (void)view->set_permission_handler(nullptr); }},
      {"WebView::set_new_window_handler", [&] { (void)view->set_new_window_handler(nullptr); }},
      {"WebView::set_browser_accelerator_keys", [&] { (void)view->set_browser_accelerator_keys(false); }},
      {"WebView::set_inspector_enabled", [&] { (void)view->set_inspector_enabled(false); }},
      {"WebView::clear_disk_cache", [&] { (void)view->clear_disk_cache(); }},
      {"WebView::set_zoom", [&] { (void)view->set_zoom(1.0); }},
      {"WebView::set_user_agent", [&] { (void)view->set_user_agent(""); }},
      {"WebView::url", [&] { (void)view->url(); }},
  };
  for (const auto& [name, run] : calls) {
    SCOPED_TRACE(name);
    std::thread([&] { run(); }).join();
    EXPECT_EQ(recorder.take(), std::vector<std::string>{name});
    app.on_loop([&] { run(); });
    EXPECT_EQ(recorder.take(), std::vector<std::string>{});
  }
}

TEST(ThreadContractDeathTest, ByDefaultAnOffLoopWindowCallEndsTheProcessNamingTheCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        test::HeadlessApp app;
        auto window = app.on_loop([&] { return *app.backend->create_window(context::MainWindowSpec{}); });
        std::thread([&] { (void)window->show(); }).join();
      },
      "thread contract broken: Window::show ran off the event-loop thread");
}

TEST(ThreadContract, BeforeAnyLoopRunsTheThreadThatMadeTheBackendIsItsLoopThread) {
  ContractRecorder recorder;
  headless::HeadlessBackend backend{BackendOptions{}};
  auto window = backend.create_window(context::MainWindowSpec{});
  ASSERT_TRUE(window);
  EXPECT_TRUE((*window)->show());
  EXPECT_EQ(recorder.take(), std::vector<std::string>{});
  std::thread([&] { (void)(*window)->hide(); }).join();
  EXPECT_EQ(recorder.take(), std::vector<std::string>{"Window::hide"});
}
