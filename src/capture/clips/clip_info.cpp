#include "capture/clips/clip_info.h"

#include "capture/clips/mp4_boxes.h"

namespace vedur::capture::clips {

namespace {
__extension__ typedef unsigned __int128 ClipInfoU128;
}  // namespace

std::optional<ClipInfo> clip_info_from_head(std::span<const uint8_t> head) {
  auto moov = find_moov(head);
  if (!moov) return std::nullopt;
  auto mvhd = find_child_box(head, moov->payload_start, moov->end, "mvhd");
  if (!mvhd || !*mvhd) return std::nullopt;
  uint64_t p = (*mvhd)->payload_start;
  if (p >= head.size()) return std::nullopt;
  uint64_t timescale = 0;
  uint64_t duration = 0;
  if (head[p] == 1) {
    auto ts = read_be_u32(head, p + 20);
    auto d = read_be_u64(head, p + 24);
    if (!ts || !d) return std::nullopt;
    timescale = *ts;
    duration = *d;
  } else {
    auto ts = read_be_u32(head, p + 12);
    auto d = read_be_u32(head, p + 16);
    if (!ts || !d) return std::nullopt;
    timescale = *ts;
    duration = *d;
  }
  auto tracks = parse_moov(head, moov->payload_start, moov->end);
  if (!tracks) return std::nullopt;
  ClipInfo info;
  if (timescale != 0) {
    ClipInfoU128 ms = static_cast<ClipInfoU128>(duration) * 1000 / timescale;
    info.duration_ms = ms > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ms);
  }
  for (auto& track : *tracks) {
    if (!track.is_video) info.audio_tracks.push_back(std::move(track.name));
  }
  return info;
}

uint64_t unix_ms_from_filetime(uint64_t filetime) {
  constexpr uint64_t kUnixEpochAsFiletime = 116'444'736'000'000'000;
  if (filetime < kUnixEpochAsFiletime) return 0;
  uint64_t since = filetime - kUnixEpochAsFiletime;
  return since / 10'000'000 * 1000 + since % 10'000'000 / 10'000;
}

}  // namespace vedur::capture::clips
