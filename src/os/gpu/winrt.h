#pragma once
// The WinRT faces of the GPU stand-in: the Direct3D device object that wraps a DXGI device
// (graphics capture creates its frame pools with it) and Direct3D surfaces (what captured
// frames hand out) with their access to the texture behind them.

#include <atomic>

#include "os/gpu/device.h"

namespace vedur::os::gpu {

class Direct3DDevice final {
 public:
  explicit Direct3DDevice(Ref<DxgiDevice> dxgi) : dxgi_(std::move(dxgi)) {}
  // The D3D11 device behind it.
  const Ref<Device>& device() const { return dxgi_->device(); }
  void close() { closed_ = true; }
  bool closed() const { return closed_.load(); }

 private:
  Ref<DxgiDevice> dxgi_;
  std::atomic<bool> closed_{false};
  detail::LiveToken<Kind::Direct3DDevice> live_;
};

// Wraps a DXGI device in the WinRT device object; the object is handed back as a plain
// inspectable and must be queried for the Direct3D device interface.
WinResult<Ref<Direct3DDevice>> create_direct3d11_device_from_dxgi_device(
    const Ref<DxgiDevice>& dxgi);
WinResult<Ref<Direct3DDevice>> query_direct3d_device(const Ref<Direct3DDevice>& inspectable);

class Direct3DSurface final {
 public:
  explicit Direct3DSurface(Ref<Texture2D> texture) : texture_(std::move(texture)) {}
  const Ref<Texture2D>& texture() const { return texture_; }

 private:
  Ref<Texture2D> texture_;
  detail::LiveToken<Kind::Surface> live_;
};

// The interop interface of a surface that reaches the D3D11 texture.
class DxgiInterfaceAccess final {
 public:
  explicit DxgiInterfaceAccess(Ref<Direct3DSurface> surface) : surface_(std::move(surface)) {}
  WinResult<Ref<Texture2D>> get_texture() const;

 private:
  Ref<Direct3DSurface> surface_;
};

WinResult<Ref<DxgiInterfaceAccess>> query_dxgi_interface_access(
    const Ref<Direct3DSurface>& surface);

}  // namespace vedur::os::gpu
