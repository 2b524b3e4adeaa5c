#pragma once
// A scanner for the protobuf wire format that finds the length-delimited fields of one message
// level without a schema, and the reader of the launcher install records built on it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vedur::capture::games {

// One length-delimited field: its number (the tag shifted right by 3, never checked) and its
// bytes, a view into the scanned buffer that must not outlive it.
struct ProtoField {
  uint64_t number = 0;
  std::span<const uint8_t> data;
};

// Hands the length-delimited fields at the top level of `buffer` to `visit` in order, as
// read_protobuf_fields finds them, until it answers false; keeps nothing.
void visit_protobuf_fields(std::span<const uint8_t> buffer,
                           const std::function<bool(const ProtoField&)>& visit);

// The length-delimited fields at the top level of `buffer`, in order. Varints, 64-bit and
// 32-bit fields are passed over; the scan stops, keeping what it found, at a group start or
// end, an invalid wire type, a varint longer than 10 bytes or running past the end, a field
// running past the end. Bits of a varint beyond the 64th are dropped.
std::vector<ProtoField> read_protobuf_fields(std::span<const uint8_t> buffer);

struct BattlenetInstall {
  std::string product_code;
  std::string install_path;
  bool operator==(const BattlenetInstall&) const = default;
};

// The install records among the top-level fields of the launcher's product database: for each
// field 1 (an install), its first field 2 (product code, UTF-8) and, in its first field 3 (the
// settings), the first field 1 (install path, UTF-8). An install that lacks one of them or
// whose text is not UTF-8 is passed over. The texts are copied out of the buffer.
std::vector<BattlenetInstall> read_battlenet_installs(const std::vector<ProtoField>& fields);

// One install record (the data of a top-level field 1), or none when it lacks a part.
std::optional<BattlenetInstall> read_battlenet_install(std::span<const uint8_t> install);

// The install records of a whole product database, read one top-level field at a time so that
// only the records are kept; at most `max_installs` of them (`cut`: more were there).
struct BattlenetDatabase {
  std::vector<BattlenetInstall> installs;
  bool cut = false;
};
BattlenetDatabase read_battlenet_database(std::span<const uint8_t> database, size_t max_installs);

}  // namespace vedur::capture::games
