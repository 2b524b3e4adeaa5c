#pragma once
// The raw body limit in force. kMaxRawBodyBytes (ipc.h) is room for every clip the instant
// replay can make; VEDUR_LARGEST_CLIP (a decimal byte count from kMinRawBodyBytes to
// kMaxRawBodyBytes, read once per process) lowers it, and with it the largest clip the program
// takes in and the control socket's lines that carry such a body, for a machine that cannot
// spare the memory (and for tests, which show every limit with small data).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "os/shell/ipc.h"

namespace vedur::os::shell {

// The least the limit may be lowered to.
inline constexpr size_t kMinRawBodyBytes = size_t{1} << 20;

// The limit in force: kMaxRawBodyBytes or the lower one VEDUR_LARGEST_CLIP gives.
size_t raw_body_limit();
// Why the process's VEDUR_LARGEST_CLIP was not taken (none when it is unset or was taken).
std::optional<std::string> raw_body_setting_problem();
// The limit a VEDUR_LARGEST_CLIP text gives, or why it gives none (the error names the setting).
Result<size_t> parse_raw_body_setting(std::string_view text);

}  // namespace vedur::os::shell
