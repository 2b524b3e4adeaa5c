#pragma once
// One staged clip as the page sees it, and its compact JSON form: the keys path, game,
// durationMs, createdMs, sizeBytes, audioTracks in that order, no white space.

#include <cstdint>
#include <string>
#include <vector>

namespace vedur::capture::clips {

struct ClipRecord {
  std::string path;
  std::string game;
  uint64_t duration_ms = 0;
  uint64_t created_ms = 0;
  uint64_t size_bytes = 0;
  std::vector<std::string> audio_tracks;
  bool operator==(const ClipRecord&) const = default;
};

// Appends the record's JSON object to `out`.
void serialize_clip_record(const ClipRecord& record, std::string& out);
std::string serialize_clip_record(const ClipRecord& record);
// "[" records separated by "," "]"; "[]" for none.
std::string serialize_clip_records(const std::vector<ClipRecord>& records);

}  // namespace vedur::capture::clips
