// The encode size of a share: the source size within the share's maximum size, as the set-up,
// the resize rebuild and the target switch all choose it.

#include <algorithm>
#include <cmath>
#include <limits>

#include "capture/session/capture_session.h"

namespace vedur::capture::session {

namespace {

uint32_t even(uint32_t v) { return v & ~uint32_t{1}; }

uint32_t round_clamped(double v) {
  if (!(v > 0)) return 0;    // NaN and negatives
  double r = std::round(v);  // halves away from zero
  if (r >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

uint32_t multiple_of_16(uint32_t v) { return v < 32 ? 16 : v & ~uint32_t{15}; }

}  // namespace

std::optional<SizeU32> fit_capture_size(uint32_t width, uint32_t height, uint32_t max_width,
                                        uint32_t max_height) {
  SizeU32 out;
  if (width <= max_width && height <= max_height) {
    out = {even(width), even(height)};
  } else {
    double sw = double(max_width) / double(width);
    double sh = double(max_height) / double(height);
    double s = std::isnan(sw) ? sh : std::min(sw, sh);
    uint32_t w = round_clamped(double(width) * s);
    uint32_t h = round_clamped(double(height) * s);
    if (w == max_width && h == max_height) {
      out = {even(max_width), even(max_height)};
    } else {
      out = {multiple_of_16(w), multiple_of_16(h)};
    }
  }
  if (out.width == 0 || out.height == 0) return std::nullopt;
  return out;
}

}  // namespace vedur::capture::session
