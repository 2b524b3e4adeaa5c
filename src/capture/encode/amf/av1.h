#pragma once
// The AMD AV1 hardware encoder on the AMF backend, optionally with three temporal layers (L1T3).

#include <cstdint>
#include <utility>

#include "capture/encode/amf/session.h"
#include "core/result.h"

namespace vedur::capture::encode {

// The coded size for alignment factors: the width rounded up to its factor; the height padded
// to its factor, except that a padding of exactly 8 lines becomes 2.
std::pair<uint64_t, uint64_t> amf_av1_coded_size(uint32_t width, uint32_t height, uint32_t width_factor,
                                                 uint32_t height_factor);

// An AV1 session on the device's AMF context, or the text of what refused it.
Result<AmfSession> create_amf_av1_encoder(uint32_t width, uint32_t height, uint32_t fps, uint32_t target_bps,
                                          const gpu::Ref<gpu::Device>& device, bool temporal_svc);

}  // namespace vedur::capture::encode
