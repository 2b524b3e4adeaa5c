#pragma once
// The embedded front end: every file of the front end's build output, stored as one brotli
// stream under its key, in a perfect-hash map (context/phf.h), with the content-security hashes
// of the front end's script files. All of it is constant data the build generates
// (tools/asset_table_gen.cpp); nothing is indexed or decompressed at start-up, and a lookup
// decodes the file anew every time.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/phf.h"

namespace vedur::context {

// A content-security hash entry. The kinds are declared in this order.
enum class CspHashKind : uint8_t { Script, Style };

struct CspHash {
  CspHashKind kind;
  std::string_view source;  // "'sha256-" + Base64 of the digest + "'"
};

struct AssetEntry {
  std::string_view key;             // "/index.html", "/assets/app.js"
  std::span<const uint8_t> stored;  // one complete brotli stream of the file's bytes
};

// A page's inline-script hashes.
struct PageHashEntry {
  std::string_view key;
  std::span<const CspHash> hashes;
};

// A perfect-hash map: the hash key, one displacement pair per bucket and the entries in slot
// order.
template <class Entry>
struct PhfMap {
  uint64_t hash_key = 0;
  std::span<const Displacement> pairs;
  std::span<const Entry> entries;

  // The entry whose key is exactly `key`, or null.
  const Entry* find(std::string_view key) const {
    int64_t slot = phf_lookup_slot(hash_key, pairs, static_cast<uint32_t>(entries.size()), key);
    if (slot < 0) return nullptr;
    const Entry& e = entries[static_cast<size_t>(slot)];
    return e.key == key ? &e : nullptr;
  }
};

// The generated data of one table.
struct AssetTableData {
  PhfMap<AssetEntry> assets;
  std::span<const CspHash> script_hashes;  // in the order of the walk over the front end
  PhfMap<PageHashEntry> inline_hashes;     // by page key; its hash key is the asset map's
};

// The hashes of one page: every script-file hash in list order, then the page's own inline
// hashes.
class PageHashes {
 public:
  class iterator {
   public:
    using value_type = CspHash;
    using difference_type = std::ptrdiff_t;
    using reference = const CspHash&;
    using pointer = const CspHash*;
    using iterator_category = std::forward_iterator_tag;

    iterator() = default;
    reference operator*() const { return *cur_; }
    pointer operator->() const { return cur_; }
    iterator& operator++();
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return cur_ == o.cur_; }

   private:
    friend class PageHashes;
    iterator(const CspHash* cur, const CspHash* first_end, std::span<const CspHash> second)
        : cur_(cur), first_end_(first_end), second_(second) {}
    const CspHash* cur_ = nullptr;
    const CspHash* first_end_ = nullptr;
    std::span<const CspHash> second_;
  };

  PageHashes(std::span<const CspHash> files, std::span<const CspHash> inline_hashes)
      : files_(files), inline_(inline_hashes) {}
  iterator begin() const;
  iterator end() const;
  size_t size() const { return files_.size() + inline_.size(); }

 private:
  std::span<const CspHash> files_;
  std::span<const CspHash> inline_;
};

class AssetTable {
 public:
  AssetTable() = default;  // holds nothing
  explicit AssetTable(const AssetTableData& data) : data_(data) {}

  // Called once by the shell with the application; there is nothing to get ready.
  void prepare() const {}
  // The file's plain bytes, decoded anew. Absent when the key is not held or its stored stream
  // does not decode.
  std::optional<std::vector<uint8_t>> find(std::string_view key) const;
  // The (key, stored stream) pairs in slot order.
  std::span<const AssetEntry> entries() const { return data_.assets.entries; }
  size_t size() const { return data_.assets.entries.size(); }
  PageHashes page_hashes(std::string_view page_key) const;

 private:
  AssetTableData data_{};
};

// The key of a path: its components (split at "/" and "\", empty and "." components dropped,
// ".." kept) joined by "/" behind one leading "/"; "/" when there are none.
std::string asset_key(std::string_view path);
// The same into `key`, whose storage is reused.
void assign_asset_key(std::string& key, std::string_view path);

// Decodes one complete brotli stream into a buffer that starts at the stream's length (or its
// first block's declared length, when larger) and grows as the output needs. Absent when the
// stream is damaged, cut short or followed by other bytes. The decoder's working memory is kept
// by the calling thread for its next decode (up to a mebibyte).
std::optional<std::vector<uint8_t>> brotli_decode(std::span<const uint8_t> stream);

// The front end this program was built with.
const AssetTableData& embedded_asset_data();
inline AssetTable embedded_assets() { return AssetTable(embedded_asset_data()); }

}  // namespace vedur::context
