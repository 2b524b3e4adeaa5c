#pragma once
// SRTP master keys for tests and the product's contexts made from them, as from the key text
// the media server sends (base64 of the 30 bytes of master key and salt).

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "capture/wire/srtp.h"
#include "core/base64.h"

namespace vedur::test {

// 30 bytes of master key and salt; each seed gives another key.
inline std::vector<uint8_t> master_key(uint8_t seed = 1) {
  std::vector<uint8_t> m(30);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(seed * 37 + i * 11 + 7);
  return m;
}

// The context for a master key; null, with the test failed, when it is refused.
inline capture::wire::SrtpContextPtr srtp_context(const std::vector<uint8_t>& master) {
  auto ctx = capture::wire::srtp_context_from_key(core::base64_encode(master));
  EXPECT_TRUE(ctx) << ctx.error();
  return ctx ? *ctx : nullptr;
}
inline capture::wire::SrtpContextPtr srtp_context(uint8_t seed = 1) {
  return srtp_context(master_key(seed));
}

}  // namespace vedur::test
