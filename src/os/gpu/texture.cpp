#include "os/gpu/texture.h"

#include <cstring>

#include "os/gpu/device.h"
#include "os/gpu/fault.h"

namespace vedur::os::gpu {

namespace {
// Rows start at 256-byte boundaries, as GPUs commonly lay them out; code that assumes tightly
// packed rows reads garbage.
constexpr uint32_t kPitchAlign = 256;
}  // namespace

uint32_t texture_pitch(const TextureDesc& desc) {
  const uint64_t row = uint64_t(desc.width) * format_bytes_per_pixel(desc.format);
  return uint32_t((row + kPitchAlign - 1) / kPitchAlign * kPitchAlign);
}

uint32_t texture_rows(const TextureDesc& desc) {
  return format_is_yuv(desc.format) ? desc.height + desc.height / 2 : desc.height;
}

Texture2D::Texture2D(Ref<DeviceCore> core, const TextureDesc& desc)
    : Resource(std::move(core)), desc_(desc), pitch_(texture_pitch(desc)), rows_(texture_rows(desc)) {
  memory_.assign(size_t(pitch_) * rows_, 0);
  detail::add_texture_bytes(int64_t(memory_.size()));
}

Texture2D::~Texture2D() { detail::add_texture_bytes(-int64_t(memory_.size())); }

Texture2D* as_texture(const Ref<Resource>& resource) {
  return dynamic_cast<Texture2D*>(resource.get());
}

WinResult<Ref<Resource>> query_resource(const Ref<Texture2D>& texture) {
  auto f = detail::inject("ID3D11Texture2D::QueryInterface(ID3D11Resource)");
  if (f.fail) return core::WinErr(f.error);
  if (!texture) return core::WinErr(hr::kPointer);
  if (f.empty) return Ref<Resource>();
  return std::static_pointer_cast<Resource>(texture);
}

namespace {
uint32_t packed_row_bytes(const TextureDesc& d) { return d.width * format_bytes_per_pixel(d.format); }
}  // namespace

void upload_packed(Texture2D& texture, const uint8_t* data) {
  PixelAccess access(texture);
  const uint32_t row = packed_row_bytes(texture.desc());
  for (uint32_t y = 0; y < texture.rows(); ++y) {
    std::memcpy(access.data() + size_t(access.pitch()) * y, data + size_t(row) * y, row);
  }
}

std::vector<uint8_t> download_packed(const Texture2D& texture) {
  auto& t = const_cast<Texture2D&>(texture);
  PixelAccess access(t);
  const uint32_t row = packed_row_bytes(texture.desc());
  std::vector<uint8_t> out(size_t(row) * texture.rows());
  for (uint32_t y = 0; y < texture.rows(); ++y) {
    std::memcpy(out.data() + size_t(row) * y, access.data() + size_t(access.pitch()) * y, row);
  }
  return out;
}

}  // namespace vedur::os::gpu
