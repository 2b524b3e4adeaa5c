// Base64: the encoder against RFC 4648's vectors and OpenSSL's, and the strict decoder against
// both: every valid text decodes to what OpenSSL decodes, and every fault (a byte outside the
// alphabet anywhere in the text, padding inside it or of the wrong length, set bits after the
// last byte, a length no text has) is refused with what is wrong and where, whether it lies in
// the text's whole groups (decoded a run of groups at a time) or in its last group.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base64.h"

using namespace vedur::core;

namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// OpenSSL's decoding of a canonical text: its block decoder writes three bytes per group, the
// padding's among them, so those are taken off.
std::vector<uint8_t> openssl_decode(const std::string& text) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t pads = 0;
  while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  out.resize(static_cast<size_t>(n) - pads);
  return out;
}

std::string openssl_encode(const std::vector<uint8_t>& bytes) {
  std::string out(base64_length(bytes.size()) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> b(n);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

// More whole groups than the decoder takes in one run, so a fault can lie past the first run.
constexpr size_t kManyGroups = 1000;

}  // namespace

TEST(Base64, RoundTripsAndEncodesStandardForm) {
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(std::string_view("foo")), "Zm9v");
  EXPECT_EQ(base64_encode(std::string_view("\xfb\xff")), "+/8=");
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  auto back = base64_decode(base64_encode(all), Base64Padding::Canonical);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
}

// RFC 4648 section 10, both ways, and without padding where the padding is left out.
TEST(Base64, TheVectorsOfTheStandardDecode) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},       {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : vectors) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_encode(std::string_view(plain)), text);
    auto decoded = base64_decode(text, Base64Padding::Canonical);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, bytes_of(plain));
    std::string bare(text);
    bare.erase(bare.find_last_not_of('=') + 1);
    decoded = base64_decode(bare, Base64Padding::None);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, bytes_of(plain));
  }
}

TEST(Base64, DecodeErrorsTable) {
  // A text of many whole groups, faults put into it where the decoder's runs begin and end.
  const std::string groups(kManyGroups * 4, 'Q');
  auto put = [&](size_t at, std::string_view what) {
    std::string t = groups + "QQ==";
    t.replace(at, what.size(), what);
    return t;
  };
  struct Case {
    std::string text;
    Base64Padding mode;
    std::string error;  // empty: succeeds
    size_t length;
  };
  const Case cases[] = {
      {"Zm8=", Base64Padding::Canonical, "", 2},
      {"Zm8", Base64Padding::Canonical, "Invalid padding", 0},
      {"Zm8", Base64Padding::None, "", 2},
      {"Zm8=", Base64Padding::None, "Invalid padding", 0},
      {"Zm8==", Base64Padding::Canonical, "Invalid padding", 0},
      {"Zm9vY", Base64Padding::None, "Invalid input length: 5", 0},
      {"Zm*v", Base64Padding::Canonical, "Invalid symbol 42, offset 2.", 0},
      {"Zm=v", Base64Padding::Canonical, "Invalid symbol 61, offset 2.", 0},
      {"Zm9=", Base64Padding::Canonical, "Invalid last symbol 57, offset 2.", 0},
      {"", Base64Padding::Canonical, "", 0},
      {"====", Base64Padding::Canonical, "Invalid padding", 0},
      {"=", Base64Padding::Canonical, "Invalid padding", 0},
      {"Z", Base64Padding::None, "Invalid input length: 1", 0},
      // No white space, not even a line break between groups or at the end.
      {"Zm9v\nYmFy", Base64Padding::Canonical, "Invalid symbol 10, offset 4.", 0},
      {"Zm9v YmFy", Base64Padding::Canonical, "Invalid symbol 32, offset 4.", 0},
      {"Zm9vYmFy\r\n", Base64Padding::Canonical, "Invalid symbol 13, offset 8.", 0},
      {std::string("Zm\0v", 4), Base64Padding::Canonical, "Invalid symbol 0, offset 2.", 0},
      {"Zm\xc3\xa9", Base64Padding::Canonical, "Invalid symbol 195, offset 2.", 0},
      // In the whole groups: the first fault is named, however many follow.
      {put(0, "*"), Base64Padding::Canonical, "Invalid symbol 42, offset 0.", 0},
      {put(255, "-"), Base64Padding::Canonical, "Invalid symbol 45, offset 255.", 0},
      {put(256, "_"), Base64Padding::Canonical, "Invalid symbol 95, offset 256.", 0},
      {put(3001, "*--"), Base64Padding::Canonical, "Invalid symbol 42, offset 3001.", 0},
      {put(3999, "\xff"), Base64Padding::Canonical, "Invalid symbol 255, offset 3999.", 0},
      {put(2000, "=="), Base64Padding::Canonical, "Invalid symbol 61, offset 2000.", 0},
      {put(2002, "=="), Base64Padding::Canonical, "Invalid symbol 61, offset 2002.", 0},
      {put(1000, "="), Base64Padding::None, "Invalid symbol 61, offset 1000.", 0},
      // Padding that runs from inside the whole groups to the end.
      {groups.substr(0, 8) + "QQ======", Base64Padding::Canonical, "Invalid padding", 0},
      {groups.substr(0, 8) + "Q=======", Base64Padding::Canonical, "Invalid input length: 9", 0},
      // In the last group.
      {put(4002, "=A"), Base64Padding::Canonical, "Invalid symbol 61, offset 4002.", 0},
      {put(4001, "R"), Base64Padding::Canonical, "Invalid last symbol 82, offset 4001.", 0},
      {groups + "QQ=", Base64Padding::Canonical, "Invalid padding", 0},
      {groups + "QQ", Base64Padding::None, "", kManyGroups * 3 + 1},
      {groups + "QQQ", Base64Padding::None, "", kManyGroups * 3 + 2},
      {groups + "Q", Base64Padding::None, "Invalid input length: 4001", 0},
      {groups + "QQQ=", Base64Padding::Canonical, "", kManyGroups * 3 + 2},
      {groups + "QQQQ", Base64Padding::Canonical, "", kManyGroups * 3 + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size() > 32 ? c.text.substr(0, 16) + "... (" + std::to_string(c.text.size()) + " bytes)" : c.text);
    auto r = base64_decode(c.text, c.mode);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->size(), c.length);
    }
  }
}

// Random bytes of every length up to a few runs of groups, and a few longer than a piece: our
// text is OpenSSL's, and it decodes to the bytes, as OpenSSL decodes it. Then one byte of each
// text is changed: a symbol for another decodes (unless it set bits after the last byte), anything
// else is refused at that byte.
TEST(Base64, RandomTextsDecodeAsOpenSslDecodesThem) {
  std::mt19937 rng(20240611);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 800; ++n) lengths.push_back(n);
  for (int i = 0; i < 3; ++i) lengths.push_back(kBase64Piece / 4 * 3 + rng() % 5000);
  for (size_t n : lengths) {
    const std::vector<uint8_t> bytes = random_bytes(rng, n);
    const std::string text = base64_encode(bytes);
    ASSERT_EQ(text, openssl_encode(bytes)) << n;
    auto decoded = base64_decode(text, Base64Padding::Canonical);
    ASSERT_TRUE(decoded) << n << ": " << decoded.error();
    ASSERT_EQ(*decoded, bytes) << n;
    ASSERT_EQ(*decoded, openssl_decode(text)) << n;
    if (text.empty()) continue;

    const size_t at = rng() % (text.size() - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
    std::string changed = text;
    const uint8_t put = static_cast<uint8_t>(rng());
    changed[at] = static_cast<char>(put);
    const bool symbol = std::isalnum(put) || put == '+' || put == '/';
    // Padding put on the last symbol lengthens the padding: whether that is canonical depends on
    // the length, which the table above covers.
    if (put == '=' && changed.find_first_not_of('=', at) == std::string::npos) continue;
    auto r = base64_decode(changed, Base64Padding::Canonical);
    if (!symbol) {
      ASSERT_FALSE(r) << n << " at " << at;
      // Padding put in is named where it begins; so is any other byte.
      EXPECT_EQ(r.error(), fmt::format("Invalid symbol {}, offset {}.", put, at)) << n;
    } else if (r) {
      EXPECT_EQ(*r, openssl_decode(changed)) << n << " at " << at;
    } else {
      // Only the last symbol before the padding has bits that must be zero.
      EXPECT_EQ(at + 1, changed.find('=')) << n << ": " << r.error();
      EXPECT_EQ(r.error(), fmt::format("Invalid last symbol {}, offset {}.", put, at)) << n;
    }
  }
}

// Decoding into a buffer of the caller's: the room it asks for is enough for every text of that
// length, a smaller one is refused without a byte written, and a raised flag gives the decoding
// up before its first piece.
TEST(Base64, DecodingIntoABufferKeepsToItsRoomAndGivesUpOnTheFlag) {
  for (const char* text : {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg", "Zm9vYmE", "Zm9vYmFy", "Zm9vYmFyQ"}) {
    SCOPED_TRACE(text);
    const size_t most = base64_decoded_most(std::string_view(text).size());
    std::vector<uint8_t> room(most + 8, 0xee);
    auto n = base64_decode_into(text, Base64Padding::None, std::span(room).first(most));
    auto whole = base64_decode(text, Base64Padding::None);
    if (std::string_view(text).ends_with("=")) {
      n = base64_decode_into(text, Base64Padding::Canonical, std::span(room).first(most));
      whole = base64_decode(text, Base64Padding::Canonical);
    }
    ASSERT_EQ(bool(n), bool(whole));
    if (n) {
      EXPECT_EQ(std::vector<uint8_t>(room.begin(), room.begin() + *n), *whole);
    }
    EXPECT_EQ(std::vector<uint8_t>(room.begin() + most, room.end()), std::vector<uint8_t>(8, 0xee))
        << "nothing is written past the room";
    if (most > 0) {
      std::vector<uint8_t> small(most - 1, 0xee);
      EXPECT_FALSE(base64_decode_into(text, Base64Padding::None, small));
      EXPECT_EQ(small, std::vector<uint8_t>(most - 1, 0xee));
    }
  }
  const std::string text = base64_encode(std::vector<uint8_t>(kBase64Piece, 7));
  std::vector<uint8_t> out(base64_decoded_most(text.size()));
  std::atomic<bool> raised{true}, lowered{false};
  auto given_up = base64_decode_into(text, Base64Padding::Canonical, out, &raised);
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error(), kBase64GivenUp);
  auto done = base64_decode_into(text, Base64Padding::Canonical, out, &lowered);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, kBase64Piece);
}
