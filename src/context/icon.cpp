#include "context/icon.h"

#include <fstream>

#include "core/png.h"

namespace vedur::context {

Image default_window_icon() {
  Image image;
  image.rgba = default_window_icon_rgba();
  image.width = kDefaultIconSize;
  image.height = kDefaultIconSize;
  return image;
}

Result<std::vector<uint8_t>> encode_png(const Image& image) {
  return core::encode_png_rgba(image.pixels(), image.width, image.height);
}

Status write_png(const Image& image, const std::filesystem::path& path) {
  auto png = encode_png(image);
  if (!png) return tl::unexpected(png.error());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  out.close();
  if (!out) return Errf("cannot write {}", path.string());
  return Ok();
}

}  // namespace vedur::context
