#include "os/shell/gtk/harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "context/app_context.h"
#include "os/shell/ipc.h"

namespace vedur::gtk_test {

namespace shell = os::shell;

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    bool any = false;
    while (g_main_context_pending(nullptr)) {
      g_main_context_iteration(nullptr, FALSE);
      any = true;
    }
    if (!any) std::this_thread::sleep_for(1ms);
  }
  return true;
}

void pump_for(std::chrono::milliseconds span) {
  auto end = std::chrono::steady_clock::now() + span;
  pump_until([&] { return std::chrono::steady_clock::now() >= end; }, span + 1s);
}

// --- loopback HTTP ----------------------------------------------------------------------------

LoopbackHttp::LoopbackHttp(std::string body, std::string extra_headers)
    : body_(std::move(body)), extra_(std::move(extra_headers)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  ::listen(fd_, 16);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string line = request.substr(0, request.find("\r\n"));
      {
        std::lock_guard lock(lines_mutex_);
        lines_.push_back(line);
      }
      std::string response =
          line.rfind("GET /favicon.ico ", 0) == 0
              ? std::string("HTTP/1.1 404 Not Found\r\nCache-Control: no-store\r\nConnection: close\r\n"
                            "Content-Length: 0\r\n\r\n")
              : "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n" + extra_ +
                    "Content-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
      (void)!::write(c, response.data(), response.size());
      ::close(c);
    }
  });
}

LoopbackHttp::~LoopbackHttp() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::string LoopbackHttp::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// --- the suite --------------------------------------------------------------------------------

namespace {

json payload_json(const shell::Payload& p) {
  if (const auto* bytes = std::get_if<shell::Bytes>(&p)) {
    return json{{"bytes", *bytes}};
  }
  return std::get<json>(p);
}

class EventPlugin final : public shell::Plugin {
 public:
  std::string_view name() const override { return "event"; }
  bool command(std::string_view command, shell::CommandRequest& request) override {
    auto& suite = Suite::get();
    const json* args = std::get_if<json>(&request.payload);
    if (command == "listen" && args) {
      {
        std::lock_guard lock(suite.mutex);
        suite.listened.push_back(*args);
      }
      request.responder.resolve_json(shell::dump_json(args->value("handler", json())));
      return true;
    }
    if (command == "unlisten") {
      request.responder.resolve_json("null");
      return true;
    }
    return false;
  }
};

bool handle_command(shell::CommandRequest r) {
  auto& suite = Suite::get();
  if (suite.first_handler && suite.first_handler(r)) return true;
  {
    std::lock_guard lock(suite.mutex);
    suite.seen.push_back(r);
  }
  if (r.name == "echo") {
    json out{{"payload", payload_json(r.payload)}, {"headers", r.headers}, {"webview", r.webview},
             {"url", r.url}};
    r.responder.resolve_json(shell::dump_json(out));
    return true;
  }
  if (r.name == "reverse") {
    auto* bytes = std::get_if<shell::Bytes>(&r.payload);
    if (!bytes) {
      r.responder.reject(json("expected a raw body"));
      return true;
    }
    shell::Bytes out(bytes->rbegin(), bytes->rend());
    r.responder.resolve_bytes(std::move(out));
    return true;
  }
  if (r.name == "bytes") {
    shell::Bytes out(1 << 20);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((i * 7 + i / 256) & 0xff);
    r.responder.resolve_bytes(std::move(out));
    return true;
  }
  if (r.name == "fail") {
    r.responder.reject(json{{"code", 7}, {"text", "refused, ünïcode"}});
    return true;
  }
  if (r.name == "later") {
    std::lock_guard lock(suite.mutex);
    suite.workers.emplace_back([responder = r.responder]() mutable {
      std::this_thread::sleep_for(20ms);
      responder.resolve_json("\"from a worker\"");
    });
    return true;
  }
  if (r.name == "stream") {
    const json& args = std::get<json>(r.payload);
    std::string text = args.value("channel", "");
    uint32_t id = static_cast<uint32_t>(std::stoul(text.substr(text.find(':') + 1)));
    int count = args.value("count", 0);
    shell::IpcChannel channel(id, r.channels);
    std::lock_guard lock(suite.mutex);
    suite.last_channel = channel;
    suite.workers.emplace_back([channel, count, responder = r.responder]() mutable {
      for (int i = 0; i < count; ++i) {
        if (i % 2 == 0) {
          (void)channel.send(json{{"i", i}});
        } else {
          (void)channel.send(shell::Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i)});
        }
      }
      responder.resolve_json("\"sent\"");
    });
    return true;
  }
  return false;
}

struct AsyncCall {
  bool done = false;
  ScriptResult result;
};

void on_script_done(GObject* source, GAsyncResult* res, gpointer data) {
  auto* call = static_cast<AsyncCall*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (error) {
    call->result.ok = false;
    call->result.error = error->message;
    g_error_free(error);
  } else {
    call->result.ok = true;
    if (value && !jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
      char* text = jsc_value_to_json(value, 0);
      call->result.value = text ? json::parse(text, nullptr, false) : json();
      g_free(text);
    }
  }
  if (value) g_object_unref(value);
  call->done = true;
}

}  // namespace

Suite& Suite::get() {
  static Suite suite;
  return suite;
}

void Suite::set_up() {
  char tmpl[] = "/tmp/vedur-gtk-suite-XXXXXX";
  temp_dir = ::mkdtemp(tmpl);
  ::setenv("LOCALAPPDATA", temp_dir.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (temp_dir + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (temp_dir + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (temp_dir + "/cache").c_str(), 1);

  pages["/index.html"] = Page{"text/html",
      "<!doctype html><html><head><script>window.__shimSeenEarly = typeof window.__VEDUR_IPC__;"
      "window.addEventListener('message', function (e) { window.__frameResult = e.data; });"
      "</script></head><body><p>suite</p>"
      "<iframe id=\"f\" src=\"vedur-other://elsewhere/frame.html\"></iframe></body></html>"};
  pages["/status"] = Page{"text/plain", "teapot", 418, {{"X-Test", "yes"}}};
  pages["/late.txt"] = Page{"text/plain", "late body", 200, {}, 300ms};
  pages["/dropped"] = Page{"text/plain", "", 200, {}, 0ms, true};
  pages["/slow.html"] = Page{"text/html", "<html><body style=\"background:#fff\">slow</body></html>",
                             200, {}, 0ms, false, true};

  core = std::make_shared<shell::AppCore>();
  core->self = core;
  core->process.args = {"vedur", "--gtk", "--control-socket", temp_dir + "/control.sock"};
  core->options = shell::BackendOptions::from(core->process.args);
  core->paths = std::make_unique<shell::Paths>("vedur-gtk-suite");
  core->context = std::make_unique<context::AppContext>(context::generated_context({}));
  core->command_handler = handle_command;
  core->plugins.push_back(std::make_unique<EventPlugin>());
  auto serve = [this](shell::SchemeRequest r, shell::SchemeResponder responder) {
    std::string path = r.uri.substr(r.uri.find("://") + 3);
    path = path.substr(path.find('/'));
    if (path.find('?') != std::string::npos) path = path.substr(0, path.find('?'));
    auto it = pages.find(path);
    shell::SchemeResponse response;
    if (it == pages.end()) {
      response.status = 404;
      response.headers = {{"Content-Type", "text/plain"}};
      responder.respond(std::move(response));
      return;
    }
    const Page& page = it->second;
    if (page.drop) return;
    response.status = page.status;
    response.headers = {{"Content-Type", page.type}};
    for (auto& h : page.headers) response.headers.push_back(h);
    response.body.assign(page.body.begin(), page.body.end());
    if (page.hold) {
      std::lock_guard lock(mutex);
      held.emplace_back(responder, std::move(response));
      return;
    }
    if (page.delay.count() == 0) {
      responder.respond(std::move(response));
      return;
    }
    std::lock_guard lock(mutex);
    workers.emplace_back([delay = page.delay, responder, response = std::move(response)]() mutable {
      std::this_thread::sleep_for(delay);
      responder.respond(std::move(response));
    });
  };
  core->schemes.push_back({os::shell::gtk::kAppScheme, serve});
  core->schemes.push_back({"vedur-other",
                           [](shell::SchemeRequest, shell::SchemeResponder responder) {
                             std::string body =
                                 "<!doctype html><script>window.__shimSeenEarly = typeof window.__VEDUR_IPC__;"
                                 "window.__VEDUR_IPC__.invoke('echo', {from: 'frame'}).then("
                                 "function (v) { parent.postMessage({early: window.__shimSeenEarly, echo: v}, '*'); },"
                                 "function (e) { parent.postMessage({error: String(e)}, '*'); });</script>";
                             shell::SchemeResponse response;
                             response.headers = {{"Content-Type", "text/html"}};
                             response.body.assign(body.begin(), body.end());
                             responder.respond(std::move(response));
                           }});

  auto started = os::shell::gtk::start_gtk(core->options);
  if (!started) {
    fprintf(stderr, "GTK suite: %s\n", started.error().c_str());
    std::abort();
  }
  backend = started->get();
  backend->set_mock_capture_devices(true);
  core->backend = std::move(*started);
  if (auto s = backend->start(*core); !s) {
    fprintf(stderr, "GTK suite: start: %s\n", s.error().c_str());
    std::abort();
  }
  auto w = backend->create_window(core->context->config.windows.at(0));
  if (!w) {
    fprintf(stderr, "GTK suite: window: %s\n", w.error().c_str());
    std::abort();
  }
  main = std::static_pointer_cast<os::shell::gtk::GtkShellWindow>(*w);
  if (!wait_for("location.href === '" + std::string(os::shell::gtk::kAppOrigin) +
                "/index.html' && document.readyState === 'complete' ? 1 : null")
           .ok) {
    fprintf(stderr, "GTK suite: the page did not load\n");
    std::abort();
  }
}

void Suite::answer_held() {
  std::vector<std::pair<shell::SchemeResponder, shell::SchemeResponse>> now;
  {
    std::lock_guard lock(mutex);
    now.swap(held);
  }
  for (auto& [responder, response] : now) responder.respond(std::move(response));
}

void Suite::tear_down() {
  answer_held();
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex);
    done.swap(workers);
  }
  for (auto& t : done) t.join();
  main.reset();
  core->backend.reset();
  backend = nullptr;
  std::error_code ec;
  std::filesystem::remove_all(temp_dir, ec);
}

ScriptResult Suite::run(const std::string& body, std::chrono::milliseconds timeout) {
  AsyncCall call;
  webkit_web_view_call_async_javascript_function(main->view(), body.c_str(), -1, nullptr, nullptr,
                                                 nullptr, nullptr, on_script_done, &call);
  if (!pump_until([&] { return call.done; }, timeout)) {
    // The callback still refers to `call`: wait for it without a bound.
    pump_until([&] { return call.done; }, std::chrono::hours(1));
    call.result.ok = false;
    call.result.error = "timed out";
  }
  return call.result;
}

bool Suite::load(const std::string& url) {
  webkit_web_view_load_uri(main->view(), url.c_str());
  pump_until([&] { return !webkit_web_view_is_loading(main->view()); });
  return wait_for("location.href === " + json(url).dump() +
                  " && document.readyState === 'complete' ? 1 : null")
      .ok;
}

ScriptResult Suite::wait_for(const std::string& expr, std::chrono::milliseconds timeout) {
  ScriptResult last;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    last = run("return (" + expr + ");");
    if (last.ok && !last.value.is_null()) return last;
    pump_for(20ms);
  }
  last.ok = false;
  if (last.error.empty()) last.error = "never came: " + expr;
  return last;
}

}  // namespace vedur::gtk_test
