#pragma once
// A video decoder fed one unit at a time, as a live receiver decodes: dav1d for AV1 temporal
// units in the low-overhead format, libavcodec for H.264 Annex B access units, both on one
// thread with no frame delay and strict error handling, so a unit that cannot be decoded is
// reported at once instead of concealed.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "video_decoders.h"

namespace vedur_peers {

// A 64-bit FNV-1a hash of a picture's size and planes: equal pictures, equal hashes.
uint64_t picture_hash(const DecodedPicture& picture);

class StreamDecoder {
 public:
  enum class Codec { H264, Av1 };

  explicit StreamDecoder(Codec codec);
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Decodes one unit; the pictures it gave (none while the decoder holds it back). An error
  // text when the decoder refused the unit.
  struct Output {
    std::vector<DecodedPicture> pictures;
    std::string error;
  };
  Output decode(const std::vector<uint8_t>& unit);

  // Forgets every reference (after a unit that could not be decoded), as a new decoder would.
  void reset();

 private:
  struct State;
  Codec codec_;
  std::unique_ptr<State> state_;
};

}  // namespace vedur_peers
