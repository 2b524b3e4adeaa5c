#pragma once
// Textures of the GPU stand-in: CPU memory laid out as the platform lays it out (rows at an
// aligned pitch; NV12 and P010 with the interleaved half-resolution chroma rows after the
// luma rows; P010 samples are 16-bit words with the ten significant bits at the top).

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "os/gpu/stats.h"
#include "os/gpu/types.h"

namespace vedur::os::gpu {

struct DeviceCore;

// What a device context operates on.
class Resource {
 public:
  virtual ~Resource() = default;
  const Ref<DeviceCore>& device_core() const { return core_; }

 protected:
  explicit Resource(Ref<DeviceCore> core) : core_(std::move(core)) {}
  Ref<DeviceCore> core_;
};

class Texture2D final : public Resource {
 public:
  // A new texture, found by live_texture until it is released. Every texture is made here.
  static Ref<Texture2D> create(Ref<DeviceCore> core, const TextureDesc& desc);

  Texture2D(Ref<DeviceCore> core, const TextureDesc& desc);
  ~Texture2D() override;
  Texture2D(const Texture2D&) = delete;
  Texture2D& operator=(const Texture2D&) = delete;

  const TextureDesc& desc() const { return desc_; }
  uint32_t pitch() const { return pitch_; }
  // Rows the memory holds (luma rows plus, for the two-plane formats, chroma rows).
  uint32_t rows() const { return rows_; }

  // Direct access for the stand-ins that sit on the GPU side (the compositor writing a
  // captured window, an encoder reading its input). Callers hold the device's lock
  // (PixelAccess does) and must not use a mapped texture.
  uint8_t* memory() { return memory_.data(); }
  const uint8_t* memory() const { return memory_.data(); }

  bool mapped() const { return mapped_.load(); }

  // Distinct for every texture the process made: a texture made later at the address of a
  // released one has another identity.
  uint64_t identity() const { return identity_; }

 private:
  friend class DeviceContext;
  uint64_t identity_ = 0;
  TextureDesc desc_;
  uint32_t pitch_ = 0;
  uint32_t rows_ = 0;
  std::vector<uint8_t> memory_;
  std::atomic<bool> mapped_{false};
  MapType map_type_ = MapType::Read;
  detail::LiveToken<Kind::Texture> live_;
};

// The texture living at `address` now, with a reference held for the caller; null where no
// texture lives (none was made there, or it was released). For stand-ins handed a texture as a
// plain address, as a driver is: what they read through it is never freed memory.
Ref<Texture2D> live_texture(const void* address);

// The resource interface of a texture ("ID3D11Texture2D::QueryInterface(ID3D11Resource)" in
// the fault plan; an empty fault answers null).
WinResult<Ref<Resource>> query_resource(const Ref<Texture2D>& texture);

// Row pitch and row count the stand-in uses for a description.
uint32_t texture_pitch(const TextureDesc& desc);
uint32_t texture_rows(const TextureDesc& desc);

// Copies tightly packed rows into a texture or out of it (for stand-ins and tests). The
// packed form has width × bytes-per-pixel bytes per row, chroma rows after the luma rows.
void upload_packed(Texture2D& texture, const uint8_t* data);
std::vector<uint8_t> download_packed(const Texture2D& texture);

}  // namespace vedur::os::gpu
