#include "core/duration_text.h"

#include <cstdint>

#include <fmt/format.h>

namespace vedur::core {

namespace {

// integer part, then the fraction (fraction / fraction_scale) without trailing zeros.
std::string decimal(uint64_t whole, uint64_t fraction, uint64_t fraction_scale, const char* unit) {
  std::string out = fmt::format("{}", whole);
  if (fraction != 0) {
    out.push_back('.');
    for (uint64_t scale = fraction_scale / 10; fraction != 0 && scale != 0; scale /= 10) {
      out.push_back(static_cast<char>('0' + fraction / scale));
      fraction %= scale;
    }
  }
  out += unit;
  return out;
}

}  // namespace

std::string debug_duration(Duration d) {
  int64_t ns = d.count();
  std::string sign;
  uint64_t n;
  if (ns < 0) {
    sign = "-";
    n = static_cast<uint64_t>(-(ns + 1)) + 1;
  } else {
    n = static_cast<uint64_t>(ns);
  }
  if (n >= 1'000'000'000) return sign + decimal(n / 1'000'000'000, n % 1'000'000'000, 1'000'000'000, "s");
  if (n >= 1'000'000) return sign + decimal(n / 1'000'000, n % 1'000'000, 1'000'000, "ms");
  if (n >= 1'000) return sign + decimal(n / 1'000, n % 1'000, 1'000, "µs");
  return sign + decimal(n, 0, 1, "ns");
}

std::string rounded_duration(Duration d) {
  const int64_t ns = d.count();
  const bool negative = ns < 0;
  const uint64_t n = negative ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  const std::string sign = negative ? "-" : "";
  // Halves away from zero; the magnitudes fit however large the duration.
  if (n < 999'500) return sign + decimal(n / 1'000 + (n % 1'000 >= 500 ? 1 : 0), 0, 1, "µs");
  const uint64_t ms = n / 1'000'000 + (n % 1'000'000 >= 500'000 ? 1 : 0);
  if (ms >= 1'000) return sign + decimal(ms / 1'000, ms % 1'000, 1'000, "s");
  return sign + decimal(ms, 0, 1, "ms");
}

}  // namespace vedur::core
