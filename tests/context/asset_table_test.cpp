// The embedded asset table: the lookup against a known layout, the product's and a fixture's
// generated tables checked file by file against the folders they came from (bytes through
// find, the window every stream declares, the script hashes against sha256sum), damaged
// streams, the page hashes and the key of a path.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <brotli/encode.h>

#include "context/asset_table.h"
#include "support/files.h"

namespace vedur::test {
const context::AssetTableData& fixture_asset_data();
}

using namespace vedur;
using namespace vedur::context;
namespace fs = std::filesystem;

namespace {

// The window a brotli stream declares in its first bits (RFC 7932 section 9.1); 0 when the
// header is reserved or missing.
int declared_window_bits(std::span<const uint8_t> stream) {
  if (stream.empty()) return 0;
  const unsigned b = stream[0] | (stream.size() > 1 ? unsigned(stream[1]) << 8 : 0u);
  if ((b & 1) == 0) return 16;
  if (unsigned n = (b >> 1) & 7; n != 0) return 17 + int(n);
  unsigned m = (b >> 4) & 7;
  if (m == 1) return 0;
  return m == 0 ? 17 : 8 + int(m);
}

// The page-hash entry of a script, made outside the product: perl turns CR LF into LF,
// sha256sum digests it, xxd and base64 encode the digest.
std::string independent_script_hash(const fs::path& file) {
  const std::string cmd = "perl -0777 -pe 's/\\r\\n/\\n/g' '" + file.string() +
                          "' | sha256sum | cut -c1-64 | xxd -r -p | base64";
  std::string out;
  if (FILE* p = popen(("exec </dev/null; " + cmd).c_str(), "r")) {
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return "'sha256-" + out + "'";
}

std::vector<uint8_t> bytes_of(const fs::path& file) {
  const std::string s = test::slurp(file);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// key -> file on disk, for every regular file under `root`.
std::map<std::string, fs::path> files_under(const fs::path& root) {
  std::map<std::string, fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    out["/" + e.path().lexically_relative(root).generic_string()] = e.path();
  }
  return out;
}

// Every file comes back byte for byte from a stream that declares a 22-bit window; the table
// holds nothing else; its script hashes are the independent ones of `scripts`, in that order.
void expect_table_holds(const AssetTableData& data, const fs::path& root,
                        const std::vector<std::string>& scripts) {
  const AssetTable table(data);
  const auto files = files_under(root);
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(table.entries().size(), files.size());
  EXPECT_EQ(data.assets.pairs.size(), (files.size() + 4) / 5);
  for (const auto& [key, path] : files) {
    auto got = table.find(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, bytes_of(path)) << key;
  }
  for (const AssetEntry& e : table.entries()) {
    EXPECT_TRUE(files.count(std::string(e.key))) << e.key;
    EXPECT_EQ(declared_window_bits(e.stored), 22) << e.key;
  }
  std::vector<std::string> want, got;
  for (const auto& s : scripts) want.push_back(independent_script_hash(root / s.substr(1)));
  for (const CspHash& h : data.script_hashes) {
    EXPECT_EQ(h.kind, CspHashKind::Script);
    EXPECT_EQ(h.source.size(), 53u);
    got.emplace_back(h.source);
  }
  EXPECT_EQ(got, want);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(AssetLayout, TheKnownBuildsKeysLandOnTheirListedSlots) {
  // A 69-entry table built with hash key 0xe207de9eb6020399 and these pairs; two of its keys
  // are not known ("?"). "/vedur-icon.svg" is listed on slot 55 but hashes to slot 57 under
  // these pairs, so it is left out (slot 55 gets a stand-in).
  const Displacement pairs[] = {{4, 18}, {0, 25}, {2, 39}, {1, 52}, {1, 1},   {3, 47}, {0, 56},
                                {0, 4},  {21, 9}, {2, 66}, {0, 10}, {1, 15}, {0, 0}, {18, 28}};
  const char* const keys[69] = {
      "/sounds/next/on_stream_start.mp3", "/assets/TextButton-Ce-Sv6R9.js",
      "/assets/WhatsNewModal-ChBWKWYw.js", "/sounds/next/leave.mp3", "/assets/index-CBqmgdEc.css",
      "/sounds/next/join.mp3", "/index.html", "/assets/geist-latin-ext-wght-normal-DC-KSUi6.woff2",
      "/assets/shellLabels-DE7PFt7o.js", "/assets/GifPicker-CKUkmgYE.js",
      "/assets/changelogVersion-BTaJRpre.js", "/sounds/stream_join.mp3", "/sounds/ring.mp3",
      "/favicon-32.png", "/assets/Skeleton-CIpbRLvk.js", "/assets/dfn3-rt-CaY80eIz.wasm",
      "/assets/useUsernameCheck-RKjqkaUy.js", "/assets/surfaceClass-DtR7BFKZ.js",
      "/assets/admin-B8mxAqnE.js", "/assets/geist-cyrillic-ext-wght-normal-DjL33-gN.woff2",
      "/assets/silentFrames.worker-Bwqvozyo.js", "/staticwebapp.config.json",
      "/assets/react-BxbOkofp.js", "/assets/closeBehavior-DVpFYRgB.js",
      "/assets/approval-BP4ZQNAN.js", "/vad-processor.js", "/sounds/next/stream_join.mp3",
      "/assets/rnnoise-lVVwgm0Y.wasm", "/assets/instantReplay-B6tWmUuv.js", "/sounds/join.mp3",
      "/sounds/next/unmute.mp3", "/assets/JoinViaInviteScreen-Bgw6jxgC.js", "/robots.txt",
      "/assets/useNowTick-CEUUiBvs.js", "/assets/ForgotPasswordPage-DYle8j1m.js", "?35",
      "/assets/index-CWnrPbMC.js", "/voice-next.js", "/assets/LoginPage-ujhNkz8N.js",
      "/assets/LegalConsent-Cga-a0l8.js", "/assets/ContinuePage-C0_3qRWW.js",
      "/assets/CropModal-CvyfDyfz.js", "/assets/AuthShell-BkseC7t_.js", "/favicon-128.png",
      "/assets/rnnoise-70f1d25-Djq4HlAe.wasm", "/sounds/on_stream_start.mp3",
      "/assets/mediasoup-DLUXWlW8.js", "/assets/MainLayout-Ct8n1VYW.js",
      "/assets/AdminPage-DobEQxZ6.js", "/assets/ClipAttachMenu-Dbyr9vjr.js",
      "/sounds/next/ring.mp3", "/changelog-android.png", "/sounds/next/mute.mp3",
      "/sounds/notification.mp3", "/sounds/next/stream_end.mp3", "?55", "?56",
      "/sounds/leave.mp3", "/assets/workletProcessor-CqIjLsie.js", "/favicon.svg",
      "/assets/vendor-vSxjlJi0.js", "/assets/geist-vietnamese-wght-normal-6IgcOCM7.woff2",
      "/favicon.ico", "/sounds/next/notification.mp3",
      "/assets/geist-cyrillic-wght-normal-BEAKL7Jp.woff2", "/assets/api-BbWZqkbt.js",
      "/assets/geist-latin-wght-normal-BgDaEnEv.woff2", "/assets/TermsModal-Aqnck4OT.js",
      "/assets/changelogs-BCAePjrP.js"};
  std::vector<AssetEntry> entries;
  for (const char* k : keys) entries.push_back({k, {}});
  const PhfMap<AssetEntry> map{0xe207de9eb6020399ULL, pairs, entries};
  ASSERT_EQ(phf_pair_count(69), 14u);

  for (size_t slot = 0; slot < 69; ++slot) {
    if (keys[slot][0] == '?') continue;
    EXPECT_EQ(map.find(keys[slot]), &entries[slot]) << keys[slot];
  }
  const PhfHashes page = phf_hash(map.hash_key, "/index.html");
  EXPECT_EQ(phf_pair_index(page, 14), 7u);
  EXPECT_EQ(phf_slot(page, pairs[7], 69), 6u);
  // Keys the table does not hold hash onto slots of other keys, and are absent.
  for (const char* absent : {"index.html", "", "/vedur-icon.svg", "/INDEX.HTML", "/index.html/"}) {
    EXPECT_EQ(map.find(absent), nullptr) << absent;
  }
  EXPECT_EQ(phf_lookup_slot(map.hash_key, pairs, 69, "index.html"), 16);
  EXPECT_EQ(phf_lookup_slot(map.hash_key, pairs, 69, ""), 52);
  EXPECT_EQ(phf_lookup_slot(map.hash_key, pairs, 69, "/vedur-icon.svg"), 57);
  // A map without pairs holds nothing, whatever its entries.
  EXPECT_EQ((PhfMap<AssetEntry>{map.hash_key, {}, entries}.find("/index.html")), nullptr);
}

TEST(EmbeddedAssets, ThePagesFilesComeBackByteForByte) {
  // The product's own front end, whatever it holds: every file, its window, its script hashes
  // (those in assets/ by name without regard to case, then the top-level ones).
  const fs::path root = VEDUR_FRONTEND_DIR;
  std::vector<std::string> in_assets, top;
  for (const auto& [key, path] : files_under(root)) {
    if (!key.ends_with(".js")) continue;
    (key.starts_with("/assets/") ? in_assets : top).push_back(key);
  }
  for (auto* list : {&in_assets, &top}) {
    std::stable_sort(list->begin(), list->end(),
                     [](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
  }
  in_assets.insert(in_assets.end(), top.begin(), top.end());
  expect_table_holds(embedded_asset_data(), root, in_assets);

  const AssetTable table = embedded_assets();
  EXPECT_TRUE(table.find("/index.html"));
  EXPECT_FALSE(table.find("index.html"));
  EXPECT_FALSE(table.find(""));
  EXPECT_EQ(embedded_asset_data().inline_hashes.hash_key, embedded_asset_data().assets.hash_key);
  EXPECT_TRUE(embedded_asset_data().inline_hashes.pairs.empty());
}

TEST(EmbeddedAssets, TheFixtureTableHoldsEveryKindOfFile) {
  // CR LF scripts are hashed over their LF text, a lone CR is kept, incompressible bytes still
  // get a 22-bit stream (larger than the file), an empty file and a non-ASCII name come back,
  // and the scripts are listed assets/ first, by name without regard to case.
  const AssetTableData& data = test::fixture_asset_data();
  expect_table_holds(data, VEDUR_ASSET_FIXTURE_DIR,
                     {"/assets/app.js", "/assets/b-lone-cr.js", "/assets/Crlf.js", "/top.js"});
  const AssetTable table(data);
  EXPECT_EQ(table.find("/empty.txt"), std::vector<uint8_t>{});
  EXPECT_TRUE(table.find("/caf\xc3\xa9 menu.txt"));
  const auto noise = std::find_if(table.entries().begin(), table.entries().end(),
                                  [](const AssetEntry& e) { return e.key == "/assets/noise.bin"; });
  ASSERT_NE(noise, table.entries().end());
  EXPECT_GT(noise->stored.size(), 4096u);
  // The CR LF script's stored stream holds the CR LF text, not the text that was hashed.
  auto crlf = table.find("/assets/Crlf.js");
  ASSERT_TRUE(crlf);
  EXPECT_NE(std::search(crlf->begin(), crlf->end(), std::begin("\r\n"), std::end("\r\n") - 1),
            crlf->end());
}

TEST(EmbeddedAssets, EntriesAreTheStoredStreamsInSlotOrder) {
  const AssetTableData& data = test::fixture_asset_data();
  const AssetTable table(data);
  ASSERT_EQ(table.entries().size(), table.size());
  for (size_t slot = 0; slot < table.size(); ++slot) {
    const AssetEntry& e = table.entries()[slot];
    EXPECT_EQ(phf_lookup_slot(data.assets.hash_key, data.assets.pairs,
                              static_cast<uint32_t>(table.size()), e.key),
              static_cast<int64_t>(slot))
        << e.key;
    auto decoded = brotli_decode(e.stored);
    ASSERT_TRUE(decoded) << e.key;
    EXPECT_EQ(table.find(e.key), decoded);
  }
}

TEST(EmbeddedAssets, ADamagedStreamIsAnAbsentKey) {
  const AssetTableData& good = test::fixture_asset_data();
  const auto target = std::find_if(good.assets.entries.begin(), good.assets.entries.end(),
                                   [](const AssetEntry& e) { return e.key == "/assets/big.txt"; });
  ASSERT_NE(target, good.assets.entries.end());
  const size_t slot = static_cast<size_t>(target - good.assets.entries.begin());
  const std::vector<uint8_t> original(target->stored.begin(), target->stored.end());

  struct Damage {
    const char* what;
    std::vector<uint8_t> stream;
  };
  std::vector<Damage> damages;
  {
    auto s = original;
    for (size_t i = s.size() / 3; i < s.size() / 3 + 16; ++i) s[i] ^= 0xA5;
    damages.push_back({"bytes flipped in the middle", s});
  }
  damages.push_back({"cut short", std::vector<uint8_t>(original.begin(), original.end() - 7)});
  {
    auto s = original;
    s.push_back(0x00);
    damages.push_back({"a byte after the end", s});
  }
  damages.push_back({"no bytes at all", {}});
  {
    auto s = original;
    s[0] = 0x11;  // a reserved window size
    damages.push_back({"a reserved header", s});
  }

  for (const auto& d : damages) {
    std::vector<AssetEntry> entries(good.assets.entries.begin(), good.assets.entries.end());
    entries[slot].stored = d.stream;
    AssetTableData data = good;
    data.assets.entries = entries;
    const AssetTable table(data);
    EXPECT_FALSE(table.find("/assets/big.txt")) << d.what;
    EXPECT_FALSE(brotli_decode(d.stream)) << d.what;
    EXPECT_TRUE(table.find("/index.html")) << d.what;
  }
}

TEST(EmbeddedAssets, TheDecodeBufferGrowsFarBeyondTheStream) {
  // A short first block, then a mebibyte of zeros in a few bytes: the buffer, sized from the
  // stream and its first block, grows many times over.
  std::vector<uint8_t> plain(100, 'a');
  plain.resize(plain.size() + (1 << 20), 0);
  BrotliEncoderState* enc = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  ASSERT_TRUE(enc);
  std::vector<uint8_t> stream(BrotliEncoderMaxCompressedSize(plain.size()) + 64);
  size_t avail_out = stream.size();
  uint8_t* next_out = stream.data();
  const uint8_t* next_in = plain.data();
  size_t first = 100, rest = plain.size() - 100;
  bool ok = BrotliEncoderCompressStream(enc, BROTLI_OPERATION_FLUSH, &first, &next_in, &avail_out,
                                        &next_out, nullptr) &&
            BrotliEncoderCompressStream(enc, BROTLI_OPERATION_FINISH, &rest, &next_in, &avail_out,
                                        &next_out, nullptr) &&
            BrotliEncoderIsFinished(enc);
  BrotliEncoderDestroyInstance(enc);
  ASSERT_TRUE(ok);
  stream.resize(stream.size() - avail_out);
  ASSERT_LT(stream.size(), 200u);
  EXPECT_EQ(brotli_decode(stream), plain);

  // One block declaring the whole length, and an empty stream.
  const uint8_t empty_stream[] = {0x06};  // 16-bit window, last block, empty
  EXPECT_EQ(brotli_decode(empty_stream), std::vector<uint8_t>{});
}

// The decoder's working memory is kept per thread between decodes: files of every size, a
// damaged stream and a stream needing more than is kept, decoded in turn and on several threads
// at once, each come back exactly.
TEST(EmbeddedAssets, KeptDecoderMemoryNeverMixesFiles) {
  const AssetTable table(test::fixture_asset_data());
  std::map<std::string, std::vector<uint8_t>> plain;
  for (const AssetEntry& e : table.entries()) {
    auto bytes = brotli_decode(e.stored);
    ASSERT_TRUE(bytes) << e.key;
    plain[std::string(e.key)] = std::move(*bytes);
  }
  // 2 MiB of varied text: more working memory than a thread keeps.
  std::vector<uint8_t> large;
  for (uint32_t i = 0; large.size() < (2u << 20); ++i) {
    const std::string line = std::to_string(i * 2654435761u) + (i % 7 ? " lorem\n" : " ipsum dolor\n");
    large.insert(large.end(), line.begin(), line.end());
  }
  size_t stored_size = BrotliEncoderMaxCompressedSize(large.size());
  std::vector<uint8_t> large_stream(stored_size);
  ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, large.size(), large.data(), &stored_size,
                                    large_stream.data()));
  large_stream.resize(stored_size);
  const auto big = std::find_if(table.entries().begin(), table.entries().end(),
                                [](const AssetEntry& e) { return e.key == "/assets/big.txt"; });
  ASSERT_NE(big, table.entries().end());
  std::vector<uint8_t> damaged(big->stored.begin(), big->stored.end());
  for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 8; ++i) damaged[i] ^= 0x5A;

  auto round = [&](size_t shift) {
    size_t bad = 0;
    const auto entries = table.entries();
    for (size_t k = 0; k < entries.size() * 2; ++k) {
      const AssetEntry& e = entries[(k + shift) % entries.size()];
      if (table.find(e.key) != plain[std::string(e.key)]) ++bad;
      if (k % 5 == shift % 5 && brotli_decode(damaged)) ++bad;
      if (k % 9 == shift % 9 && brotli_decode(large_stream) != large) ++bad;
    }
    return bad;
  };
  EXPECT_EQ(round(0), 0u);
  std::vector<std::future<size_t>> others;
  for (size_t t = 1; t <= 4; ++t) others.push_back(std::async(std::launch::async, round, t * 3));
  for (auto& f : others) EXPECT_EQ(f.get(), 0u);
}

TEST(EmbeddedAssets, EveryPageGetsTheScriptHashesThenItsOwn) {
  const AssetTableData& fixture = test::fixture_asset_data();
  const AssetTable table(fixture);
  for (const char* key : {"/index.html", "/about.html", "/nope", ""}) {
    const PageHashes hashes = table.page_hashes(key);
    std::vector<std::string_view> got;
    for (const CspHash& h : hashes) got.push_back(h.source);
    ASSERT_EQ(got.size(), fixture.script_hashes.size()) << key;
    EXPECT_EQ(hashes.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], fixture.script_hashes[i].source);
  }

  // A table whose inline map holds two hashes for one page (its only entry, on the one pair).
  const CspHash own[] = {{CspHashKind::Style, "'sha256-style'"}, {CspHashKind::Script, "'sha256-inline'"}};
  const PageHashEntry pages[] = {{"/about.html", own}};
  const Displacement one_pair[] = {{0, 0}};
  AssetTableData data = fixture;
  data.inline_hashes = {fixture.assets.hash_key, one_pair, pages};
  const AssetTable with_inline(data);
  std::vector<std::string_view> got;
  for (const CspHash& h : with_inline.page_hashes("/about.html")) got.push_back(h.source);
  ASSERT_EQ(got.size(), fixture.script_hashes.size() + 2);
  EXPECT_EQ(got[got.size() - 2], "'sha256-style'");
  EXPECT_EQ(got.back(), "'sha256-inline'");
  EXPECT_EQ(with_inline.page_hashes("/index.html").size(), fixture.script_hashes.size());

  // Only inline hashes, and none at all.
  AssetTableData bare = data;
  bare.script_hashes = {};
  got.clear();
  for (const CspHash& h : AssetTable(bare).page_hashes("/about.html")) got.push_back(h.source);
  EXPECT_EQ(got, (std::vector<std::string_view>{"'sha256-style'", "'sha256-inline'"}));
  const PageHashes none = AssetTable(bare).page_hashes("/index.html");
  EXPECT_EQ(none.begin(), none.end());
}

TEST(EmbeddedAssets, AnEmptyTableHoldsNothing) {
  const AssetTable empty;
  EXPECT_FALSE(empty.find("/index.html"));
  EXPECT_FALSE(empty.find("/"));
  EXPECT_TRUE(empty.entries().empty());
  EXPECT_EQ(empty.page_hashes("/index.html").size(), 0u);
}

TEST(AssetKey, NormalisesSeparatorsAndDotsButKeepsParents) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"\\index.html", "/index.html"},
      {"", "/"},
      {"/", "/"},
      {"././/\\", "/"},
      {"assets//app.js/", "/assets/app.js"},
      {"assets\\app.js", "/assets/app.js"},
      {"./assets/./app.js", "/assets/app.js"},
      {"a/../b", "/a/../b"},
      {"..", "/.."},
      {"...", "/..."},
      {"Index.HTML", "/Index.HTML"},
      {"caf\xc3\xa9 menu.txt", "/caf\xc3\xa9 menu.txt"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(asset_key(path), key) << path;
}
