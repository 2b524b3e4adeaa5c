#pragma once
// GDI as the capture code calls it: device contexts for the screen and in memory, compatible
// bitmaps, window and screen copies into them (PrintWindow, BitBlt), reading them back as DIB
// pixels, icons from image files and window classes, and icon bitmaps.
//
// Pixels are real: the screen and the windows show the pictures of the simulated desktop. As
// in GDI, the fourth byte of a copied pixel carries no colour (it is left 0); icon colour
// bitmaps keep their alpha.
//
// Every object handed out is counted while it lives; deleting an object still selected into a
// device context, deleting a device context the wrong way, destroying a shared icon and using
// stale handles are counted as misuse (and refused, as GDI refuses them).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/win/types.h"

namespace vedur::os::win {

// Null `hwnd`: the whole screen. Released with ReleaseDC.
Hdc GetDC(Hwnd hwnd);
int ReleaseDC(Hwnd hwnd, Hdc hdc);
// A memory device context holding the stock 1 x 1 monochrome bitmap. Deleted with DeleteDC.
Hdc CreateCompatibleDC(Hdc hdc);
bool DeleteDC(Hdc hdc);
// A bitmap in the format of `hdc`: 32 bits a pixel for a screen or window context, the format
// of the selected bitmap for a memory context. A width or height of 0 gives the 1 x 1
// monochrome bitmap; sizes beyond what GDI can hold fail with kErrorNotEnoughMemory.
Hbitmap CreateCompatibleBitmap(Hdc hdc, int width, int height);
// Selects a bitmap into a memory context; answers the one it replaces, or null on failure.
Hgdiobj SelectObject(Hdc hdc, Hgdiobj object);
bool DeleteObject(Hgdiobj object);
// Draws the window's picture into the bitmap selected in `hdc`, at its origin.
bool PrintWindow(Hwnd hwnd, Hdc hdc, uint32_t flags);
// Copies (kSrcCopy) a rectangle of the source context into the bitmap selected in `dst`.
bool BitBlt(Hdc dst, int x, int y, int width, int height, Hdc src, int src_x, int src_y,
            uint32_t rop);
// Copies `lines` scan lines starting at `start` as 32-bit DIB pixels into `bits` (rows top
// down when biHeight is negative). With null `bits`, fills in the header from the bitmap.
// Answers the scan lines copied; 0 on failure.
int GetDIBits(Hdc hdc, Hbitmap bitmap, uint32_t start, uint32_t lines, void* bits,
              BitmapInfo* info, uint32_t usage);
// Fills a BitmapDesc for a bitmap; answers the bytes written (the size needed when `out` is
// null), 0 on failure.
int GetObjectW(Hgdiobj object, int size, void* out);

// Icons of an image file, by its full path. Answers how many icons were extracted (or, with
// index -1 and no outputs, how many the file has).
uint32_t ExtractIconExW(const char16_t* path, int index, Hicon* large, Hicon* small,
                        uint32_t count);
// Makes the icon's colour and mask bitmaps; the caller deletes both.
bool GetIconInfo(Hicon icon, IconInfo* info);
bool DestroyIcon(Hicon icon);
// kGclpHicon or kGclpHiconSm: the window class's icon (shared, owned by the class), or 0.
uint64_t GetClassLongPtrW(Hwnd hwnd, int index);

// A 32-bit DIB section: pixels the caller writes through `*bits` (BGRA, rows top down; only
// negative heights are taken here). `hdc` may be null; `section` and `offset` must be 0.
// Failures: kErrorInvalidParameter for another format, kErrorNotEnoughMemory, quota; fault
// "CreateDIBSection" (Empty: a bitmap with null bits).
Hbitmap CreateDIBSection(Hdc hdc, const BitmapInfo* info, uint32_t usage, void** bits,
                         uintptr_t section, uint32_t offset);
// A bitmap of 1 bit a pixel (rows padded to 16 bits, most significant bit first) or 32 bits a
// pixel from `bits` (null: all zero). Fault "CreateBitmap".
Hbitmap CreateBitmap(int width, int height, uint32_t planes, uint32_t bits_per_pixel,
                     const void* bits);
// An icon from a mask and a colour bitmap (copies of both: the caller deletes its own); a null
// colour makes a monochrome icon whose mask holds the AND and XOR halves. Destroyed with
// DestroyIcon. Fault "CreateIconIndirect".
Hicon CreateIconIndirect(const IconInfo* info);

// What the desktop draws of an icon: BGRA pixels (rows top down, the colour bitmap's fourth
// byte as alpha) and its AND mask (1 = transparent), one byte a pixel.
struct IconPicture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bgra;
  std::vector<uint8_t> mask;
};
std::optional<IconPicture> icon_picture(Hicon icon);

// The desktop's own copy of an icon (the taskbar keeps one of each overlay): owned by the
// desktop, not counted as the program's; null for a handle that is no icon.
Hicon desktop_icon_copy(Hicon icon);
void desktop_icon_release(Hicon icon);

struct GdiStats {
  uint64_t dcs = 0;
  uint64_t bitmaps = 0;
  uint64_t icons = 0;   // icons the caller must destroy (not the classes' shared ones)
  uint64_t misuse = 0;
  uint64_t live() const { return dcs + bitmaps + icons; }
};
GdiStats gdi_stats();
// What the misuse was, most recent last (at most the last 64).
std::vector<std::string> gdi_misuse_log();
// Object quota of the process (10000) and the largest bitmap in bytes (256 MiB).
void set_gdi_limits(uint64_t quota, uint64_t max_bitmap_bytes);

}  // namespace vedur::os::win
