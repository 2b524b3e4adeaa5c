#include "os/input/messages.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "os/input/raw_input.h"
#include "os/win/fault.h"

namespace vedur::os::input {

namespace {

using win::SetLastError;
using win::detail::take_fault;

struct MsgQueue {
  std::deque<Msg> msgs;
  std::condition_variable ready;
};

struct WndClassRec {
  WndProc proc = nullptr;
  Hinstance instance{};
  uint16_t atom = 0;
};

struct MsgWindowRec {
  std::u16string class_name;
  WndProc proc = nullptr;
  std::shared_ptr<MsgQueue> queue;
  std::thread::id owner;
};

struct MsgRegistry {
  std::mutex mutex;
  std::condition_variable idle;
  std::map<std::u16string, WndClassRec> classes;
  std::unordered_map<uint64_t, MsgWindowRec> windows;
  uint16_t next_atom = 0xC001;
  uint64_t next_handle = 0x7E0000A2;
  size_t in_flight = 0;  // queued, or taken and not yet done with
};

MsgRegistry& message_registry() {
  static MsgRegistry* r = new MsgRegistry();
  return *r;
}

// The calling thread's queue, made at its first use.
thread_local std::shared_ptr<MsgQueue> t_queue;
// A message this thread took and has not finished with yet.
thread_local bool t_taken = false;

std::shared_ptr<MsgQueue> own_msg_queue() {
  if (!t_queue) t_queue = std::make_shared<MsgQueue>();
  return t_queue;
}

void finish_taken_msg_locked(MsgRegistry& r) {
  if (!t_taken) return;
  t_taken = false;
  if (--r.in_flight == 0) r.idle.notify_all();
}

constexpr uint64_t kProgramModuleHandle = 0x140000000;

}  // namespace

Hinstance GetModuleHandleW(const char16_t* name) {
  if (auto f = take_fault("GetModuleHandleW")) return Hinstance{};
  if (name != nullptr) {
    SetLastError(kErrorModNotFound);
    return Hinstance{};
  }
  return static_cast<Hinstance>(kProgramModuleHandle);
}

uint16_t RegisterClassExW(const WndClassEx* wc) {
  if (take_fault("RegisterClassExW")) return 0;
  if (!wc || wc->cbSize != sizeof(WndClassEx) || !wc->lpfnWndProc || !wc->lpszClassName ||
      wc->lpszClassName[0] == u'\0') {
    SetLastError(win::kErrorInvalidParameter);
    return 0;
  }
  auto& r = message_registry();
  std::lock_guard lock(r.mutex);
  std::u16string name(wc->lpszClassName);
  if (r.classes.contains(name)) {
    SetLastError(kErrorClassAlreadyExists);
    return 0;
  }
  uint16_t atom = r.next_atom++;
  r.classes[name] = WndClassRec{wc->lpfnWndProc, wc->hInstance, atom};
  return atom;
}

bool UnregisterClassW(const char16_t* class_name, Hinstance instance) {
  (void)instance;
  auto& r = message_registry();
  std::lock_guard lock(r.mutex);
  std::u16string name(class_name ? class_name : u"");
  auto it = r.classes.find(name);
  if (it == r.classes.end()) {
    SetLastError(kErrorCannotFindWndClass);
    return false;
  }
  for (auto& [h, w] : r.windows) {
    if (w.class_name == name) {
      SetLastError(1412);  // ERROR_CLASS_HAS_WINDOWS
      return false;
    }
  }
  r.classes.erase(it);
  return true;
}

Hwnd CreateWindowExW(uint32_t ex_style, const char16_t* class_name, const char16_t* title,
                     uint32_t style, int32_t x, int32_t y, int32_t width, int32_t height,
                     Hwnd parent, uint64_t menu, Hinstance instance, void* param) {
  (void)ex_style, (void)title, (void)style, (void)x, (void)y, (void)width, (void)height;
  (void)menu, (void)instance, (void)param;
  if (take_fault("CreateWindowExW")) return Hwnd{};
  if (parent != kHwndMessage) {
    // Top-level and child windows are the desktop's (the World's), not made here.
    SetLastError(win::kErrorInvalidParameter);
    return Hwnd{};
  }
  auto& r = message_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.classes.find(std::u16string(class_name ? class_name : u""));
  if (it == r.classes.end()) {
    SetLastError(kErrorCannotFindWndClass);
    return Hwnd{};
  }
  uint64_t h = r.next_handle;
  r.next_handle += 2;
  r.windows[h] = MsgWindowRec{it->first, it->second.proc, own_msg_queue(), std::this_thread::get_id()};
  return static_cast<Hwnd>(h);
}

bool DestroyWindow(Hwnd hwnd) {
  if (take_fault("DestroyWindow")) return false;
  auto& r = message_registry();
  WndProc proc = nullptr;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.windows.find(win::value(hwnd));
    if (it == r.windows.end()) {
      SetLastError(win::kErrorInvalidWindowHandle);
      return false;
    }
    if (it->second.owner != std::this_thread::get_id()) {
      SetLastError(win::kErrorAccessDenied);
      return false;
    }
    proc = it->second.proc;
  }
  proc(hwnd, kWmDestroy, 0, 0);
  std::lock_guard lock(r.mutex);
  auto it = r.windows.find(win::value(hwnd));
  if (it == r.windows.end()) return true;
  // Messages still queued for it are dropped with it.
  auto& q = it->second.queue->msgs;
  for (auto m = q.begin(); m != q.end();) {
    if (m->hwnd == hwnd) {
      if (m->message == kWmInput) detail::release_raw_input(m->lParam);
      m = q.erase(m);
      if (--r.in_flight == 0) r.idle.notify_all();
    } else {
      ++m;
    }
  }
  r.windows.erase(it);
  return true;
}

bool PostMessageW(Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (take_fault("PostMessageW")) return false;
  auto& r = message_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.windows.find(win::value(hwnd));
  if (it == r.windows.end()) {
    SetLastError(win::kErrorInvalidWindowHandle);
    return false;
  }
  auto& q = *it->second.queue;
  if (q.msgs.size() >= kMaxQueuedMessages) {
    SetLastError(win::kErrorNotEnoughQuota);
    return false;
  }
  q.msgs.push_back(Msg{hwnd, message, wparam, lparam});
  ++r.in_flight;
  q.ready.notify_one();
  return true;
}

void PostQuitMessage(int exit_code) {
  auto q = own_msg_queue();
  auto& r = message_registry();
  std::lock_guard lock(r.mutex);
  q->msgs.push_back(Msg{Hwnd{}, kWmQuit, static_cast<uintptr_t>(exit_code), 0});
  ++r.in_flight;
  q->ready.notify_one();
}

int GetMessageW(Msg* msg, Hwnd hwnd, uint32_t filter_min, uint32_t filter_max) {
  auto& r = message_registry();
  auto q = own_msg_queue();
  std::unique_lock lock(r.mutex);
  finish_taken_msg_locked(r);
  if (!msg || hwnd != Hwnd{} || filter_min != 0 || filter_max != 0) {
    SetLastError(win::kErrorInvalidParameter);
    return -1;
  }
  lock.unlock();
  if (take_fault("GetMessageW")) return -1;
  lock.lock();
  q->ready.wait(lock, [&] { return !q->msgs.empty(); });
  *msg = q->msgs.front();
  q->msgs.pop_front();
  t_taken = true;
  if (msg->message == kWmQuit) {
    finish_taken_msg_locked(r);
    return 0;
  }
  return 1;
}

intptr_t DispatchMessageW(const Msg* msg) {
  if (!msg) return 0;
  auto& r = message_registry();
  WndProc proc = nullptr;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.windows.find(win::value(msg->hwnd));
    if (it != r.windows.end() && it->second.owner == std::this_thread::get_id()) proc = it->second.proc;
  }
  intptr_t result = 0;
  if (proc) {
    result = proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
  } else if (msg->message == kWmInput) {
    detail::release_raw_input(msg->lParam);
  }
  std::lock_guard lock(r.mutex);
  finish_taken_msg_locked(r);
  return result;
}

intptr_t DefWindowProcW(Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  (void)wparam;
  if (message == kWmInput) detail::release_raw_input(lparam);
  if (message == kWmClose) DestroyWindow(hwnd);
  return 0;
}

bool IsMessageWindow(Hwnd hwnd) {
  auto& r = message_registry();
  std::lock_guard lock(r.mutex);
  return r.windows.contains(win::value(hwnd));
}

bool wait_until_idle(core::Duration timeout) {
  auto& r = message_registry();
  std::unique_lock lock(r.mutex);
  return r.idle.wait_for(lock, timeout, [&] { return r.in_flight == 0; });
}

size_t live_message_windows() {
  auto& r = message_registry();
  std::lock_guard lock(r.mutex);
  return r.windows.size();
}

void forget_class(const std::u16string& name) { UnregisterClassW(name.c_str(), Hinstance{}); }

}  // namespace vedur::os::input
