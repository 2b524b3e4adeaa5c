#include "capture/platform/target_id.h"

#include <fmt/format.h>

namespace vedur::capture::platform {

Result<uint64_t> parse_handle_number(std::string_view text) {
  if (text.empty()) return Err(std::string(kEmptyNumber));
  if (text.front() == '+') {
    text.remove_prefix(1);
    // A lone sign is not a number either.
    if (text.empty()) return Err(std::string(kInvalidDigit));
  }
  uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return Err(std::string(kInvalidDigit));
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return Err(std::string(kNumberTooLarge));
  return value;
}

std::optional<TargetRef::Kind> target_kind(std::string_view id) {
  if (id.starts_with(kWindowPrefix)) return TargetRef::Kind::Window;
  if (id.starts_with(kMonitorPrefix)) return TargetRef::Kind::Monitor;
  return std::nullopt;
}

Result<TargetRef> parse_target_id(std::string_view id) {
  TargetRef ref;
  if (id.starts_with(kWindowPrefix)) {
    ref.kind = TargetRef::Kind::Window;
    id.remove_prefix(kWindowPrefix.size());
  } else if (id.starts_with(kMonitorPrefix)) {
    ref.kind = TargetRef::Kind::Monitor;
    id.remove_prefix(kMonitorPrefix.size());
  } else {
    return Err(std::string(kUnknownTargetKind));
  }
  auto n = parse_handle_number(id);
  if (!n) return tl::unexpected(n.error());
  ref.handle = *n;
  return ref;
}

std::optional<uint64_t> read_window_id(std::string_view id) {
  auto ref = parse_target_id(id);
  if (!ref || ref->kind != TargetRef::Kind::Window) return std::nullopt;
  return ref->handle;
}

std::string window_target_id(uint64_t hwnd) { return fmt::format("hwnd:{}", hwnd); }
std::string monitor_target_id(uint64_t monitor) { return fmt::format("monitor:{}", monitor); }

}  // namespace vedur::capture::platform
