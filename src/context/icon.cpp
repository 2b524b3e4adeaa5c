#include "context/icon.h"

#include <string_view>

#include "core/png.h"
#include "os/fs/tree.h"

namespace vedur::context {

Image default_window_icon() {
  Image image;
  image.rgba = default_window_icon_rgba();
  image.width = kDefaultIconSize;
  image.height = kDefaultIconSize;
  return image;
}

Result<std::vector<uint8_t>> encode_png(const Image& image) {
  return core::encode_png(image.pixels(), image.width, image.height);
}

Status write_png(const Image& image, const std::filesystem::path& path) {
  auto png = encode_png(image);
  if (!png) return tl::unexpected(png.error());
  auto written = os::fs::write_file_replacing(
      path, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()), {.flush = false});
  if (!written) return Err(written.error().text);
  return Ok();
}

}  // namespace vedur::context
