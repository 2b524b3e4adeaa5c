#include "capture/clips/clip_trim.h"

#include <algorithm>
#include <optional>
#include <string>

#include "capture/clips/mp4_boxes.h"
#include "core/log.h"

namespace vedur::capture::clips {

namespace {

using u128 = ClipU128;

enum class TrimSync { Sync, NonSync, Undetermined };

struct TrimTrack {
  uint32_t track_id = 0;
  uint32_t timescale = 1;
  bool video = false;
  bool has_trex = false;
  uint32_t trex_flags = 0;
};

struct TrimTraf {
  uint64_t tfdt_field = 0;
  uint64_t decode_time = 0;
  uint32_t track_id = 0;
  TrimSync first_sync = TrimSync::Undetermined;
  bool wide = false;
};

struct TrimFragment {
  std::vector<TrimTraf> trafs;
  uint64_t moof = 0;
  uint64_t range_end = 0;
  uint64_t sequence_field = 0;
  const TrimTraf* video = nullptr;  // into trafs; set once trafs is complete
};


// A full box's version and the offset of its field that sits at `v0` (version 0) or `v1`.
uint64_t trim_versioned(Bytes data, uint64_t payload, uint64_t v0, uint64_t v1) {
  return payload + (data[payload] == 1 ? v1 : v0);
}

Result<std::vector<TrimTrack>> trim_track_table(Bytes data, const BoxHeader& moov) {
  const uint64_t size = data.size();
  std::vector<TrimTrack> tracks;
  for (uint64_t pos = moov.payload_start;;) {
    auto box = read_box_header(data, pos, moov.end);
    if (!box) return Err(box.error());
    if (!*box) break;
    const BoxHeader trak = **box;
    pos = trak.end;
    if (!trak.is("trak")) continue;
    TrimTrack track;
    auto tkhd = find_required_child(data, trak, "tkhd", "trak missing tkhd");
    if (!tkhd) return Err(tkhd.error());
    if (tkhd->payload_start >= size) return Err("truncated tkhd");
    const bool tkhd_v1 = data[tkhd->payload_start] == 1;
    if (tkhd->payload_start + (tkhd_v1 ? 24 : 16) > size) return Err("unexpected end of file");
    track.track_id = *read_be_u32(data, tkhd->payload_start + (tkhd_v1 ? 20 : 12));
    auto mdia = find_required_child(data, trak, "mdia", "trak missing mdia");
    if (!mdia) return Err(mdia.error());
    auto mdhd = find_required_child(data, *mdia, "mdhd", "mdia missing mdhd");
    if (!mdhd) return Err(mdhd.error());
    if (mdhd->payload_start >= size) return Err("truncated mdhd");
    const bool mdhd_v1 = data[mdhd->payload_start] == 1;
    if (mdhd->payload_start + (mdhd_v1 ? 24 : 16) > size) return Err("unexpected end of file");
    track.timescale =
        std::max<uint32_t>(1, *read_be_u32(data, mdhd->payload_start + (mdhd_v1 ? 20 : 12)));
    auto hdlr = find_required_child(data, *mdia, "hdlr", "mdia missing hdlr");
    if (!hdlr) return Err(hdlr.error());
    if (hdlr->payload_start > size || size - hdlr->payload_start < 12) return Err("truncated hdlr");
    track.video = *read_be_u32(data, hdlr->payload_start + 8) == 0x76696465;  // "vide"
    tracks.push_back(track);
  }

  auto mvex = find_child_box(data, moov.payload_start, moov.end, "mvex");
  if (!mvex) return Err(mvex.error());
  if (!*mvex) return tracks;
  for (uint64_t pos = (*mvex)->payload_start;;) {
    auto box = read_box_header(data, pos, (*mvex)->end);
    if (!box) return Err(box.error());
    if (!*box) break;
    pos = (*box)->end;
    if (!(*box)->is("trex")) continue;
    const uint64_t t = (*box)->payload_start;
    if (t > size || size - t < 24) return Err("unexpected end of file");
    const uint32_t id = *read_be_u32(data, t + 4);
    for (auto& track : tracks) {
      if (track.track_id != id) continue;
      track.has_trex = true;
      track.trex_flags = *read_be_u32(data, t + 20);
      break;
    }
  }
  return tracks;
}

const TrimTrack* trim_find_track(const std::vector<TrimTrack>& tracks, uint32_t id) {
  for (const auto& track : tracks) {
    if (track.track_id == id) return &track;
  }
  return nullptr;
}

// The flags of a traf's first sample, from the first of its four sources that applies.
Result<TrimSync> trim_first_sync(Bytes data, const BoxHeader& tfhd, uint32_t tfhd_flags,
                                 const std::optional<BoxHeader>& trun, const TrimTrack* track) {
  if (!trun) return TrimSync::Undetermined;
  const uint64_t p = trun->payload_start;
  auto word = read_be_u32(data, p);
  if (!word) return Err(word.error());
  const uint32_t f = *word & 0xFFFFFF;
  std::optional<uint32_t> flags;
  if (f & 0x000004) {
    auto v = read_be_u32(data, p + ((f & 0x000001) ? 12 : 8));
    if (!v) return Err(v.error());
    flags = *v;
  } else if (f & 0x000400) {
    uint64_t at = p + ((f & 0x000001) ? 12 : 8);
    if (f & 0x000100) at += 4;
    if (f & 0x000200) at += 4;
    auto v = read_be_u32(data, at);
    if (!v) return Err(v.error());
    flags = *v;
  } else if (tfhd_flags & 0x000020) {
    uint64_t at = tfhd.payload_start + 8;
    if (tfhd_flags & 0x000002) at += 4;
    if (tfhd_flags & 0x000008) at += 4;
    if (tfhd_flags & 0x000010) at += 4;
    auto v = read_be_u32(data, at);
    if (!v) return Err(v.error());
    flags = *v;
  } else if (track != nullptr && track->has_trex) {
    flags = track->trex_flags;
  }
  if (!flags) return TrimSync::Undetermined;
  return (*flags & 0x00010000) ? TrimSync::NonSync : TrimSync::Sync;
}

Result<TrimFragment> trim_parse_fragment(Bytes data, const BoxHeader& moof,
                                         const std::vector<TrimTrack>& tracks) {
  const uint64_t size = data.size();
  TrimFragment fragment;
  fragment.moof = moof.start;
  auto mfhd = find_required_child(data, moof, "mfhd", "moof missing mfhd");
  if (!mfhd) return Err(mfhd.error());
  fragment.sequence_field = mfhd->payload_start + 4;
  for (uint64_t pos = moof.payload_start;;) {
    auto box = read_box_header(data, pos, moof.end);
    if (!box) return Err(box.error());
    if (!*box) break;
    const BoxHeader traf = **box;
    pos = traf.end;
    if (!traf.is("traf")) continue;
    TrimTraf out;
    auto tfhd = find_required_child(data, traf, "tfhd", "traf missing tfhd");
    if (!tfhd) return Err(tfhd.error());
    if (tfhd->payload_start > size || size - tfhd->payload_start < 8) {
      return Err("unexpected end of file");
    }
    const uint32_t tfhd_flags = *read_be_u32(data, tfhd->payload_start) & 0xFFFFFF;
    if (tfhd_flags & 0x000001) return Err("unsupported tfhd base-data-offset");
    out.track_id = *read_be_u32(data, tfhd->payload_start + 4);
    auto tfdt = find_required_child(data, traf, "tfdt", "traf missing tfdt");
    if (!tfdt) return Err(tfdt.error());
    if (tfdt->payload_start >= size) return Err("truncated tfdt");
    out.wide = data[tfdt->payload_start] == 1;
    out.tfdt_field = tfdt->payload_start + 4;
    if (out.wide) {
      auto t = read_be_u64(data, out.tfdt_field);
      if (!t) return Err(t.error());
      out.decode_time = *t;
    } else {
      auto t = read_be_u32(data, out.tfdt_field);
      if (!t) return Err(t.error());
      out.decode_time = *t;
    }
    auto trun = find_child_box(data, traf.payload_start, traf.end, "trun");
    if (!trun) return Err(trun.error());
    auto sync = trim_first_sync(data, *tfhd, tfhd_flags, *trun, trim_find_track(tracks, out.track_id));
    if (!sync) return Err(sync.error());
    out.first_sync = *sync;
    fragment.trafs.push_back(out);
  }
  return fragment;
}

// Where the last fragment's bytes end: at the first top-level mfra at or after its moof, else
// (also when that walk meets a malformed header) at the end of the body.
uint64_t trim_last_range_end(Bytes data, uint64_t moof) {
  for (uint64_t pos = moof;;) {
    auto box = read_box_header(data, pos, data.size());
    if (!box || !*box) return data.size();
    if ((*box)->is("mfra")) return (*box)->start;
    pos = (*box)->end;
  }
}

u128 trim_ms(uint64_t time, uint32_t timescale) { return u128{time} * 1000 / timescale; }

// One track's move back to the common origin.
struct TrimRebase {
  uint32_t track_id = 0;
  uint32_t timescale = 1;
  uint64_t first = 0;  // its smallest kept decode time
  uint64_t shift = 0;  // what its decode times lose
};

// A segment index (sidx, ssix) describes the source's segments: their sizes and durations no
// longer hold once fragments are left out, and readers take the file's length from them. Each
// one copied from [from, to) of the body into the output at `at` becomes a "free" box of the
// same size, so no offset after it moves.
void trim_blank_indexes(std::vector<uint8_t>& out, uint64_t at, uint64_t from, uint64_t to,
                        const std::vector<uint64_t>& indexes) {
  static constexpr char kFree[4] = {'f', 'r', 'e', 'e'};
  for (uint64_t index : indexes) {
    if (index < from || index >= to) continue;
    std::copy(kFree, kFree + 4, out.begin() + static_cast<std::ptrdiff_t>(at + (index - from) + 4));
  }
}

void trim_put_be(std::vector<uint8_t>& out, uint64_t offset, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out[offset + static_cast<uint64_t>(i)] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
  }
}

// The moov's duration fields, rewritten in the output's copy of everything before the first
// fragment (`prefix` bytes, the same offsets as in the body).
Status trim_rewrite_durations(Bytes data, const BoxHeader& moov, std::vector<uint8_t>& out,
                              uint64_t prefix, u128 new_ms, u128 movie_dur,
                              const BoxHeader& mvhd) {
  const uint64_t size = data.size();
  auto write_at = [&](uint64_t field, bool wide, u128 value) -> Status {
    if (field > prefix || prefix - field < (wide ? 8u : 4u)) return Err("unexpected end of file");
    return write_duration_field(out, field, wide, value);
  };
  const bool mvhd_v1 = data[mvhd.payload_start] == 1;
  if (auto s = write_at(mvhd.payload_start + (mvhd_v1 ? 24 : 16), mvhd_v1, movie_dur); !s) return s;

  for (uint64_t pos = moov.payload_start;;) {
    auto box = read_box_header(data, pos, moov.end);
    if (!box) return Err(box.error());
    if (!*box) break;
    const BoxHeader child = **box;
    pos = child.end;
    if (child.is("trak")) {
      auto tkhd = find_child_box(data, child.payload_start, child.end, "tkhd");
      if (!tkhd) return Err(tkhd.error());
      if (!*tkhd) continue;
      if ((*tkhd)->payload_start >= size) return Err("truncated tkhd");
      const bool v1 = data[(*tkhd)->payload_start] == 1;
      const uint64_t field = trim_versioned(data, (*tkhd)->payload_start, 20, 28);
      auto stored = v1 ? read_be_u64(data, field) : read_be_u32(data, field).map([](uint32_t v) { return uint64_t{v}; });
      if (!stored) return Err(stored.error());
      if (*stored != 0) {
        if (auto s = write_at(field, v1, movie_dur); !s) return s;
      }
      auto mdia = find_child_box(data, child.payload_start, child.end, "mdia");
      if (!mdia) return Err(mdia.error());
      if (!*mdia) continue;
      auto mdhd = find_child_box(data, (*mdia)->payload_start, (*mdia)->end, "mdhd");
      if (!mdhd) return Err(mdhd.error());
      if (!*mdhd) continue;
      const uint64_t q = (*mdhd)->payload_start;
      if (q >= size) return Err("truncated mdhd");
      const bool mv1 = data[q] == 1;
      auto timescale = read_be_u32(data, q + (mv1 ? 20 : 12));
      if (!timescale) return Err(timescale.error());
      const uint64_t mfield = q + (mv1 ? 24 : 16);
      auto mstored = mv1 ? read_be_u64(data, mfield) : read_be_u32(data, mfield).map([](uint32_t v) { return uint64_t{v}; });
      if (!mstored) return Err(mstored.error());
      if (*mstored != 0) {
        const u128 value = new_ms * std::max<uint32_t>(1, *timescale) / 1000;
        if (auto s = write_at(mfield, mv1, value); !s) return s;
      }
    } else if (child.is("mvex")) {
      auto mehd = find_child_box(data, child.payload_start, child.end, "mehd");
      if (!mehd) return Err(mehd.error());
      if (!*mehd) continue;
      if ((*mehd)->payload_start >= size) return Err("truncated mehd");
      const bool v1 = data[(*mehd)->payload_start] == 1;
      if (auto s = write_at((*mehd)->payload_start + 4, v1, movie_dur); !s) return s;
    }
  }
  return Ok();
}

}  // namespace

Result<uint64_t> parse_ms_header(const os::shell::Headers& headers, std::string_view name) {
  auto invalid = [&] { return Errf("missing/invalid {} header", name); };
  auto value = clip_printable_header(headers, name);
  if (!value || value->empty()) return invalid();
  std::string_view text = *value;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return invalid();
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return invalid();
    const auto digit = static_cast<uint64_t>(c - '0');
    if (result > (UINT64_MAX - digit) / 10) return invalid();
    result = result * 10 + digit;
  }
  return result;
}

Status write_duration_field(std::vector<uint8_t>& out, uint64_t offset, bool wide, u128 value) {
  if (value > (wide ? u128{UINT64_MAX} : u128{UINT32_MAX})) return Err("duration overflow");
  const int width = wide ? 8 : 4;
  if (offset > out.size() || out.size() - offset < static_cast<uint64_t>(width)) {
    return Err("unexpected end of file");
  }
  trim_put_be(out, offset, static_cast<uint64_t>(value), width);
  return Ok();
}

Result<std::vector<uint8_t>> trim_fragmented_mp4(const os::shell::Payload& body,
                                                 const os::shell::Headers& headers) {
  auto raw = clip_raw_body(body);
  if (!raw) return Err(raw.error());
  return trim_fragmented_mp4_bytes(*raw, headers);
}

Result<std::vector<uint8_t>> trim_fragmented_mp4_bytes(std::span<const uint8_t> data,
                                                 const os::shell::Headers& headers) {
  auto start_ms = parse_ms_header(headers, "x-start-ms");
  if (!start_ms) return Err(start_ms.error());
  auto end_ms = parse_ms_header(headers, "x-end-ms");
  if (!end_ms) return Err(end_ms.error());
  const uint64_t start = *start_ms;
  const uint64_t end = *end_ms;
  if (end <= start) return Err("empty range");
  const uint64_t size = data.size();

  // Top-level boxes: the fragments, the (last) moov and the segment indexes.
  std::vector<BoxHeader> moofs;
  std::optional<BoxHeader> moov;
  std::vector<uint64_t> indexes;
  for (uint64_t pos = 0;;) {
    auto box = read_box_header(data, pos, size);
    if (!box) return Err(box.error());
    if (!*box) break;
    if ((*box)->is("moof")) moofs.push_back(**box);
    if ((*box)->is("moov")) moov = **box;
    if ((*box)->is("sidx") || (*box)->is("ssix")) indexes.push_back((*box)->start);
    pos = (*box)->end;
  }
  if (!moov) return Err("no moov box");
  if (moofs.empty()) return Err("not a fragmented mp4");
  if (moov->start > moofs.front().start) return Err("moov after first fragment");

  auto tracks = trim_track_table(data, *moov);
  if (!tracks) return Err(tracks.error());
  const TrimTrack* video = nullptr;
  for (const auto& track : *tracks) {
    if (track.video) {
      video = &track;
      break;
    }
  }
  if (video == nullptr) return Err("no video track");
  const uint32_t video_ts = video->timescale;

  std::vector<TrimFragment> fragments;
  fragments.reserve(moofs.size());
  for (size_t i = 0; i < moofs.size(); ++i) {
    auto fragment = trim_parse_fragment(data, moofs[i], *tracks);
    if (!fragment) return Err(fragment.error());
    fragment->range_end =
        i + 1 < moofs.size() ? moofs[i + 1].start : trim_last_range_end(data, moofs[i].start);
    fragments.push_back(std::move(*fragment));
  }
  for (auto& fragment : fragments) {
    for (const auto& traf : fragment.trafs) {
      if (traf.track_id == video->track_id) {
        fragment.video = &traf;
        break;
      }
    }
  }
  auto keyframe_led = [](const TrimFragment& f) {
    return f.video != nullptr && f.video->first_sync == TrimSync::Sync;
  };

  // The cut: the last keyframe-led fragment at or before the start.
  const u128 start_ts = u128{start} * video_ts / 1000;
  const u128 end_ts = u128{end} * video_ts / 1000;
  uint64_t cut_ts = 0;
  size_t keyframe_count = 0;
  for (const auto& fragment : fragments) {
    if (!keyframe_led(fragment)) continue;
    ++keyframe_count;
    if (fragment.video->decode_time <= start_ts) cut_ts = std::max(cut_ts, fragment.video->decode_time);
  }
  const u128 cut_ms = trim_ms(cut_ts, video_ts);
  const u128 video_hi = std::max<u128>(end_ts, cut_ts);

  std::vector<const TrimFragment*> kept;
  for (const auto& fragment : fragments) {
    if (fragment.trafs.empty()) continue;
    const bool starts_inside = std::any_of(
        fragment.trafs.begin(), fragment.trafs.end(), [&](const TrimTraf& traf) {
          const TrimTrack* track = trim_find_track(*tracks, traf.track_id);
          const u128 ms = trim_ms(traf.decode_time, track ? track->timescale : 1000);
          return ms >= cut_ms && ms <= end;
        });
    if (!starts_inside) continue;
    if (fragment.video != nullptr &&
        (fragment.video->decode_time < cut_ts || fragment.video->decode_time > video_hi)) {
      continue;
    }
    kept.push_back(&fragment);
  }
  if (kept.empty()) return Err("nothing inside the range");

  LOG_INFO(kClipTrimLogTarget, "[ClipTrim] fragments={} keyframe_led={} kept={} cut_ms={} video_ts={} range={}..{}ms",
           fragments.size(), keyframe_count, kept.size(), clip_u128_text(cut_ms), video_ts, start, end);
  if (kept.size() == fragments.size() && fragments.size() >= 2) {
    LOG_WARN(kClipTrimLogTarget, "[ClipTrim] kept every fragment \xe2\x80\x94 range covers the whole file?");
  } else if (fragments.size() == 1) {
    LOG_WARN(kClipTrimLogTarget,
             "[ClipTrim] single-fragment file \xe2\x80\x94 fragment-level trim can't cut inside it");
  }

  // The old and the new movie duration.
  auto mvhd = find_child_box(data, moov->payload_start, moov->end, "mvhd");
  if (!mvhd) return Err(mvhd.error());
  if (!*mvhd) return Err("moov missing mvhd");
  const uint64_t m = (*mvhd)->payload_start;
  if (m >= size) return Err("truncated mvhd");
  const bool mvhd_v1 = data[m] == 1;
  auto movie_ts_raw = read_be_u32(data, m + (mvhd_v1 ? 20 : 12));
  if (!movie_ts_raw) return Err(movie_ts_raw.error());
  const uint32_t movie_ts = std::max<uint32_t>(1, *movie_ts_raw);
  auto old_duration = mvhd_v1 ? read_be_u64(data, m + 24)
                              : read_be_u32(data, m + 16).map([](uint32_t v) { return uint64_t{v}; });
  if (!old_duration) return Err(old_duration.error());
  const u128 old_ms = trim_ms(*old_duration, movie_ts);

  std::optional<uint64_t> last_kept;
  for (const TrimFragment* fragment : kept) {
    if (fragment->video != nullptr) {
      last_kept = std::max(last_kept.value_or(0), fragment->video->decode_time);
    }
  }
  std::optional<uint64_t> next;
  for (const auto& fragment : fragments) {
    if (fragment.video == nullptr) continue;
    const uint64_t t = fragment.video->decode_time;
    if (last_kept && t <= *last_kept) continue;
    if (!next || t < *next) next = t;
  }
  const u128 end_of_kept = next ? trim_ms(*next, video_ts) : old_ms;
  const u128 new_ms = std::max<u128>(1, end_of_kept > cut_ms ? end_of_kept - cut_ms : 0);

  // Rebase table: each track's smallest kept decode time, then one origin for all of them:
  // the earliest of those starts in seconds. Every track moves back by that same time (in its
  // own timescale, rounded down so no decode time goes below zero), so the tracks keep the
  // offsets they had against each other; the earliest one starts at 0.
  auto timescale_of = [&](uint32_t id) {
    const TrimTrack* track = trim_find_track(*tracks, id);
    return track != nullptr ? track->timescale : uint32_t{1000};
  };
  std::vector<TrimRebase> rebase;
  for (const TrimFragment* fragment : kept) {
    for (const auto& traf : fragment->trafs) {
      auto it = std::find_if(rebase.begin(), rebase.end(),
                             [&](const TrimRebase& r) { return r.track_id == traf.track_id; });
      if (it == rebase.end()) {
        rebase.push_back({traf.track_id, timescale_of(traf.track_id), traf.decode_time, 0});
      } else {
        it->first = std::min(it->first, traf.decode_time);
      }
    }
  }
  const TrimRebase* origin = nullptr;
  for (const auto& r : rebase) {
    if (origin == nullptr || u128{r.first} * origin->timescale < u128{origin->first} * r.timescale) origin = &r;
  }
  for (auto& r : rebase) {
    r.shift = static_cast<uint64_t>(u128{origin->first} * r.timescale / origin->timescale);
  }
  auto shift_of = [&](uint32_t id) {
    for (const auto& r : rebase) {
      if (r.track_id == id) return r.shift;
    }
    return uint64_t{0};
  };

  // Output: everything before the first fragment, then the kept fragments, patched.
  const uint64_t prefix = moofs.front().start;
  std::vector<uint8_t> out;
  out.reserve(size);
  out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(prefix));
  trim_blank_indexes(out, 0, 0, prefix, indexes);
  uint32_t sequence = 0;
  for (const TrimFragment* fragment : kept) {
    const uint64_t at = out.size();
    const uint64_t length = fragment->range_end - fragment->moof;
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(fragment->moof),
               data.begin() + static_cast<std::ptrdiff_t>(fragment->range_end));
    trim_blank_indexes(out, at, fragment->moof, fragment->range_end, indexes);
    // A field outside the fragment's own bytes cannot be patched in its copy.
    auto patch = [&](uint64_t field, uint64_t value, int width) -> Status {
      if (field < fragment->moof || field - fragment->moof > length ||
          length - (field - fragment->moof) < static_cast<uint64_t>(width)) {
        return Err("unexpected end of file");
      }
      trim_put_be(out, at + (field - fragment->moof), value, width);
      return Ok();
    };
    if (auto s = patch(fragment->sequence_field, ++sequence, 4); !s) return Err(s.error());
    for (const auto& traf : fragment->trafs) {
      const uint64_t rebased = traf.decode_time - shift_of(traf.track_id);
      if (!traf.wide && rebased > UINT32_MAX) return Err("duration overflow");
      if (auto s = patch(traf.tfdt_field, rebased, traf.wide ? 8 : 4); !s) return Err(s.error());
    }
  }

  if (*old_duration != 0) {
    const u128 movie_dur = new_ms * movie_ts / 1000;
    auto s = trim_rewrite_durations(data, *moov, out, prefix, new_ms, movie_dur, **mvhd);
    if (!s) return Err(s.error());
    LOG_INFO(kClipTrimLogTarget, "[ClipTrim] moov durations {}ms \xe2\x86\x92 {}ms",
             clip_u128_text(old_ms), clip_u128_text(new_ms));
  }
  LOG_INFO(kClipTrimLogTarget, "[ClipTrim] {} bytes \xe2\x86\x92 {} bytes ({}\xe2\x80\x93{} ms)",
           size, out.size(), start, end);
  return out;
}

}  // namespace vedur::capture::clips
