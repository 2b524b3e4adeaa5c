#pragma once
// Byte-level builder of small fragmented MP4 files for the clip editing tests: every box is
// written here from the file format's field layout, so a test can make exactly the file (or the
// exact damage) it needs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fx {

using Buf = std::vector<uint8_t>;

inline void put(Buf& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
inline Buf u8(uint8_t v) { return Buf{v}; }
inline Buf u16(uint16_t v) { Buf b; put(b, v, 2); return b; }
inline Buf u32(uint32_t v) { Buf b; put(b, v, 4); return b; }
inline Buf u64(uint64_t v) { Buf b; put(b, v, 8); return b; }
inline Buf text(std::string_view s) { return Buf(s.begin(), s.end()); }
inline Buf zeros(size_t n) { return Buf(n, 0); }
inline Buf full(uint8_t version, uint32_t flags) { Buf b{version}; put(b, flags, 3); return b; }

inline Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Buf cat(const std::vector<Buf>& parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A box with a 32-bit size.
inline Buf box(std::string_view type, const Buf& payload) {
  Buf out;
  put(out, payload.size() + 8, 4);
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
inline Buf box(std::string_view type, std::initializer_list<Buf> parts) { return box(type, cat(parts)); }
// A box with the 64-bit size form.
inline Buf box64(std::string_view type, const Buf& payload) {
  Buf out;
  put(out, 1, 4);
  out.insert(out.end(), type.begin(), type.end());
  put(out, payload.size() + 16, 8);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Buf tkhd(uint8_t version, uint32_t track_id, uint64_t duration, uint32_t width, uint32_t height) {
  Buf b = full(version, 7);
  if (version == 1) {
    b = cat({b, u64(0), u64(0), u32(track_id), u32(0), u64(duration)});
  } else {
    b = cat({b, u32(0), u32(0), u32(track_id), u32(0), u32(static_cast<uint32_t>(duration))});
  }
  b = cat({b, zeros(8), u16(0), u16(0), u16(0), u16(0), zeros(36), u32(width << 16), u32(height << 16)});
  return box("tkhd", b);
}
inline Buf mdhd(uint8_t version, uint32_t timescale, uint64_t duration) {
  if (version == 1) {
    return box("mdhd", {full(1, 0), u64(0), u64(0), u32(timescale), u64(duration), u16(0x55c4), u16(0)});
  }
  return box("mdhd", {full(0, 0), u32(0), u32(0), u32(timescale), u32(static_cast<uint32_t>(duration)),
                      u16(0x55c4), u16(0)});
}
inline Buf hdlr(std::string_view handler, const Buf& name) {
  return box("hdlr", {full(0, 0), u32(0), text(handler), zeros(12), name});
}
inline Buf mvhd(uint8_t version, uint32_t timescale, uint64_t duration) {
  Buf b = version == 1 ? cat({full(1, 0), u64(0), u64(0), u32(timescale), u64(duration)})
                       : cat({full(0, 0), u32(0), u32(0), u32(timescale), u32(static_cast<uint32_t>(duration))});
  return box("mvhd", {b, u32(0x00010000), u16(0x0100), zeros(10), zeros(36), zeros(24), u32(99)});
}
inline Buf trex(uint32_t track_id, uint32_t duration, uint32_t flags) {
  return box("trex", {full(0, 0), u32(track_id), u32(1), u32(duration), u32(0), u32(flags)});
}
inline Buf sample_entry(std::string_view type, uint8_t tag) {
  return box(type, {zeros(6), u16(1), Buf(8, tag)});
}
// An audio sample entry for Opus with its dOps box (channel mapping family 0 unless given).
inline Buf opus_entry(uint8_t channels = 2, uint8_t family = 0) {
  return box("Opus", {zeros(6), u16(1), zeros(8), u16(channels), u16(16), u16(0), u16(0), u32(0xBB800000),
                      box("dOps", {u8(0), u8(channels), u16(312), u32(48000), u16(0), u8(family)})});
}
// The first byte of an Opus packet (its TOC): one 20 ms CELT frame, stereo.
constexpr uint8_t kOpus20ms = 0xFC;

inline Buf stbl(const Buf& entry, uint32_t count = 1) {
  return box("stbl", {box("stsd", {full(0, 0), u32(count), entry}), box("stts", {full(0, 0), u32(0)}),
                      box("stsc", {full(0, 0), u32(0)}), box("stsz", {full(0, 0), u32(0), u32(0)}),
                      box("stco", {full(0, 0), u32(0)})});
}

struct Track {
  uint32_t id = 1;
  bool video = true;
  std::string name = "Video";
  uint32_t timescale = 90000;
  uint64_t duration = 0;     // tkhd and mdhd (in their own timescales: the test picks)
  bool trex = true;
  uint32_t trex_duration = 0;
  uint32_t trex_flags = 0;
  Buf entry;                 // sample entry; default one made from the handler
};

inline Buf trak(const Track& t, uint64_t movie_duration) {
  Buf entry = !t.entry.empty() ? t.entry : t.video ? sample_entry("avc1", static_cast<uint8_t>(t.id)) : opus_entry();
  return box("trak", {tkhd(0, t.id, movie_duration, t.video ? 64 : 0, t.video ? 48 : 0),
                      box("mdia", {mdhd(0, t.timescale, t.duration),
                                   hdlr(t.video ? "vide" : "soun", cat({text(t.name), u8(0)})),
                                   box("minf", {stbl(entry)})})});
}

inline Buf moov(const std::vector<Track>& tracks, uint32_t movie_timescale, uint64_t movie_duration,
                bool mehd = true) {
  std::vector<Buf> parts{mvhd(0, movie_timescale, movie_duration)};
  for (const auto& t : tracks) parts.push_back(trak(t, movie_duration));
  std::vector<Buf> mvex;
  if (mehd) mvex.push_back(box("mehd", {full(0, 0), u32(static_cast<uint32_t>(movie_duration))}));
  for (const auto& t : tracks) {
    if (t.trex) mvex.push_back(trex(t.id, t.trex_duration, t.trex_flags));
  }
  parts.push_back(box("mvex", cat(mvex)));
  return box("moov", cat(parts));
}

constexpr uint32_t kNonSync = 0x00010000;

struct Traf {
  uint32_t track = 1;
  uint64_t decode = 0;
  bool wide = true;
  uint32_t sample_duration = 3000;
  std::vector<Buf> samples;
  std::vector<uint32_t> flags;  // per sample; empty: first sync, the rest non-sync
};

// One moof + mdat; trun data offsets are relative to the moof (default-base-is-moof).
inline Buf fragment(uint32_t sequence, const std::vector<Traf>& trafs) {
  auto build = [&](const std::vector<uint32_t>& offsets) {
    std::vector<Buf> parts{box("mfhd", {full(0, 0), u32(sequence)})};
    for (size_t i = 0; i < trafs.size(); ++i) {
      const Traf& t = trafs[i];
      Buf entries;
      for (size_t s = 0; s < t.samples.size(); ++s) {
        uint32_t f = s < t.flags.size() ? t.flags[s] : (s == 0 ? 0 : kNonSync);
        entries = cat({entries, u32(t.sample_duration), u32(static_cast<uint32_t>(t.samples[s].size())), u32(f)});
      }
      Buf tfdt = t.wide ? box("tfdt", {full(1, 0), u64(t.decode)})
                        : box("tfdt", {full(0, 0), u32(static_cast<uint32_t>(t.decode))});
      parts.push_back(box("traf", {box("tfhd", {full(0, 0x020000), u32(t.track)}), tfdt,
                                   box("trun", {full(0, 0x000701), u32(static_cast<uint32_t>(t.samples.size())),
                                                u32(offsets[i]), entries})}));
    }
    return box("moof", cat(parts));
  };
  std::vector<uint32_t> offsets(trafs.size(), 0);
  const size_t moof_size = build(offsets).size();
  Buf mdat_payload;
  for (size_t i = 0; i < trafs.size(); ++i) {
    offsets[i] = static_cast<uint32_t>(moof_size + 8 + mdat_payload.size());
    for (const auto& s : trafs[i].samples) mdat_payload.insert(mdat_payload.end(), s.begin(), s.end());
  }
  return cat({build(offsets), box("mdat", mdat_payload)});
}

inline Buf ftyp() { return box("ftyp", {text("iso6"), u32(0), text("iso6"), text("mp41")}); }
inline Buf mfra() { return box("mfra", {box("mfro", {full(0, 0), u32(16)})}); }

}  // namespace fx
