#pragma once
// The H.264 software core (openh264) the hardware-encoder stand-ins encode with: one Annex B
// access unit out per picture in, no lookahead and no B pictures, constant bitrate, IDR pictures
// only when asked for (each carries SPS and PPS), constrained baseline or main profile, 8-bit
// from NV12 or BGRA. One temporal layer. Each unit reports its slice QP, read back from the
// unit's own headers (openh264 gives no per-picture QP).
//
// Reference invalidation: every P picture predicts from the picture before it, so invalidating
// any picture since the last IDR (or one depending on it) makes the next picture an IDR;
// invalidating an older picture changes nothing.

#include <cstdint>
#include <memory>
#include <span>

#include "core/result.h"
#include "os/encoders/soft/frame.h"

namespace vedur::os::encoders {

struct H264Config {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 30;
  uint32_t bitrate_bps = 0;
  bool baseline = true;  // constrained baseline (CAVLC); false: main profile with CABAC
  uint32_t threads = 1;
};

class H264Core {
 public:
  static constexpr SizeLimits kLimits{16, 16, 4096, 4096};

  static Result<std::unique_ptr<H264Core>> create(const H264Config& config);
  ~H264Core();
  H264Core(const H264Core&) = delete;
  H264Core& operator=(const H264Core&) = delete;

  // Encodes one picture of the configured size (NV12 or BGRA).
  Result<EncodedUnit> encode(const FrameView& frame, uint64_t pts, bool force_idr);
  // New target bitrate and frame rate for the pictures that follow.
  Status reconfigure(uint32_t bitrate_bps, uint32_t fps);
  // Stops the pictures with these timestamps (and their dependants) from being referenced;
  // answers how many of the timestamps named a picture the core still remembers.
  uint32_t invalidate(std::span<const uint64_t> pts);

  const H264Config& config() const { return config_; }

 private:
  struct Impl;
  H264Core(std::unique_ptr<Impl> impl, const H264Config& config);
  std::unique_ptr<Impl> impl_;
  H264Config config_;
};

}  // namespace vedur::os::encoders
