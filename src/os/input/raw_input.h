#pragma once
// Raw keyboard input, as the raw-input calls report it. A process registers a target window for
// the keyboard (usage page 1, usage 6); every key event of the machine's keyboard then becomes
// a WM_INPUT message posted to that window, carrying a raw-input handle that GetRawInputData
// reads and that DefWindowProcW releases. Without the sink flag a window receives input only
// while a window of the program is in front; with it, always. Events a low-level hook of
// another program swallows still arrive (raw input sits below the hooks).
//
// Strictness: a wrong structure or header size, a sink without a target, a removal with a
// target, a target that is not a window are refused with the system's error; a raw-input
// handle is valid from its post until DefWindowProcW (or the window's end) releases it, and
// outstanding handles are counted so tests can see that every WM_INPUT was passed on.
//
// The key events come from the World's keyboard; with the X11 source (os/input/source.h)
// the keyboard is fed from the X server's raw key events instead, which a registration hears
// while a connection to the server is open (key_source_hears).

#include <cstdint>

#include "os/input/messages.h"

namespace vedur::os::input {

enum class HRawInput : uint64_t {};

inline constexpr uint32_t kRidevRemove = 0x00000001;
inline constexpr uint32_t kRidevInputSink = 0x00000100;
inline constexpr uint32_t kRidInput = 0x10000003;
inline constexpr uint32_t kRidHeader = 0x10000005;
inline constexpr uint32_t kRimTypeKeyboard = 1;
inline constexpr uintptr_t kRimInput = 0;      // wParam: the program was in front
inline constexpr uintptr_t kRimInputSink = 1;  // wParam: delivered through the sink
inline constexpr uint16_t kRiKeyBreak = 0x1;
inline constexpr uint16_t kRiKeyE0 = 0x2;
inline constexpr uint16_t kRiKeyE1 = 0x4;
inline constexpr uint32_t kWmKeyDown = 0x0100;
inline constexpr uint32_t kWmKeyUp = 0x0101;
inline constexpr uint32_t kWmSysKeyDown = 0x0104;
inline constexpr uint32_t kWmSysKeyUp = 0x0105;

struct RawInputDevice {
  uint16_t usUsagePage = 0;
  uint16_t usUsage = 0;
  uint32_t dwFlags = 0;
  Hwnd hwndTarget{};
};
static_assert(sizeof(RawInputDevice) == 16);

struct RawInputHeader {
  uint32_t dwType = 0;
  uint32_t dwSize = 0;
  uint64_t hDevice = 0;
  uintptr_t wParam = 0;
};
static_assert(sizeof(RawInputHeader) == 24);

struct RawKeyboard {
  uint16_t MakeCode = 0;
  uint16_t Flags = 0;
  uint16_t Reserved = 0;
  uint16_t VKey = 0;
  uint32_t Message = 0;
  uint32_t ExtraInformation = 0;
};
static_assert(sizeof(RawKeyboard) == 16);

struct RawInput {
  RawInputHeader header;
  union {
    RawKeyboard keyboard;
    uint8_t mouse[24];
  } data{};
};
static_assert(sizeof(RawInput) == 48);

bool RegisterRawInputDevices(const RawInputDevice* devices, uint32_t count, uint32_t size);
// Copies the input (kRidInput) or its header (kRidHeader) into `data`. With `data` null it
// writes the size needed and answers 0. Answers the bytes copied, or (uint32_t)-1 with the
// last error.
uint32_t GetRawInputData(HRawInput input, uint32_t command, void* data, uint32_t* size,
                         uint32_t header_size);

// --- inspection for tests --------------------------------------------------------------
// Raw-input handles posted and not yet released.
uint64_t outstanding_raw_inputs();
// The keyboard registration: flags and target; none when there is none.
struct KeyboardRegistration {
  uint32_t flags = 0;
  Hwnd target{};
};
bool keyboard_registration(KeyboardRegistration* out);
// Raw-input messages posted so far.
uint64_t raw_inputs_posted();

namespace detail {
// Releases a raw-input handle (DefWindowProcW's WM_INPUT step, or a window's end).
void release_raw_input(intptr_t handle);
}  // namespace detail

}  // namespace vedur::os::input
