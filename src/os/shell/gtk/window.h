#pragma once
// A window of the GTK backend: a GtkWindow holding one WebKitGTK web view, and that view's
// port (web_view.h). Everything here runs on the event-loop thread; every call of the Window
// and WebView interfaces checks it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "os/shell/app.h"
#include "os/shell/scheme.h"
#include "os/shell/thread_contract.h"
#include "os/shell/web_view.h"
#include "os/shell/window.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitPermissionRequest WebKitPermissionRequest;
typedef struct _WebKitNavigationAction WebKitNavigationAction;

namespace vedur::os::shell::gtk {

class GtkBackend;

// The radius of the rounded corners, in pixels of the window's shape.
inline constexpr int kCornerRadius = 8;

class GtkShellWebView final : public WebView {
 public:
  GtkShellWebView(std::string label, std::shared_ptr<const LoopThread> loop, WebKitWebView* view,
                  WebKitWebContext* context);
  ~GtkShellWebView() override;

  const std::string& label() const override { return label_; }
  Result<uint32_t> browser_process_id() override;
  Status set_permission_handler(PermissionHandler handler) override;
  Status set_new_window_handler(NewWindowHandler handler) override;
  Status set_browser_accelerator_keys(bool enabled) override;
  Status set_inspector_enabled(bool enabled) override;
  Status clear_disk_cache() override;
  Status set_zoom(double factor) override;
  Status set_user_agent(std::string user_agent) override;
  std::string url() const override;

  // Cut off from the engine when the window goes; later calls fail.
  void detach();

  // Engine callbacks.
  bool on_permission_request(WebKitPermissionRequest* request);
  void on_new_window(WebKitNavigationAction* action);
  bool on_key_press(unsigned keyval, unsigned modifiers);

  uint64_t disk_cache_clears_started() const { return disk_cache_clears_; }

 private:
  Status usable(const char* call) const;

  std::string label_;
  std::shared_ptr<const LoopThread> loop_;
  WebKitWebView* view_ = nullptr;  // borrowed from the window
  WebKitWebContext* context_ = nullptr;
  PermissionHandler permission_handler_;
  NewWindowHandler new_window_handler_;
  bool accelerator_keys_ = true;
  uint64_t disk_cache_clears_ = 0;
};

class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(GtkBackend& backend, std::string label);
  ~GtkShellWindow() override;

  // Makes the widgets from the spec and starts loading the page.
  Status build(const context::MainWindowSpec& spec, WebKitWebContext* context,
               WebKitUserContentManager* content, const std::optional<Icon>& icon);
  // Destroys the widgets; the object stays, and its calls then fail.
  void destroy();

  const std::string& label() const override { return label_; }
  WindowState state() const override;
  Status show() override;
  Status hide() override;
  Status minimize() override;
  Status unminimize() override;
  Status set_focus() override;
  Status maximize() override;
  Status unmaximize() override;
  Status set_fullscreen(bool fullscreen) override;
  Status set_size(double width, double height) override;
  Status set_position(double x, double y) override;
  Status start_dragging() override;
  Status set_rounded_corners(bool rounded) override;
  Status set_decorations(bool decorated) override;
  Status set_title(std::string title) override;
  Status set_icon(const Icon& icon) override;
  Status close() override;
  Status with_web_view(const std::function<void(WebView&)>& fn) override;

  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }
  GtkShellWebView* web_view_port() const { return port_.get(); }

  // Runs script in the page's top frame (events and channel notices).
  void run_script(const std::string& script);

  // The transport of the page now shown for its channels; replaced when a new page commits,
  // so channels of a page that is gone fail to send.
  std::weak_ptr<ChannelSink> channel_sink() const { return sink_; }
  // Takes a waiting channel message that the page fetches.
  std::optional<ChannelMessage> take_channel_message(uint32_t channel, uint64_t index);

  // Engine and toolkit callbacks.
  void on_page_committed();
  void on_configure(int x, int y, int width, int height);
  void on_window_state(unsigned changed, unsigned now);
  void on_focus(bool in);
  void on_close_button();
  void apply_shape();

 private:
  Status alive(const char* call) const;
  void deliver(WindowEventKind kind);
  void new_channel_sink();
  Status queue_channel_message(uint64_t generation, uint32_t channel, ChannelMessage message);

  GtkBackend& backend_;
  std::string label_;
  std::shared_ptr<const LoopThread> loop_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<GtkShellWebView> port_;

  bool rounded_ = false;
  bool fullscreen_ = false;
  bool minimized_ = false;
  int last_x_ = INT32_MIN, last_y_ = INT32_MIN, last_w_ = -1, last_h_ = -1;
  int shaped_w_ = -1, shaped_h_ = -1;
  bool shaped_ = false;
  context::Rgba background_{};

  std::shared_ptr<LoopChannelSink> sink_;
  uint64_t generation_ = 0;
  std::map<uint32_t, uint64_t> next_index_;
  std::map<std::pair<uint32_t, uint64_t>, ChannelMessage> waiting_;
  size_t dropped_messages_ = 0;
};

}  // namespace vedur::os::shell::gtk
