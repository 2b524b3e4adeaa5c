#include "context/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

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

std::optional<std::vector<uint8_t>> brotli_decode(std::span<const uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::vector<uint8_t> out(std::max<size_t>(stream.size(), 256));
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

std::string asset_key(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 1);
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    i = end + 1;
  }
  if (key.empty()) key.push_back('/');
  return key;
}

}  // namespace vedur::context
