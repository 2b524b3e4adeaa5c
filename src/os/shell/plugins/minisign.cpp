#include "os/shell/plugins/minisign.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/base64.h"

namespace vedur::os::shell::plugins {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Larger than any file the minisign tool writes (its trusted comment holds at most 8 KiB).
constexpr size_t kMaxSignatureFile = 16 * 1024;

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits `file` into exactly `count` lines, each ended by "\n" (the last one may lack it). A
// line holding a CR or a NUL byte, an empty file or any other count is refused.
Result<std::vector<std::string_view>> split_minisign_lines(std::string_view file, size_t count,
                                                           std::string_view what) {
  if (file.find('\r') != file.npos || file.find('\0') != file.npos) {
    return Errf("{}: line breaks must be LF and the text holds no NUL byte", what);
  }
  if (!file.empty() && file.back() == '\n') file.remove_suffix(1);
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= file.size()) {
    size_t end = file.find('\n', start);
    if (end == file.npos) end = file.size();
    lines.push_back(file.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() != count) {
    return Errf("{}: expected {} lines, found {}", what, count, lines.size());
  }
  return lines;
}

Status untrusted_comment_line(std::string_view line, std::string_view what) {
  if (!line.starts_with(kUntrusted)) {
    return Errf("{}: the first line must begin with \"{}\"", what, kUntrusted);
  }
  return Ok();
}

// Decodes a base64 line that must give exactly `size` bytes.
Result<std::vector<uint8_t>> decode_exact(std::string_view line, size_t size,
                                          std::string_view what) {
  auto bytes = core::base64_decode(line, core::Base64Padding::Canonical);
  if (!bytes) return Errf("{}: {}", what, bytes.error());
  if (bytes->size() != size) {
    return Errf("{}: expected {} bytes, found {}", what, size, bytes->size());
  }
  return bytes;
}

Result<std::string> decode_text(std::string_view text, std::string_view what) {
  auto bytes = core::base64_decode(text, core::Base64Padding::Canonical);
  if (!bytes) return Errf("{} is not valid base64: {}", what, bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view file) {
  constexpr std::string_view what = "minisign public key";
  auto lines = split_minisign_lines(file, 2, what);
  if (!lines) return tl::unexpected(lines.error());
  if (auto ok = untrusted_comment_line((*lines)[0], what); !ok) return tl::unexpected(ok.error());
  auto bytes = decode_exact((*lines)[1], 2 + 8 + 32, what);
  if (!bytes) return tl::unexpected(bytes.error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return Errf("{}: unsupported algorithm (the key line must begin with \"Ed\")", what);
  }
  MinisignKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<MinisignKey> parse_minisign_key_base64(std::string_view text) {
  auto file = decode_text(text, "the minisign public key");
  if (!file) return tl::unexpected(file.error());
  return parse_minisign_key(*file);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file) {
  constexpr std::string_view what = "minisign signature";
  if (file.size() > kMaxSignatureFile) {
    return Errf("{}: larger than {} bytes", what, kMaxSignatureFile);
  }
  auto lines = split_minisign_lines(file, 4, what);
  if (!lines) return tl::unexpected(lines.error());
  if (auto ok = untrusted_comment_line((*lines)[0], what); !ok) return tl::unexpected(ok.error());
  auto sig = decode_exact((*lines)[1], 2 + 8 + 64, what);
  if (!sig) return tl::unexpected(sig.error());
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    return Errf("{}: legacy signatures (\"Ed\", not prehashed) are refused", what);
  }
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D') {
    return Errf("{}: unsupported algorithm (the signature line must begin with \"ED\")", what);
  }
  if (!(*lines)[2].starts_with(kTrusted)) {
    return Errf("{}: the third line must begin with \"{}\"", what, kTrusted);
  }
  auto global = decode_exact((*lines)[3], 64, what);
  if (!global) return tl::unexpected(global.error());
  MinisignSignature out;
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  out.trusted_comment = std::string((*lines)[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

Result<MinisignSignature> parse_minisign_signature_base64(std::string_view text) {
  if (text.size() > kMaxSignatureFile * 4 / 3 + 4) {
    return Errf("minisign signature: larger than {} bytes", kMaxSignatureFile);
  }
  auto file = decode_text(text, "the minisign signature");
  if (!file) return tl::unexpected(file.error());
  return parse_minisign_signature(*file);
}

MinisignHasher::MinisignHasher() {
  (void)sodium_ready();
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void MinisignHasher::update(std::span<const uint8_t> bytes) {
  crypto_generichash_update(&state_, bytes.data(), bytes.size());
}

std::array<uint8_t, 64> MinisignHasher::finish() {
  std::array<uint8_t, 64> hash{};
  crypto_generichash_final(&state_, hash.data(), hash.size());
  return hash;
}

Status verify_minisign_hash(const MinisignKey& key, const MinisignSignature& sig,
                            std::span<const uint8_t, 64> hash) {
  if (!sodium_ready()) return Err("libsodium could not be initialised");
  if (key.key_id != sig.key_id) {
    return Err("the signature was made with another key (key ids differ)");
  }
  if (crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(),
                                  key.key.data()) != 0) {
    return Err("the signature does not verify: the package was altered or signed by another key");
  }
  std::vector<uint8_t> signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(),
                        sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0) {
    return Err("the signature's trusted comment does not verify");
  }
  return Ok();
}

Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                       std::span<const uint8_t> package) {
  MinisignHasher hasher;
  hasher.update(package);
  auto hash = hasher.finish();
  return verify_minisign_hash(key, sig, hash);
}

}  // namespace vedur::os::shell::plugins
