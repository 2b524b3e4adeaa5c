#pragma once
// Errors are values: a Result holds either the value or the text of what failed, worded as the
// failing call names it ("GetService: {}", "srtp key material must be 30 bytes, got 12").

#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace vedur {

template <class T>
using Result = tl::expected<T, std::string>;

using Status = Result<void>;

inline tl::unexpected<std::string> Err(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

template <class... Args>
tl::unexpected<std::string> Errf(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected<std::string>(fmt::format(format, std::forward<Args>(args)...));
}

inline Status Ok() { return {}; }

}  // namespace vedur
