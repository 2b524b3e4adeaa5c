#include "capture/clips/clip_record.h"

#include <fmt/format.h>

namespace vedur::capture::clips {

namespace {

// A JSON string with the standard escapes (the text is UTF-8 and stays as it is otherwise).
void append_clip_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

void serialize_clip_record(const ClipRecord& r, std::string& out) {
  out += "{\"path\":";
  append_clip_json_string(out, r.path);
  out += ",\"game\":";
  append_clip_json_string(out, r.game);
  out += fmt::format(",\"durationMs\":{},\"createdMs\":{},\"sizeBytes\":{},\"audioTracks\":[",
                     r.duration_ms, r.created_ms, r.size_bytes);
  for (size_t i = 0; i < r.audio_tracks.size(); ++i) {
    if (i) out.push_back(',');
    append_clip_json_string(out, r.audio_tracks[i]);
  }
  out += "]}";
}

std::string serialize_clip_record(const ClipRecord& record) {
  std::string out;
  serialize_clip_record(record, out);
  return out;
}

std::string serialize_clip_records(const std::vector<ClipRecord>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out.push_back(',');
    serialize_clip_record(records[i], out);
  }
  out.push_back(']');
  return out;
}

}  // namespace vedur::capture::clips
