#pragma once
// The body of the clip-head fuzz target (fuzz/clip_info_fuzz.cpp), shared with the fixed-seed
// mutation run of the tests. It takes arbitrary bytes and answers false when an answer breaks a
// promise of the code; crashes and reads outside the bytes are the sanitizers' to catch.

#include <cstdint>
#include <span>

#include "capture/clips/clip_info.h"
#include "capture/clips/mp4_boxes.h"

namespace clip_info_fuzz {

inline bool head(std::span<const uint8_t> data) {
  using namespace vedur::capture::clips;
  auto first = clip_info_from_head(data);
  // Pure: the same bytes give the same answer.
  if (first != clip_info_from_head(data)) return false;
  if (!first) return true;
  // An answer needs a moov that lies whole within the bytes.
  auto moov = find_moov(data);
  if (!moov || moov->end > data.size()) return false;
  // Names come from tracks, and every track needs a header of at least 8 bytes.
  if (first->audio_tracks.size() > data.size() / 8) return false;
  return true;
}

}  // namespace clip_info_fuzz
