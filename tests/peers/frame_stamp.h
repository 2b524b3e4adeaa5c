#pragma once
// Reads the frame stamp the simulated desktop's "counter" pictures draw: a 32-bit word (24 bits
// of picture time in milliseconds and a check byte) shown four times in a grid of 16 x 8 black
// and white cells over the picture. Reads a decoded luma plane, so it survives scaling and lossy
// coding. The word is taken when at least three of its four tiles agree (a lossy encoder may
// leave a local flaw in one); a picture decoded against the wrong reference shows up as cells
// that are neither black nor white, tiles that disagree, a failed check byte, or the stamp of
// another frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vedur_peers {

struct FrameStampReading {
  std::optional<uint32_t> stamp_ms;  // set only when the picture reads cleanly
  std::string fault;                 // why it did not, otherwise empty
};

// `luma` holds `height` rows of `width` samples, `stride` bytes apart; the code covers
// the whole `width` x `height` area.
FrameStampReading read_frame_stamp(const uint8_t* luma, size_t stride, int width, int height);

// The check byte of a 24-bit stamp.
uint8_t frame_stamp_check(uint32_t stamp_ms);

}  // namespace vedur_peers
