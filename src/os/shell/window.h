#pragma once
// A window of the shell as the program sees it. Backends implement it; the headless one keeps
// the state in memory.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "os/shell/web_view.h"

namespace vedur::os::shell {

// Sizes and positions are in logical pixels (device pixels divided by scale_factor); the
// position is the outer frame's top-left corner on the virtual screen.
struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool fullscreen = false;
  bool decorated = true;
  bool enabled = true;   // takes input (a window the desktop disabled does not)
  bool rounded = false;  // rounded corners and no border line (set_rounded_corners)
  double width = 0, height = 0;
  double x = 0, y = 0;
  double scale_factor = 1;
  std::string title;
};

// A window or tray image: RGBA bytes, 4 a pixel, rows top to bottom.
struct Icon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// Every call of a Window runs on the event-loop thread (thread_contract.h); a call from another
// thread breaks the contract. Operations answer an error when the window cannot do them (it
// was destroyed, the platform refused); none of them fails silently.

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual WindowState state() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;

  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual Status set_fullscreen(bool fullscreen) = 0;
  // Inner size and outer position, logical pixels.
  virtual Status set_size(double width, double height) = 0;
  virtual Status set_position(double x, double y) = 0;
  // Starts an interactive move by the pointer, as a press on a title bar would (the page's own
  // title bar calls it on a primary-button press).
  virtual Status start_dragging() = 0;
  // Rounded corners without a border line (true) or square corners (false).
  virtual Status set_rounded_corners(bool rounded) = 0;
  virtual Status set_decorations(bool decorated) = 0;
  virtual Status set_title(std::string title) = 0;
  virtual Status set_icon(const Icon& icon) = 0;
  // Asks the window to close as its close button would: CloseRequested goes to the window-event
  // handler, which may keep it open.
  virtual Status close() = 0;

  // Runs `fn` at once, on the event-loop thread, with the window's web view; an error when the
  // window has none or it cannot be reached (fault name "WebView::WithWebView").
  virtual Status with_web_view(const std::function<void(WebView&)>& fn) = 0;
};

enum class WindowEventKind {
  CloseRequested,
  Destroyed,
  Focused,
  Unfocused,
  Moved,
  Resized,
  Minimized,
  Restored,
};

// What a window reports; Moved/Resized carry the new state in the window's state().
struct WindowEvent {
  WindowEventKind kind;
  // CloseRequested only: set by the handler to keep the window open.
  bool prevent_close = false;
};

}  // namespace vedur::os::shell
