#include "os/shell/gtk/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>

#include "core/log.h"
#include "os/shell/gtk/backend.h"
#include "os/shell/gtk/ipc_bridge.h"
#include "os/shell/gtk/x11_shape.h"
#include "os/shell/lifecycle.h"
#include "os/sim/world.h"

namespace vedur::os::shell::gtk {

namespace {

// Waiting channel messages a window keeps for its page at most; beyond it messages are dropped.
constexpr size_t kMaxWaitingMessages = 65536;

GdkRGBA to_gdk(const context::Rgba& c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

GdkPixbuf* pixbuf_of(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != size_t{icon.width} * icon.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                static_cast<int>(icon.width),
                                                static_cast<int>(icon.height),
                                                static_cast<int>(icon.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// --- toolkit and engine signal trampolines ---------------------------------------------------

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* rgba = static_cast<GdkRGBA*>(data);
  (void)widget;
  gdk_cairo_set_source_rgba(cr, rgba);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkShellWindow*>(data)->on_close_button();
  return TRUE;  // the window-event handler decides; the shell destroys the window itself
}

gboolean on_configure_event(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  static_cast<GtkShellWindow*>(data)->on_configure(e->x, e->y, e->width, e->height);
  return FALSE;
}

gboolean on_state_event(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  static_cast<GtkShellWindow*>(data)->on_window_state(e->changed_mask, e->new_window_state);
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkShellWindow*>(data)->on_focus(true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkShellWindow*>(data)->on_focus(false);
  return FALSE;
}

void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
  static_cast<GtkShellWindow*>(data)->apply_shape();
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShellWindow*>(data)->on_page_committed();
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  return static_cast<GtkShellWebView*>(data)->on_permission_request(request) ? TRUE : FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  static_cast<GtkShellWebView*>(data)->on_new_window(
      webkit_navigation_policy_decision_get_navigation_action(nav));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  static_cast<GtkShellWebView*>(data)->on_new_window(action);
  return nullptr;  // no second view, ever
}

gboolean on_key_press_event(GtkWidget*, GdkEventKey* e, gpointer data) {
  return static_cast<GtkShellWebView*>(data)->on_key_press(e->keyval, e->state) ? TRUE : FALSE;
}

std::string text_of(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

// --- web view port ---------------------------------------------------------------------------

GtkShellWebView::GtkShellWebView(std::string label, std::shared_ptr<const LoopThread> loop,
                                 WebKitWebView* view, WebKitWebContext* context)
    : label_(std::move(label)), loop_(std::move(loop)), view_(view), context_(context) {
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "key-press-event", G_CALLBACK(on_key_press_event), this);
}

GtkShellWebView::~GtkShellWebView() { detach(); }

void GtkShellWebView::detach() {
  if (!view_) return;
  g_signal_handlers_disconnect_by_data(view_, this);
  view_ = nullptr;
}

Status GtkShellWebView::usable(const char* call) const {
  // The engine is not to be touched off its thread, whatever the contract's handler does.
  if (!loop_->is_current()) {
    thread_contract_broken(call);
    return Errf("{} ran off the event-loop thread", call);
  }
  if (!view_) return Err("the web view was destroyed");
  return Ok();
}

Result<uint32_t> GtkShellWebView::browser_process_id() {
  if (auto s = usable("WebView::browser_process_id"); !s) return tl::unexpected(s.error());
  bool empty = false;
  if (auto f = web_view_step_fault(WebViewStep::BrowserProcessId, &empty); !f) {
    return tl::unexpected(f.error());
  }
  if (empty) return 0u;
  // The engine's processes are not the desktop's: the simulated desktop names the browser
  // process whose audio the capture leaves out.
  return sim::World::global().webview_browser_pid();
}

Status GtkShellWebView::set_permission_handler(PermissionHandler handler) {
  if (auto s = usable("WebView::set_permission_handler"); !s) return s;
  if (auto f = web_view_step_fault(WebViewStep::PermissionHandler); !f) return f;
  permission_handler_ = std::move(handler);
  return Ok();
}

Status GtkShellWebView::set_new_window_handler(NewWindowHandler handler) {
  if (auto s = usable("WebView::set_new_window_handler"); !s) return s;
  if (auto f = web_view_step_fault(WebViewStep::NewWindowHandler); !f) return f;
  new_window_handler_ = std::move(handler);
  return Ok();
}

Status GtkShellWebView::set_browser_accelerator_keys(bool enabled) {
  if (auto s = usable("WebView::set_browser_accelerator_keys"); !s) return s;
  if (auto f = web_view_step_fault(WebViewStep::AcceleratorKeys); !f) return f;
  accelerator_keys_ = enabled;
  return Ok();
}

Status GtkShellWebView::set_inspector_enabled(bool enabled) {
  if (auto s = usable("WebView::set_inspector_enabled"); !s) return s;
  if (auto f = web_view_step_fault(WebViewStep::Inspector); !f) return f;
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), enabled);
  if (!enabled) {
    if (WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_)) {
      webkit_web_inspector_close(inspector);
    }
  }
  return Ok();
}

Status GtkShellWebView::clear_disk_cache() {
  if (auto s = usable("WebView::clear_disk_cache"); !s) return s;
  if (auto f = web_view_step_fault(WebViewStep::ClearDiskCache); !f) return f;
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context_);
  if (!manager) return Err("the web view has no website data manager");
  // Completion is not observed; only the disk cache is cleared, whatever its age.
  webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_DISK_CACHE, 0, nullptr, nullptr,
                                    nullptr);
  ++disk_cache_clears_;
  return Ok();
}

Status GtkShellWebView::set_zoom(double factor) {
  if (auto s = usable("WebView::set_zoom"); !s) return s;
  if (auto f = web_view_step_fault(WebViewStep::Zoom); !f) return f;
  if (!(factor > 0) || !std::isfinite(factor)) return Errf("zoom factor {} is not positive", factor);
  webkit_web_view_set_zoom_level(view_, factor);
  return Ok();
}

Status GtkShellWebView::set_user_agent(std::string user_agent) {
  if (auto s = usable("WebView::set_user_agent"); !s) return s;
  if (auto f = web_view_step_fault(WebViewStep::UserAgent); !f) return f;
  webkit_settings_set_user_agent(webkit_web_view_get_settings(view_),
                                 user_agent.empty() ? nullptr : user_agent.c_str());
  return Ok();
}

std::string GtkShellWebView::url() const {
  if (!usable("WebView::url")) return {};
  return text_of(webkit_web_view_get_uri(view_));
}

bool GtkShellWebView::on_permission_request(WebKitPermissionRequest* request) {
  if (!permission_handler_) return false;  // the engine's own handling
  // The engine tells the view, not the frame, that asks. Its permissions policy keeps capture
  // from frames of other origins unless the page delegates it, so a request that reaches here
  // is the top page's (or a frame's the top page let in): it is reported with the top page.
  PermissionRequest base;
  base.frame_url = text_of(webkit_web_view_get_uri(view_));
  base.origin = origin_of(base.frame_url);
  base.top_level = true;
  std::vector<PermissionKind> kinds;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) {
      kinds.push_back(PermissionKind::Other);
    } else {
      if (webkit_user_media_permission_is_for_audio_device(media)) kinds.push_back(PermissionKind::Microphone);
      if (webkit_user_media_permission_is_for_video_device(media)) kinds.push_back(PermissionKind::Camera);
    }
  }
  if (kinds.empty()) kinds.push_back(PermissionKind::Other);
  bool all_allowed = true;
  for (PermissionKind kind : kinds) {
    PermissionRequest r = base;
    r.kind = kind;
    PermissionDecision d = permission_handler_(r);
    if (d == PermissionDecision::Deny) {
      webkit_permission_request_deny(request);
      return true;
    }
    if (d != PermissionDecision::Allow) all_allowed = false;
  }
  if (!all_allowed) return false;
  webkit_permission_request_allow(request);
  return true;
}

void GtkShellWebView::on_new_window(WebKitNavigationAction* action) {
  if (!new_window_handler_ || !action) return;
  NewWindowRequest r;
  r.uri = text_of(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  r.frame_url = text_of(webkit_web_view_get_uri(view_));
  r.user_gesture = webkit_navigation_action_is_user_gesture(action);
  new_window_handler_(r);
}

bool GtkShellWebView::on_key_press(unsigned keyval, unsigned modifiers) {
  if (accelerator_keys_) return false;
  // The engine's own accelerators: the inspector's keys while it is allowed. The page still
  // sees every other key.
  bool ctrl_shift = (modifiers & GDK_CONTROL_MASK) && (modifiers & GDK_SHIFT_MASK);
  if (keyval == GDK_KEY_F12) return true;
  if (ctrl_shift && (keyval == GDK_KEY_I || keyval == GDK_KEY_i || keyval == GDK_KEY_J ||
                     keyval == GDK_KEY_j || keyval == GDK_KEY_C || keyval == GDK_KEY_c)) {
    return true;
  }
  return false;
}

// --- window ---------------------------------------------------------------------------------

GtkShellWindow::GtkShellWindow(GtkBackend& backend, std::string label)
    : backend_(backend), label_(std::move(label)), loop_(backend.loop()) {}

GtkShellWindow::~GtkShellWindow() { destroy(); }

Status GtkShellWindow::build(const context::MainWindowSpec& spec, WebKitWebContext* context,
                             WebKitUserContentManager* content, const std::optional<Icon>& icon) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window_) return Err("gtk_window_new failed");
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), spec.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window_), spec.resizable);
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(spec.width),
                              static_cast<int>(spec.height));
  if (spec.x && spec.y) {
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(*spec.x), static_cast<int>(*spec.y));
  } else if (spec.center) {
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  }
  gtk_window_set_keep_above(GTK_WINDOW(window_), spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), spec.skip_taskbar);
  if (icon) {
    if (GdkPixbuf* pixbuf = pixbuf_of(*icon)) {
      gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
      g_object_unref(pixbuf);
    }
  }

  // The background shows from the first frame on, before the page paints.
  background_ = spec.background.value_or(context::Rgba{255, 255, 255, 255});
  auto* rgba = new GdkRGBA(to_gdk(background_));
  g_object_set_data_full(G_OBJECT(window_), "vedur-background", rgba,
                         [](gpointer p) { delete static_cast<GdkRGBA*>(p); });
  gtk_widget_set_app_paintable(window_, TRUE);
  g_signal_connect(window_, "draw", G_CALLBACK(on_draw), rgba);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content,
                                       "is-controlled-by-automation", backend_.automation(),
                                       nullptr));
  g_object_ref_sink(view_);
  webkit_web_view_set_background_color(view_, rgba);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, spec.devtools.value_or(false));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_enable_mock_capture_devices(settings, backend_.mock_capture_devices());
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  port_ = std::make_unique<GtkShellWebView>(label_, loop_, view_, context);
  new_channel_sink();

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure_event), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state_event), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "size-allocate", G_CALLBACK(on_size_allocate), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  if (spec.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  if (spec.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_realize(window_);
  if (spec.visible) gtk_widget_show(window_);

  webkit_web_view_load_uri(view_, GtkBackend::page_url(spec).c_str());
  return Ok();
}

void GtkShellWindow::destroy() {
  if (port_) port_->detach();
  sink_.reset();
  waiting_.clear();
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
  }
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    window_ = nullptr;
  }
  if (view_) {
    g_object_unref(view_);
    view_ = nullptr;
  }
}

Status GtkShellWindow::alive(const char* call) const {
  // The toolkit is not to be touched off its thread, whatever the contract's handler does.
  if (!loop_->is_current()) {
    thread_contract_broken(call);
    return Errf("{} ran off the event-loop thread", call);
  }
  if (!window_) return Errf("the window {} was destroyed", label_);
  return Ok();
}

WindowState GtkShellWindow::state() const {
  WindowState s;
  if (!alive("Window::state")) return s;
  auto* w = GTK_WINDOW(window_);
  s.visible = gtk_widget_get_visible(window_);
  s.minimized = minimized_;
  s.maximized = gtk_window_is_maximized(w);
  s.fullscreen = fullscreen_;
  s.focused = gtk_window_is_active(w);
  s.decorated = gtk_window_get_decorated(w);
  s.enabled = gtk_widget_get_sensitive(window_);
  s.rounded = rounded_;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(w, &width, &height);
  gtk_window_get_position(w, &x, &y);
  s.width = width;
  s.height = height;
  s.x = x;
  s.y = y;
  s.scale_factor = gtk_widget_get_scale_factor(window_);
  s.title = text_of(gtk_window_get_title(w));
  return s;
}

Status GtkShellWindow::show() {
  if (auto s = alive("Window::show"); !s) return s;
  gtk_widget_show(window_);
  return Ok();
}

Status GtkShellWindow::hide() {
  if (auto s = alive("Window::hide"); !s) return s;
  gtk_widget_hide(window_);
  return Ok();
}

Status GtkShellWindow::minimize() {
  if (auto s = alive("Window::minimize"); !s) return s;
  gtk_window_iconify(GTK_WINDOW(window_));
  return Ok();
}

Status GtkShellWindow::unminimize() {
  if (auto s = alive("Window::unminimize"); !s) return s;
  gtk_window_deiconify(GTK_WINDOW(window_));
  return Ok();
}

Status GtkShellWindow::set_focus() {
  if (auto s = alive("Window::set_focus"); !s) return s;
  if (!gtk_widget_get_visible(window_)) return Err("a hidden window cannot take the focus");
  gtk_window_present(GTK_WINDOW(window_));
  return Ok();
}

Status GtkShellWindow::maximize() {
  if (auto s = alive("Window::maximize"); !s) return s;
  gtk_window_maximize(GTK_WINDOW(window_));
  return Ok();
}

Status GtkShellWindow::unmaximize() {
  if (auto s = alive("Window::unmaximize"); !s) return s;
  gtk_window_unmaximize(GTK_WINDOW(window_));
  return Ok();
}

Status GtkShellWindow::set_fullscreen(bool fullscreen) {
  if (auto s = alive("Window::set_fullscreen"); !s) return s;
  if (fullscreen) {
    gtk_window_fullscreen(GTK_WINDOW(window_));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  }
  return Ok();
}

Status GtkShellWindow::set_size(double width, double height) {
  if (auto s = alive("Window::set_size"); !s) return s;
  if (!(width >= 1) || !(height >= 1) || width > 32767 || height > 32767) {
    return Errf("window size {}x{} is out of range", width, height);
  }
  gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(width), static_cast<int>(height));
  return Ok();
}

Status GtkShellWindow::set_position(double x, double y) {
  if (auto s = alive("Window::set_position"); !s) return s;
  if (!std::isfinite(x) || !std::isfinite(y) || std::abs(x) > 1e6 || std::abs(y) > 1e6) {
    return Errf("window position {},{} is out of range", x, y);
  }
  gtk_window_move(GTK_WINDOW(window_), static_cast<int>(x), static_cast<int>(y));
  return Ok();
}

Status GtkShellWindow::start_dragging() {
  if (auto s = alive("Window::start_dragging"); !s) return s;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return Err("no pointer to drag the window with");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, gtk_get_current_event_time());
  return Ok();
}

Status GtkShellWindow::set_rounded_corners(bool rounded) {
  if (auto s = alive("Window::set_rounded_corners"); !s) return s;
  rounded_ = rounded;
  shaped_w_ = shaped_h_ = -1;
  apply_shape();
  return Ok();
}

Status GtkShellWindow::set_decorations(bool decorated) {
  if (auto s = alive("Window::set_decorations"); !s) return s;
  gtk_window_set_decorated(GTK_WINDOW(window_), decorated);
  return Ok();
}

Status GtkShellWindow::set_title(std::string title) {
  if (auto s = alive("Window::set_title"); !s) return s;
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  return Ok();
}

Status GtkShellWindow::set_icon(const Icon& icon) {
  if (auto s = alive("Window::set_icon"); !s) return s;
  GdkPixbuf* pixbuf = pixbuf_of(icon);
  if (!pixbuf) return Errf("icon of {}x{} with {} bytes is not RGBA", icon.width, icon.height, icon.rgba.size());
  gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
  g_object_unref(pixbuf);
  return Ok();
}

Status GtkShellWindow::close() {
  if (auto s = alive("Window::close"); !s) return s;
  on_close_button();
  return Ok();
}

Status GtkShellWindow::with_web_view(const std::function<void(WebView&)>& fn) {
  if (auto s = alive("Window::with_web_view"); !s) return s;
  if (auto f = web_view_step_fault(WebViewStep::WithWebView); !f) return f;
  fn(*port_);
  return Ok();
}

void GtkShellWindow::run_script(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkShellWindow::deliver(WindowEventKind kind) {
  // Delivered from the loop's queue, never inside the toolkit's own signal emission, so the
  // handler may close or destroy the window.
  std::weak_ptr<GtkShellWindow> weak = weak_from_this();
  GtkBackend* backend = &backend_;
  backend_.post([weak, backend, kind] {
    auto self = weak.lock();
    if (!self || !self->window_ || !backend->app()) return;
    backend->app()->deliver_window_event(*self, kind);
  });
}

void GtkShellWindow::on_close_button() { deliver(WindowEventKind::CloseRequested); }

void GtkShellWindow::on_configure(int x, int y, int width, int height) {
  bool moved = last_x_ != INT32_MIN && (x != last_x_ || y != last_y_);
  bool resized = last_w_ >= 0 && (width != last_w_ || height != last_h_);
  last_x_ = x;
  last_y_ = y;
  last_w_ = width;
  last_h_ = height;
  if (moved) deliver(WindowEventKind::Moved);
  if (resized) deliver(WindowEventKind::Resized);
}

void GtkShellWindow::on_window_state(unsigned changed, unsigned now) {
  if (changed & GDK_WINDOW_STATE_FULLSCREEN) fullscreen_ = (now & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (changed & GDK_WINDOW_STATE_ICONIFIED) {
    minimized_ = (now & GDK_WINDOW_STATE_ICONIFIED) != 0;
    deliver(minimized_ ? WindowEventKind::Minimized : WindowEventKind::Restored);
  }
  if (changed & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED)) {
    shaped_w_ = shaped_h_ = -1;
    apply_shape();
  }
}

void GtkShellWindow::on_focus(bool in) {
  deliver(in ? WindowEventKind::Focused : WindowEventKind::Unfocused);
}

void GtkShellWindow::apply_shape() {
  if (!window_ || !gtk_widget_get_realized(window_)) return;
  int w = gtk_widget_get_allocated_width(window_);
  int h = gtk_widget_get_allocated_height(window_);
  bool want = rounded_ && !fullscreen_ && !gtk_window_is_maximized(GTK_WINDOW(window_));
  if (!want) {
    if (shaped_) set_x11_window_shape(window_, {});
    shaped_ = false;
    return;
  }
  if (shaped_ && w == shaped_w_ && h == shaped_h_) return;
  set_x11_window_shape(window_, rounded_rects(w, h, kCornerRadius));
  shaped_ = true;
  shaped_w_ = w;
  shaped_h_ = h;
}

// --- channels -------------------------------------------------------------------------------

void GtkShellWindow::new_channel_sink() {
  uint64_t generation = ++generation_;
  std::weak_ptr<GtkShellWindow> weak = weak_from_this();
  // Workers may hold the sink past the backend: they post through its gate.
  std::shared_ptr<GtkBackend::Gate> gate = backend_.gate();
  sink_ = std::make_shared<LoopChannelSink>(
      [gate](std::function<void()> fn) { return gate->post(std::move(fn)); },
      [weak, generation](uint32_t channel, ChannelMessage message) -> Status {
        auto self = weak.lock();
        if (!self) return Err("the window was destroyed");
        return self->queue_channel_message(generation, channel, std::move(message));
      });
  next_index_.clear();
  waiting_.clear();
}

void GtkShellWindow::on_page_committed() {
  // The page that opened the channels is gone: their sends fail from now on.
  new_channel_sink();
}

Status GtkShellWindow::queue_channel_message(uint64_t generation, uint32_t channel,
                                             ChannelMessage message) {
  if (generation != generation_ || !view_) return Err("the page of the channel has gone");
  if (waiting_.size() >= kMaxWaitingMessages) {
    if (dropped_messages_++ == 0) {
      LOG_WARN(kWebviewBindingTarget, "channel messages are not fetched by the page; dropping");
    }
    return Err("too many channel messages wait for the page");
  }
  uint64_t index = next_index_[channel]++;
  waiting_.emplace(std::make_pair(channel, index), std::move(message));
  run_script(channel_notice_script(channel, index));
  return Ok();
}

std::optional<ChannelMessage> GtkShellWindow::take_channel_message(uint32_t channel,
                                                                   uint64_t index) {
  auto it = waiting_.find({channel, index});
  if (it == waiting_.end()) return std::nullopt;
  ChannelMessage message = std::move(it->second);
  waiting_.erase(it);
  return message;
}

}  // namespace vedur::os::shell::gtk
