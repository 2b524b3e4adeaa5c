#include "capture/games/protobuf_scan.h"

#include <optional>
#include <string_view>

#include "core/utf8.h"

namespace vedur::capture::games {

namespace {

constexpr size_t kMaxVarintBytes = 10;

// Reads a varint at `pos`, advancing it; none when it runs past the end or past 10 bytes.
std::optional<uint64_t> read_proto_varint(std::span<const uint8_t> buf, size_t& pos) {
  uint64_t value = 0;
  for (size_t n = 0; n < kMaxVarintBytes; ++n) {
    if (pos >= buf.size()) return std::nullopt;
    const uint8_t b = buf[pos++];
    const unsigned shift = static_cast<unsigned>(7 * n);
    if (shift < 64) value |= uint64_t{b & 0x7Fu} << shift;  // bits past the 64th are dropped
    if ((b & 0x80) == 0) return value;
  }
  return std::nullopt;
}

const ProtoField* first_proto_field(const std::vector<ProtoField>& fields, uint64_t number) {
  for (const auto& f : fields) {
    if (f.number == number) return &f;
  }
  return nullptr;
}

std::optional<std::string> proto_utf8_text(const ProtoField& f) {
  std::string_view text(reinterpret_cast<const char*>(f.data.data()), f.data.size());
  if (!core::valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::vector<ProtoField> read_protobuf_fields(std::span<const uint8_t> buffer) {
  std::vector<ProtoField> fields;
  size_t pos = 0;
  while (pos < buffer.size()) {
    auto tag = read_proto_varint(buffer, pos);
    if (!tag) break;
    const uint64_t number = *tag >> 3;
    switch (*tag & 7) {
      case 0:
        if (!read_proto_varint(buffer, pos)) return fields;
        break;
      case 1:
        if (buffer.size() - pos < 8) return fields;
        pos += 8;
        break;
      case 2: {
        auto length = read_proto_varint(buffer, pos);
        if (!length || *length > buffer.size() - pos) return fields;
        fields.push_back({number, buffer.subspan(pos, static_cast<size_t>(*length))});
        pos += static_cast<size_t>(*length);
        break;
      }
      case 5:
        if (buffer.size() - pos < 4) return fields;
        pos += 4;
        break;
      default:  // group start and end, and the two invalid wire types
        return fields;
    }
  }
  return fields;
}

std::vector<BattlenetInstall> read_battlenet_installs(const std::vector<ProtoField>& fields) {
  std::vector<BattlenetInstall> installs;
  for (const auto& install : fields) {
    if (install.number != 1) continue;
    const auto inner = read_protobuf_fields(install.data);
    const ProtoField* code = first_proto_field(inner, 2);
    if (!code) continue;
    auto code_text = proto_utf8_text(*code);
    if (!code_text) continue;
    const ProtoField* settings = first_proto_field(inner, 3);
    if (!settings) continue;
    const auto settings_fields = read_protobuf_fields(settings->data);
    const ProtoField* path = first_proto_field(settings_fields, 1);
    if (!path) continue;
    auto path_text = proto_utf8_text(*path);
    if (!path_text) continue;
    installs.push_back({std::move(*code_text), std::move(*path_text)});
  }
  return installs;
}

}  // namespace vedur::capture::games
