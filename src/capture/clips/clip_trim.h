#pragma once
// Shortening a fragmented clip to a time range without re-encoding: whole fragments are kept
// (the start moves back to the nearest fragment led by a video sync sample), their sequence
// numbers and decode times are rebased (every track by the same time, so they stay in step),
// the moov durations rewritten and the source's segment indexes blanked out.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "capture/clips/clip_request.h"
#include "core/result.h"
#include "os/shell/ipc.h"

namespace vedur::capture::clips {

inline constexpr std::string_view kClipTrimLogTarget = "app_lib::capture::clips::clip_trim";

// The named header as an unsigned 64-bit number of milliseconds, or
// "missing/invalid {name} header".
Result<uint64_t> parse_ms_header(const os::shell::Headers& headers, std::string_view name);

// Writes `value` big-endian at `offset`: 64-bit when `wide`, else 32-bit ("duration overflow"
// above 4,294,967,295). A value beyond 64 bits is an overflow either way.
Status write_duration_field(std::vector<uint8_t>& out, uint64_t offset, bool wide, ClipU128 value);

// The trimmed file for a raw body and the "x-start-ms" / "x-end-ms" headers.
Result<std::vector<uint8_t>> trim_fragmented_mp4(const os::shell::Payload& body,
                                                 const os::shell::Headers& headers);
Result<std::vector<uint8_t>> trim_fragmented_mp4_bytes(std::span<const uint8_t> body,
                                                       const os::shell::Headers& headers);

}  // namespace vedur::capture::clips
