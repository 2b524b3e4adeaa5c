// SipHash-1-3 against OpenSSL's SipHash with one compression and three finalisation rounds and
// an 8-byte result, on keys and messages of every length around the 8-byte blocks.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <vector>

#include "core/random.h"

using namespace vedur::core;

namespace {

using Key = std::array<uint8_t, 16>;

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// OpenSSL's answer of `size` bytes (8 or 16).
std::vector<uint8_t> openssl_siphash13_bytes(const Key& key, const std::vector<uint8_t>& message,
                                             size_t size) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  unsigned int c_rounds = 1, d_rounds = 3;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                         OSSL_PARAM_construct_end()};
  uint8_t out[16] = {};
  size_t out_len = 0;
  bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, message.data(), message.size()) == 1 &&
            EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_TRUE(ok && out_len == size) << "OpenSSL SipHash unavailable";
  return std::vector<uint8_t>(out, out + size);
}

// OpenSSL's answer, read as the little-endian 64-bit value SipHash defines.
uint64_t openssl_siphash13(const Key& key, const std::vector<uint8_t>& message) {
  return le64(openssl_siphash13_bytes(key, message, 8).data());
}

uint64_t ours(const Key& key, const std::vector<uint8_t>& message) {
  return siphash13(le64(key.data()), le64(key.data() + 8), message);
}

std::vector<uint8_t> counting(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

Key key_from(uint8_t start, uint8_t step) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(start + step * i);
  return k;
}

}  // namespace

TEST(SipHash13, KnownAnswersUnderTheCountingKey) {
  // Key 00 01 .. 0f, message 00 01 .. (n-1); values from OpenSSL (c = 1, d = 3, 8 bytes).
  const struct {
    size_t length;
    uint64_t hash;
  } cases[] = {
      {0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {7, 0xd3927d989bb11140ULL},
      {8, 0x369095118d299a8eULL},  {9, 0x25a48eb36c063de4ULL},  {15, 0xd320d86d2a519956ULL},
      {16, 0xcc4fdd1a7d908b66ULL}, {17, 0x9cf2689063dbd80cULL}, {63, 0x9d199062b7bbb3a8ULL},
  };
  const Key key = key_from(0, 1);
  for (const auto& c : cases) EXPECT_EQ(ours(key, counting(c.length)), c.hash) << c.length << " bytes";
}

TEST(SipHash13, AgreesWithOpenSslAcrossKeysAndBlockBoundaries) {
  const Key keys[] = {key_from(0, 1), key_from(0, 0), key_from(0xff, 0), key_from(0x9e, 0x37)};
  for (const Key& key : keys) {
    for (size_t length : {0, 1, 2, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 255, 256, 257, 1000}) {
      const auto message = counting(length, static_cast<uint8_t>(key[3] + 0x41));
      EXPECT_EQ(ours(key, message), openssl_siphash13(key, message))
          << "key starting " << int(key[0]) << ", " << length << " bytes";
    }
  }
}

TEST(SipHash13, TheWordFormHashesTheWordsLittleEndianBytes) {
  const Key key = key_from(0x10, 3);
  for (uint64_t word : {0ULL, 1ULL, 0x0123456789abcdefULL, ~0ULL}) {
    std::vector<uint8_t> bytes(8);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(word >> (8 * i));
    EXPECT_EQ(siphash13_u64(le64(key.data()), le64(key.data() + 8), word),
              openssl_siphash13(key, bytes))
        << std::hex << word;
  }
}

TEST(SipHash13, TheWideFormAgreesWithOpenSslsSixteenByteOutput) {
  // OpenSSL writes the first word produced, then the second, each little-endian.
  const Key keys[] = {key_from(0, 1), key_from(0xe2, 0x11)};
  for (const Key& key : keys) {
    for (size_t length : {0, 1, 7, 8, 9, 11, 16, 31, 33, 100}) {
      const auto message = counting(length, 0x2f);
      const auto want = openssl_siphash13_bytes(key, message, 16);
      const SipHash128 got = siphash13_128(le64(key.data()), le64(key.data() + 8), message);
      EXPECT_EQ(got.h1, le64(want.data())) << length << " bytes";
      EXPECT_EQ(got.h2, le64(want.data() + 8)) << length << " bytes";
    }
  }
}
