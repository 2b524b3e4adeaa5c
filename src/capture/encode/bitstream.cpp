#include "capture/encode/bitstream.h"

#include <cstddef>

namespace vedur::capture::encode {

namespace {

constexpr uint8_t kObuForbiddenBit = 0x80;
constexpr uint8_t kObuExtensionFlag = 0x04;
constexpr uint8_t kObuHasSizeField = 0x02;
constexpr size_t kMaxLeb128Bytes = 8;

constexpr uint8_t kObuSequenceHeader = 1;
constexpr uint8_t kObuFrameHeader = 3;
constexpr uint8_t kObuFrame = 6;

// The first byte of a frame header below this value has show_existing_frame 0 and frame_type
// KEY_FRAME (the top three bits of the uncompressed header).
constexpr uint8_t kKeyFrameHeaderLimit = 0x20;

constexpr uint8_t kH264IdrSlice = 5;

struct Obu {
  uint8_t type = 0;
  bool has_extension = false;  // an extension byte is present in the data
  uint8_t temporal_id = 0;     // from the extension byte
  size_t payload = 0;    // offset of the payload's first byte (at most the data's length)
  size_t available = 0;  // payload bytes present in the data
};

// Walks the OBUs of a temporal unit front to back. The walk ends at the end of the data, at a
// set forbidden bit, and at a size field that is cut by the end of the data or runs past
// 8 bytes. An OBU without a size field runs to the end of the data; one whose size runs past
// the end is the last one, with the bytes that are there.
class ObuWalk {
 public:
  explicit ObuWalk(std::span<const uint8_t> data) : data_(data) {}

  bool next(Obu& obu) {
    const size_t n = data_.size();
    if (pos_ >= n) return false;
    const uint8_t header = data_[pos_];
    if (header & kObuForbiddenBit) return false;
    size_t payload = pos_ + 1 + ((header & kObuExtensionFlag) ? 1 : 0);
    uint64_t size = 0;
    if (header & kObuHasSizeField) {
      if (!read_leb128(payload, size)) return false;
    } else {
      payload = payload < n ? payload : n;
      size = n - payload;
    }
    obu.type = static_cast<uint8_t>(header >> 3);
    obu.has_extension = (header & kObuExtensionFlag) && pos_ + 1 < n;
    obu.temporal_id = obu.has_extension ? static_cast<uint8_t>(data_[pos_ + 1] >> 5) : 0;
    obu.payload = payload;
    const size_t rest = n - payload;
    if (size >= rest) {
      obu.available = rest;
      pos_ = n;
    } else {
      obu.available = static_cast<size_t>(size);
      pos_ = payload + obu.available;
    }
    return true;
  }

 private:
  // LEB128 at `pos` (7 bits a byte, lowest group first, at most 8 bytes), advancing `pos`
  // past it; false when the data ends inside it or its 8th byte asks for more.
  bool read_leb128(size_t& pos, uint64_t& value) const {
    value = 0;
    for (size_t i = 0; i < kMaxLeb128Bytes; ++i) {
      if (pos >= data_.size()) return false;
      const uint8_t b = data_[pos++];
      value |= uint64_t{b & 0x7fu} << (7 * i);
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// The first coded slice of an Annex B access unit decides: true for an IDR slice.
bool is_h264_idr_access_unit(std::span<const uint8_t> d) {
  const size_t n = d.size();
  size_t i = 0;
  while (i + 3 < n) {
    size_t header;
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      header = i + 3;
    } else if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) {
      header = i + 4;
    } else {
      ++i;
      continue;
    }
    if (header >= n) return false;  // a start code that ends the data
    const uint8_t type = d[header] & 0x1f;
    if (type >= 1 && type <= kH264IdrSlice) return type == kH264IdrSlice;
    i = header;
  }
  return false;
}

}  // namespace

bool is_keyframe_access_unit(std::span<const uint8_t> data, bool is_h264) {
  return is_h264 ? is_h264_idr_access_unit(data) : is_av1_keyframe(data);
}

bool is_av1_keyframe(std::span<const uint8_t> data) {
  ObuWalk walk(data);
  Obu obu;
  while (walk.next(obu)) {
    if (obu.type == kObuFrameHeader || obu.type == kObuFrame) {
      return obu.available > 0 && data[obu.payload] < kKeyFrameHeaderLimit;
    }
  }
  return false;
}

bool has_av1_sequence_header(std::span<const uint8_t> data) {
  ObuWalk walk(data);
  Obu obu;
  while (walk.next(obu)) {
    if (obu.type == kObuSequenceHeader) return true;
  }
  return false;
}

uint8_t av1_temporal_layer_id(std::span<const uint8_t> data) {
  ObuWalk walk(data);
  Obu obu;
  while (walk.next(obu)) {
    if (obu.has_extension) return obu.temporal_id;
  }
  return 0;
}

}  // namespace vedur::capture::encode
