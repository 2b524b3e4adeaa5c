#pragma once
// One body per clip reader entry point, shared by the libFuzzer targets (fuzz/) and the
// fixed-seed mutation run of the tests. Each takes arbitrary bytes and answers false when an
// answer breaks a promise of the code under test; crashes and out-of-bounds reads are the
// sanitizers' to catch.

#include <cstdint>
#include <span>
#include <string>

#include "capture/clips/clip_mix.h"
#include "capture/clips/clip_trim.h"
#include "capture/clips/mp4_boxes.h"

namespace clip_fuzz {

using namespace vedur::capture::clips;

// Walks every box the reader can reach, reads a field in each, and parses the moov.
inline bool reader(std::span<const uint8_t> data) {
  int budget = 4096;  // boxes visited
  auto walk = [&](auto&& self, uint64_t pos, uint64_t end, int depth) -> void {
    while (budget-- > 0) {
      auto box = read_box_header(data, pos, end);
      if (!box || !*box) return;
      const BoxHeader b = **box;
      if (b.end <= pos || b.end > end || b.payload_start > b.end) {
        budget = -1000000;  // a header that does not move forward or leaves its range
        return;
      }
      (void)read_be_u32(data, b.payload_start);
      (void)read_be_u64(data, b.payload_start);
      if (depth < 8) self(self, b.payload_start, b.end, depth + 1);
      pos = b.end;
    }
  };
  walk(walk, 0, data.size(), 0);
  if (budget < -100000) return false;
  auto moov = find_moov(data);
  if (!moov) return moov.error() == "no moov box";
  auto tracks = parse_moov(data, moov->payload_start, moov->end);
  if (!tracks) return !tracks.error().empty();
  for (size_t i = 1; i < tracks->size(); ++i) {
    if ((*tracks)[i - 1].track_id > (*tracks)[i].track_id) return false;
  }
  for (const auto& t : *tracks) {
    if (t.timescale == 0 || t.sample_entry.size() < 8 || t.sample_entry.size() > data.size()) return false;
  }
  return true;
}

// The first 16 bytes give x-start-ms and x-end-ms (two 64-bit numbers), the rest is the body.
// A trimmed answer is never longer than its body and still holds its moov.
inline bool trim(std::span<const uint8_t> input) {
  if (input.size() < 16) return true;
  uint64_t start = 0, end = 0;
  for (int i = 0; i < 8; ++i) {
    start = start << 8 | input[static_cast<size_t>(i)];
    end = end << 8 | input[static_cast<size_t>(8 + i)];
  }
  const auto body = input.subspan(16);
  auto got = trim_fragmented_mp4_bytes(
      body, {{"x-start-ms", std::to_string(start % 20000)}, {"x-end-ms", std::to_string(end % 20000)}});
  if (!got) return !got.error().empty();
  if (got->size() > body.size()) return false;
  return find_moov(*got).has_value();
}

// The first byte picks the kept tracks (three flags), the rest is the body. A mixed answer is a
// clip the mix itself reads again, with at most one audio track.
inline bool mix(std::span<const uint8_t> input) {
  if (input.empty()) return true;
  const uint8_t mask = input[0];
  const std::string keep = std::string(mask & 1 ? "1" : "0") + (mask & 2 ? ",1" : ",0") + (mask & 4 ? ",1" : ",0");
  auto got = mix_kept_audio_tracks_bytes(input.subspan(1), {{"x-keep", keep}});
  if (!got) return !got.error().empty();
  auto again = mix_clip_content(*got, {{"x-keep", "1"}});
  return again.has_value() && again->input.audio_tracks.size() <= 1;
}

}  // namespace clip_fuzz
