#pragma once
// What the software video cores take and give: a picture as planes in memory (the layout a
// GPU texture of the stand-in holds), one encoded access unit per picture, and the limits a
// hardware encoder puts on sizes and formats.

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "os/gpu/types.h"

namespace vedur::os::gpu {
class Texture2D;
}

namespace vedur::os::encoders {

// One input picture. NV12 and P010 are two planes (luma, then interleaved Cb/Cr at half
// resolution); P010 samples are 16-bit little-endian words with the ten significant bits at the
// top. BGRA is one plane of 4-byte pixels. Strides are in bytes.
struct FrameView {
  gpu::Format format = gpu::Format::Unknown;
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> luma;  // the BGRA plane for BGRA
  uint32_t luma_stride = 0;
  std::span<const uint8_t> chroma;  // empty for BGRA
  uint32_t chroma_stride = 0;
};

// The planes of a stand-in texture (NV12, P010 or BGRA), read in place. The caller holds the
// texture's device lock for as long as the view is used.
Result<FrameView> frame_view_of(const gpu::Texture2D& texture);

// Checks that the view's planes hold `width` × `height` pixels of its format at its strides.
Status check_frame_view(const FrameView& frame);

// One encoded access unit: H.264 in Annex B form, or an AV1 temporal unit in the low-overhead
// OBU format.
struct EncodedUnit {
  std::vector<uint8_t> data;
  uint64_t pts = 0;         // the timestamp the picture was submitted with
  bool keyframe = false;    // an IDR (H.264) or a key frame (AV1), parameter sets included
  // The picture's quantiser: AV1 base q index (0-255; the core varies it by no block), H.264
  // slice QP (0-51).
  uint32_t qp = 0;
  uint8_t temporal_id = 0;  // 0 unless temporal layers are on
};

// Sizes the cores accept, as a hardware encoder would: even width and height within bounds.
struct SizeLimits {
  uint32_t min_width = 0, min_height = 0;
  uint32_t max_width = 0, max_height = 0;
};

// Refuses a size outside the limits or with an odd side; `what` names the core in the text.
Status check_size(const char* what, uint32_t width, uint32_t height, const SizeLimits& limits);

}  // namespace vedur::os::encoders
