#pragma once
// The AV1 software core (libaom, real-time usage) the hardware-encoder stand-ins encode with:
// one temporal unit out per picture in, no lookahead or reordering, constant bitrate, key frames
// only when asked for (the sequence header rides on every key frame), optional three temporal
// layers (L1T3, temporal ids 0,2,1,2 with explicit references so the layer-0 pictures decode on
// their own), 8-bit from NV12 or BGRA and 10-bit (main profile) from P010.
//
// Reference invalidation: the core picks every picture's references itself (a short-term slot
// per layer and a long-term slot refreshed every eighth base-layer picture). A picture whose
// timestamp is invalidated, and every picture that depends on it, is never read again; the next
// picture reads only slots still valid, and is a key frame when no slot is.

#include <cstdint>
#include <memory>
#include <span>

#include "core/result.h"
#include "os/encoders/soft/frame.h"

namespace vedur::os::encoders {

struct Av1Config {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 30;
  uint32_t bitrate_bps = 0;
  bool ten_bit = false;          // P010 input, 10-bit stream
  bool temporal_layers = false;  // L1T3
  uint32_t threads = 1;
};

class Av1Core {
 public:
  static constexpr SizeLimits kLimits{16, 16, 8192, 8192};

  static Result<std::unique_ptr<Av1Core>> create(const Av1Config& config);
  ~Av1Core();
  Av1Core(const Av1Core&) = delete;
  Av1Core& operator=(const Av1Core&) = delete;

  // Encodes one picture of the configured size (NV12 or BGRA for 8-bit, P010 for 10-bit).
  Result<EncodedUnit> encode(const FrameView& frame, uint64_t pts, bool force_key);
  // New target bitrate and frame rate for the pictures that follow.
  Status reconfigure(uint32_t bitrate_bps, uint32_t fps);
  // Stops the pictures with these timestamps (and their dependants) from being referenced;
  // answers how many of the timestamps named a picture the core still remembers.
  uint32_t invalidate(std::span<const uint64_t> pts);

  const Av1Config& config() const { return config_; }

 private:
  struct Impl;
  explicit Av1Core(std::unique_ptr<Impl> impl, const Av1Config& config);
  std::unique_ptr<Impl> impl_;
  Av1Config config_;
};

}  // namespace vedur::os::encoders
