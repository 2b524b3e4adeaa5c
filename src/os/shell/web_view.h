#pragma once
// The web view of a window as the shell configures it after start: its browser process, the
// handlers for permission and new-window requests, the engine's own accelerator keys and
// inspector, the disk cache, zoom and user agent. Backends implement it; every call belongs to
// the event-loop thread (thread_contract.h).
//
// Each configuration step consults the fault plan (os/sim/fault_plan) under the name given by
// web_view_fault_name, in both backends, so that every step's failure can be reached by a test:
// a Fail fault makes the step fail with the fault's code and message; an Empty fault makes
// browser_process_id answer 0.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vedur::os::shell {

enum class PermissionKind { Microphone, Camera, Other };

struct PermissionRequest {
  PermissionKind kind = PermissionKind::Other;
  std::string origin;      // the requesting page's origin ("vedur://localhost", "https://x")
  std::string frame_url;   // the requesting frame's URL
  bool top_level = false;  // the request comes from the top-level frame
};

enum class PermissionDecision {
  Allow,
  Deny,
  Default,  // left to the engine's own handling
};

// Runs on the event-loop thread for every permission request of the web view.
using PermissionHandler = std::function<PermissionDecision(const PermissionRequest&)>;

// A page asks for a new window: a link with a target, window.open, or the engine's own `create`.
struct NewWindowRequest {
  std::string uri;        // as the page gave it (may be empty or relative)
  std::string frame_url;  // the frame that asked
  bool user_gesture = false;
};

// Runs on the event-loop thread for every new-window decision and `create` request. Whatever
// it does, the web view never opens a second view: the request is always taken as handled.
using NewWindowHandler = std::function<void(const NewWindowRequest&)>;

// The configuration steps, each with its own fault name.
enum class WebViewStep {
  BrowserProcessId,
  PermissionHandler,
  AcceleratorKeys,
  NewWindowHandler,
  ClearDiskCache,
  Inspector,
  Zoom,
  UserAgent,
  WithWebView,  // reaching the web view of a window at all (Window::with_web_view)
};

// "WebView::BrowserProcessId", "WebView::PermissionHandler", "WebView::AcceleratorKeys",
// "WebView::NewWindowHandler", "WebView::ClearDiskCache", "WebView::Inspector",
// "WebView::Zoom", "WebView::UserAgent", "WebView::WithWebView".
std::string_view web_view_fault_name(WebViewStep step);

// Asks the global fault plan about `step`: an error for a Fail fault (with the fault's code and
// message), Ok otherwise. `empty`, when given, is set when the fault asks for an empty answer.
Status web_view_step_fault(WebViewStep step, bool* empty = nullptr);

class WebView {
 public:
  virtual ~WebView() = default;

  // The label of the window the web view belongs to.
  virtual const std::string& label() const = 0;

  // The process id of the engine's browser process for this view (0: none known).
  virtual Result<uint32_t> browser_process_id() = 0;

  // Replaces the permission handler (there is one per view; it stays for the view's life).
  virtual Status set_permission_handler(PermissionHandler handler) = 0;
  // Replaces the new-window handler. Before one is set, new-window requests are refused.
  virtual Status set_new_window_handler(NewWindowHandler handler) = 0;

  // Turns the engine's own keyboard accelerators (reload, find, print, zoom, ...) on or off.
  virtual Status set_browser_accelerator_keys(bool enabled) = 0;
  // Turns the engine's inspector (developer tools) on or off.
  virtual Status set_inspector_enabled(bool enabled) = 0;

  // Starts clearing the engine's disk cache through its website data manager; nothing else of
  // the browsing data is touched. Completion is not observed: only a failing start is an error.
  virtual Status clear_disk_cache() = 0;

  // Page zoom (1.0: none) and the user agent text (empty: the engine's default).
  virtual Status set_zoom(double factor) = 0;
  virtual Status set_user_agent(std::string user_agent) = 0;

  // The URL of the page shown now.
  virtual std::string url() const = 0;
};

}  // namespace vedur::os::shell
