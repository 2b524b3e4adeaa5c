// Reading a stand-in texture as an encoder input. Apart from the rest of frame.cpp so that the
// encoder runtimes, which compile the software cores into themselves, need no texture code.
#include "os/encoders/soft/frame.h"
#include "os/gpu/texture.h"

namespace vedur::os::encoders {

Result<FrameView> frame_view_of(const gpu::Texture2D& texture) {
  const auto& desc = texture.desc();
  if (desc.format != gpu::Format::NV12 && desc.format != gpu::Format::P010 &&
      desc.format != gpu::Format::B8G8R8A8Unorm) {
    return Errf("texture format {} is not an encoder input", gpu::format_name(desc.format));
  }
  if (texture.mapped()) return Err("texture is mapped");
  FrameView view;
  view.format = desc.format;
  view.width = desc.width;
  view.height = desc.height;
  const size_t pitch = texture.pitch();
  const uint8_t* base = texture.memory();
  view.luma = {base, pitch * desc.height};
  view.luma_stride = texture.pitch();
  if (gpu::format_is_yuv(desc.format)) {
    const size_t chroma_rows = texture.rows() - desc.height;
    view.chroma = {base + pitch * desc.height, pitch * chroma_rows};
    view.chroma_stride = texture.pitch();
  }
  return view;
}

}  // namespace vedur::os::encoders
