#pragma once
// Reads an IVF file: the 32-byte file header, then frames of a 12-byte header (size, 64-bit
// presentation time, little-endian) and their data.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vedur_peers {

struct IvfFile {
  std::string fourcc;
  int width = 0;
  int height = 0;
  std::vector<std::vector<uint8_t>> frames;
};

std::optional<IvfFile> read_ivf(const std::string& path, std::string* error);

}  // namespace vedur_peers
