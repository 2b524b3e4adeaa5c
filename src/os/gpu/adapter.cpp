#include "os/gpu/adapter.h"

#include <nlohmann/json.hpp>

#include "core/slot.h"
#include "core/text.h"
#include "os/gpu/fault.h"
#include "os/sim/world.h"

namespace vedur::os::gpu {

namespace {

core::Slot<std::optional<AdapterProfile>>& override_slot() {
  static auto* slot = new core::Slot<std::optional<AdapterProfile>>();
  return *slot;
}

AdapterProfile world_adapter() {
  const sim::World& world = sim::World::global();
  const sim::GpuAdapter g = world.gpu();
  AdapterProfile p;
  p.description = core::utf8_to_utf16_lossy(g.description);
  p.vendor_id = g.vendor_id;
  p.device_id = g.device_id;
  p.dedicated_video_memory = g.dedicated_video_memory;
  p.umd_version = g.driver_version;
  const nlohmann::json s = world.section("gpu");
  if (!s.is_object()) return p;
  auto flag = [&](const char* key, bool& out) {
    if (s.contains(key) && s.at(key).is_boolean()) out = s.at(key).get<bool>();
  };
  flag("hardware", p.hardware);
  flag("video", p.video);
  flag("p010Output", p.p010_output);
  if (s.contains("maxFeatureLevel") && s.at("maxFeatureLevel").is_number_unsigned()) {
    p.max_feature_level = s.at("maxFeatureLevel").get<uint32_t>();
  }
  return p;
}

}  // namespace

void set_default_adapter(AdapterProfile profile) { override_slot().set(std::move(profile)); }
void clear_default_adapter() { override_slot().set(std::nullopt); }

AdapterProfile default_adapter() {
  if (auto p = override_slot().get()) return *p;
  return world_adapter();
}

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
