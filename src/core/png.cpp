#include "core/png.h"

#include <png.h>

#include <string>

namespace vedur::core {

Result<std::vector<uint8_t>> encode_png_rgba(std::span<const uint8_t> rgba, uint32_t width,
                                             uint32_t height) {
  if (uint64_t(width) * height * 4 != rgba.size()) {
    return Errf("PNG encoder: {} bytes do not hold a {}x{} RGBA picture", rgba.size(), width, height);
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return Errf("PNG encoder: {}", message);
  }
  std::vector<uint8_t> png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return Errf("PNG encoder: {}", message);
  }
  png.resize(size);
  return png;
}

}  // namespace vedur::core
