#include "os/shell/message_box.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/fd_write.h"

#include <fmt/format.h>

namespace vedur::os::shell {

namespace {

std::mutex g_mutex;
std::vector<MessageBox>* g_shown = new std::vector<MessageBox>();  // outlives statics
std::atomic<bool> g_ui_marked{false};
std::thread::id g_ui_thread;
MessageBoxHook* g_hook = new MessageBoxHook();  // outlives statics

using core::write_all;

}  // namespace

void mark_ui_thread() {
  std::lock_guard lock(g_mutex);
  g_ui_thread = std::this_thread::get_id();
  g_ui_marked.store(true);
}

bool can_show_message_box() {
  if (!g_ui_marked.load()) return false;
  std::lock_guard lock(g_mutex);
  return g_ui_thread == std::this_thread::get_id();
}

namespace {

// Writes the box to standard error and records it; answers the hook that shows boxes.
MessageBoxHook record(const std::string& caption, const std::string& text) {
  write_all(STDERR_FILENO, fmt::format("[message box] {}\n{}\n[end of message box]\n", caption, text));
  std::lock_guard lock(g_mutex);
  g_shown->push_back(MessageBox{caption, text});
  return *g_hook;
}

}  // namespace

void show_message_box(const std::string& caption, const std::string& text) {
  if (MessageBoxHook hook = record(caption, text)) hook(caption, text);
}

void record_message_box(const std::string& caption, const std::string& text) { (void)record(caption, text); }

void set_message_box_hook(MessageBoxHook hook) {
  std::lock_guard lock(g_mutex);
  *g_hook = std::move(hook);
}

std::vector<MessageBox> shown_message_boxes() {
  std::lock_guard lock(g_mutex);
  return *g_shown;
}

}  // namespace vedur::os::shell
