#pragma once
// File helpers for tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vedur::test {

// The whole file as bytes ("" when it cannot be read).
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vedur::test
