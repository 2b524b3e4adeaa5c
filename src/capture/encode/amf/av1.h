#pragma once
// The AMD AV1 hardware encoder on the AMF backend, optionally with three temporal layers (L1T3).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// What the AV1 pick probe found: an L1T3 AMD encoder proved for shares, one not used (with the
// reason), or no AMD adapter to try.
struct AmfPickOutcome {
  enum class Kind : uint8_t { Proved, NotUsed, NotApplicable };
  Kind kind = Kind::NotApplicable;
  std::string reason;  // for NotUsed
  bool operator==(const AmfPickOutcome&) const = default;
};

inline constexpr size_t kAmfPickFrames = 64;

// The probe's checks on its packets in submission order: none when they prove the encoder,
// else the reason it is not used.
std::optional<std::string> check_av1_pick_packets(const std::vector<wire::EncodedPacket>& packets);

// The probe's NV12 noise picture of 1280 x 720 from the 32-bit xorshift generator.
std::vector<uint8_t> av1_pick_noise();

// Runs the probe now on a device of its own (no caching; logs its outcome); its waits run on
// `clock`.
AmfPickOutcome run_av1_pick_probe(core::Clock& clock = core::system_clock());
// Runs the probe at most once per process; later callers get the stored outcome.
AmfPickOutcome pick_av1_encoder();
// The stored outcome once the probe has completed; none before (never starts it).
std::optional<AmfPickOutcome> amf_pick_outcome();
// For tests, which change the simulated machine: forgets the stored outcome, so that the next
// pick_av1_encoder runs the probe again, with its waits on `clock`. The program never calls it.
void reset_av1_pick_for_tests(core::Clock& clock = core::system_clock());

}  // namespace vedur::capture::encode
