#pragma once
// The text form of a capture target: "hwnd:" or "monitor:" followed by the handle's 64-bit
// value in unsigned decimal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vedur::capture::platform {

inline constexpr std::string_view kWindowPrefix = "hwnd:";
inline constexpr std::string_view kMonitorPrefix = "monitor:";

// The integer parser's messages for a bad handle number.
inline constexpr std::string_view kEmptyNumber = "cannot read a number from an empty text";
inline constexpr std::string_view kInvalidDigit = "invalid digit in the number";
inline constexpr std::string_view kNumberTooLarge = "number too large for a 64-bit handle";

// Reads an unsigned 64-bit decimal number with an optional leading "+".
Result<uint64_t> parse_handle_number(std::string_view text);

// The window handle of a "hwnd:" id, or none for any other text or a bad number.
std::optional<uint64_t> read_window_id(std::string_view id);

std::string window_target_id(uint64_t hwnd);
std::string monitor_target_id(uint64_t monitor);

}  // namespace vedur::capture::platform
