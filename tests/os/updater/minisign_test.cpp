// Minisign files as the real tool writes them, and every way a key or signature file can be
// malformed.

#include "os/shell/plugins/minisign.h"

#include <gtest/gtest.h>

#include "context/app_context.h"
#include "updater_fixture.h"

namespace vedur::test {
namespace {

using namespace os::shell::plugins;

std::span<const uint8_t> upd_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Minisign, VerifiesWhatTheToolSigned) {
  UpdWorld& w = UpdWorld::get();
  const std::string package = "the package\0with a NUL and\xff bytes";
  std::string sig_file = w.sign(w.a, package, false, "timestamp:5\tfile:x");
  auto key = parse_minisign_key(w.a.pub_file);
  ASSERT_TRUE(key) << key.error();
  auto sig = parse_minisign_signature_base64(core::base64_encode(sig_file));
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(sig->trusted_comment, "timestamp:5\tfile:x");
  EXPECT_TRUE(verify_minisign(*key, *sig, upd_bytes(package)));
  EXPECT_FALSE(verify_minisign(*key, *sig, upd_bytes(package + "!")));
  // The public key in the settings' form: 152 base64 characters.
  EXPECT_EQ(core::base64_encode(w.a.pub_file).size(), 152u);
  EXPECT_TRUE(parse_minisign_key_base64(core::base64_encode(w.a.pub_file)));
}

TEST(Minisign, TheConfiguredKeyIsAMinisignKey) {
  auto context = context::generated_context(context::AssetTable{});
  const auto& pubkey = context.config.plugins.at("updater").at("pubkey").get<std::string>();
  EXPECT_EQ(pubkey.size(), 152u);
  auto key = parse_minisign_key_base64(pubkey);
  EXPECT_TRUE(key) << (key ? "" : key.error());
}

TEST(Minisign, RefusesMalformedSignatureFiles) {
  UpdWorld& w = UpdWorld::get();
  const std::string sig = w.sign(w.a, "pkg");
  const std::string legacy = w.sign(w.a, "pkg", true);
  auto line = [&](size_t i) {
    size_t start = 0;
    for (size_t k = 0; k < i; ++k) start = sig.find('\n', start) + 1;
    return sig.substr(start, sig.find('\n', start) - start);
  };
  auto sig_line_with = [&](char a, char b) {
    auto bytes = *core::base64_decode(line(1), core::Base64Padding::Canonical);
    bytes[0] = static_cast<uint8_t>(a);
    bytes[1] = static_cast<uint8_t>(b);
    return core::base64_encode(bytes);
  };
  const std::string l0 = line(0), l1 = line(1), l2 = line(2), l3 = line(3);
  ASSERT_TRUE(parse_minisign_signature(sig));
  ASSERT_TRUE(parse_minisign_signature(l0 + "\n" + l1 + "\n" + l2 + "\n" + l3));  // no final LF
  struct Row {
    const char* name;
    std::string file;
    const char* error_part;
  };
  const Row rows[] = {
      {"empty", "", "expected 4 lines"},
      {"legacy Ed", legacy, "legacy signatures"},
      {"unknown algorithm", l0 + "\n" + sig_line_with('E', 'X') + "\n" + l2 + "\n" + l3 + "\n", "unsupported algorithm"},
      {"CRLF line breaks", l0 + "\r\n" + l1 + "\r\n" + l2 + "\r\n" + l3 + "\r\n", "LF"},
      {"three lines", l0 + "\n" + l1 + "\n" + l2 + "\n", "expected 4 lines"},
      {"five lines", sig + "extra\n", "expected 4 lines"},
      {"blank line between", l0 + "\n\n" + l1 + "\n" + l2 + "\n" + l3 + "\n", "expected 4 lines"},
      {"no untrusted comment", "comment: x\n" + l1 + "\n" + l2 + "\n" + l3 + "\n", "untrusted comment"},
      {"no trusted comment prefix", l0 + "\n" + l1 + "\n" + "comment: x\n" + l3 + "\n", "trusted comment"},
      {"signature line not base64", l0 + "\n" + l1.substr(0, 10) + "*" + l1.substr(11) + "\n" + l2 + "\n" + l3 + "\n", "Invalid symbol"},
      {"signature line short", l0 + "\n" + core::base64_encode(std::string(73, 'E')) + "\n" + l2 + "\n" + l3 + "\n", "expected 74 bytes"},
      {"signature line unpadded", l0 + "\n" + l1.substr(0, l1.find('=')) + "\n" + l2 + "\n" + l3 + "\n", "Invalid"},
      {"global signature short", l0 + "\n" + l1 + "\n" + l2 + "\n" + l3.substr(0, 40) + "\n", "expected 64 bytes"},
      {"NUL in the comment", l0 + std::string("\0", 1) + "\n" + l1 + "\n" + l2 + "\n" + l3 + "\n", "NUL"},
      {"oversized", l0 + std::string(20000, 'x') + "\n" + l1 + "\n" + l2 + "\n" + l3 + "\n", "larger than"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_minisign_signature(row.file);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find(row.error_part), std::string::npos) << parsed.error();
    EXPECT_FALSE(parse_minisign_signature_base64(core::base64_encode(row.file)));
  }
  EXPECT_FALSE(parse_minisign_signature_base64("not base64!"));
  EXPECT_FALSE(parse_minisign_signature_base64(core::base64_encode(sig).substr(1)));
}

TEST(Minisign, RefusesMalformedKeys) {
  UpdWorld& w = UpdWorld::get();
  const std::string& pub = w.a.pub_file;
  size_t nl = pub.find('\n');
  const std::string l0 = pub.substr(0, nl), l1 = pub.substr(nl + 1, pub.find('\n', nl + 1) - nl - 1);
  auto key_with = [&](char a, char b) {
    auto bytes = *core::base64_decode(l1, core::Base64Padding::Canonical);
    bytes[0] = static_cast<uint8_t>(a);
    bytes[1] = static_cast<uint8_t>(b);
    return l0 + "\n" + core::base64_encode(bytes) + "\n";
  };
  ASSERT_TRUE(parse_minisign_key(pub));
  for (const std::string& bad :
       {std::string(), l1 + "\n", "comment\n" + l1 + "\n", l0 + "\n" + l1 + "\nextra\n", key_with('E', 'D'),
        key_with('R', 'W'), l0 + "\n" + core::base64_encode(std::string(41, 'E')) + "\n",
        l0 + "\r\n" + l1 + "\r\n"}) {
    EXPECT_FALSE(parse_minisign_key(bad)) << bad;
  }
  EXPECT_FALSE(parse_minisign_key_base64(pub));  // the file itself, not its base64 form
}

}  // namespace
}  // namespace vedur::test
