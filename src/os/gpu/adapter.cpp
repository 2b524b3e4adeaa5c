#include "os/gpu/adapter.h"

#include "core/slot.h"
#include "os/gpu/fault.h"

namespace vedur::os::gpu {

namespace {
core::Slot<AdapterProfile>& default_slot() {
  static auto* slot = new core::Slot<AdapterProfile>(AdapterProfile{});
  return *slot;
}
}  // namespace

void set_default_adapter(AdapterProfile profile) { default_slot().set(std::move(profile)); }
AdapterProfile default_adapter() { return default_slot().get(); }

WinResult<AdapterDesc> Adapter::get_desc() const {
  auto f = detail::inject("IDXGIAdapter::GetDesc");
  if (f.fail) return core::WinErr(f.error);
  AdapterDesc d;
  d.description = profile_.description.substr(0, 127);
  d.vendor_id = profile_.vendor_id;
  d.device_id = profile_.device_id;
  d.subsys_id = profile_.subsys_id;
  d.revision = profile_.revision;
  d.dedicated_video_memory = profile_.dedicated_video_memory;
  return d;
}

WinResult<uint64_t> Adapter::check_interface_support_umd_version() const {
  auto f = detail::inject("IDXGIAdapter::CheckInterfaceSupport");
  if (f.fail) return core::WinErr(f.error);
  if (!profile_.umd_version) return core::WinErr(hr::kUnsupported);
  return *profile_.umd_version;
}

}  // namespace vedur::os::gpu
