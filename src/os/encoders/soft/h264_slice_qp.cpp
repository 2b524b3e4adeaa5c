#include "os/encoders/soft/h264_slice_qp.h"

#include <vector>

namespace vedur::os::encoders {

namespace {

// Reads bits of a NAL unit payload with the emulation-prevention bytes removed.
class Bits {
 public:
  explicit Bits(std::span<const uint8_t> nal) {
    rbsp_.reserve(nal.size());
    int zeros = 0;
    for (uint8_t b : nal) {
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      rbsp_.push_back(b);
    }
  }
  bool ok() const { return ok_; }
  uint32_t u(uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (pos_ >= rbsp_.size() * 8) {
        ok_ = false;
        return 0;
      }
      v = (v << 1) | ((rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
      ++pos_;
    }
    return v;
  }
  uint32_t ue() {
    uint32_t zeros = 0;
    while (ok_ && u(1) == 0) {
      if (++zeros > 31) ok_ = false;
    }
    if (!ok_) return 0;
    return (zeros == 0 ? 0 : (uint32_t(1) << zeros) - 1 + u(zeros));
  }
  int32_t se() {
    const uint32_t k = ue();
    return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
  }

 private:
  std::vector<uint8_t> rbsp_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// NAL units of an Annex B stream, each without its start code.
std::vector<std::span<const uint8_t>> split_nals(std::span<const uint8_t> au) {
  std::vector<std::span<const uint8_t>> out;
  size_t i = 0, start = SIZE_MAX;
  while (i + 2 < au.size()) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        while (end > start && au[end - 1] == 0) --end;
        out.push_back(au.subspan(start, end - start));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX && start < au.size()) out.push_back(au.subspan(start));
  return out;
}

}  // namespace

std::optional<uint32_t> H264SliceQpReader::read(std::span<const uint8_t> access_unit) {
  uint64_t qp_sum = 0;
  uint32_t slices = 0;
  for (auto nal : split_nals(access_unit)) {
    if (nal.empty()) continue;
    const uint32_t type = nal[0] & 0x1F;
    const uint32_t ref_idc = (nal[0] >> 5) & 3;
    Bits b(nal.subspan(1));
    if (type == 7) {
      const uint32_t profile = b.u(8);
      b.u(16);  // constraint flags, level
      const uint32_t id = b.ue();
      if (!b.ok() || id >= 32) return std::nullopt;
      Sps s;
      if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
          profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
          profile == 139 || profile == 134 || profile == 135) {
        if (b.ue() == 3) s.separate_colour_planes = b.u(1);
        b.ue();
        b.ue();
        b.u(1);
        if (b.u(1)) return std::nullopt;  // scaling matrices
      }
      s.log2_max_frame_num = b.ue() + 4;
      s.poc_type = b.ue();
      if (s.poc_type == 0) {
        s.log2_max_poc_lsb = b.ue() + 4;
      } else if (s.poc_type == 1) {
        s.delta_pic_order_always_zero = b.u(1);
        b.se();
        b.se();
        const uint32_t n = b.ue();
        for (uint32_t k = 0; k < n && b.ok(); ++k) b.se();
      }
      b.ue();    // max_num_ref_frames
      b.u(1);    // gaps_in_frame_num_value_allowed_flag
      b.ue();    // width in macroblocks
      b.ue();    // height in map units
      s.frame_mbs_only = b.u(1);
      if (!b.ok() || s.log2_max_frame_num > 16 || s.log2_max_poc_lsb > 16) return std::nullopt;
      s.valid = true;
      sps_[id] = s;
    } else if (type == 8) {
      const uint32_t id = b.ue();
      Pps p;
      p.sps_id = b.ue();
      p.cabac = b.u(1);
      p.bottom_field_pic_order_present = b.u(1);
      if (b.ue() != 0) return std::nullopt;  // slice groups
      b.ue();
      b.ue();
      p.weighted_pred = b.u(1);
      p.weighted_bipred = b.u(2);
      p.init_qp = 26 + b.se();
      b.se();    // pic_init_qs
      b.se();    // chroma_qp_index_offset
      b.u(1);    // deblocking_filter_control_present_flag
      b.u(1);    // constrained_intra_pred_flag
      p.redundant_pic_cnt_present = b.u(1);
      if (!b.ok() || id >= 256 || p.sps_id >= 32) return std::nullopt;
      p.valid = true;
      pps_[id] = p;
    } else if (type == 1 || type == 5) {
      b.ue();  // first_mb_in_slice
      const uint32_t slice_type = b.ue() % 5;
      const uint32_t pps_id = b.ue();
      if (!b.ok() || pps_id >= 256 || !pps_[pps_id].valid) return std::nullopt;
      const Pps& p = pps_[pps_id];
      const Sps& s = sps_[p.sps_id];
      if (!s.valid) return std::nullopt;
      const bool is_p = slice_type == 0 || slice_type == 3, is_b = slice_type == 1;
      if (s.separate_colour_planes) b.u(2);
      b.u(s.log2_max_frame_num);
      bool field = false;
      if (!s.frame_mbs_only && (field = b.u(1))) b.u(1);
      if (type == 5) b.ue();  // idr_pic_id
      if (s.poc_type == 0) {
        b.u(s.log2_max_poc_lsb);
        if (p.bottom_field_pic_order_present && !field) b.se();
      } else if (s.poc_type == 1 && !s.delta_pic_order_always_zero) {
        b.se();
        if (p.bottom_field_pic_order_present && !field) b.se();
      }
      if (p.redundant_pic_cnt_present) b.ue();
      if (is_b) b.u(1);  // direct_spatial_mv_pred_flag
      if (is_p || is_b) {
        if (b.u(1)) {
          b.ue();
          if (is_b) b.ue();
        }
      }
      for (int list = 0; list < (is_b ? 2 : (is_p ? 1 : 0)); ++list) {
        if (!b.u(1)) continue;
        for (uint32_t idc = b.ue(); idc != 3 && b.ok(); idc = b.ue()) b.ue();
      }
      if ((p.weighted_pred && is_p) || (p.weighted_bipred == 1 && is_b)) return std::nullopt;
      if (ref_idc != 0) {
        if (type == 5) {
          b.u(2);
        } else if (b.u(1)) {
          for (uint32_t op = b.ue(); op != 0 && b.ok(); op = b.ue()) {
            if (op == 1 || op == 3 || op == 2 || op == 4 || op == 6) b.ue();
            if (op == 3) b.ue();
          }
        }
      }
      if (p.cabac && (is_p || is_b)) b.ue();  // cabac_init_idc
      const int32_t qp = p.init_qp + b.se();
      if (!b.ok() || qp < 0 || qp > 51) return std::nullopt;
      qp_sum += uint32_t(qp);
      ++slices;
    }
  }
  if (slices == 0) return std::nullopt;
  return uint32_t((qp_sum + slices / 2) / slices);
}

}  // namespace vedur::os::encoders
