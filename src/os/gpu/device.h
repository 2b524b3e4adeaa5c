#pragma once
// The D3D11-shaped device of the GPU stand-in: device creation on the default adapter, the
// immediate context with copies and CPU mapping, multithread protection, the DXGI view of the
// device, and the queries for the video interfaces.
//
// Every call that can fail on the platform consults the fault plan under the platform's own
// name ("D3D11CreateDevice", "ID3D11Device::CreateTexture2D",
// "ID3D11DeviceContext::QueryInterface(ID3D11Multithread)", ...), so a test can make it fail
// or succeed with nothing. Calls the platform declares without a result (copies, unmapping)
// cannot fail: work that breaks the rules is dropped and counted as misuse.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "os/gpu/adapter.h"
#include "os/gpu/stats.h"
#include "os/gpu/texture.h"
#include "os/gpu/types.h"

namespace vedur::os::gpu {

namespace create_flag {
inline constexpr uint32_t kSingleThreaded = 0x1;
inline constexpr uint32_t kDebug = 0x2;
inline constexpr uint32_t kBgraSupport = 0x20;
inline constexpr uint32_t kVideoSupport = 0x800;
}  // namespace create_flag

enum class DriverType : uint32_t { Unknown = 0, Hardware = 1, Reference = 2, Null = 3, Software = 4, Warp = 5 };

inline constexpr uint32_t kFeatureLevel11_0 = 0xB000;
inline constexpr uint32_t kSdkVersion = 7;

class VideoDevice;
class VideoContext;
class DxgiDevice;
class Multithread;
class DeviceContext;

// State shared by a device and everything created on it.
struct DeviceCore {
  AdapterProfile adapter;
  uint32_t flags = 0;
  uint32_t feature_level = 0;
  // Multithread protection of the immediate context.
  std::atomic<bool> protected_context{false};
  std::recursive_mutex lock;
  std::atomic<uint32_t> removed_reason{0};
};

// Holds the device's lock for a context call. With multithread protection off, a second
// thread arriving while another call runs is misuse (the platform's behaviour would be
// undefined); it is counted, then served in turn.
class ContextGuard {
 public:
  ContextGuard(DeviceCore& core, const char* call);
  ~ContextGuard() { core_.lock.unlock(); }
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;

 private:
  DeviceCore& core_;
};

class Device final : public std::enable_shared_from_this<Device> {
 public:
  Device(Ref<DeviceCore> core, Ref<DeviceContext> context);
  ~Device();

  WinResult<Ref<Texture2D>> create_texture_2d(const TextureDesc& desc,
                                              const InitialData* initial = nullptr);
  Ref<DeviceContext> immediate_context() const { return context_; }
  WinResult<Ref<DxgiDevice>> query_dxgi_device();
  WinResult<Ref<VideoDevice>> query_video_device();

  uint32_t creation_flags() const { return core_->flags; }
  uint32_t feature_level() const { return core_->feature_level; }
  // The reason the device was removed, 0 while it works.
  uint32_t removed_reason() const { return core_->removed_reason.load(); }
  // Makes the device lost, as a driver reset would: later calls fail with `reason`.
  void remove(uint32_t reason = hr::kDeviceRemoved) { core_->removed_reason.store(reason); }

  const Ref<DeviceCore>& core() const { return core_; }

 private:
  Ref<DeviceCore> core_;
  Ref<DeviceContext> context_;
  detail::LiveToken<Kind::Device> live_;
};

class DeviceContext final {
 public:
  explicit DeviceContext(Ref<DeviceCore> core) : core_(std::move(core)) {}

  // Copies the whole of `src` into `dst`: same kind, size and format, different resources,
  // neither mapped, the destination not immutable.
  void copy_resource(const Ref<Resource>& dst, const Ref<Resource>& src);
  // Copies the `box` of `src` (all of it when null) to (`x`, `y`) of `dst`. Formats must be
  // equal; for the two-plane formats coordinates and sizes must be even.
  void copy_subresource_region(const Ref<Resource>& dst, uint32_t dst_subresource, uint32_t x,
                               uint32_t y, uint32_t z, const Ref<Resource>& src,
                               uint32_t src_subresource, const Box* box);
  // Writes CPU data into subresource 0 of a default-usage texture (no box: the whole of it):
  // rows `row_pitch` bytes apart, for the two-plane formats the chroma rows after the luma rows.
  void update_subresource(const Ref<Resource>& dst, uint32_t dst_subresource, const Box* box,
                          const void* data, uint32_t row_pitch, uint32_t depth_pitch);
  // CPU access to a staging (or dynamic) texture until unmap.
  WinResult<MappedSubresource> map(const Ref<Resource>& resource, uint32_t subresource,
                                   MapType type, uint32_t flags);
  void unmap(const Ref<Resource>& resource, uint32_t subresource);
  void flush() {}

  WinResult<Ref<Multithread>> query_multithread();
  WinResult<Ref<VideoContext>> query_video_context();

  const Ref<DeviceCore>& core() const { return core_; }

 private:
  Ref<DeviceCore> core_;
  detail::LiveToken<Kind::Context> live_;
};

class Multithread final {
 public:
  explicit Multithread(Ref<DeviceCore> core) : core_(std::move(core)) {}
  // Answers the previous setting.
  bool set_multithread_protected(bool on) { return core_->protected_context.exchange(on); }
  bool get_multithread_protected() const { return core_->protected_context.load(); }
  void enter() { core_->lock.lock(); }
  void leave() { core_->lock.unlock(); }

 private:
  Ref<DeviceCore> core_;
};

// The DXGI face of a device.
class DxgiDevice final {
 public:
  explicit DxgiDevice(Ref<Device> device) : device_(std::move(device)) {}
  WinResult<Ref<Adapter>> get_adapter() const;
  const Ref<Device>& device() const { return device_; }

 private:
  Ref<Device> device_;
};

struct CreatedDevice {
  Ref<Device> device;           // null when the call succeeded without a device
  Ref<DeviceContext> context;   // null when the call succeeded without a context
  uint32_t feature_level = 0;
};

// Creates a device and its immediate context on `adapter` (null: the default adapter) for
// the first feature level in `levels` the adapter offers. An "empty" fault on
// "D3D11CreateDevice" hands back neither; one on "D3D11CreateDevice:context" only the device.
WinResult<CreatedDevice> create_device(const Adapter* adapter, DriverType driver,
                                       uint32_t flags, std::span<const uint32_t> levels,
                                       uint32_t sdk_version);

// The texture behind a resource, or null.
Texture2D* as_texture(const Ref<Resource>& resource);

// Holds the device lock of a texture for direct pixel access by other stand-ins.
class PixelAccess {
 public:
  explicit PixelAccess(Texture2D& texture);
  ~PixelAccess();
  PixelAccess(const PixelAccess&) = delete;
  PixelAccess& operator=(const PixelAccess&) = delete;
  uint8_t* data() { return texture_.memory(); }
  uint32_t pitch() const { return texture_.pitch(); }
  const TextureDesc& desc() const { return texture_.desc(); }

 private:
  Texture2D& texture_;
};

}  // namespace vedur::os::gpu
