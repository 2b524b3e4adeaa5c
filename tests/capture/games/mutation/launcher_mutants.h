#pragma once
// Seeded flips, truncations and splices of the launcher fixtures: the mutation run feeds them
// to every reader and the whole scan, and its benchmark (bench/launcher_readers.cpp) times them.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace vedur::launcher_test {

struct FixtureFile {
  std::string rel;  // relative to the fixtures folder, or "@generated/product.db"
  std::string bytes;
};

// Every file under `fixtures`, then the product database generated into `generated`.
inline std::vector<FixtureFile> launcher_fixture_files(const std::filesystem::path& fixtures,
                                                       const std::filesystem::path& generated) {
  const auto bytes_of = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::vector<FixtureFile> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(fixtures)) {
    if (!e.is_regular_file()) continue;
    files.push_back({std::filesystem::relative(e.path(), fixtures).string(), bytes_of(e.path())});
  }
  files.push_back({"@generated/product.db", bytes_of(generated / "product.db")});
  return files;
}

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  std::string mutate(const std::string& in, const std::vector<FixtureFile>& others) {
    std::string s = in;
    switch (pick(5)) {
      case 0:  // bit flips
        for (size_t n = 1 + pick(8); n > 0 && !s.empty(); --n) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:  // truncation
        s.resize(s.empty() ? 0 : pick(s.size()));
        break;
      case 2: {  // splice: a prefix of this one and a suffix of another
        const std::string& o = others[pick(others.size())].bytes;
        s = s.substr(0, pick(s.size() + 1)) + o.substr(pick(o.size() + 1));
        break;
      }
      case 3:  // bytes that matter to the readers, put anywhere
        for (size_t n = 1 + pick(6); n > 0; --n) {
          static const char kSpecial[] = {'"', '\\', '{', '}', '\n', '\r', ':', '\0', '\x80', '\xff', '\x0a', '\x12', '\x1a'};
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)), kSpecial[pick(sizeof kSpecial)]);
        }
        break;
      default: {  // a chunk repeated
        if (s.empty()) break;
        const size_t at = pick(s.size());
        const size_t len = 1 + pick(std::min<size_t>(64, s.size() - at));
        s.insert(at, s.substr(at, len));
        break;
      }
    }
    return s;
  }
  size_t pick(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

 private:
  std::mt19937_64 rng_;
};

}  // namespace vedur::launcher_test
