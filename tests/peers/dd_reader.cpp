#include "dd_reader.h"

namespace vedur_peers {

namespace {

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> d) : d_(d) {}

  // f(n): n bits, most significant first. Sets the overrun flag past the end.
  uint32_t f(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= d_.size() * 8) {
        overrun_ = true;
        return 0;
      }
      v = (v << 1) | ((d_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
      ++pos_;
    }
    return v;
  }

  // ns(n): a non-symmetric unsigned value below n.
  uint32_t ns(uint32_t n) {
    int w = 0;
    for (uint32_t x = n; x != 0; x >>= 1) ++w;
    uint32_t m = (1u << w) - n;
    uint32_t v = f(w - 1);
    if (v < m) return v;
    uint32_t extra = f(1);
    return (v << 1) - m + extra;
  }

  size_t position() const { return pos_; }
  size_t size_bits() const { return d_.size() * 8; }
  bool overrun() const { return overrun_; }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
  bool overrun_ = false;
};

std::optional<DdTemplateStructure> read_structure(BitReader& r, std::string* error) {
  const size_t start = r.position();
  DdTemplateStructure s;
  s.template_id_offset = static_cast<int>(r.f(6));
  s.decode_target_count = static_cast<int>(r.f(5)) + 1;

  // template_layers()
  int spatial = 0, temporal = 0;
  uint32_t next_layer_idc;
  do {
    s.spatial_id.push_back(spatial);
    s.temporal_id.push_back(temporal);
    ++s.template_count;
    if (s.template_count > 64) {
      if (error) *error = "more than 64 templates";
      return std::nullopt;
    }
    next_layer_idc = r.f(2);
    if (next_layer_idc == 1) {
      ++temporal;
      if (temporal > s.max_temporal_id) s.max_temporal_id = temporal;
    } else if (next_layer_idc == 2) {
      temporal = 0;
      ++spatial;
    }
  } while (next_layer_idc != 3 && !r.overrun());
  s.max_spatial_id = spatial;

  // template_dtis()
  s.dtis.assign(static_cast<size_t>(s.template_count), {});
  for (auto& row : s.dtis) {
    for (int dt = 0; dt < s.decode_target_count; ++dt) row.push_back(static_cast<Dti>(r.f(2)));
  }
  // template_fdiffs()
  s.fdiffs.assign(static_cast<size_t>(s.template_count), {});
  for (auto& row : s.fdiffs) {
    while (r.f(1) && !r.overrun()) row.push_back(static_cast<int>(r.f(4)) + 1);
  }
  // template_chains()
  s.chain_count = static_cast<int>(r.ns(static_cast<uint32_t>(s.decode_target_count) + 1));
  s.chain_fdiffs.assign(static_cast<size_t>(s.template_count), {});
  if (s.chain_count > 0) {
    for (int dt = 0; dt < s.decode_target_count; ++dt) {
      s.decode_target_protected_by.push_back(static_cast<int>(r.ns(static_cast<uint32_t>(s.chain_count))));
    }
    for (auto& row : s.chain_fdiffs) {
      for (int c = 0; c < s.chain_count; ++c) row.push_back(static_cast<int>(r.f(4)));
    }
  }
  // decode_target_layers() derives values only; resolutions follow.
  s.resolutions_present = r.f(1);
  if (s.resolutions_present) {
    for (int sid = 0; sid <= s.max_spatial_id; ++sid) {
      int w = static_cast<int>(r.f(16)) + 1;
      int h = static_cast<int>(r.f(16)) + 1;
      s.resolutions.emplace_back(w, h);
    }
  }
  if (r.overrun()) {
    if (error) *error = "template dependency structure runs past the descriptor";
    return std::nullopt;
  }
  s.bits = r.position() - start;
  return s;
}

}  // namespace

std::optional<DependencyDescriptor> DdReader::read(std::span<const uint8_t> bytes,
                                                   std::string* error) {
  auto bad = [error](const char* text) -> std::optional<DependencyDescriptor> {
    if (error) *error = text;
    return std::nullopt;
  };
  if (bytes.size() < 3) return bad("shorter than the mandatory fields");
  BitReader r(bytes);
  DependencyDescriptor d;
  d.start_of_frame = r.f(1);
  d.end_of_frame = r.f(1);
  d.template_id = static_cast<int>(r.f(6));
  d.frame_number = static_cast<int>(r.f(16));

  bool custom_dtis = false, custom_fdiffs = false, custom_chains = false;
  if (bytes.size() > 3) {
    d.structure_present = r.f(1);
    const bool active_present = r.f(1);
    custom_dtis = r.f(1);
    custom_fdiffs = r.f(1);
    custom_chains = r.f(1);
    if (d.structure_present) {
      std::string why;
      auto s = read_structure(r, &why);
      if (!s) return bad(why.empty() ? "bad structure" : why.c_str());
      structure_ = std::move(s);
      active_decode_targets_ = (1u << structure_->decode_target_count) - 1;
    }
    if (active_present) {
      if (!structure_) return bad("active decode targets before any structure");
      active_decode_targets_ = r.f(structure_->decode_target_count);
    }
  }
  if (!structure_) return bad("no template dependency structure received yet");
  const DdTemplateStructure& s = *structure_;
  d.active_decode_targets = active_decode_targets_;

  // frame_dependency_definition()
  const int index = (d.template_id + 64 - s.template_id_offset) % 64;
  if (index >= s.template_count) return bad("template id outside the structure");
  d.spatial_id = s.spatial_id[static_cast<size_t>(index)];
  d.temporal_id = s.temporal_id[static_cast<size_t>(index)];
  if (custom_dtis) {
    for (int dt = 0; dt < s.decode_target_count; ++dt) d.dtis.push_back(static_cast<Dti>(r.f(2)));
  } else {
    d.dtis = s.dtis[static_cast<size_t>(index)];
  }
  if (custom_fdiffs) {
    for (uint32_t size = r.f(2); size != 0 && !r.overrun(); size = r.f(2)) {
      d.fdiffs.push_back(static_cast<int>(r.f(static_cast<int>(4 * size))) + 1);
    }
  } else {
    d.fdiffs = s.fdiffs[static_cast<size_t>(index)];
  }
  if (custom_chains) {
    for (int c = 0; c < s.chain_count; ++c) d.chain_fdiffs.push_back(static_cast<int>(r.f(8)));
  } else {
    d.chain_fdiffs = s.chain_fdiffs[static_cast<size_t>(index)];
  }
  if (r.overrun()) return bad("descriptor fields run past its length");
  // zero_padding up to the descriptor's length.
  while (r.position() < r.size_bits()) {
    if (r.f(1) != 0) return bad("non-zero padding after the descriptor fields");
  }
  return d;
}

}  // namespace vedur_peers
