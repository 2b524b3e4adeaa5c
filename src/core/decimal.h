#pragma once
// Counts given as settings in the environment: plain decimal digits only (no sign, no blanks, no
// base prefix), within bounds.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace vedur::core {

// The count `text` gives when it is from `min` to `max`; none otherwise.
constexpr std::optional<uint64_t> parse_decimal_count(std::string_view text, uint64_t min, uint64_t max) {
  // Too many digits cannot be in bounds (and would overflow).
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value < min || value > max) return std::nullopt;
  return value;
}

// A count an environment variable sets, and why its text was not taken.
template <class T>
struct CountSetting {
  T value{};
  std::optional<std::string> problem;
};

// Reads the variable `name` (call it once per process): `fallback` when it is unset or empty,
// else what `parse` makes of its text (a Result<T>); a refused text keeps `fallback` and the
// refusal's text as the problem.
template <class T, class Parse>
CountSetting<T> read_count_setting(const char* name, T fallback, Parse parse) {
  CountSetting<T> setting{fallback, std::nullopt};
  const char* env = std::getenv(name);
  if (!env || !*env) return setting;
  auto parsed = parse(std::string_view(env));
  if (parsed) setting.value = *parsed;
  else setting.problem = parsed.error();
  return setting;
}

}  // namespace vedur::core
