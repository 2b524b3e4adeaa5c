#pragma once
// Reading the boxes of a clip file (ISO/IEC 14496-12) held whole in one byte buffer.
//
// Every position is an absolute byte offset into the buffer; a range is [pos, end) with `end`
// never beyond the buffer's length (callers pass the buffer's length or the `end` of a header
// read inside such a range). Every field read checks its bounds first and fails with a text
// instead of reading outside the buffer. All functions are pure.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vedur::capture::clips {

using Bytes = std::span<const uint8_t>;
using FourCC = std::array<char, 4>;

struct BoxHeader {
  uint64_t start = 0;
  uint64_t payload_start = 0;  // start + 8, or start + 16 with a 64-bit size
  uint64_t end = 0;            // first byte after the box
  FourCC box_type{};

  bool is(std::string_view type) const {
    return type.size() == 4 && std::string_view(box_type.data(), 4) == type;
  }
};

struct MoovTrack {
  std::string name;                   // hdlr name, lossy UTF-8, trailing NULs removed
  std::vector<uint8_t> sample_entry;  // the first stsd entry box, header included
  uint32_t timescale = 1;             // mdhd timescale, 0 read as 1
  uint32_t track_id = 0;
  uint32_t width = 0;                 // integer part of the tkhd 16.16 value
  uint32_t height = 0;
  uint32_t default_sample_duration = 0;  // trex, 0 without one
  uint32_t default_sample_flags = 0;
  bool is_video = false;               // hdlr handler_type "vide"
};

// The box starting at `pos` inside [pos, end): nothing when pos >= end, else its header or
// "truncated box header", "box overruns file", "unexpected end of file".
Result<std::optional<BoxHeader>> read_box_header(Bytes data, uint64_t pos, uint64_t end);

// The first box of `type` among the boxes from `pos` to `end`; nothing when none; the walk's
// first error otherwise.
Result<std::optional<BoxHeader>> find_child_box(Bytes data, uint64_t pos, uint64_t end,
                                                std::string_view type);

// The first child of `parent` of `type`; `missing` as the error when it has none.
Result<BoxHeader> find_required_child(Bytes data, const BoxHeader& parent, std::string_view type,
                                      std::string_view missing);

// Big-endian fields; "unexpected end of file" when the bytes do not all lie in the buffer.
Result<uint32_t> read_be_u32(Bytes data, uint64_t pos);
Result<uint64_t> read_be_u64(Bytes data, uint64_t pos);

// The first top-level "moov"; "no moov box" when the walk ends or fails before one.
Result<BoxHeader> find_moov(Bytes data);

// The tracks of a moov whose payload is [start, end), sorted by track id (stable).
Result<std::vector<MoovTrack>> parse_moov(Bytes data, uint64_t start, uint64_t end);

}  // namespace vedur::capture::clips
