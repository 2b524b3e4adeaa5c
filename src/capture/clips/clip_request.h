#pragma once
// What the clip editing commands take from a request: the raw body and printable headers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include <nlohmann/json.hpp>  // Payload holds a JSON value

#include "os/shell/ipc.h"

namespace vedur::capture::clips {

__extension__ typedef unsigned __int128 ClipU128;

// The raw body, or "expected a raw body" for any other payload.
Result<std::span<const uint8_t>> clip_raw_body(const os::shell::Payload& payload);

// The header's value (names match without regard to case) when it is present and holds only
// tabs and bytes 0x20-0x7E; nothing otherwise.
std::optional<std::string_view> clip_printable_header(const os::shell::Headers& headers,
                                                      std::string_view name);

// Decimal text of a 128-bit value (log lines).
std::string clip_u128_text(ClipU128 value);

}  // namespace vedur::capture::clips
