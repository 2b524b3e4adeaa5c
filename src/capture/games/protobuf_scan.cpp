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

std::optional<std::string> proto_utf8_text(const ProtoField& f) {
  std::string_view text(reinterpret_cast<const char*>(f.data.data()), f.data.size());
  if (!core::valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

void visit_protobuf_fields(std::span<const uint8_t> buffer,
                           const std::function<bool(const ProtoField&)>& visit) {
  size_t pos = 0;
  while (pos < buffer.size()) {
    auto tag = read_proto_varint(buffer, pos);
    if (!tag) return;
    const uint64_t number = *tag >> 3;
    switch (*tag & 7) {
      case 0:
        if (!read_proto_varint(buffer, pos)) return;
        break;
      case 1:
        if (buffer.size() - pos < 8) return;
        pos += 8;
        break;
      case 2: {
        auto length = read_proto_varint(buffer, pos);
        if (!length || *length > buffer.size() - pos) return;
        if (!visit(ProtoField{number, buffer.subspan(pos, static_cast<size_t>(*length))})) return;
        pos += static_cast<size_t>(*length);
        break;
      }
      case 5:
        if (buffer.size() - pos < 4) return;
        pos += 4;
        break;
      default:  // group start and end, and the two invalid wire types
        return;
    }
  }
}

std::vector<ProtoField> read_protobuf_fields(std::span<const uint8_t> buffer) {
  std::vector<ProtoField> fields;
  visit_protobuf_fields(buffer, [&](const ProtoField& f) {
    fields.push_back(f);
    return true;
  });
  return fields;
}

std::optional<BattlenetInstall> read_battlenet_install(std::span<const uint8_t> install) {
  // Only the first field 2 and the first field 3 count: the scan stops once it has both.
  std::optional<ProtoField> code, settings;
  visit_protobuf_fields(install, [&](const ProtoField& f) {
    if (f.number == 2 && !code) code = f;
    if (f.number == 3 && !settings) settings = f;
    return !(code && settings);
  });
  if (!code) return std::nullopt;
  auto code_text = proto_utf8_text(*code);
  if (!code_text || !settings) return std::nullopt;
  std::optional<ProtoField> path;
  visit_protobuf_fields(settings->data, [&](const ProtoField& f) {
    if (f.number == 1) path = f;
    return !path;
  });
  if (!path) return std::nullopt;
  auto path_text = proto_utf8_text(*path);
  if (!path_text) return std::nullopt;
  return BattlenetInstall{std::move(*code_text), std::move(*path_text)};
}

std::vector<BattlenetInstall> read_battlenet_installs(const std::vector<ProtoField>& fields) {
  std::vector<BattlenetInstall> installs;
  for (const auto& field : fields) {
    if (field.number != 1) continue;
    if (auto install = read_battlenet_install(field.data)) installs.push_back(std::move(*install));
  }
  return installs;
}

BattlenetDatabase read_battlenet_database(std::span<const uint8_t> database, size_t max_installs) {
  BattlenetDatabase out;
  visit_protobuf_fields(database, [&](const ProtoField& field) {
    if (field.number != 1) return true;
    if (out.installs.size() == max_installs) {
      out.cut = true;
      return false;
    }
    if (auto install = read_battlenet_install(field.data)) out.installs.push_back(std::move(*install));
    return true;
  });
  return out;
}

}  // namespace vedur::capture::games
