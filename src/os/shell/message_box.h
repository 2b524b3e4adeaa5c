#pragma once
// Modal message boxes of the shell. The headless shell has nobody to dismiss one: it writes the
// box to standard error and records it, and returns at once.

#include <functional>
#include <string>
#include <vector>

namespace vedur::os::shell {

struct MessageBox {
  std::string caption;
  std::string text;
};

// The thread that runs (or will run) the event loop; only there can the shell show a box.
void mark_ui_thread();
bool can_show_message_box();

// An error box with one OK button; returns when it is dismissed. The box is always written to
// standard error and recorded; when a backend has set a hook, the hook then shows it (a
// windowed backend shows a modal box and returns when it is dismissed).
void show_message_box(const std::string& caption, const std::string& text);
// A box nobody is left to dismiss: written to standard error and recorded, not shown.
void record_message_box(const std::string& caption, const std::string& text);

// Set by a backend that can show boxes (null: none). Called on the thread that may show boxes.
using MessageBoxHook = std::function<void(const std::string& caption, const std::string& text)>;
void set_message_box_hook(MessageBoxHook hook);

// The boxes shown so far in this process.
std::vector<MessageBox> shown_message_boxes();

}  // namespace vedur::os::shell
