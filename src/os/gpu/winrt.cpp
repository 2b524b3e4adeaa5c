#include "os/gpu/winrt.h"

#include "os/gpu/fault.h"

namespace vedur::os::gpu {

WinResult<Ref<Direct3DDevice>> create_direct3d11_device_from_dxgi_device(
    const Ref<DxgiDevice>& dxgi) {
  auto f = detail::inject("CreateDirect3D11DeviceFromDXGIDevice");
  if (f.fail) return core::WinErr(f.error);
  if (!dxgi) return core::WinErr(hr::kInvalidArg);
  if (f.empty) return Ref<Direct3DDevice>();
  return std::make_shared<Direct3DDevice>(dxgi);
}

WinResult<Ref<Direct3DDevice>> query_direct3d_device(const Ref<Direct3DDevice>& inspectable) {
  auto f = detail::inject("IInspectable::QueryInterface(IDirect3DDevice)");
  if (f.fail) return core::WinErr(f.error);
  if (!inspectable) return core::WinErr(hr::kPointer);
  if (f.empty) return Ref<Direct3DDevice>();
  return inspectable;
}

WinResult<Ref<DxgiInterfaceAccess>> query_dxgi_interface_access(
    const Ref<Direct3DSurface>& surface) {
  auto f = detail::inject("IDirect3DSurface::QueryInterface(IDirect3DDxgiInterfaceAccess)");
  if (f.fail) return core::WinErr(f.error);
  if (!surface) return core::WinErr(hr::kPointer);
  if (f.empty) return Ref<DxgiInterfaceAccess>();
  return std::make_shared<DxgiInterfaceAccess>(surface);
}

WinResult<Ref<Texture2D>> DxgiInterfaceAccess::get_texture() const {
  auto f = detail::inject("IDirect3DDxgiInterfaceAccess::GetInterface");
  if (f.fail) return core::WinErr(f.error);
  if (f.empty) return Ref<Texture2D>();
  return surface_->texture();
}

}  // namespace vedur::os::gpu
