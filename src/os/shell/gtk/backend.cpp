#include "os/shell/gtk/backend.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/fd_write.h"
#include "core/log.h"
#include "core/text.h"
#include "os/shell/body_limit.h"
#include "os/shell/exit_text.h"
#include "os/shell/gtk/ipc_bridge.h"
#include "os/shell/gtk/shim.h"
#include "os/shell/gtk/tray.h"
#include "os/shell/gtk/window.h"
#include "os/shell/lifecycle.h"
#include "os/shell/message_box.h"
#include "os/sim/fault_plan.h"
#include "os/win/taskbar.h"

namespace vedur::os::shell::gtk {

namespace {

// Largest body a call may carry.

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

gboolean drain_callback(gpointer self) {
  return static_cast<GtkBackend*>(self)->drain_queue() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean quit_callback(gpointer) {
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

struct Timer {
  std::shared_ptr<GtkBackend::Gate> gate;
  std::function<void()> fn;
};

gboolean timer_callback(gpointer data) {
  auto* timer = static_cast<Timer*>(data);
  bool alive;
  {
    std::lock_guard lock(timer->gate->mutex);
    alive = timer->gate->backend != nullptr;
  }
  if (alive && timer->fn) {
    auto fn = std::move(timer->fn);
    fn();
  }
  return G_SOURCE_REMOVE;
}

// A response body handed to the engine without a copy: it lives, with the response's hold,
// until the engine lets the last reference go.
struct EngineBody {
  Bytes body;
  std::shared_ptr<void> hold;
};

void finish_with(WebKitURISchemeRequest* request, SchemeResponse r) {
  const size_t size = r.body.size();
  auto* owned = new EngineBody{std::move(r.body), std::move(r.hold)};
  GBytes* bytes = g_bytes_new_with_free_func(owned->body.data(), size,
                                             +[](gpointer p) { delete static_cast<EngineBody*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    if (lower(name) == "content-type") {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_failed(WebKitURISchemeRequest* request, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// One engine request waiting for its answer. The answer finishes it on the loop; when every
// holder lets go unanswered, it is finished there with an error.
struct Pending {
  Pending(WebKitURISchemeRequest* r, std::shared_ptr<GtkBackend::Gate> g)
      : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))), gate(std::move(g)) {}
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() {
    if (finished.load()) return;
    WebKitURISchemeRequest* r = request;
    // When the loop has gone the reference is left: nothing may touch the engine off its thread.
    (void)gate->post([r] {
      finish_failed(r, "the request was dropped without an answer");
      g_object_unref(r);
    });
  }
  // On the loop thread.
  void finish(SchemeResponse response) {
    if (finished.exchange(true)) return;
    finish_with(request, std::move(response));
    g_object_unref(request);
  }

  WebKitURISchemeRequest* request;
  std::shared_ptr<GtkBackend::Gate> gate;
  std::atomic<bool> finished{false};
};

Headers headers_of(WebKitURISchemeRequest* request) {
  Headers out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return out;
  SoupMessageHeadersIter it;
  const char* name = nullptr;
  const char* value = nullptr;
  soup_message_headers_iter_init(&it, headers);
  while (soup_message_headers_iter_next(&it, &name, &value)) {
    std::string key = lower(name);
    auto [pos, fresh] = out.emplace(key, value ? value : "");
    if (!fresh) pos->second.append(", ").append(value ? value : "");
  }
  return out;
}

// The request body; an error past the size limit.
Result<Bytes> body_of(WebKitURISchemeRequest* request) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return Bytes();
  size_t expected = 0;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    expected = static_cast<size_t>(std::max<goffset>(soup_message_headers_get_content_length(headers), 0));
  }
  auto body = read_request_body(in, raw_body_limit(), expected);
  g_object_unref(in);
  return body;
}

GtkWindow* parent_of(GtkBackend& backend, const std::string& label) {
  if (label.empty()) return nullptr;
  auto w = backend.window(label);
  auto* gw = w ? static_cast<GtkShellWindow*>(w.get()) : nullptr;
  return gw && gw->widget() ? GTK_WINDOW(gw->widget()) : nullptr;
}

}  // namespace

Result<Bytes> read_request_body(GInputStream* in, size_t limit, size_t expected) {
  const auto too_large = [limit] { return Errf("the body is larger than {} bytes", limit); };
  if (expected > limit) return too_large();
  Bytes out;
  // One block for a body of the length announced; past it, growth by halves up to the limit.
  out.reserve(expected);
  std::vector<uint8_t> buffer(256 * 1024);
  for (;;) {
    GError* error = nullptr;
    gssize n = g_input_stream_read(in, buffer.data(), buffer.size(), nullptr, &error);
    if (n < 0) {
      std::string why = error ? error->message : "unknown";
      if (error) g_error_free(error);
      return Errf("reading the request body failed: {}", why);
    }
    if (n == 0) return out;
    const size_t got = static_cast<size_t>(n);
    if (got > limit - out.size()) return too_large();
    if (out.capacity() - out.size() < got) {
      out.reserve(std::min(std::max(out.size() + got, out.capacity() + out.capacity() / 2), limit));
    }
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
}

bool GtkBackend::Gate::post(std::function<void()> fn) {
  std::lock_guard lock(mutex);
  return backend && backend->post(std::move(fn));
}

GtkBackend::GtkBackend(BackendOptions options) : options_(std::move(options)) {
  gate_->backend = this;
  loop_->bind();
}

GtkBackend::~GtkBackend() {
  shutdown();
  set_message_box_hook(nullptr);
  {
    std::lock_guard lock(gate_->mutex);
    gate_->backend = nullptr;
  }
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(queue_mutex_);
    ended_ = true;
    if (idle_source_) g_source_remove(idle_source_);
    idle_source_ = 0;
    left.swap(queue_);
  }
  left.clear();  // dropped outside the lock
  std::vector<std::shared_ptr<GtkShellWindow>> windows;
  {
    std::lock_guard lock(windows_mutex_);
    windows.swap(windows_);
  }
  for (auto& w : windows) w->destroy();
  if (content_manager_) g_object_unref(content_manager_);
  if (web_context_) g_object_unref(web_context_);
}

std::string GtkBackend::page_url(const context::MainWindowSpec& spec) {
  std::string_view page = spec.page;
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(page);
}

void GtkBackend::scheme_callback(WebKitURISchemeRequest* request, void* self) {
  static_cast<GtkBackend*>(self)->on_scheme_request(request);
}

void GtkBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                       void* self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "vedur");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session's browsing context is the main window's view, not a new one.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer backend) -> WebKitWebView* {
                     auto* b = static_cast<GtkBackend*>(backend);
                     std::lock_guard lock(b->windows_mutex_);
                     return b->windows_.empty() ? nullptr : b->windows_.front()->view();
                   }),
                   self);
}

void GtkBackend::setup_web_context() {
  WebKitWebsiteDataManager* manager = nullptr;
  auto data = app_->paths->app_local_data_dir();
  if (data) {
    std::string base = (*data / "webview").string();
    std::string cache = (*data / "webview" / "cache").string();
    manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER,
                                                       "base-data-directory", base.c_str(),
                                                       "base-cache-directory", cache.c_str(),
                                                       nullptr));
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  std::vector<std::string> names{kIpcScheme};
  for (auto& s : schemes_) names.push_back(s.scheme);
  for (auto& name : names) {
    webkit_web_context_register_uri_scheme(
        web_context_, name.c_str(),
        [](WebKitURISchemeRequest* r, gpointer self) { scheme_callback(r, self); }, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }

  const char* automation = std::getenv("VEDUR_AUTOMATION");
  automation_ = automation && std::string_view(automation) == "1";
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  content_manager_ = webkit_user_content_manager_new();
  std::string shim(ipc_shim_script());
  WebKitUserScript* script = webkit_user_script_new(
      shim.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content_manager_, script);
  webkit_user_script_unref(script);
}

Status GtkBackend::start(AppCore& app) {
  app_ = &app;
  schemes_ = app.schemes;
  setup_web_context();
  // The control socket listens beside the window, where the headless backend would have it
  // (--control-socket PATH, VEDUR_CONTROL_SOCKET, else control.sock in the private runtime
  // folder), and says so on standard output. The window is the page's way in: without the
  // socket it starts all the same, and the log and standard error say why there is none.
  std::shared_ptr<Gate> gate = gate_;
  auto bridge = headless::ControlBridge::start(app, *this, options_.control_socket,
                                               [gate](std::function<void()> fn) { return gate->post(std::move(fn)); });
  if (bridge) {
    bridge_ = std::move(*bridge);
  } else {
    const std::string why = fmt::format("no control socket beside the window: {}", bridge.error());
    LOG_ERROR(kShellTarget, "{}", why);
    core::write_all(STDERR_FILENO, "Vedur: " + core::log::escape_control(why) + "\n");
  }

  // SIGINT, SIGTERM and SIGHUP ask the application to exit; a second one, or one while it
  // winds down, ends the process at once (os/shell/lifecycle).
  auto signals = spawn_exit_request_watcher(signals_stop_, app.self);
  if (signals) signals_thread_ = std::move(*signals);
  return Ok();
}

void GtkBackend::shutdown(const ExitDeadline& exit) {
  if (bridge_) bridge_->stop(exit);
  core::request_stop(signals_stop_);
  if (signals_thread_.joinable()) (void)signals_thread_.join_until(kernel::clock(), exit.end());
  end_page_processes(exit.end());
}

namespace {

// The processes this one started that run the web engine's pages (its network process ends
// with this one: it is not among them).
std::vector<pid_t> web_page_processes() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child = 0; children >> child;) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name.starts_with("WebKitWebProc")) out.push_back(child);
    }
  }
  return out;
}

// Whether the process `pid` has ended (gone, or a zombie waiting to be reaped). Read with the
// system's calls: the read of a process that ends meanwhile fails (ESRCH), which a stream's
// buffer throws out of.
bool process_ended(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buffer[1024];
  ssize_t n = 0;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return true;
  const std::string_view text(buffer, static_cast<size_t>(n));
  const size_t close = text.rfind(')');  // "pid (name) STATE ..."
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

}  // namespace

void GtkBackend::end_page_processes(core::Instant until) {
  {
    std::lock_guard lock(queue_mutex_);
    if (pages_ended_ || !ended_ || !loop_->is_current()) return;
    pages_ended_ = true;
  }
  // A page process holds nothing the program keeps (the engine's network process holds the
  // site data, and ends with the program): it is ended as the engine itself ends one.
  std::vector<pid_t> pages = web_page_processes();
  for (pid_t page : pages) (void)::kill(page, SIGKILL);
  core::Clock& clock = kernel::clock();
  while (!pages.empty() && clock.now() < until) {
    std::erase_if(pages, process_ended);
    if (!pages.empty()) clock.sleep_until(std::min(until, clock.now() + std::chrono::milliseconds(5)));
  }
}

// --- event loop ----------------------------------------------------------------------------

bool GtkBackend::post(std::function<void()> fn) { return queue_posted(std::move(fn), false); }

bool GtkBackend::post_first(std::function<void()> fn) { return queue_posted(std::move(fn), true); }

bool GtkBackend::queue_posted(std::function<void()> fn, bool first) {
  std::lock_guard lock(queue_mutex_);
  if (ended_) return false;
  if (first) {
    queue_.push_front(std::move(fn));
  } else {
    queue_.push_back(std::move(fn));
  }
  if (!wake_pending_) {
    wake_pending_ = true;
    idle_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, drain_callback, this, nullptr);
  }
  return true;
}

bool GtkBackend::drain_queue() {
  size_t budget;
  {
    std::lock_guard lock(queue_mutex_);
    budget = queue_.size();
  }
  // What was queued when the drain began; later posts wait for the next round, so the
  // toolkit's own events are never starved.
  while (budget-- > 0) {
    std::function<void()> fn;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty() || ended_) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
  std::lock_guard lock(queue_mutex_);
  if (queue_.empty() || ended_) {
    wake_pending_ = false;
    idle_source_ = 0;
    return false;
  }
  return true;
}

bool GtkBackend::post_after(core::Duration delay, std::function<void()> fn) {
  std::lock_guard lock(queue_mutex_);
  if (ended_) return false;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  if (ms < 0) ms = 0;
  auto* timer = new Timer{gate_, std::move(fn)};
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::min<int64_t>(ms, G_MAXUINT)),
                     timer_callback, timer, [](gpointer p) { delete static_cast<Timer*>(p); });
  return true;
}

bool GtkBackend::is_loop_thread() const { return loop_->is_current(); }

void GtkBackend::run_loop() {
  loop_->bind();
  bool run;
  {
    std::lock_guard lock(queue_mutex_);
    run = !stopped_;
  }
  if (run) gtk_main();
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(queue_mutex_);
    ended_ = true;
    left.swap(queue_);
  }
  left.clear();  // dropped outside the lock
}

void GtkBackend::stop_loop() {
  {
    std::lock_guard lock(queue_mutex_);
    stopped_ = true;
    ended_ = true;
  }
  if (loop_->is_current()) {
    if (gtk_main_level() > 0) gtk_main_quit();
  } else {
    g_idle_add(quit_callback, nullptr);
  }
}

// --- windows -------------------------------------------------------------------------------

Result<std::shared_ptr<Window>> GtkBackend::create_window(const context::MainWindowSpec& spec) {
  loop_->check("Backend::create_window");
  if (auto f = sim::fault("CreateWindowExW")) {
    return Errf("CreateWindowExW failed: {} (0x{:08X})",
                f->message.empty() ? "window creation refused" : f->message, f->code);
  }
  if (!web_context_) return Err("the GTK backend was not started");
  if (window(spec.label)) return Errf("a window labelled {} already exists", spec.label);
  std::optional<Icon> icon;
  if (app_ && app_->context && app_->context->default_window_icon) {
    const auto& image = *app_->context->default_window_icon;
    auto pixels = image.pixels();
    icon = Icon{image.width, image.height, std::vector<uint8_t>(pixels.begin(), pixels.end())};
  }
  auto w = std::make_shared<GtkShellWindow>(*this, spec.label);
  if (auto built = w->build(spec, web_context_, content_manager_, icon); !built) {
    w->destroy();
    return tl::unexpected(built.error());
  }
  {
    std::lock_guard lock(windows_mutex_);
    windows_.push_back(w);
  }
  // The desktop knows the window from now on, as the program's.
  win::own_window_made(spec.label, spec.title);
  return std::shared_ptr<Window>(w);
}

std::shared_ptr<Window> GtkBackend::window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  for (auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Window>> GtkBackend::windows() {
  std::lock_guard lock(windows_mutex_);
  return {windows_.begin(), windows_.end()};
}

void GtkBackend::destroy_window(std::string_view label) {
  loop_->check("Backend::destroy_window");
  std::shared_ptr<GtkShellWindow> gone;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if ((*it)->label() == label) {
        gone = *it;
        windows_.erase(it);
        break;
      }
    }
  }
  if (!gone) return;
  gone->destroy();
  win::own_window_ended(label);
}

std::shared_ptr<GtkShellWindow> GtkBackend::window_of_view(WebKitWebView* view) {
  std::lock_guard lock(windows_mutex_);
  for (auto& w : windows_) {
    if (w->view() == view) return w;
  }
  return nullptr;
}

Status GtkBackend::emit(std::string_view event, const std::string& payload_json) {
  std::string script = event_script(event, payload_json);
  bool posted = post([this, script = std::move(script), name = std::string(event)] {
    for (auto& w : windows()) {
      auto* window = static_cast<GtkShellWindow*>(w.get());
      const char* uri = window->view() ? webkit_web_view_get_uri(window->view()) : nullptr;
      CallerPage page{window->label(), window->label(), uri ? uri : ""};
      if (app_ && !app_->page_hears(page, name)) continue;
      window->run_script(script);
    }
  });
  if (!posted) return Err("the event loop has ended");
  if (bridge_) (void)bridge_->broadcast_event(event, payload_json);  // the window's page is the one told of
  return Ok();
}

std::vector<MonitorInfo> GtkBackend::monitors() {
  loop_->check("Backend::monitors");
  std::vector<MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    out.push_back(MonitorInfo{double(g.x), double(g.y), double(g.width), double(g.height),
                              double(gdk_monitor_get_scale_factor(m)),
                              gdk_monitor_is_primary(m) != FALSE});
  }
  return out;
}

namespace {

bool ends_with_dark(std::string_view name) {
  constexpr std::string_view kDark = "-dark";
  if (name.size() < kDark.size()) return false;
  std::string_view tail = name.substr(name.size() - kDark.size());
  for (size_t i = 0; i < kDark.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != kDark[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> GtkBackend::theme() {
  loop_->check("Backend::theme");
  // GTK_THEME ("Name" or "Name:variant") overrides the settings' theme, as GTK itself does.
  if (const char* forced = std::getenv("GTK_THEME"); forced && *forced) {
    std::string_view text(forced);
    size_t colon = text.find(':');
    bool dark = ends_with_dark(text.substr(0, colon)) ||
                (colon != std::string_view::npos && text.substr(colon + 1) == "dark");
    return std::string(dark ? "dark" : "light");
  }
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return std::nullopt;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  bool dark = prefer_dark || (name && ends_with_dark(name));
  g_free(name);
  return std::string(dark ? "dark" : "light");
}

Result<PointerPosition> GtkBackend::pointer_position() {
  loop_->check("Backend::pointer_position");
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return Err("this desktop has no pointer");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return PointerPosition{double(x), double(y)};
}

// --- dialogs -------------------------------------------------------------------------------

void GtkBackend::show_message_dialog(MessageDialogSpec spec, MessageDialogDone done) {
  loop_->check("Backend::show_message_dialog");
  GtkMessageType type = spec.level == DialogLevel::Error     ? GTK_MESSAGE_ERROR
                        : spec.level == DialogLevel::Warning ? GTK_MESSAGE_WARNING
                                                             : GTK_MESSAGE_INFO;
  GtkButtonsType buttons = spec.buttons == DialogButtons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                           : spec.buttons == DialogButtons::YesNo  ? GTK_BUTTONS_YES_NO
                                                                   : GTK_BUTTONS_OK;
  GtkWidget* dialog = gtk_message_dialog_new(parent_of(*this, spec.parent), GTK_DIALOG_DESTROY_WITH_PARENT,
                                             type, buttons, "%s", spec.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  auto* cb = new MessageDialogDone(std::move(done));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* fn = static_cast<MessageDialogDone*>(data);
        MessageDialogDone once = std::move(*fn);
        *fn = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        if (once) once(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
      }),
      cb,
      +[](gpointer data, GClosure*) {
        auto* fn = static_cast<MessageDialogDone*>(data);
        if (*fn) (*fn)(false);  // destroyed without a response
        delete fn;
      },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

void GtkBackend::show_file_dialog(FileDialogSpec spec, FileDialogDone done) {
  loop_->check("Backend::show_file_dialog");
  GtkFileChooserAction action =
      spec.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(spec.title.c_str(), parent_of(*this, spec.parent),
                                                  action, "_Cancel", GTK_RESPONSE_CANCEL, "_Open",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, spec.multiple);
  if (!spec.default_path.empty()) {
    if (g_file_test(spec.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, spec.default_path.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, spec.default_path.c_str());
    }
  }
  for (const auto& f : spec.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  auto* cb = new FileDialogDone(std::move(done));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* fn = static_cast<FileDialogDone*>(data);
        FileDialogDone once = std::move(*fn);
        *fn = nullptr;
        std::optional<std::vector<std::string>> paths;
        if (response == GTK_RESPONSE_ACCEPT) {
          paths.emplace();
          GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          for (GSList* l = names; l; l = l->next) {
            paths->emplace_back(static_cast<char*>(l->data));
            g_free(l->data);
          }
          g_slist_free(names);
        }
        gtk_widget_destroy(GTK_WIDGET(d));
        if (once) once(std::move(paths));
      }),
      cb,
      +[](gpointer data, GClosure*) {
        auto* fn = static_cast<FileDialogDone*>(data);
        if (*fn) (*fn)(std::nullopt);
        delete fn;
      },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

// --- engine requests -----------------------------------------------------------------------

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request) {
  std::string scheme = webkit_uri_scheme_request_get_scheme(request);
  auto win = window_of_view(webkit_uri_scheme_request_get_web_view(request));
  SchemeRequest r;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  r.method = method ? method : "GET";
  r.uri = webkit_uri_scheme_request_get_uri(request);
  r.headers = headers_of(request);
  auto header = [&](const char* name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string_view() : std::string_view(it->second);
  };
  r.frame_url = calling_frame_url(header("origin"), header("referer"));
  r.window_label = win ? win->label() : std::string();
  auto body = body_of(request);
  if (!body) {
    finish_with(request, response_of(Answer{Answer::Kind::Reject, dump_json(nlohmann::json(body.error())), {}},
                                     header("origin")));
    return;
  }
  r.body = std::move(*body);

  if (scheme == kIpcScheme) return on_ipc_request(request, std::move(r), win);
  for (auto& registration : schemes_) {
    if (registration.scheme != scheme) continue;
    auto pending = std::make_shared<Pending>(request, gate_);
    std::shared_ptr<Gate> gate = gate_;
    SchemeResponder responder([gate](std::function<void()> fn) { return gate->post(std::move(fn)); },
                              [pending](SchemeResponse response) { pending->finish(std::move(response)); });
    registration.handler(std::move(r), std::move(responder));
    return;
  }
  finish_failed(request, "no handler for the scheme " + core::echo_start(scheme));
}

void GtkBackend::on_ipc_request(WebKitURISchemeRequest* request, SchemeRequest r,
                                const std::shared_ptr<GtkShellWindow>& window) {
  std::string origin;
  if (auto it = r.headers.find("origin"); it != r.headers.end()) origin = it->second;
  auto reject = [&](const std::string& text) {
    finish_with(request, response_of(Answer{Answer::Kind::Reject, dump_json(nlohmann::json(text)), {}}, origin));
  };
  if (r.method == "OPTIONS") {
    SchemeResponse preflight;
    preflight.status = 204;
    preflight.headers = {{"Access-Control-Allow-Origin", origin.empty() ? "*" : origin},
                         {"Access-Control-Allow-Methods", "POST"},
                         {"Access-Control-Allow-Headers", "*"}};
    finish_with(request, preflight);
    return;
  }
  if (r.method != "POST") return reject("IPC calls are POST requests");
  if (!window) return reject("the request comes from no window of the application");
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto name = command_of_path(path ? path : "");
  if (!name) return reject(name.error());

  if (*name == kChannelFetch) {
    // Only a page of our own may read what a channel of its web view carries.
    if (auto admitted = app_->admit_channel_fetch(CallerPage{window->label(), window->label(), r.frame_url});
        !admitted) {
      return reject(admitted.error());
    }
    auto channel = r.headers.find("vedur-channel");
    auto index = r.headers.find("vedur-index");
    uint64_t c = 0, i = 0;
    bool ok = channel != r.headers.end() && index != r.headers.end() &&
              std::sscanf(channel->second.c_str(), "%lu", &c) == 1 &&
              std::sscanf(index->second.c_str(), "%lu", &i) == 1 && c <= UINT32_MAX;
    auto message = ok ? window->take_channel_message(static_cast<uint32_t>(c), i) : std::nullopt;
    if (!message) return reject("no such channel message");
    finish_with(request, response_of(*message, origin));
    return;
  }

  auto payload = payload_of(r.headers, std::move(r.body));
  if (!payload) return reject(payload.error());
  CommandRequest command;
  command.name = *name;
  command.payload = std::move(*payload);
  r.headers.erase(std::string(kBodyKindHeader));
  command.headers = std::move(r.headers);
  command.webview = window->label();
  command.url = std::move(r.frame_url);
  command.app = app_->handle();
  command.channels = window->channel_sink();
  auto pending = std::make_shared<Pending>(request, gate_);
  std::shared_ptr<Gate> gate = gate_;
  command.responder = Responder(command.name, [pending, gate, origin](Answer a) {
    SchemeResponse response = response_of(std::move(a), origin);
    (void)gate->post([pending, response = std::move(response)]() mutable {
      pending->finish(std::move(response));
    });
  });
  AppCore* app = app_;
  Responder responder = command.responder;
  // The gate and the bounds of what the call brings, before the call is queued for its turn: a
  // refused one does no work of its command's, and what it brought past its bounds is let go.
  if (auto admitted = app->admit_request(command); !admitted) {
    responder.reject(nlohmann::json(admitted.error()));
    return;
  }
  if (!post([app, command = std::move(command)]() mutable { app->deliver_request(std::move(command)); })) {
    responder.reject(nlohmann::json(kShuttingDownText));
  }
}

// --- start ---------------------------------------------------------------------------------

Result<std::unique_ptr<GtkBackend>> start_gtk(const BackendOptions& options) {
  // Our windows' shape, position and icon go through X11.
  setenv("GDK_BACKEND", "x11", 0);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return Errf("gtk_init_check failed: cannot open display {}", display ? display : "(unset)");
  }
  auto backend = std::make_unique<GtkBackend>(options);
  set_message_box_hook([](const std::string& caption, const std::string& text) {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
  });
  return backend;
}

Result<std::unique_ptr<Backend>> make_gtk_backend(const BackendOptions& options) {
  auto backend = start_gtk(options);
  if (!backend) return tl::unexpected(backend.error());
  return std::unique_ptr<Backend>(std::move(*backend));
}

void link_window_backend() { set_window_backend_makers({&make_gtk_backend, &make_tray}); }

}  // namespace vedur::os::shell::gtk
