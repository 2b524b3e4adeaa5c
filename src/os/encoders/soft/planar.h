#pragma once
// The three-plane 4:2:0 picture the software cores read: input views (NV12, P010, BGRA) are
// turned into it once per picture. 8-bit pictures hold one byte per sample; 10-bit pictures hold
// 16-bit words with the value in the low ten bits.

#include <array>
#include <cstdint>
#include <vector>

#include "core/result.h"
#include "os/encoders/soft/frame.h"
#include "os/gpu/convert.h"

namespace vedur::os::encoders {

struct PlanarPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  bool ten_bit = false;
  std::array<std::vector<uint8_t>, 3> planes;
  std::array<uint32_t, 3> strides{};  // bytes
};

// Fills `out` from `frame`. An 8-bit picture takes NV12 or BGRA (BT.709 studio-range
// conversion); a 10-bit picture takes P010. `scratch` keeps buffers between calls.
class PlanarConverter {
 public:
  Status convert(const FrameView& frame, bool ten_bit, PlanarPicture& out);

 private:
  gpu::pixels::Scratch scratch_;
  std::vector<uint8_t> nv12_;
};

}  // namespace vedur::os::encoders
