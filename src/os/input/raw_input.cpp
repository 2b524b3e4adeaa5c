#include "os/input/raw_input.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "os/input/source.h"
#include "os/sim/world.h"
#include "os/kernel/kernel.h"
#include "os/win/error.h"
#include "os/win/fault.h"

namespace vedur::os::input {

namespace {

using win::SetLastError;
using win::detail::take_fault;

constexpr uint64_t kKeyboardDevice = 0x0001003B;  // the handle of the one keyboard
constexpr size_t kRawRing = 4096;                     // raw inputs that may be outstanding at once

struct RawRecord {
  uint64_t handle = 0;  // 0: free
  RawInput input;
};

struct RawState {
  std::mutex mutex;
  bool registered = false;
  KeyboardRegistration registration;
  std::array<RawRecord, kRawRing> ring{};
  uint64_t next_handle = 1;
  uint64_t outstanding = 0;
  uint64_t posted = 0;
  bool subscribed = false;
};

RawState& raw_state() {
  static RawState* s = new RawState();
  return *s;
}

void on_raw_key(const sim::KeyEvent& e) {
  auto& s = raw_state();
  Hwnd target{};
  uintptr_t wparam = kRimInput;
  uint64_t handle = 0;
  {
    std::lock_guard lock(s.mutex);
    if (!s.registered) return;
    const bool sink = (s.registration.flags & kRidevInputSink) != 0;
    auto& world = sim::World::global();
    const bool in_front = world.foreground_pid() != 0 && world.foreground_pid() == kernel::current_process_id();
    if (!sink && !in_front) return;
    wparam = in_front ? kRimInput : kRimInputSink;
    handle = s.next_handle;
    RawRecord& r = s.ring[handle % kRawRing];
    if (r.handle != 0) return;  // too many outstanding: the system drops input
    ++s.next_handle;
    r.handle = handle;
    r.input = RawInput{};
    r.input.header.dwType = kRimTypeKeyboard;
    r.input.header.dwSize = sizeof(RawInputHeader) + sizeof(RawKeyboard);
    r.input.header.hDevice = kKeyboardDevice;
    r.input.header.wParam = wparam;
    auto& k = r.input.data.keyboard;
    k.MakeCode = e.make_code;
    k.Flags = e.flags;
    k.VKey = e.vkey;
    const bool sys = e.vkey == 0x12;
    k.Message = e.released() ? (sys ? kWmSysKeyUp : kWmKeyUp) : (sys ? kWmSysKeyDown : kWmKeyDown);
    ++s.outstanding;
    ++s.posted;
    target = s.registration.target;
  }
  if (!PostMessageW(target, kWmInput, wparam, static_cast<intptr_t>(handle))) {
    detail::release_raw_input(static_cast<intptr_t>(handle));
  }
}

}  // namespace

bool RegisterRawInputDevices(const RawInputDevice* devices, uint32_t count, uint32_t size) {
  if (take_fault("RegisterRawInputDevices")) return false;
  if (!devices || count == 0 || size != sizeof(RawInputDevice)) {
    SetLastError(win::kErrorInvalidParameter);
    return false;
  }
  // Check every entry before any takes effect.
  for (uint32_t i = 0; i < count; ++i) {
    const auto& d = devices[i];
    const bool remove = (d.dwFlags & kRidevRemove) != 0;
    if ((d.dwFlags & ~(kRidevRemove | kRidevInputSink)) != 0) {
      SetLastError(win::kErrorInvalidFlags);
      return false;
    }
    if (remove && (d.hwndTarget != Hwnd{} || (d.dwFlags & kRidevInputSink))) {
      SetLastError(win::kErrorInvalidParameter);
      return false;
    }
    if ((d.dwFlags & kRidevInputSink) && d.hwndTarget == Hwnd{}) {
      SetLastError(win::kErrorInvalidParameter);
      return false;
    }
    if (d.hwndTarget != Hwnd{} && !IsMessageWindow(d.hwndTarget)) {
      SetLastError(win::kErrorInvalidWindowHandle);
      return false;
    }
  }
  auto& s = raw_state();
  for (uint32_t i = 0; i < count; ++i) {
    if (input_backend() != InputBackend::X11 || (devices[i].dwFlags & kRidevRemove)) continue;
    // The desktop's raw keys come from the X server; without it there are none to register for.
    // A failed call changes nothing: a registration made before stays, and hears the server's
    // keys again once a later connection to it opens (key_source_hears).
    if (auto ok = ensure_x11_source(); !ok) {
      constexpr uint32_t kErrorNotSupported = 50;
      kernel::set_last_error_with_reason(kErrorNotSupported, ok.error());
      return false;
    }
  }
  bool subscribe = false;
  {
    std::lock_guard lock(s.mutex);
    for (uint32_t i = 0; i < count; ++i) {
      const auto& d = devices[i];
      if (d.usUsagePage != 1 || d.usUsage != 6) continue;  // only the keyboard is simulated
      if (d.dwFlags & kRidevRemove) {
        s.registered = false;
        s.registration = {};
      } else {
        s.registered = true;
        s.registration = {d.dwFlags, d.hwndTarget};
      }
    }
    if (s.registered && !s.subscribed) {
      s.subscribed = true;
      subscribe = true;
    }
  }
  if (subscribe) sim::World::global().keyboard().subscribe(on_raw_key);
  return true;
}

uint32_t GetRawInputData(HRawInput input, uint32_t command, void* data, uint32_t* size,
                         uint32_t header_size) {
  constexpr uint32_t kFailed = ~uint32_t{0};
  if (take_fault("GetRawInputData")) return kFailed;
  if (!size || header_size != sizeof(RawInputHeader) || (command != kRidInput && command != kRidHeader)) {
    SetLastError(win::kErrorInvalidParameter);
    return kFailed;
  }
  auto& s = raw_state();
  const uint64_t h = static_cast<uint64_t>(input);
  std::lock_guard lock(s.mutex);
  const RawRecord& r = s.ring[h % kRawRing];
  if (h == 0 || r.handle != h) {
    SetLastError(win::kErrorInvalidHandle);
    return kFailed;
  }
  const uint32_t needed = command == kRidHeader ? sizeof(RawInputHeader) : r.input.header.dwSize;
  if (!data) {
    *size = needed;
    return 0;
  }
  if (*size < needed) {
    *size = needed;
    SetLastError(win::kErrorInsufficientBuffer);
    return kFailed;
  }
  std::memcpy(data, &r.input, needed);
  return needed;
}

uint64_t outstanding_raw_inputs() {
  auto& s = raw_state();
  std::lock_guard lock(s.mutex);
  return s.outstanding;
}

bool keyboard_registration(KeyboardRegistration* out) {
  auto& s = raw_state();
  std::lock_guard lock(s.mutex);
  if (out) *out = s.registration;
  return s.registered;
}

uint64_t raw_inputs_posted() {
  auto& s = raw_state();
  std::lock_guard lock(s.mutex);
  return s.posted;
}

namespace detail {

void release_raw_input(intptr_t handle) {
  auto& s = raw_state();
  const uint64_t h = static_cast<uint64_t>(handle);
  std::lock_guard lock(s.mutex);
  RawRecord& r = s.ring[h % kRawRing];
  if (h == 0 || r.handle != h) return;
  r.handle = 0;
  --s.outstanding;
}

}  // namespace detail

}  // namespace vedur::os::input
