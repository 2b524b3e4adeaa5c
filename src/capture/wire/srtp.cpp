// The one-shot SHA-1 functions give a plain, copyable state for the pre-absorbed HMAC keys, so a
// packet costs only its own blocks and the two finalisations, with no allocation.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "capture/wire/srtp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/base64.h"
#include "core/panic.h"

namespace vedur::capture::wire {

static_assert(sizeof(SHA_CTX) <= sizeof(HmacSha1Key::inner));
static_assert(alignof(SHA_CTX) <= 8);

namespace {

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

EVP_CIPHER_CTX* new_ctr_cipher(std::span<const uint8_t> key) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c || EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, key.data(), nullptr) != 1) {
    core::panic("AES-128-CTR key setup failed");
  }
  return c;
}

// Pads the key to one 64-byte block and absorbs it XOR ipad and XOR opad.
HmacSha1Key absorb_hmac_key(std::span<const uint8_t> key) {
  uint8_t block[SHA_CBLOCK];
  HmacSha1Key k;
  SHA_CTX ctx;
  for (uint8_t pad : {uint8_t{0x36}, uint8_t{0x5c}}) {
    std::memset(block, 0, sizeof block);
    std::memcpy(block, key.data(), key.size());
    for (auto& b : block) b ^= pad;
    SHA1_Init(&ctx);
    SHA1_Update(&ctx, block, sizeof block);
    std::memcpy(pad == 0x36 ? k.inner.data() : k.outer.data(), &ctx, sizeof ctx);
  }
  OPENSSL_cleanse(block, sizeof block);
  return k;
}

// HMAC-SHA1 over `a` then `b` under a pre-absorbed key; writes the first 10 bytes of the MAC.
void hmac_sha1_80(const HmacSha1Key& key, std::span<const uint8_t> a, std::span<const uint8_t> b,
                  uint8_t* tag) {
  SHA_CTX ctx;
  uint8_t digest[SHA_DIGEST_LENGTH];
  std::memcpy(&ctx, key.inner.data(), sizeof ctx);
  SHA1_Update(&ctx, a.data(), a.size());
  if (!b.empty()) SHA1_Update(&ctx, b.data(), b.size());
  SHA1_Final(digest, &ctx);
  std::memcpy(&ctx, key.outer.data(), sizeof ctx);
  SHA1_Update(&ctx, digest, sizeof digest);
  SHA1_Final(digest, &ctx);
  std::memcpy(tag, digest, kSrtpTagLen);
}

// Keyed working copies of the contexts' ciphers, per thread: a context is shared read-only,
// while a cipher that is given a new counter block per packet is not. A thread copies a keyed
// cipher (no new key schedule) the first time it uses it and keeps the copy.
class CipherCache {
 public:
  ~CipherCache() {
    for (auto& e : entries_) EVP_CIPHER_CTX_free(e.ctx);
  }
  EVP_CIPHER_CTX* get(uint64_t id, bool rtcp, const EVP_CIPHER_CTX* keyed) {
    const uint64_t key = (id << 1) | (rtcp ? 1 : 0);
    for (auto& e : entries_) {
      if (e.ctx && e.key == key) return e.ctx;
    }
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    if (!e.ctx) e.ctx = EVP_CIPHER_CTX_new();
    if (!e.ctx || EVP_CIPHER_CTX_copy(e.ctx, keyed) != 1) core::panic("AES-128-CTR copy failed");
    e.key = key;
    return e.ctx;
  }

 private:
  struct Entry {
    uint64_t key = 0;
    EVP_CIPHER_CTX* ctx = nullptr;
  };
  std::array<Entry, 6> entries_{};
  size_t next_ = 0;
};

EVP_CIPHER_CTX* working_cipher(const SrtpContext& ctx, bool rtcp) {
  thread_local CipherCache cache;
  return cache.get(ctx.id, rtcp, rtcp ? ctx.rtcp_cipher : ctx.rtp_cipher);
}

// XORs the AES-CTR keystream for the counter block `iv` over `data`.
void ctr_xor(EVP_CIPHER_CTX* c, const uint8_t iv[16], uint8_t* data, size_t len) {
  if (len == 0) return;
  int out_len = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(c, data, &out_len, data, static_cast<int>(len)) != 1 ||
      static_cast<size_t>(out_len) != len) {
    core::panic("AES-128-CTR keystream failed");
  }
}

// RTCP counter block (RFC 3711 section 4.1.1 with the SRTCP index in place of the packet index).
void rtcp_iv(const std::array<uint8_t, 14>& salt, const uint8_t* ssrc_be, uint32_t index,
             uint8_t iv[16]) {
  std::memcpy(iv, salt.data(), 14);
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= ssrc_be[i];
  uint8_t idx[4];
  store_be32(idx, index);
  for (int i = 0; i < 4; ++i) iv[10 + i] ^= idx[i];
  iv[14] = iv[15] = 0;
}

std::atomic<uint64_t> next_context_id{1};

}  // namespace

// --- context ---------------------------------------------------------------------------------

void srtp_kdf(std::span<const uint8_t, kSrtpMasterKeyLen> master_key,
              std::span<const uint8_t, kSrtpMasterSaltLen> master_salt, uint8_t label,
              std::span<uint8_t> out) {
  uint8_t iv[16] = {};
  std::memcpy(iv, master_salt.data(), kSrtpMasterSaltLen);
  iv[7] ^= label;
  std::fill(out.begin(), out.end(), uint8_t{0});
  EVP_CIPHER_CTX* c = new_ctr_cipher(master_key);
  ctr_xor(c, iv, out.data(), out.size());
  EVP_CIPHER_CTX_free(c);
}

SrtpContext::SrtpContext(std::span<const uint8_t, kSrtpMasterKeyLen> master_key,
                         std::span<const uint8_t, kSrtpMasterSaltLen> master_salt)
    : id(next_context_id.fetch_add(1, std::memory_order_relaxed)) {
  uint8_t rtp_key[16], rtcp_key[16], rtp_auth_key[20], rtcp_auth_key[20];
  srtp_kdf(master_key, master_salt, 0, rtp_key);
  srtp_kdf(master_key, master_salt, 1, rtp_auth_key);
  srtp_kdf(master_key, master_salt, 2, rtp_salt);
  srtp_kdf(master_key, master_salt, 3, rtcp_key);
  srtp_kdf(master_key, master_salt, 4, rtcp_auth_key);
  srtp_kdf(master_key, master_salt, 5, rtcp_salt);
  rtp_cipher = new_ctr_cipher(rtp_key);
  rtcp_cipher = new_ctr_cipher(rtcp_key);
  rtp_auth = absorb_hmac_key(rtp_auth_key);
  rtcp_auth = absorb_hmac_key(rtcp_auth_key);
  OPENSSL_cleanse(rtp_key, sizeof rtp_key);
  OPENSSL_cleanse(rtcp_key, sizeof rtcp_key);
  OPENSSL_cleanse(rtp_auth_key, sizeof rtp_auth_key);
  OPENSSL_cleanse(rtcp_auth_key, sizeof rtcp_auth_key);
}

SrtpContext::~SrtpContext() {
  EVP_CIPHER_CTX_free(rtp_cipher);
  EVP_CIPHER_CTX_free(rtcp_cipher);
}

Result<SrtpContextPtr> srtp_context_from_key(std::string_view key_base64) {
  auto bytes = core::base64_decode(key_base64, core::Base64Padding::Canonical);
  if (!bytes) {
    bytes = core::base64_decode(key_base64, core::Base64Padding::None);
    if (!bytes) return Errf("srtp key base64: {}", bytes.error());
  }
  if (bytes->size() != kSrtpMasterLen) {
    size_t got = bytes->size();
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return Errf("srtp key material must be {} bytes, got {}", kSrtpMasterLen, got);
  }
  std::span<const uint8_t> all(*bytes);
  auto ctx = std::make_shared<const SrtpContext>(all.first<kSrtpMasterKeyLen>(),
                                                 all.subspan<kSrtpMasterKeyLen, kSrtpMasterSaltLen>());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return ctx;
}

// --- RTP -------------------------------------------------------------------------------------

Status srtp_protect_rtp(SrtpSendState& state, const SrtpContext& ctx, std::vector<uint8_t>& packet) {
  const size_t len = packet.size();
  if (len < 12) return Err("rtp packet too short");
  const uint8_t* p = packet.data();
  if ((p[0] & 0xC0) != 0x80) return Err("not an RTPv2 packet");
  size_t h = 12 + 4 * size_t{static_cast<uint8_t>(p[0] & 0x0F)};
  if (p[0] & 0x10) {
    if (len < h + 4) return Err("truncated rtp extension");
    h += 4 + 4 * ((size_t{p[h + 2]} << 8) | p[h + 3]);
  }
  if (len < h) return Err("truncated rtp header");
  const uint32_t ssrc = load_be32(p + 8);
  if (ssrc != state.ssrc) {
    return Errf("srtp tx context is for ssrc {}, packet has {}", state.ssrc, ssrc);
  }

  // Rollover counter (RFC 3711 section 3.3.1), from the sender's side.
  const uint16_t seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
  uint32_t roc = state.roc;
  if (!state.started) {
    state.started = true;
    state.highest_seq = seq;
  } else if (seq < state.highest_seq) {
    if (static_cast<uint16_t>(state.highest_seq - seq) > 0x8000) {
      roc = ++state.roc;
      state.highest_seq = seq;
    }
  } else if (static_cast<uint16_t>(seq - state.highest_seq) <= 0x8000) {
    state.highest_seq = seq;
  } else {
    roc = state.roc - 1;
  }

  // Counter block: salt XOR (SSRC at 4..7, packet index at 8..13).
  uint8_t iv[16];
  std::memcpy(iv, ctx.rtp_salt.data(), 14);
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= p[8 + i];
  const uint64_t index = (uint64_t{roc} << 16) | seq;
  for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<uint8_t>(index >> (8 * (5 - i)));
  iv[14] = iv[15] = 0;

  packet.resize(len + kSrtpTagLen);
  uint8_t* q = packet.data();
  ctr_xor(working_cipher(ctx, false), iv, q + h, len - h);

  uint8_t roc_be[4];
  store_be32(roc_be, roc);
  hmac_sha1_80(ctx.rtp_auth, {q, len}, roc_be, q + len);
  return {};
}

// --- RTCP ------------------------------------------------------------------------------------

Status srtcp_transform(SrtpSendState& state, const SrtpContext& ctx, std::vector<uint8_t>& packet) {
  const size_t len = packet.size();
  if (len < 8) return Err("rtcp packet too short");
  const uint32_t index = state.rtcp_index & 0x7fffffff;
  state.rtcp_index = (state.rtcp_index + 1) & 0x7fffffff;

  packet.resize(len + kSrtcpTrailerLen);
  uint8_t* q = packet.data();
  uint8_t iv[16];
  rtcp_iv(ctx.rtcp_salt, q + 4, index, iv);
  ctr_xor(working_cipher(ctx, true), iv, q + 8, len - 8);
  store_be32(q + len, index | 0x80000000u);
  hmac_sha1_80(ctx.rtcp_auth, {q, len + 4}, {}, q + len + 4);
  return {};
}

bool SrtcpReplayWindow::has_room_for(uint32_t ssrc) const {
  return find(ssrc) != nullptr || entries_.size() < kMaxSsrcs;
}

bool SrtcpReplayWindow::acceptable(uint32_t ssrc, uint32_t index) const {
  const Entry* e = find(ssrc);
  if (!e || index > e->highest) return true;
  const uint32_t behind = e->highest - index;
  return behind < kWindow && !e->seen.test(behind);
}

void SrtcpReplayWindow::accept(uint32_t ssrc, uint32_t index) {
  auto* e = const_cast<Entry*>(find(ssrc));
  if (!e) {
    if (entries_.size() >= kMaxSsrcs) return;  // the caller checked has_room_for
    e = &entries_.emplace_back(Entry{ssrc, index, {}});
    e->seen.set(0);
  } else if (index > e->highest) {
    const uint32_t ahead = index - e->highest;
    if (ahead >= kWindow) {
      e->seen.reset();
    } else {
      e->seen <<= ahead;
    }
    e->seen.set(0);
    e->highest = index;
  } else {
    e->seen.set(e->highest - index);
  }
}

const SrtcpReplayWindow::Entry* SrtcpReplayWindow::find(uint32_t ssrc) const {
  for (const auto& e : entries_) {
    if (e.ssrc == ssrc) return &e;
  }
  return nullptr;
}

Result<size_t> srtcp_unprotect(const SrtpContext& ctx, SrtcpReplayWindow& replay,
                               std::span<uint8_t> datagram) {
  const size_t len = datagram.size();
  if (len < 8 + kSrtcpTrailerLen) return Err("srtcp packet too short");
  uint8_t* q = datagram.data();
  uint8_t tag[kSrtpTagLen];
  hmac_sha1_80(ctx.rtcp_auth, {q, len - kSrtpTagLen}, {}, tag);
  if (CRYPTO_memcmp(tag, q + len - kSrtpTagLen, kSrtpTagLen) != 0) {
    return Err("srtcp auth tag mismatch");
  }
  const uint32_t word = load_be32(q + len - kSrtcpTrailerLen);
  const uint32_t index = word & 0x7fffffff;
  const uint32_t ssrc = load_be32(q + 4);
  if (!replay.has_room_for(ssrc)) {
    replay.note_refused_sender();
    return Errf("srtcp ssrc {} refused: {} senders already tracked", ssrc,
                SrtcpReplayWindow::kMaxSsrcs);
  }
  if (!replay.acceptable(ssrc, index)) {
    return Errf("srtcp index {} of ssrc {} replayed or too old", index, ssrc);
  }
  replay.accept(ssrc, index);
  const size_t plain = len - kSrtcpTrailerLen;
  if (word & 0x80000000u) {
    uint8_t iv[16];
    rtcp_iv(ctx.rtcp_salt, q + 4, index, iv);
    ctr_xor(working_cipher(ctx, true), iv, q + 8, plain - 8);
  }
  return plain;
}

}  // namespace vedur::capture::wire
