#pragma once
// A window of the shell as the program sees it. Backends implement it; the headless one keeps
// the state in memory.

#include <memory>
#include <string>

#include "core/result.h"

namespace vedur::os::shell {

struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  double width = 0, height = 0;
  double x = 0, y = 0;
};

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

struct WindowEvent {
  WindowEventKind kind;
  // CloseRequested only: set by the handler to keep the window open.
  bool prevent_close = false;
};

}  // namespace vedur::os::shell
