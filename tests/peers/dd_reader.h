#pragma once
// A reader of the dependency descriptor RTP header extension, written from the AV1 RTP payload
// specification (appendix A): mandatory fields, extended fields, the template dependency
// structure and the frame dependency definition. Keeps the last structure it read, as a
// receiver does, to resolve descriptors that carry only the mandatory fields.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vedur_peers {

// Decode target indications.
enum class Dti : uint8_t { NotPresent = 0, Discardable = 1, Switch = 2, Required = 3 };

struct DdTemplateStructure {
  int template_id_offset = 0;
  int decode_target_count = 0;
  int template_count = 0;
  int max_spatial_id = 0;
  int max_temporal_id = 0;
  std::vector<int> spatial_id;                // per template
  std::vector<int> temporal_id;               // per template
  std::vector<std::vector<Dti>> dtis;         // per template, per decode target
  std::vector<std::vector<int>> fdiffs;       // per template
  int chain_count = 0;
  std::vector<int> decode_target_protected_by;  // per decode target
  std::vector<std::vector<int>> chain_fdiffs;   // per template, per chain
  bool resolutions_present = false;
  std::vector<std::pair<int, int>> resolutions;  // per spatial layer: width, height
  size_t bits = 0;  // bits the structure took, from template_id_offset to its end
};

struct DependencyDescriptor {
  bool start_of_frame = false;
  bool end_of_frame = false;
  int template_id = 0;
  int frame_number = 0;
  bool structure_present = false;
  uint32_t active_decode_targets = 0;
  // The frame's dependencies, from its template (or its custom fields).
  int spatial_id = 0;
  int temporal_id = 0;
  std::vector<Dti> dtis;
  std::vector<int> fdiffs;
  std::vector<int> chain_fdiffs;
};

class DdReader {
 public:
  // Reads one descriptor. nullopt with `error` set when it is malformed or refers to a
  // structure the reader has not seen.
  std::optional<DependencyDescriptor> read(std::span<const uint8_t> bytes, std::string* error);

  const std::optional<DdTemplateStructure>& structure() const { return structure_; }

 private:
  std::optional<DdTemplateStructure> structure_;
  uint32_t active_decode_targets_ = 0;
};

}  // namespace vedur_peers
