#pragma once
// Handles, records and constants of the desktop calls (windows, monitors, processes, GDI) as
// the code above the platform layer uses them. Window, monitor and GDI handles are distinct
// enumeration types so that a bitmap cannot be passed where a device context is wanted; kernel
// object handles are the kernel's own. 0 is the null handle.

#include <cstdint>

#include "os/kernel/handle.h"

namespace vedur::os::win {

enum class Hwnd : uint64_t {};
enum class Hmonitor : uint64_t {};
enum class Hdc : uint64_t {};
enum class Hbitmap : uint64_t {};
enum class Hicon : uint64_t {};
enum class Hgdiobj : uint64_t {};
// A kernel object handle (a process, a snapshot, an event): the kernel's own.
using Handle = kernel::Handle;
inline const Handle kInvalidHandleValue = kernel::kInvalidHandle;

template <class H>
constexpr uint64_t value(H h) {
  return static_cast<uint64_t>(h);
}
inline constexpr Hgdiobj to_gdiobj(Hbitmap b) { return static_cast<Hgdiobj>(value(b)); }
inline constexpr Hbitmap to_bitmap(Hgdiobj o) { return static_cast<Hbitmap>(value(o)); }

struct Point {
  int32_t x = 0;
  int32_t y = 0;
};

struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const Rect&) const = default;
};

// --- windows -----------------------------------------------------------------------------
using WndEnumProc = bool (*)(Hwnd, intptr_t);

inline constexpr int kGwOwner = 1;            // GetWindow: the owner window
inline constexpr int kGwlStyle = -1;          // GetWindowLongPtrW: the style
inline constexpr int kGwlExStyle = -2;        // GetWindowLongPtrW: the extended style
inline constexpr uint32_t kWsExToolWindow = 0x00000080;
inline constexpr uint32_t kWsExNoActivate = 0x08000000;
inline constexpr int kGclpHicon = -1;         // GetClassLongPtrW: the class's icon
inline constexpr int kGclpHiconSm = -2;       // GetClassLongPtrW: the class's small icon
inline constexpr uint32_t kDwmwaCloaked = 1;  // DwmGetWindowAttribute: cloaked reason (4 bytes)

// --- monitors ----------------------------------------------------------------------------
using MonitorEnumProc = bool (*)(Hmonitor, Hdc, Rect*, intptr_t);

inline constexpr uint32_t kMonitorInfoPrimary = 1;
inline constexpr uint32_t kMonitorDefaultToNull = 0;
inline constexpr uint32_t kMonitorDefaultToPrimary = 1;
inline constexpr uint32_t kMonitorDefaultToNearest = 2;

struct MonitorInfo {
  uint32_t cbSize = sizeof(MonitorInfo);
  Rect rcMonitor;
  Rect rcWork;
  uint32_t dwFlags = 0;
};

struct MonitorInfoEx {
  uint32_t cbSize = sizeof(MonitorInfoEx);
  Rect rcMonitor;
  Rect rcWork;
  uint32_t dwFlags = 0;
  char16_t szDevice[32] = {};
};
static_assert(sizeof(MonitorInfo) == 40);
static_assert(sizeof(MonitorInfoEx) == 104);

inline constexpr uint32_t kEnumCurrentSettings = 0xFFFFFFFF;

// The display mode of a device; dmSize must be 220.
struct DevMode {
  uint16_t dmSize = sizeof(DevMode);
  uint16_t dmDriverExtra = 0;
  int32_t position_x = 0;
  int32_t position_y = 0;
  uint32_t bits_per_pixel = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t dmDisplayFrequency = 0;
  char16_t device_name[32] = {};
  uint8_t reserved[220 - 28 - 64] = {};
};
static_assert(sizeof(DevMode) == 220);

// --- processes ---------------------------------------------------------------------------
inline constexpr uint32_t kProcessQueryLimitedInformation = 0x1000;
inline constexpr uint32_t kProcessNameNative = 0x1;  // QueryFullProcessImageNameW: device path
inline constexpr uint32_t kTh32csSnapProcess = 0x1;

// One entry of a process snapshot; `size` must be set to the structure's size.
struct ProcessEntry32 {
  uint32_t size = sizeof(ProcessEntry32);
  uint32_t process_id = 0;
  uint32_t parent_process_id = 0;
  uint32_t threads = 0;
  char16_t exe_file[260] = {};  // the executable's file name, NUL-terminated
};

// --- GDI ---------------------------------------------------------------------------------
inline constexpr uint32_t kPwClientOnly = 0x1;
inline constexpr uint32_t kPwRenderFullContent = 0x2;
inline constexpr uint32_t kSrcCopy = 0x1;
inline constexpr uint32_t kBiRgb = 0;
inline constexpr uint32_t kDibRgbColors = 0;

struct BitmapInfoHeader {
  uint32_t biSize = 0;
  int32_t biWidth = 0;
  int32_t biHeight = 0;
  uint16_t biPlanes = 0;
  uint16_t biBitCount = 0;
  uint32_t biCompression = 0;
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};
static_assert(sizeof(BitmapInfoHeader) == 40);

struct RgbQuad {
  uint8_t blue, green, red, reserved;
};

struct BitmapInfo {
  BitmapInfoHeader header;
  RgbQuad colors[1] = {};
};

// GetObjectW's description of a bitmap.
struct BitmapDesc {
  int32_t type = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t width_bytes = 0;
  uint16_t planes = 0;
  uint16_t bits_pixel = 0;
  void* bits = nullptr;
};

struct IconInfo {
  bool is_icon = true;
  uint32_t hotspot_x = 0;
  uint32_t hotspot_y = 0;
  Hbitmap mask{};
  Hbitmap color{};
};

}  // namespace vedur::os::win
