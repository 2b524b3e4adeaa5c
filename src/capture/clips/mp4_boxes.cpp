#include "capture/clips/mp4_boxes.h"

#include <algorithm>

#include "core/text.h"

namespace vedur::capture::clips {

namespace {

constexpr uint64_t kMaxOffset = UINT64_MAX;

// True when [pos, pos + width) lies inside the buffer, without wrapping.
bool mp4b_fits(Bytes data, uint64_t pos, uint64_t width) {
  return pos <= kMaxOffset - width && pos + width <= data.size();
}

uint32_t mp4b_u32_at(Bytes data, uint64_t pos) {
  return (uint32_t{data[pos]} << 24) | (uint32_t{data[pos + 1]} << 16) |
         (uint32_t{data[pos + 2]} << 8) | uint32_t{data[pos + 3]};
}

}  // namespace

Result<std::optional<BoxHeader>> read_box_header(Bytes data, uint64_t pos, uint64_t end) {
  if (pos >= end) return std::optional<BoxHeader>{};
  if (end - pos < 8) return Err("truncated box header");
  if (!mp4b_fits(data, pos, 8)) return Err("unexpected end of file");
  uint64_t size = mp4b_u32_at(data, pos);
  BoxHeader header;
  header.start = pos;
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos + 4), 4, header.box_type.begin());
  uint64_t header_len = 8;
  if (size == 0) {
    header.payload_start = pos + 8;
    header.end = end;
    return std::optional<BoxHeader>{header};
  }
  if (size == 1) {
    if (!mp4b_fits(data, pos + 8, 8)) return Err("unexpected end of file");
    size = (uint64_t{mp4b_u32_at(data, pos + 8)} << 32) | mp4b_u32_at(data, pos + 12);
    header_len = 16;
  }
  if (size < header_len) return Err("box overruns file");
  if (pos > kMaxOffset - size || pos + size > end) return Err("box overruns file");
  header.payload_start = pos + header_len;
  header.end = pos + size;
  return std::optional<BoxHeader>{header};
}

Result<std::optional<BoxHeader>> find_child_box(Bytes data, uint64_t pos, uint64_t end,
                                                std::string_view type) {
  while (true) {
    auto box = read_box_header(data, pos, end);
    if (!box) return Err(box.error());
    if (!*box) return std::optional<BoxHeader>{};
    if ((*box)->is(type)) return box;
    pos = (*box)->end;
  }
}

Result<BoxHeader> find_required_child(Bytes data, const BoxHeader& parent, std::string_view type,
                                      std::string_view missing) {
  auto found = find_child_box(data, parent.payload_start, parent.end, type);
  if (!found) return Err(found.error());
  if (!*found) return Err(std::string(missing));
  return **found;
}

Result<uint32_t> read_be_u32(Bytes data, uint64_t pos) {
  if (!mp4b_fits(data, pos, 4)) return Err("unexpected end of file");
  return mp4b_u32_at(data, pos);
}

Result<uint64_t> read_be_u64(Bytes data, uint64_t pos) {
  if (!mp4b_fits(data, pos, 8)) return Err("unexpected end of file");
  return (uint64_t{mp4b_u32_at(data, pos)} << 32) | mp4b_u32_at(data, pos + 4);
}

Result<BoxHeader> find_moov(Bytes data) {
  auto moov = find_child_box(data, 0, data.size(), "moov");
  if (!moov || !*moov) return Err("no moov box");
  return **moov;
}

Result<std::vector<MoovTrack>> parse_moov(Bytes data, uint64_t start, uint64_t end) {
  std::vector<MoovTrack> tracks;
  const uint64_t size = data.size();

  // Pass 1: one track per trak.
  for (uint64_t pos = start;;) {
    auto box = read_box_header(data, pos, end);
    if (!box) return Err(box.error());
    if (!*box) break;
    const BoxHeader trak = **box;
    pos = trak.end;
    if (!trak.is("trak")) continue;

    MoovTrack track;
    auto tkhd = find_required_child(data, trak, "tkhd", "trak missing tkhd");
    if (!tkhd) return Err(tkhd.error());
    const uint64_t p = tkhd->payload_start;
    if (p >= size) return Err("truncated tkhd");
    const bool tkhd_v1 = data[p] == 1;
    if (!mp4b_fits(data, p, tkhd_v1 ? 24 : 16)) return Err("unexpected end of file");
    track.track_id = mp4b_u32_at(data, p + (tkhd_v1 ? 20 : 12));
    auto width = read_be_u32(data, tkhd->end - 8);
    if (!width) return Err(width.error());
    auto height = read_be_u32(data, tkhd->end - 4);
    if (!height) return Err(height.error());
    track.width = *width >> 16;
    track.height = *height >> 16;

    auto mdia = find_required_child(data, trak, "mdia", "trak missing mdia");
    if (!mdia) return Err(mdia.error());
    auto mdhd = find_required_child(data, *mdia, "mdhd", "mdia missing mdhd");
    if (!mdhd) return Err(mdhd.error());
    const uint64_t q = mdhd->payload_start;
    if (q >= size) return Err("truncated mdhd");
    const bool mdhd_v1 = data[q] == 1;
    if (!mp4b_fits(data, q, mdhd_v1 ? 24 : 16)) return Err("unexpected end of file");
    track.timescale = std::max<uint32_t>(1, mp4b_u32_at(data, q + (mdhd_v1 ? 20 : 12)));

    auto hdlr = find_required_child(data, *mdia, "hdlr", "mdia missing hdlr");
    if (!hdlr) return Err(hdlr.error());
    const uint64_t h = hdlr->payload_start;
    if (!mp4b_fits(data, h, 12)) return Err("truncated hdlr");
    track.is_video = std::equal(data.begin() + static_cast<std::ptrdiff_t>(h + 8),
                                data.begin() + static_cast<std::ptrdiff_t>(h + 12), "vide");
    if (h + 24 <= hdlr->end && hdlr->end <= size) {
      std::string_view raw(reinterpret_cast<const char*>(data.data()) + h + 24,
                           static_cast<size_t>(hdlr->end - (h + 24)));
      track.name = core::utf8_lossy(raw);
      while (!track.name.empty() && track.name.back() == '\0') track.name.pop_back();
    }

    auto minf = find_required_child(data, *mdia, "minf", "mdia missing minf");
    if (!minf) return Err(minf.error());
    auto stbl = find_required_child(data, *minf, "stbl", "minf missing stbl");
    if (!stbl) return Err(stbl.error());
    auto stsd = find_required_child(data, *stbl, "stsd", "stbl missing stsd");
    if (!stsd) return Err(stsd.error());
    // Past version, flags and entry_count; the count itself is not trusted.
    const uint64_t first = stsd->payload_start <= kMaxOffset - 8 ? stsd->payload_start + 8 : kMaxOffset;
    auto entry = read_box_header(data, first, stsd->end);
    if (!entry) return Err(entry.error());
    if (!*entry) return Err("empty stsd");
    track.sample_entry.assign(data.begin() + static_cast<std::ptrdiff_t>((*entry)->start),
                              data.begin() + static_cast<std::ptrdiff_t>((*entry)->end));
    tracks.push_back(std::move(track));
  }

  // Pass 2: the fragment defaults of the first mvex.
  auto mvex = find_child_box(data, start, end, "mvex");
  if (!mvex) return Err(mvex.error());
  if (*mvex) {
    for (uint64_t pos = (*mvex)->payload_start;;) {
      auto box = read_box_header(data, pos, (*mvex)->end);
      if (!box) return Err(box.error());
      if (!*box) break;
      pos = (*box)->end;
      if (!(*box)->is("trex")) continue;
      const uint64_t t = (*box)->payload_start;
      if (!mp4b_fits(data, t, 8)) return Err("unexpected end of file");
      const uint32_t id = mp4b_u32_at(data, t + 4);
      auto track = std::find_if(tracks.begin(), tracks.end(),
                                [id](const MoovTrack& tr) { return tr.track_id == id; });
      if (track == tracks.end()) continue;
      auto duration = read_be_u32(data, t + 12);
      if (!duration) return Err(duration.error());
      auto flags = read_be_u32(data, t + 20);
      if (!flags) return Err(flags.error());
      track->default_sample_duration = *duration;
      track->default_sample_flags = *flags;
    }
  }

  std::stable_sort(tracks.begin(), tracks.end(),
                   [](const MoovTrack& a, const MoovTrack& b) { return a.track_id < b.track_id; });
  return tracks;
}

}  // namespace vedur::capture::clips
