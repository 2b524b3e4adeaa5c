#include "os/gpu/texture.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "os/gpu/device.h"
#include "os/gpu/fault.h"

namespace vedur::os::gpu {

namespace {
// Rows start at 256-byte boundaries, as GPUs commonly lay them out; code that assumes tightly
// packed rows reads garbage.
constexpr uint32_t kPitchAlign = 256;

// The textures alive now, by address.
struct LiveTextures {
  std::mutex mutex;
  std::unordered_map<const void*, std::weak_ptr<Texture2D>> by_address;
};
LiveTextures& live_textures() {
  static auto* t = new LiveTextures();  // outlives static destruction: textures may go later
  return *t;
}
std::atomic<uint64_t> g_next_texture_identity{1};
}  // namespace

uint32_t texture_pitch(const TextureDesc& desc) {
  const uint64_t row = uint64_t(desc.width) * format_bytes_per_pixel(desc.format);
  return uint32_t((row + kPitchAlign - 1) / kPitchAlign * kPitchAlign);
}

uint32_t texture_rows(const TextureDesc& desc) {
  return format_is_yuv(desc.format) ? desc.height + desc.height / 2 : desc.height;
}

Texture2D::Texture2D(Ref<DeviceCore> core, const TextureDesc& desc)
    : Resource(std::move(core)),
      identity_(g_next_texture_identity.fetch_add(1)),
      desc_(desc),
      pitch_(texture_pitch(desc)),
      rows_(texture_rows(desc)) {
  memory_.assign(size_t(pitch_) * rows_, 0);
  detail::add_texture_bytes(int64_t(memory_.size()));
}

Ref<Texture2D> Texture2D::create(Ref<DeviceCore> core, const TextureDesc& desc) {
  auto texture = std::make_shared<Texture2D>(std::move(core), desc);
  LiveTextures& live = live_textures();
  std::lock_guard lock(live.mutex);
  live.by_address[texture.get()] = texture;
  return texture;
}

Texture2D::~Texture2D() {
  {
    LiveTextures& live = live_textures();
    std::lock_guard lock(live.mutex);
    live.by_address.erase(this);
  }
  detail::add_texture_bytes(-int64_t(memory_.size()));
}

Ref<Texture2D> live_texture(const void* address) {
  LiveTextures& live = live_textures();
  std::lock_guard lock(live.mutex);
  auto it = live.by_address.find(address);
  // A texture whose last reference went is no longer found, even while its release runs.
  return it == live.by_address.end() ? nullptr : it->second.lock();
}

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
