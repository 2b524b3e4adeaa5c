#pragma once
// JSON that the simulated machine reads from outside (scenario files, VEDUR_FAULTS): parsed
// only when its nesting stays within a bound, so a hostile or broken text is an error rather
// than a recursion that runs off the stack.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vedur::os::sim {

inline constexpr size_t kMaxJsonDepth = 64;

// The deepest nesting of arrays and objects in `text` (strings are skipped), without parsing.
size_t json_nesting_depth(std::string_view text);

// Parses `text`; fails with "{what}: not valid JSON" or "{what}: nested deeper than {max}
// levels".
Result<nlohmann::json> parse_json_input(std::string_view text, std::string_view what,
                                        size_t max_depth = kMaxJsonDepth);

}  // namespace vedur::os::sim
