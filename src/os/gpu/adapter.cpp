#include "os/gpu/adapter.h"

#include <charconv>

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

// "a.b.c.d", four 16-bit parts.
std::optional<uint64_t> parse_version(const std::string& text) {
  uint64_t out = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  for (int i = 0; i < 4; ++i) {
    uint16_t part = 0;
    auto r = std::from_chars(p, end, part);
    if (r.ec != std::errc()) return std::nullopt;
    out = (out << 16) | part;
    p = r.ptr;
    if (i < 3) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end) return std::nullopt;
  return out;
}

AdapterProfile world_adapter() {
  const sim::World& world = sim::World::global();
  const sim::GpuAdapter g = world.gpu();
  AdapterProfile p;
  p.description = core::utf8_to_utf16_lossy(g.description);
  p.vendor_id = g.vendor_id;
  p.device_id = g.device_id;
  p.dedicated_video_memory = g.dedicated_video_memory;
  const nlohmann::json s = world.section("gpu");
  if (!s.is_object()) return p;
  if (s.contains("umdVersion")) {
    const auto& v = s.at("umdVersion");
    p.umd_version = v.is_string() ? parse_version(v.get<std::string>()) : std::nullopt;
  }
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
