#pragma once
// The display adapters the GPU stand-in offers: one default adapter whose identity and
// abilities come from a hardware profile (the simulated world sets it; a plain default serves
// otherwise).

#include <cstdint>
#include <optional>
#include <string>

#include "os/gpu/stats.h"
#include "os/gpu/types.h"

namespace vedur::os::gpu {

struct AdapterProfile {
  std::u16string description = u"Vedur Simulated GPU";
  uint32_t vendor_id = 0x10de;
  uint32_t device_id = 0x2684;
  uint32_t subsys_id = 0;
  uint32_t revision = 0xa1;
  uint64_t dedicated_video_memory = uint64_t(8) << 30;
  // The user-mode driver version (four 16-bit parts, most significant first); none when the
  // adapter does not answer it.
  std::optional<uint64_t> umd_version = (uint64_t(31) << 48) | (uint64_t(0) << 32) |
                                        (uint64_t(15) << 16) | uint64_t(5123);
  // A hardware driver is present (a device of the hardware driver type can be created).
  bool hardware = true;
  // The highest feature level the driver offers (0xB000 is 11_0, 0xC100 12_1).
  uint32_t max_feature_level = 0xC100;
  // The video processor exists, and whether it writes P010.
  bool video = true;
  bool p010_output = true;
};

// The profile of the system's default adapter. Devices take a copy when they are created.
// Unless a profile was set here, it comes from the simulated world: its "gpu" adapter
// (description, vendor and device ids, memory, driver version) and these keys of the
// scenario's "gpu" section: "hardware", "video", "p010Output" (booleans) and
// "maxFeatureLevel" (a number such as 45312 for 11_0).
void set_default_adapter(AdapterProfile profile);
// Goes back to the world's adapter.
void clear_default_adapter();
AdapterProfile default_adapter();

struct AdapterDesc {
  std::u16string description;  // at most 127 units, as the platform's fixed field holds
  uint32_t vendor_id = 0, device_id = 0, subsys_id = 0, revision = 0;
  uint64_t dedicated_video_memory = 0;
};

// The DXGI adapter behind a device.
class Adapter {
 public:
  explicit Adapter(AdapterProfile profile) : profile_(std::move(profile)) {}

  WinResult<AdapterDesc> get_desc() const;
  // The user-mode driver version, as the check for the DXGI device interface answers it.
  WinResult<uint64_t> check_interface_support_umd_version() const;

  const AdapterProfile& profile() const { return profile_; }

 private:
  AdapterProfile profile_;
  detail::LiveToken<Kind::Adapter> live_;
};

}  // namespace vedur::os::gpu
