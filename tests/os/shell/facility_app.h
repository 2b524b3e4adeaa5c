#pragma once
// An application's inside on the headless backend for facility tests: the generated
// configuration, a private configuration folder, the given plugins set up, the event loop on
// its own thread, and commands delivered as a page would send them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "context/app_context.h"
#include "os/shell/app.h"
#include "os/shell/headless/backend.h"
#include "support/wait.h"

namespace vedur::test {

namespace fs = std::filesystem;

// A private XDG tree for one test (configuration, data, Downloads, runtime).
struct XdgHome {
  XdgHome() {
    root = fs::temp_directory_path() / fmt::format("vedur-fac-{}-{}", ::getpid(), counter++);
    fs::remove_all(root);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_DOWNLOAD_DIR", "HOME"}) {
      const char* v = std::getenv(name);
      saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("XDG_DOWNLOAD_DIR", (root / "Downloads").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
  }
  ~XdgHome() {
    for (auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(root);
  }
  static inline int counter = 0;
  fs::path root;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

struct CommandAnswer {
  bool resolved = false;
  nlohmann::json value;  // the answer, or the rejection value
};

class FacilityApp {
 public:
  explicit FacilityApp(std::vector<std::unique_ptr<os::shell::Plugin>> plugins) {
    core = std::make_shared<os::shell::AppCore>();
    core->self = core;
    core->process = {{"vedur"}, "/"};
    core->context = std::make_unique<context::AppContext>(context::generated_context(context::AssetTable{}));
    core->paths = std::make_unique<os::shell::Paths>(core->context->config.identifier);
    auto backend_ptr = std::make_unique<os::shell::headless::HeadlessBackend>(os::shell::BackendOptions{});
    backend = backend_ptr.get();
    core->backend = std::move(backend_ptr);
    for (auto& p : plugins) {
      auto set = p->setup(*core);
      EXPECT_TRUE(set) << p->name() << ": " << (set ? "" : set.error());
      core->plugins.push_back(std::move(p));
    }
    loop = std::thread([this] { backend->run_loop(); });
  }
  ~FacilityApp() {
    backend->stop_loop();
    loop.join();
  }

  os::shell::AppHandle handle() const { return core->handle(); }

  // Runs `f` on the event-loop thread and answers its value. Throws (the test fails) when the
  // loop does not run it.
  template <class F>
  auto on_loop(F f) -> decltype(f()) {
    using R = decltype(f());
    // Shared with the loop thread, which may still be inside set_value when this one goes on;
    // dropped unrun by the loop, the result is a broken promise.
    auto done = std::make_shared<std::promise<R>>();
    auto future = done->get_future();
    EXPECT_TRUE(backend->post([&f, done] {
      if constexpr (std::is_void_v<R>) {
        f();
        done->set_value();
      } else {
        done->set_value(f());
      }
    })) << "the event loop is not running";
    done.reset();
    return future.get();
  }

  // Creates the configured windows, then runs the plugins' ready step, as the start does.
  void start_windows() {
    on_loop([&] {
      for (const auto& spec : core->context->config.windows) {
        auto w = backend->create_window(spec);
        EXPECT_TRUE(w) << (w ? "" : w.error());
      }
      for (auto& p : core->plugins) p->on_ready(handle());
    });
  }

  // A command as the page of window `webview` sends it; waits for its answer.
  // `page`: the transport of the page that calls (none: a caller without one).
  CommandAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                     std::string webview = "main", std::weak_ptr<os::shell::ChannelSink> page = {}) {
    auto answered = std::make_shared<std::promise<os::shell::Answer>>();
    os::shell::CommandRequest request;
    request.name = name;
    request.payload = std::move(args);
    request.webview = std::move(webview);
    request.channels = std::move(page);
    request.app = handle();
    request.responder = os::shell::Responder(name, [answered](os::shell::Answer a) { answered->set_value(std::move(a)); });
    auto future = answered->get_future();
    backend->post([core = core, request = std::move(request)]() mutable { core->deliver_request(std::move(request)); });
    if (future.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << name << " was not answered";
      return {};
    }
    os::shell::Answer a = future.get();
    CommandAnswer out;
    out.resolved = a.kind != os::shell::Answer::Kind::Reject;
    out.value = nlohmann::json::parse(a.json, nullptr, false);
    return out;
  }

  std::shared_ptr<os::shell::AppCore> core;
  os::shell::headless::HeadlessBackend* backend = nullptr;
  std::thread loop;
};

template <class... P>
std::vector<std::unique_ptr<os::shell::Plugin>> plugins(std::unique_ptr<P>... p) {
  std::vector<std::unique_ptr<os::shell::Plugin>> out;
  (out.push_back(std::move(p)), ...);
  return out;
}

}  // namespace vedur::test
