#pragma once
// Arithmetic helpers for values that come from outside: clamps that stay defined when the
// bounds cross, and saturating operations.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace vedur::core {

// Raises v to lo, then caps it at hi. Defined for crossed bounds (lo > hi): the ceiling wins.
template <class T>
constexpr T clamp_checked(T v, T lo, T hi) {
  return std::min(std::max(v, lo), hi);
}

template <class T>
constexpr T sat_add(T a, T b) {
  static_assert(std::is_integral_v<T>);
  T r;
  if (__builtin_add_overflow(a, b, &r)) {
    return (b > 0) ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  }
  return r;
}

template <class T>
constexpr T sat_sub(T a, T b) {
  static_assert(std::is_integral_v<T>);
  T r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return (b > 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  }
  return r;
}

template <class T>
constexpr T sat_mul(T a, T b) {
  static_assert(std::is_integral_v<T>);
  T r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  }
  return r;
}

// Converts with saturation to the target integer type.
template <class To, class From>
constexpr To sat_cast(From v) {
  if constexpr (std::is_floating_point_v<From>) {
    if (!(v == v)) return To{0};
    if (v <= static_cast<From>(std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    if (v >= static_cast<From>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  } else {
    if (std::cmp_less(v, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    if (std::cmp_greater(v, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  }
}

}  // namespace vedur::core
