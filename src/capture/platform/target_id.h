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

// What a target id names. Every reader of target ids goes through parse_target_id.
struct TargetRef {
  enum class Kind { Window, Monitor };
  Kind kind = Kind::Window;
  uint64_t handle = 0;
};

// The kind an id's prefix names, whatever follows it; none for a text with neither prefix.
std::optional<TargetRef::Kind> target_kind(std::string_view id);

// The kind and handle of an id: "Unknown target kind" for a text with neither prefix (compared
// case-sensitively), else one of the number parser's messages for a bad handle number.
Result<TargetRef> parse_target_id(std::string_view id);
inline constexpr std::string_view kUnknownTargetKind = "Unknown target kind";

// The window handle of a "hwnd:" id, or none for any other text or a bad number.
std::optional<uint64_t> read_window_id(std::string_view id);

std::string window_target_id(uint64_t hwnd);
std::string monitor_target_id(uint64_t monitor);

}  // namespace vedur::capture::platform
