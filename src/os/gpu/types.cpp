#include "os/gpu/types.h"

namespace vedur::os::gpu {

bool format_known(Format f) {
  switch (f) {
    case Format::R8G8B8A8Unorm:
    case Format::B8G8R8A8Unorm:
    case Format::NV12:
    case Format::P010:
      return true;
    default:
      return false;
  }
}

uint32_t format_bytes_per_pixel(Format f) {
  switch (f) {
    case Format::R8G8B8A8Unorm:
    case Format::B8G8R8A8Unorm:
      return 4;
    case Format::NV12:
      return 1;
    case Format::P010:
      return 2;
    default:
      return 0;
  }
}

const char* format_name(Format f) {
  switch (f) {
    case Format::R8G8B8A8Unorm: return "R8G8B8A8_UNORM";
    case Format::B8G8R8A8Unorm: return "B8G8R8A8_UNORM";
    case Format::NV12: return "NV12";
    case Format::P010: return "P010";
    default: return "UNKNOWN";
  }
}

}  // namespace vedur::os::gpu
