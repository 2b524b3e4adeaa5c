#pragma once
// Real decoders the packetiser round trips end in: dav1d for AV1, libavcodec for H.264.

#include <cstdint>
#include <string>
#include <vector>

namespace vedur_peers {

// One decoded 8-bit 4:2:0 picture, planes without row padding.
struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v;

  bool operator==(const DecodedPicture&) const = default;
};

struct DecodeResult {
  std::vector<DecodedPicture> pictures;
  std::string error;  // empty when every unit decoded
};

// Decodes AV1 temporal units in the low-overhead bitstream format, one unit per entry, with
// strict standard compliance; drains the decoder at the end.
DecodeResult decode_av1(const std::vector<std::vector<uint8_t>>& temporal_units);

// Decodes H.264 access units in Annex B form, one unit per entry; decoding errors are fatal
// (no concealment). Drains the decoder at the end.
DecodeResult decode_h264(const std::vector<std::vector<uint8_t>>& access_units);

}  // namespace vedur_peers
