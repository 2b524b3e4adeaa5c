#pragma once
// The GTK suite's fixture: one application core with the GTK backend, a test page table served
// on the app scheme, test commands, and a window "main" showing the page. Tests drive the page
// with script run in its top frame and pump the GTK loop on the test's thread (the loop thread)
// while they wait.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/shell/app.h"
#include "os/shell/gtk/backend.h"
#include "os/shell/gtk/window.h"
#include "support/wait.h"

namespace vedur::gtk_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the loop until `done` holds or `timeout` passes; answers `done()`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = test::kPatience);
void pump_for(std::chrono::milliseconds span);

// The outcome of script run as the body of an async function in the top frame.
struct ScriptResult {
  bool ok = false;
  json value;         // the resolved value (as JSON)
  std::string error;  // the exception's text
};

// A small HTTP server on loopback serving one page (its own thread).
class LoopbackHttp {
 public:
  // Every path is answered with `body` and `extra_headers`, but the engine's own request for
  // /favicon.ico, which is answered 404 and not to be stored.
  explicit LoopbackHttp(std::string body, std::string extra_headers = "");
  ~LoopbackHttp();
  std::string url(const std::string& path = "/") const;
  // The request lines received so far ("GET /cached.html HTTP/1.1").
  std::vector<std::string> request_lines() const {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

 private:
  mutable std::mutex lines_mutex_;
  std::vector<std::string> lines_;
  int fd_ = -1;
  int port_ = 0;
  std::string body_, extra_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Suite {
  std::shared_ptr<os::shell::AppCore> core;
  os::shell::gtk::GtkBackend* backend = nullptr;
  std::shared_ptr<os::shell::gtk::GtkShellWindow> main;
  std::string temp_dir;

  // Pages of the app scheme by path; a page may be answered late or not at all.
  struct Page {
    std::string type;
    std::string body;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // answered from another thread after this
    bool drop = false;                   // the responder is let go unanswered
    bool hold = false;                   // answered when the test says so (answer_held)
  };
  std::map<std::string, Page> pages;

  // Tried first for every command (benchmarks); true when it took the command.
  std::function<bool(os::shell::CommandRequest&)> first_handler;

  std::mutex mutex;
  std::vector<std::thread> workers;
  std::vector<os::shell::CommandRequest> seen;  // commands as they arrived (payload kept)
  std::vector<json> listened;                   // "plugin:event|listen" arguments
  os::shell::IpcChannel last_channel;
  std::vector<std::pair<os::shell::SchemeResponder, os::shell::SchemeResponse>> held;  // pages on hold

  static Suite& get();
  void set_up();
  void tear_down();

  ScriptResult run(const std::string& body, std::chrono::milliseconds timeout = test::kPatience);
  // Loads `url` in the window "main" and waits until it has loaded.
  bool load(const std::string& url);
  // The page's value of `expr` once it is not undefined/null.
  ScriptResult wait_for(const std::string& expr, std::chrono::milliseconds timeout = test::kPatience);
  // Answers the pages held so far.
  void answer_held();
};

}  // namespace vedur::gtk_test
