#include "context/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace vedur::context {

PageHashes::iterator& PageHashes::iterator::operator++() {
  ++cur_;
  if (cur_ == first_end_ && !second_.empty()) {
    cur_ = second_.data();
    first_end_ = nullptr;
  }
  return *this;
}

PageHashes::iterator PageHashes::begin() const {
  if (size() == 0) return end();
  if (files_.empty()) return iterator(inline_.data(), nullptr, {});
  return iterator(files_.data(), files_.data() + files_.size(), inline_);
}

PageHashes::iterator PageHashes::end() const {
  if (inline_.empty()) return iterator(files_.data() + files_.size(), nullptr, {});
  return iterator(inline_.data() + inline_.size(), nullptr, {});
}

PageHashes AssetTable::page_hashes(std::string_view page_key) const {
  const PageHashEntry* page = data_.inline_hashes.find(page_key);
  return PageHashes(data_.script_hashes, page ? page->hashes : std::span<const CspHash>{});
}

std::optional<std::vector<uint8_t>> AssetTable::find(std::string_view key) const {
  const AssetEntry* entry = data_.assets.find(key);
  if (!entry) return std::nullopt;
  return brotli_decode(entry->stored);
}

namespace {

// The length of the stream's first meta-block as its header declares it (RFC 7932 section 9.2),
// or 0 when the header does not say (metadata first, or too few bytes). For most files it is the
// whole length, so the output buffer rarely needs to grow.
size_t first_block_length(std::span<const uint8_t> stream) {
  size_t bit = 0;
  auto take = [&](int n, uint32_t& value) {
    value = 0;
    for (int i = 0; i < n; ++i, ++bit) {
      if (bit / 8 >= stream.size()) return false;
      value |= uint32_t((stream[bit / 8] >> (bit % 8)) & 1) << i;
    }
    return true;
  };
  uint32_t v = 0;
  if (!take(1, v)) return 0;
  if (v == 1) {  // the window size: 1, 4 or 7 bits
    if (!take(3, v)) return 0;
    if (v == 0 && !take(3, v)) return 0;
  }
  uint32_t is_last = 0, nibbles = 0, length = 0;
  if (!take(1, is_last)) return 0;
  if (is_last) {
    if (!take(1, v)) return 0;
    if (v == 1) return 0;  // an empty last block: nothing to reserve
  }
  if (!take(2, nibbles) || nibbles == 3) return 0;  // 3: a metadata block
  if (!take(int(nibbles + 4) * 4, length)) return 0;
  return size_t(length) + 1;
}


// The decoder's working memory (its state, code tables and ring buffer), kept by each thread
// between decodes. Taking it from the heap anew for every file costs more than decoding a
// typical file: a ring buffer of a few hundred kilobytes is fresh pages each time. A decode
// bumps through one kept block and frees nothing into it; what does not fit comes from the
// heap, and the block then grows to the whole need for the next decode, up to kMaxKept.
class DecoderScratch {
 public:
  static constexpr size_t kMaxKept = size_t{1} << 20;

  void begin() {
    used_ = 0;
    wanted_ = 0;
  }
  // Called once the decoder is gone: nothing in the block is in use any more.
  void end() {
    if (wanted_ <= capacity_ || wanted_ > kMaxKept) return;
    block_.reset(new (std::nothrow) std::byte[wanted_]);
    capacity_ = block_ ? wanted_ : 0;
  }

  static void* allocate(void* opaque, size_t size) {
    auto* self = static_cast<DecoderScratch*>(opaque);
    size = (size + kAlign - 1) & ~(kAlign - 1);
    self->wanted_ += size;
    if (self->block_ && size <= self->capacity_ - self->used_) {
      void* p = self->block_.get() + self->used_;
      self->used_ += size;
      return p;
    }
    return std::malloc(size);
  }
  static void release(void* opaque, void* p) {
    auto* self = static_cast<DecoderScratch*>(opaque);
    auto* b = static_cast<std::byte*>(p);
    if (self->block_ && b >= self->block_.get() && b < self->block_.get() + self->capacity_) return;
    std::free(p);
  }

 private:
  static constexpr size_t kAlign = 64;
  std::unique_ptr<std::byte[]> block_;
  size_t capacity_ = 0;
  size_t used_ = 0;
  size_t wanted_ = 0;  // what this decode asked for, in all
};

std::optional<std::vector<uint8_t>> brotli_decode_with(DecoderScratch& scratch,
                                                        std::span<const uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(&DecoderScratch::allocate, &DecoderScratch::release, &scratch),
      &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  // At least the stream's length, or its first block's when the header says more; doubled
  // whenever the decoder needs more room.
  std::vector<uint8_t> out(std::max<size_t>({stream.size(), first_block_length(stream), 64}));
  size_t written = 0;
  const uint8_t* next_in = stream.data();
  size_t avail_in = stream.size();
  for (;;) {
    uint8_t* next_out = out.data() + written;
    size_t avail_out = out.size() - written;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    written = out.size() - avail_out;
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::nullopt;  // bytes after the stream's end
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream is cut short
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

std::optional<std::vector<uint8_t>> brotli_decode(std::span<const uint8_t> stream) {
  thread_local DecoderScratch scratch;
  scratch.begin();
  auto out = brotli_decode_with(scratch, stream);
  scratch.end();
  return out;
}

void assign_asset_key(std::string& key, std::string_view path) {
  key.clear();
  key.reserve(path.size() + 1);
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = i;
    while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    i = end + 1;
  }
  if (key.empty()) key.push_back('/');
}

std::string asset_key(std::string_view path) {
  std::string key;
  assign_asset_key(key, path);
  return key;
}

}  // namespace vedur::context
