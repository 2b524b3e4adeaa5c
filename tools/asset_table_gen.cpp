// Turns a front-end folder into the C++ source of an embedded asset table (context/asset_table.h):
// every regular file under the folder, brotli-compressed (quality 11, a 22-bit window, also
// where the stream comes out larger than the file) under its key ("/" + its path with "/"
// between components), placed in a perfect-hash map, and the content-security hashes of the
// script files (SHA-256 of the text with CR LF turned into LF, standard Base64) listed first for
// the scripts in "assets/", then for the top-level ones, each by name compared without regard to
// case. Scripts anywhere else are refused, since that order does not cover them.
//
//   asset_table_gen <front-end folder> <output .cpp> <qualified function name> [tag]
//
// The optional tag (the build passes a digest of the file list, so that removing a file changes
// the command) is not read.
// The output defines `const AssetTableData& <function>()`. The same folder always gives the same
// source.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cpp_source.h"
#include "phf_build.h"

namespace fs = std::filesystem;
using namespace vedur::tools;

namespace {

constexpr int kQuality = 11;
constexpr int kWindowBits = 22;

struct File {
  std::string key;   // "/assets/app.js"
  std::string path;  // on disk
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> read_all(const fs::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ok = static_cast<bool>(in) || in.eof();
  return bytes;
}

// One complete stream through the streaming encoder: unlike the one-shot call, it never falls
// back to a stored stream with a smaller declared window.
bool compress(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  BrotliEncoderState* enc = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (!enc) return false;
  bool ok = BrotliEncoderSetParameter(enc, BROTLI_PARAM_QUALITY, kQuality) &&
            BrotliEncoderSetParameter(enc, BROTLI_PARAM_LGWIN, kWindowBits) &&
            BrotliEncoderSetParameter(enc, BROTLI_PARAM_SIZE_HINT, static_cast<uint32_t>(std::min<size_t>(in.size(), 1u << 30)));
  out.clear();
  size_t avail_in = in.size();
  const uint8_t* next_in = in.data();
  uint8_t buffer[1 << 16];
  while (ok) {
    size_t avail_out = sizeof buffer;
    uint8_t* next_out = buffer;
    if (!BrotliEncoderCompressStream(enc, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out,
                                     &next_out, nullptr)) {
      ok = false;
      break;
    }
    out.insert(out.end(), buffer, next_out);
    if (BrotliEncoderIsFinished(enc)) break;
  }
  BrotliEncoderDestroyInstance(enc);
  return ok;
}

// "'sha256-" + Base64(SHA-256(text with CR LF as LF)) + "'".
std::string script_hash(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> lf;
  lf.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    lf.push_back(bytes[i]);
  }
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(lf.data(), lf.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool by_name_ignoring_case(const File* a, const File* b) {
  std::string la = lower(a->key), lb = lower(b->key);
  return la != lb ? la < lb : a->key < b->key;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "asset_table_gen: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    return fail("usage: asset_table_gen <front-end folder> <output .cpp> <function> [tag]");
  }
  const fs::path root = argv[1];
  const std::string output = argv[2];
  const auto [ns, function] = split_qualified(argv[3]);

  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail("not a folder: " + root.string());
  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path rel = it->path().lexically_relative(root);
    std::string key;
    for (const auto& part : rel) key += "/" + part.string();
    File f{key, it->path().string(), {}};
    bool ok = false;
    f.bytes = read_all(it->path(), ok);
    if (!ok) return fail("cannot read " + f.path);
    files.push_back(std::move(f));
  }
  if (ec) return fail("cannot walk " + root.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  // Scripts: those in assets/ first, then the top-level ones.
  std::vector<const File*> in_assets, top_level;
  for (const File& f : files) {
    if (!f.key.ends_with(".js")) continue;
    size_t depth = static_cast<size_t>(std::count(f.key.begin(), f.key.end(), '/'));
    if (depth == 1) {
      top_level.push_back(&f);
    } else if (depth == 2 && f.key.starts_with("/assets/")) {
      in_assets.push_back(&f);
    } else {
      return fail("script " + f.key + " is neither at the top level nor in assets/");
    }
  }
  std::sort(in_assets.begin(), in_assets.end(), by_name_ignoring_case);
  std::sort(top_level.begin(), top_level.end(), by_name_ignoring_case);

  std::vector<std::string> keys;
  for (const File& f : files) keys.push_back(f.key);
  auto layout = build_phf(keys);
  if (!layout) return fail("no perfect-hash layout for the keys");

  std::string src;
  src += "// Generated by tools/asset_table_gen from " + root.filename().string() +
         "/ when the program was built; do not edit.\n";
  src += "#include \"context/asset_table.h\"\n\n";
  src += "namespace " + (ns.empty() ? std::string("vedur::context") : ns) + " {\n";
  src += "namespace {\n\nusing namespace ::vedur::context;\n\n";
  for (size_t slot = 0; slot < layout->slot_to_key.size(); ++slot) {
    const File& f = files[layout->slot_to_key[slot]];
    std::vector<uint8_t> stored;
    if (!compress(f.bytes, stored)) return fail("cannot compress " + f.path);
    src += "// " + std::to_string(slot) + ": " + std::to_string(f.bytes.size()) + " bytes\n";
    src += "const unsigned char kStored" + std::to_string(slot) + "[] =\n  " +
           cpp_string_literal(stored) + ";\n";
  }
  const std::string hash_key = "0x" + [&] {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(layout->hash_key));
    return std::string(buf);
  }() + "ULL";
  src += "\nconstexpr uint64_t kHashKey = " + hash_key + ";\n";

  std::string pairs = "{}", entries = "{}", scripts = "{}";
  if (!layout->pairs.empty()) {
    src += "constexpr Displacement kPairs[] = {\n";
    for (const auto& p : layout->pairs) {
      src += "  {" + std::to_string(p.d1) + ", " + std::to_string(p.d2) + "},\n";
    }
    src += "};\n";
    pairs = "kPairs";
  }
  if (!files.empty()) {
    src += "const AssetEntry kEntries[] = {\n";
    for (size_t slot = 0; slot < layout->slot_to_key.size(); ++slot) {
      const File& f = files[layout->slot_to_key[slot]];
      const std::string n = "kStored" + std::to_string(slot);
      src += "  {std::string_view(" + cpp_string_literal(f.key, "    ") + ", " +
             std::to_string(f.key.size()) + "), {" + n + ", sizeof " + n + " - 1}},\n";
    }
    src += "};\n";
    entries = "kEntries";
  }
  if (!in_assets.empty() || !top_level.empty()) {
    src += "constexpr CspHash kScriptHashes[] = {\n";
    for (const auto* list : {&in_assets, &top_level}) {
      for (const File* f : *list) {
        src += "  {CspHashKind::Script, \"" + script_hash(f->bytes) + "\"},\n";
      }
    }
    src += "};\n";
    scripts = "kScriptHashes";
  }
  src += "\n// The pages' inline scripts are not hashed: that map is empty.\n";
  src += "const AssetTableData kData{{kHashKey, " + pairs + ", " + entries + "}, " + scripts +
         ", {kHashKey, {}, {}}};\n\n";
  src += "}  // namespace\n\n";
  src += "const AssetTableData& " + function + "() { return kData; }\n\n";
  src += "}  // namespace\n";

  if (!write_file(output, src)) return fail("cannot write " + output);
  return 0;
}
