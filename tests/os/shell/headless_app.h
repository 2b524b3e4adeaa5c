#pragma once
// A started headless backend inside a minimal application, its event loop on a thread of its
// own, and a line client on its control socket. For tests of the shell port's headless side.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "os/shell/app.h"
#include "os/shell/headless/backend.h"
#include "support/wait.h"

namespace vedur::test {

class HeadlessApp {
 public:
  // `prepare` fills the application's inside (schemes, handlers) before the backend starts.
  template <class Prepare>
  explicit HeadlessApp(Prepare prepare) {
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() / fmt::format("vedur-port-{}-{}", ::getpid(), counter_++);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    core = std::make_shared<os::shell::AppCore>();
    core->self = core;
    core->context = std::make_unique<context::AppContext>();
    core->paths = std::make_unique<os::shell::Paths>("com.vedur.test");
    os::shell::BackendOptions options;
    options.control_socket = (dir_ / "control.sock").string();
    auto b = std::make_unique<os::shell::headless::HeadlessBackend>(options);
    backend = b.get();
    core->backend = std::move(b);
    prepare(*core);
    started = backend->start(*core);
    if (!started) return;
    // Shared with the loop thread, which may still be inside set_value when this one goes on.
    auto bound = std::make_shared<std::promise<void>>();
    auto ready = bound->get_future();
    loop_ = std::thread([this, bound] {
      // The loop thread counts as such from its first posted closure on.
      backend->post([bound] { bound->set_value(); });
      backend->run_loop();
      loop_ended_ = true;
    });
    ready.wait();
  }
  HeadlessApp() : HeadlessApp([](os::shell::AppCore&) {}) {}

  ~HeadlessApp() {
    if (loop_.joinable()) {
      backend->stop_loop();
      loop_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    backend->shutdown();
    std::filesystem::remove_all(dir_);
  }

  // Runs `fn` on the loop thread and waits for its result. Throws (the test fails) when the
  // loop does not run it: it had ended, or ended first.
  template <class Fn>
  auto on_loop(Fn fn) {
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto result = task->get_future();
    // The loop holds the only other reference: dropped unrun, the result is a broken promise.
    EXPECT_TRUE(backend->post([task] { (*task)(); })) << "the event loop is not running";
    task.reset();
    return result.get();
  }

  // Waits until the loop has ended on its own (the application's exit stopped it); what the
  // loop thread wrote can be read afterwards.
  bool wait_loop_ended() {
    if (!eventually([&] { return loop_ended_.load(); })) return false;
    loop_.join();
    return true;
  }

  // Sends one control line and answers the line that answers it (events are skipped).
  nlohmann::json exchange(nlohmann::json message) {
    if (fd_ < 0) connect();
    std::string text = message.dump() + "\n";
    EXPECT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    for (;;) {
      std::string line = read_line();
      if (line.empty()) return nullptr;
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("type", "") != "event" && j.value("type", "") != "hello") return j;
    }
  }

  std::shared_ptr<os::shell::AppCore> core;
  os::shell::headless::HeadlessBackend* backend = nullptr;
  Status started = Ok();

 private:
  void connect() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = backend->control_socket_path();
    std::memcpy(addr.sun_path, path.data(), path.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  std::string read_line() {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(std::chrono::milliseconds(kPatience).count())) <= 0) return "";
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::thread loop_;
  std::atomic<bool> loop_ended_{false};
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace vedur::test
