#pragma once
// Modal message boxes of the shell. The headless shell has nobody to dismiss one: it writes the
// box to standard error and records it, and returns at once.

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

// An error box with one OK button; returns when it is dismissed.
void show_message_box(const std::string& caption, const std::string& text);

// The boxes shown so far in this process.
std::vector<MessageBox> shown_message_boxes();

}  // namespace vedur::os::shell
