#pragma once
// Minisign signatures over Ed25519: the public key and the signature file as the minisign tool
// writes them, parsed strictly, and the check of a package against both. Only prehashed
// signatures ("ED": Ed25519 over the BLAKE2b-512 hash of the file) are accepted; the legacy
// form ("Ed": Ed25519 over the whole file) is refused.
//
// Public-key file:  "untrusted comment: ...\n" + base64("Ed" + key id (8) + key (32)) + "\n"
// Signature file:   "untrusted comment: ...\n" + base64("ED" + key id (8) + signature (64)) + "\n"
//                   "trusted comment: " + text + "\n" + base64(global signature (64)) + "\n"
// The global signature signs the signature bytes followed by the trusted comment's text.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

#include "core/result.h"

namespace vedur::os::shell::plugins {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The public-key file's text.
Result<MinisignKey> parse_minisign_key(std::string_view file);
// The base64 form of the public-key file (how the updater's settings carry it).
Result<MinisignKey> parse_minisign_key_base64(std::string_view text);

// The signature file's text.
Result<MinisignSignature> parse_minisign_signature(std::string_view file);
// The base64 form of the signature file (how a release record carries it).
Result<MinisignSignature> parse_minisign_signature_base64(std::string_view text);

// Incremental BLAKE2b-512 of a package, so a download can be hashed as it arrives.
class MinisignHasher {
 public:
  MinisignHasher();
  void update(std::span<const uint8_t> bytes);
  std::array<uint8_t, 64> finish();

 private:
  crypto_generichash_state state_;
};

// Checks the signature of a package whose BLAKE2b-512 hash is `hash`: same key id, the
// signature over the hash, then the global signature over signature and trusted comment.
Status verify_minisign_hash(const MinisignKey& key, const MinisignSignature& sig,
                            std::span<const uint8_t, 64> hash);
Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                       std::span<const uint8_t> package);

}  // namespace vedur::os::shell::plugins
