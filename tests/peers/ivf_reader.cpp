#include "ivf_reader.h"

#include <fstream>
#include <iterator>

namespace vedur_peers {

namespace {
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
}  // namespace

std::optional<IvfFile> read_ivf(const std::string& path, std::string* error) {
  auto bad = [&](std::string text) -> std::optional<IvfFile> {
    if (error) *error = path + ": " + text;
    return std::nullopt;
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return bad("cannot open");
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), {});
  if (d.size() < 32 || d[0] != 'D' || d[1] != 'K' || d[2] != 'I' || d[3] != 'F') {
    return bad("not an IVF file");
  }
  size_t header = le16(&d[6]);
  if (header < 32 || header > d.size()) return bad("bad header size");
  IvfFile f;
  f.fourcc.assign(d.begin() + 8, d.begin() + 12);
  f.width = le16(&d[12]);
  f.height = le16(&d[14]);
  size_t pos = header;
  while (pos < d.size()) {
    if (d.size() - pos < 12) return bad("truncated frame header");
    size_t size = le32(&d[pos]);
    pos += 12;
    if (d.size() - pos < size) return bad("truncated frame");
    f.frames.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(pos),
                          d.begin() + static_cast<std::ptrdiff_t>(pos + size));
    pos += size;
  }
  return f;
}

}  // namespace vedur_peers
