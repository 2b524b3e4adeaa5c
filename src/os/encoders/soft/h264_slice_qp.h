#pragma once
// The quantiser an H.264 access unit was coded with, read from its own headers: the mean of its
// slices' QP (the picture's initial QP from the PPS plus each slice's delta). Per-macroblock
// adjustments inside a slice are not counted.

#include <cstdint>
#include <optional>
#include <span>

namespace vedur::os::encoders {

// Reads the SPS and PPS the unit carries or that `state` kept from earlier units, then the
// slice headers. Nothing when a slice cannot be read (a header form this reader does not
// follow: several slice groups, scaling matrices, weighted prediction).
class H264SliceQpReader {
 public:
  std::optional<uint32_t> read(std::span<const uint8_t> access_unit);

 private:
  struct Sps {
    bool valid = false;
    bool separate_colour_planes = false;
    uint32_t log2_max_frame_num = 0;
    uint32_t poc_type = 0;
    uint32_t log2_max_poc_lsb = 0;
    bool delta_pic_order_always_zero = false;
    bool frame_mbs_only = true;
  };
  struct Pps {
    bool valid = false;
    uint32_t sps_id = 0;
    bool cabac = false;
    bool bottom_field_pic_order_present = false;
    bool weighted_pred = false;
    uint32_t weighted_bipred = 0;
    int32_t init_qp = 26;
    bool redundant_pic_cnt_present = false;
  };
  Sps sps_[32];
  Pps pps_[256];
};

}  // namespace vedur::os::encoders
