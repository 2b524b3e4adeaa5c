// Keyframe and sequence-header recognition, on hand-made units for the edge cases and on the
// real encoders' output in tests/fixtures/video.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capture/encode/bitstream.h"
#include "ivf_reader.h"
#include "support/bytes.h"

namespace vedur::capture::encode {
namespace {

using test::hex;

// The bytes on a heap block of exactly their size, so that a read past the end is caught by
// AddressSanitizer.
struct ExactBytes {
  explicit ExactBytes(const std::vector<uint8_t>& v) : size(v.size()), data(new uint8_t[v.size()]) {
    std::copy(v.begin(), v.end(), data.get());
  }
  std::span<const uint8_t> span() const { return {data.get(), size}; }
  size_t size;
  std::unique_ptr<uint8_t[]> data;
};

struct H264Case {
  const char* name;
  const char* bytes;
  bool keyframe;
};

TEST(H264Keyframe, FirstCodedSliceDecides) {
  const H264Case cases[] = {
      {"sps pps idr", "00000001 6742c01e 00000001 68ce3c80 00000001 65888400", true},
      {"non-idr slice", "000001 419a0040", false},
      {"sps and pps only", "00000001 6742c01e 00000001 68ce3c80", false},
      {"non-idr first, idr later", "000001 419a00 000001 65888400", false},
      {"sei then idr", "000001 0605ff 000001 25b800", true},
      {"aud then idr, 3-byte codes", "000001 09f0 000001 65b800", true},
      {"idr with other ref idc", "000001 45b800", true},
      {"data partition is a slice", "000001 62b800 000001 65b800", false},
      {"zeros before the start code", "0000000000 01 65b8", true},
      // A type-0 header byte of 00 is itself the start of the next start code.
      {"scan resumes at the header byte", "000001 000001 65b8", true},
      {"no start code", "6742c01e 65b80000", false},
      {"empty", "", false},
      {"three bytes", "000001", false},
      {"three bytes of idr", "000165", false},
      {"four bytes: start code and header", "00000165", true},
      // A start code that ends the data has no header byte to read.
      {"4-byte start code at the end", "00000001", false},
      {"4-byte start code after sps at the end", "000001 6742 00000001", false},
  };
  for (const auto& c : cases) {
    ExactBytes data(hex(c.bytes));
    EXPECT_EQ(is_keyframe_access_unit(data.span(), true), c.keyframe) << c.name;
  }
}

struct Av1Case {
  const char* name;
  const char* bytes;
  bool keyframe;
  bool sequence_header;
};

// Temporal delimiter, then a sequence header OBU with 11 payload bytes.
#define TD "1200"
#define SEQ "0a0b 0000 00024ffff7e2b8a0c0"

TEST(Av1Units, KeyframeAndSequenceHeader) {
  const Av1Case cases[] = {
      {"td, seq, key frame", TD SEQ "3205 1000aabbcc", true, true},
      {"td, seq, inter frame", TD SEQ "3205 3000aabbcc", false, true},
      {"show existing frame", TD "3202 8000", false, false},
      {"frame header obu decides", TD "1a02 1000 3202 3000", true, false},
      {"first frame decides", TD "3202 3000 3202 1000", false, false},
      {"metadata and padding passed over", TD "2a02 0102 7a01 00 3201 10", true, false},
      {"sequence header after the frame", TD "3201 10" SEQ, true, true},
      {"extension bytes", "160000 3610 02 1000", true, false},
      {"key frame without size field", TD "30 1000aabb", true, false},
      // Without a size field the OBU runs to the end: the frame and the sequence header
      // after the temporal delimiter are its payload.
      {"unsized delimiter swallows the rest", "10 0a00 3201 10", false, false},
      {"forbidden bit first", "92 00 3201 10", false, false},
      {"forbidden bit first, 0x80", "80", false, false},
      {"forbidden bit before the frame", TD "b200 3201 10", false, false},
      {"forbidden bit before the sequence header", TD "8a00" SEQ, false, false},
      {"frame with empty payload", TD "3200", false, false},
      {"frame whose payload is cut", TD "3205", false, false},
      {"size field cut by the end", TD "3280", false, false},
      {"size field of 8 bytes", TD "32 8180808080808000 10", true, false},
      {"size field continues past 8 bytes", TD "32 808080808080808001 10", false, false},
      {"extension flag on the last byte", TD "36", false, false},
      {"size past the end ends the walk", "2a ffffffffffffff7f" SEQ, false, false},
      {"size past the end, frame first byte present", "32 ffffffffffffff7f 10", true, false},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    ExactBytes data(hex(c.bytes));
    EXPECT_EQ(is_av1_keyframe(data.span()), c.keyframe) << c.name;
    EXPECT_EQ(is_keyframe_access_unit(data.span(), false), c.keyframe) << c.name;
    EXPECT_EQ(has_av1_sequence_header(data.span()), c.sequence_header) << c.name;
  }
}

#undef TD
#undef SEQ

struct FixtureCase {
  const char* file;
  bool is_h264;
  std::vector<bool> keyframes;
  std::vector<bool> sequence_headers;  // AV1 only
};

TEST(EncoderOutput, ClassifiedFrameByFrame) {
  const FixtureCase cases[] = {
      {"av1_key_delta.ivf", false, {1, 0, 0, 1, 0, 0}, {1, 0, 0, 1, 0, 0}},
      {"av1_l1t3.ivf", false, {1, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"h264_idr_p.ivf", true, {1, 0, 0, 1, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    std::string error;
    auto ivf = vedur_peers::read_ivf(std::string(VEDUR_FIXTURES) + "/video/" + c.file, &error);
    ASSERT_TRUE(ivf) << error;
    ASSERT_EQ(ivf->frames.size(), c.keyframes.size()) << c.file;
    for (size_t i = 0; i < ivf->frames.size(); ++i) {
      ExactBytes unit(ivf->frames[i]);
      EXPECT_EQ(is_keyframe_access_unit(unit.span(), c.is_h264), c.keyframes[i])
          << c.file << " frame " << i;
      if (!c.is_h264) {
        EXPECT_EQ(has_av1_sequence_header(unit.span()), c.sequence_headers[i])
            << c.file << " frame " << i;
      }
    }
  }
}

}  // namespace
TEST(Av1Units, TemporalLayerComesFromTheFirstExtensionHeader) {
  struct Case {
    std::vector<uint8_t> data;
    uint8_t id;
  };
  const Case cases[] = {
      {{0x14, 0x40}, 2},                    // extension byte 0x40
      {{0x14}, 0},                          // extension byte missing
      {{0x10, 0x00}, 0},                    // neither extension nor size
      {{0x12, 0x00, 0x34, 0x20}, 1},        // a temporal delimiter, then a layer-1 OBU
      {{0x12, 0x02, 0xAA, 0xBB, 0x34, 0x60}, 3},
      {{0x12, 0x80, 0x80}, 0},              // size runs out
      {{0x12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x34, 0x40}, 0},  // 9-byte size
      {{0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0},  // a huge size ends the data
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(av1_temporal_layer_id(c.data), c.id);
}

}  // namespace vedur::capture::encode
