#include "os/sim/json_input.h"

#include <algorithm>

namespace vedur::os::sim {

size_t json_nesting_depth(std::string_view text) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        deepest = std::max(deepest, ++depth);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

Result<nlohmann::json> parse_json_input(std::string_view text, std::string_view what,
                                        size_t max_depth) {
  if (json_nesting_depth(text) > max_depth) {
    return Errf("{}: nested deeper than {} levels", what, max_depth);
  }
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return Errf("{}: not valid JSON", what);
  return parsed;
}

}  // namespace vedur::os::sim
