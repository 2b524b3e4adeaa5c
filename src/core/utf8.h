#pragma once
// UTF-8 validity (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.

#include <string_view>

namespace vedur::core {

bool valid_utf8(std::string_view text);

}  // namespace vedur::core
