#pragma once
// The pixels of the simulated desktop: window contents, desktop backgrounds and icons. All
// functions are pure: the same arguments give the same pixels.

#include <cstddef>
#include <cstdint>

#include "core/clock.h"
#include "os/sim/world.h"

namespace vedur::os::sim {

// Draws the part `area` (window coordinates) of a window of size width x height showing
// `picture` at picture time `t` into `dst` (BGRA, alpha 255).
void draw_window(const Picture& picture, int32_t width, int32_t height, core::Duration t,
                 const Rect& area, uint8_t* dst, size_t stride);

// Draws the part `area` (monitor coordinates) of the desktop background of the monitor with
// the given position in the enumeration order.
void draw_background(size_t monitor_index, int32_t width, int32_t height, const Rect& area,
                     uint8_t* dst, size_t stride);

// The icon's colour bitmap as BGRA: a disc with soft edges whose alpha carries the shape
// (Alpha), or a square whose alpha bytes are all 0 (Opaque). Mask-only icons have no colour
// bitmap: this answers their AND mask instead (one byte a pixel, 0xFF where transparent).
Image icon_colour(const IconSpec& icon);
std::vector<uint8_t> icon_mask(const IconSpec& icon);

}  // namespace vedur::os::sim
