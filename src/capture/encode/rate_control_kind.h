#pragma once
// The rate-control kind the capture statistics show; each backend maps its own modes onto it.

#include <cstdint>
#include <string_view>

namespace vedur::capture::encode {

enum class RateControlKind : uint8_t {
  Unread = 0,
  Cbr = 1,
  PeakConstrainedVbr = 2,
  UnconstrainedVbr = 3,
  Quality = 4,
  LowDelayVbr = 5,
  GlobalVbr = 6,
  GlobalLowDelayVbr = 7,
  NvVbr = 8,
  NvConstQp = 9,
  LatencyConstrainedVbr = 10,
  Other = 11,
};

constexpr std::string_view rate_control_kind_name(RateControlKind kind) {
  constexpr std::string_view names[] = {
      "unread",    "CBR",       "PeakConstrainedVBR", "UnconstrainedVBR",
      "Quality",   "LowDelayVBR", "GlobalVBR",        "GlobalLowDelayVBR",
      "NvVBR",     "NvConstQP", "LatencyConstrainedVBR", "other"};
  const auto i = static_cast<size_t>(kind);
  return i < std::size(names) ? names[i] : "other";
}

}  // namespace vedur::capture::encode
