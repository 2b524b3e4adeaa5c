#include "capture/clips/mp4_writer.h"

#include <array>
#include <cstring>
#include <limits>
#include <optional>

namespace vedur::capture::clips {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kVideoTimescale = 1'000'000;
constexpr uint32_t kAudioTimescale = 48'000;
constexpr uint32_t kOpusFrameTicks = 960;
constexpr uint32_t kSyncSampleFlags = 0x02000000;
constexpr uint32_t kNonSyncSampleFlags = 0x01010000;
constexpr uint16_t kLanguageUnd = 0x55C4;
constexpr std::array<uint32_t, 9> kUnityMatrix = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

std::string too_large(std::string_view what, uint64_t value, int bits = 32) {
  return fmt::format("clip too large: {} of {} does not fit {} bits", what, value, bits);
}

// Appends big-endian fields and boxes to one buffer; a box's size is patched when it closes.
class BoxWriter {
 public:
  explicit BoxWriter(std::vector<uint8_t>& out) : out_(out) {}

  size_t size() const { return out_.size(); }
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    out_.insert(out_.end(), b, b + 2);
  }
  void u32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    out_.insert(out_.end(), b, b + 4);
  }
  void u64(uint64_t v) {
    u32(uint32_t(v >> 32));
    u32(uint32_t(v));
  }
  void fourcc(const char (&type)[5]) { out_.insert(out_.end(), type, type + 4); }
  void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void matrix() {
    for (uint32_t v : kUnityMatrix) u32(v);
  }
  void patch_u32(size_t at, uint32_t v) {
    out_[at] = uint8_t(v >> 24);
    out_[at + 1] = uint8_t(v >> 16);
    out_[at + 2] = uint8_t(v >> 8);
    out_[at + 3] = uint8_t(v);
  }

  size_t open(const char (&type)[5]) {
    const size_t at = out_.size();
    u32(0);
    fourcc(type);
    return at;
  }
  size_t open_full(const char (&type)[5], uint8_t version, uint32_t flags) {
    const size_t at = open(type);
    u32((uint32_t(version) << 24) | (flags & 0xFFFFFF));
    return at;
  }
  // Closes the box opened at `at`; false when it outgrew a 32-bit size.
  bool close(size_t at) {
    const uint64_t box_size = out_.size() - at;
    if (box_size > kU32Max) {
      oversized_ = box_size;
      return false;
    }
    patch_u32(at, uint32_t(box_size));
    return true;
  }
  std::optional<uint64_t> oversized() const { return oversized_; }

 private:
  std::vector<uint8_t>& out_;
  std::optional<uint64_t> oversized_;
};

// --- sample entries -------------------------------------------------------------------------

struct AvcParameterSets {
  std::span<const uint8_t> sps;
  std::span<const uint8_t> pps;
};

Result<AvcParameterSets> find_avc_parameter_sets(std::span<const uint8_t> keyframe) {
  std::optional<std::span<const uint8_t>> sps;
  std::optional<std::span<const uint8_t>> pps;
  for (const auto nal : split_annexb_nals(keyframe)) {
    if (nal.empty()) continue;
    const uint8_t type = nal[0] & 0x1F;
    if (type == 7 && !sps) sps = nal;
    if (type == 8 && !pps) pps = nal;
  }
  // An SPS that cannot carry profile, compatibility and level counts as none.
  if (!sps || !pps || sps->size() < 4) return Err("no SPS/PPS in first keyframe");
  if (sps->size() > 0xFFFF) return Err(too_large("SPS length", sps->size(), 16));
  if (pps->size() > 0xFFFF) return Err(too_large("PPS length", pps->size(), 16));
  return AvcParameterSets{*sps, *pps};
}

struct Av1SequenceHeader {
  std::span<const uint8_t> obu;   // header, size field and payload
  std::optional<uint8_t> first_payload_byte;
};

std::optional<Av1SequenceHeader> find_av1_sequence_header(std::span<const uint8_t> sample) {
  size_t pos = 0;
  while (pos < sample.size()) {
    const uint8_t header = sample[pos];
    const size_t header_len = (header & 0x04) ? 2 : 1;
    const uint8_t type = (header >> 3) & 0x0F;
    if (header_len > sample.size() - pos) return std::nullopt;
    const size_t after_header = pos + header_len;
    if (!(header & 0x02)) {
      if (type != 1) return std::nullopt;
      Av1SequenceHeader found{sample.subspan(pos), std::nullopt};
      if (after_header < sample.size()) found.first_payload_byte = sample[after_header];
      return found;
    }
    uint64_t size = 0;
    size_t cursor = after_header;
    bool complete = false;
    for (int i = 0; i < 8; ++i) {
      if (cursor >= sample.size()) return std::nullopt;  // the size field runs past the sample
      const uint8_t byte = sample[cursor++];
      size |= uint64_t(byte & 0x7F) << (7 * i);
      if (!(byte & 0x80) || i == 7) {
        complete = true;
        break;
      }
    }
    if (!complete) return std::nullopt;
    if (size > sample.size() - cursor) return std::nullopt;  // ends beyond the sample
    const size_t end = cursor + size_t(size);
    if (type == 1) {
      Av1SequenceHeader found{sample.subspan(pos, end - pos), std::nullopt};
      if (cursor < end) found.first_payload_byte = sample[cursor];
      return found;
    }
    pos = end;
  }
  return std::nullopt;
}

void write_visual_sample_entry_head(BoxWriter& w, uint32_t width, uint32_t height) {
  w.zeros(6);
  w.u16(1);  // data_reference_index
  w.zeros(16);
  w.u16(uint16_t(width));
  w.u16(uint16_t(height));
  w.u32(0x00480000);
  w.u32(0x00480000);
  w.u32(0);
  w.u16(1);  // frame_count
  w.zeros(32);
  w.u16(0x0018);
  w.u16(0xFFFF);
}

Result<std::vector<uint8_t>> build_avc_entry(std::span<const uint8_t> keyframe, uint32_t width,
                                             uint32_t height) {
  auto sets = find_avc_parameter_sets(keyframe);
  if (!sets) return Err(sets.error());
  std::vector<uint8_t> entry;
  BoxWriter w(entry);
  const size_t avc1 = w.open("avc1");
  write_visual_sample_entry_head(w, width, height);
  const size_t avcc = w.open("avcC");
  w.u8(1);
  w.u8(sets->sps[1]);
  w.u8(sets->sps[2]);
  w.u8(sets->sps[3]);
  w.u8(0xFF);
  w.u8(0xE1);
  w.u16(uint16_t(sets->sps.size()));
  w.bytes(sets->sps);
  w.u8(1);
  w.u16(uint16_t(sets->pps.size()));
  w.bytes(sets->pps);
  w.close(avcc);
  w.close(avc1);
  return entry;
}

Result<std::vector<uint8_t>> build_av1_entry(std::span<const uint8_t> keyframe, bool ten_bit,
                                             uint32_t width, uint32_t height) {
  const auto seq = find_av1_sequence_header(keyframe);
  if (!seq) return Err("first keyframe has no AV1 sequence header");
  std::vector<uint8_t> entry;
  BoxWriter w(entry);
  const size_t av01 = w.open("av01");
  write_visual_sample_entry_head(w, width, height);
  const size_t av1c = w.open("av1C");
  w.u8(0x81);
  w.u8(seq->first_payload_byte ? uint8_t((*seq->first_payload_byte & 0xE0) | 0x0D) : 0x0D);
  w.u8(ten_bit ? 0x4C : 0x0C);
  w.u8(0);
  w.bytes(seq->obu);
  if (!w.close(av1c) || !w.close(av01)) return Err(too_large("sequence header", seq->obu.size()));
  return entry;
}

void write_opus_entry(BoxWriter& w) {
  const size_t opus = w.open("Opus");
  w.zeros(6);
  w.u16(1);
  w.zeros(8);
  w.u16(2);   // channelcount
  w.u16(16);  // samplesize
  w.u16(0);
  w.u16(0);
  w.u32(0xBB800000);
  const size_t dops = w.open("dOps");
  w.u8(0);
  w.u8(2);
  w.u16(312);
  w.u32(48000);
  w.u16(0);
  w.u8(0);
  w.close(dops);
  w.close(opus);
}

// --- moov -----------------------------------------------------------------------------------

struct TrackHeader {
  uint32_t track_id = 0;
  bool video = false;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string_view handler_name;
};

void write_tkhd(BoxWriter& w, const TrackHeader& t, uint32_t duration_ms) {
  const size_t at = w.open_full("tkhd", 0, 7);
  w.u32(0);
  w.u32(0);
  w.u32(t.track_id);
  w.u32(0);
  w.u32(duration_ms);
  w.zeros(8);
  w.u16(0);  // layer
  w.u16(0);  // alternate_group
  w.u16(t.width == 0 ? 0x0100 : 0);
  w.u16(0);
  w.matrix();
  w.u32((t.width & 0xFFFF) << 16);
  w.u32((t.height & 0xFFFF) << 16);
  w.close(at);
}

void write_mdhd(BoxWriter& w, uint32_t timescale, uint32_t duration) {
  const size_t at = w.open_full("mdhd", 0, 0);
  w.u32(0);
  w.u32(0);
  w.u32(timescale);
  w.u32(duration);
  w.u16(kLanguageUnd);
  w.u16(0);
  w.close(at);
}

void write_hdlr(BoxWriter& w, const char (&handler)[5], std::string_view name) {
  const size_t at = w.open_full("hdlr", 0, 0);
  w.u32(0);
  w.fourcc(handler);
  w.zeros(12);
  w.bytes({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
  w.u8(0);
  w.close(at);
}

void write_dinf(BoxWriter& w) {
  const size_t dinf = w.open("dinf");
  const size_t dref = w.open_full("dref", 0, 0);
  w.u32(1);
  const size_t url = w.open_full("url ", 0, 1);
  w.close(url);
  w.close(dref);
  w.close(dinf);
}

void write_empty_table(BoxWriter& w, const char (&type)[5]) {
  const size_t at = w.open_full(type, 0, 0);
  w.u32(0);  // entry_count
  w.close(at);
}

template <class EntryFn>
void write_stbl(BoxWriter& w, EntryFn&& write_entry) {
  const size_t stbl = w.open("stbl");
  const size_t stsd = w.open_full("stsd", 0, 0);
  w.u32(1);
  write_entry(w);
  w.close(stsd);
  write_empty_table(w, "stts");
  write_empty_table(w, "stsc");
  write_empty_table(w, "stco");
  const size_t stsz = w.open_full("stsz", 0, 0);
  w.u32(0);
  w.u32(0);
  w.close(stsz);
  w.close(stbl);
}

template <class EntryFn>
void write_trak(BoxWriter& w, const TrackHeader& t, uint32_t duration_ms,
                uint32_t media_duration, EntryFn&& write_entry) {
  const size_t trak = w.open("trak");
  write_tkhd(w, t, duration_ms);
  const size_t mdia = w.open("mdia");
  write_mdhd(w, t.video ? kVideoTimescale : kAudioTimescale, media_duration);
  if (t.video) {
    write_hdlr(w, "vide", t.handler_name);
  } else {
    write_hdlr(w, "soun", t.handler_name);
  }
  const size_t minf = w.open("minf");
  if (t.video) {
    const size_t vmhd = w.open_full("vmhd", 0, 1);
    w.u16(0);
    w.zeros(6);
    w.close(vmhd);
  } else {
    const size_t smhd = w.open_full("smhd", 0, 0);
    w.u16(0);
    w.u16(0);
    w.close(smhd);
  }
  write_dinf(w);
  write_stbl(w, write_entry);
  w.close(minf);
  w.close(mdia);
  w.close(trak);
}

void write_trex(BoxWriter& w, uint32_t track_id, uint32_t duration, uint32_t flags) {
  const size_t at = w.open_full("trex", 0, 0);
  w.u32(track_id);
  w.u32(1);
  w.u32(duration);
  w.u32(0);
  w.u32(flags);
  w.close(at);
}

Status write_moov(BoxWriter& w, const ClipMuxInput& in, std::span<const uint8_t> video_entry,
                  uint32_t frame_us, uint32_t duration_ms) {
  const uint64_t video_media = uint64_t(duration_ms) * 1000;
  const uint64_t audio_media = uint64_t(duration_ms) * 48;
  if (video_media > kU32Max) return Err(too_large("video media duration", video_media));
  const size_t moov = w.open("moov");
  const size_t mvhd = w.open_full("mvhd", 0, 0);
  w.u32(0);
  w.u32(0);
  w.u32(1000);
  w.u32(duration_ms);
  w.u32(0x00010000);
  w.u16(0x0100);
  w.zeros(10);
  w.matrix();
  w.zeros(24);
  w.u32(uint32_t(in.audio_tracks.size() + 2));
  w.close(mvhd);

  write_trak(w, TrackHeader{1, true, in.width, in.height, "Vedur Video"}, duration_ms,
             uint32_t(video_media), [&](BoxWriter& bw) { bw.bytes(video_entry); });
  for (size_t i = 0; i < in.audio_tracks.size(); ++i) {
    write_trak(w, TrackHeader{uint32_t(i + 2), false, 0, 0, in.audio_tracks[i].name},
               duration_ms, uint32_t(audio_media), [](BoxWriter& bw) { write_opus_entry(bw); });
  }

  const size_t mvex = w.open("mvex");
  write_trex(w, 1, frame_us, kNonSyncSampleFlags);
  for (size_t i = 0; i < in.audio_tracks.size(); ++i) {
    write_trex(w, uint32_t(i + 2), kOpusFrameTicks, kSyncSampleFlags);
  }
  w.close(mvex);
  if (!w.close(moov)) return Err(too_large("moov size", *w.oversized()));
  return Ok();
}

// --- fragments ------------------------------------------------------------------------------

enum class SampleForm { Unchanged, AnnexB, Av1 };

// A video sample as it goes into the mdat: its payload pieces (H.264: NAL units, each written
// behind a 4-byte length) and the byte count written.
struct PreparedSample {
  size_t first_piece = 0;
  size_t piece_count = 0;
  uint64_t size = 0;
  uint32_t duration = 0;
  uint32_t flags = 0;
};

struct AudioRun {
  size_t track = 0;
  size_t first = 0;
  size_t count = 0;
  uint64_t bytes = 0;
  uint64_t decode_time = 0;
};

uint64_t audio_decode_time(uint64_t ts_us) {
  // Nearest 48 kHz tick: (ts * 48,000 + 500,000) / 1,000,000 = (12 ts + 125) / 250, split so
  // that no clip time overflows the product.
  return (ts_us / 250) * 12 + ((ts_us % 250) * 12 + 125) / 250;
}

}  // namespace

uint32_t clip_frame_interval_us(uint32_t fps) { return 1'000'000u / (fps == 0 ? 1u : fps); }

std::vector<std::span<const uint8_t>> split_annexb_nals(std::span<const uint8_t> au) {
  std::vector<std::span<const uint8_t>> nals;
  const uint8_t* base = au.data();
  const size_t n = au.size();
  size_t scan = 0;                      // where the sequential scan stands
  std::optional<size_t> unit_start;     // end of the last start code
  while (n >= 3 && scan + 3 <= n) {
    // The next 00 00 01 at or after `scan`, found through its 01 byte.
    const void* one = std::memchr(base + scan + 2, 0x01, n - scan - 2);
    if (!one) break;
    const size_t at_one = size_t(static_cast<const uint8_t*>(one) - base);
    const size_t q = at_one - 2;
    if (base[q] != 0 || base[q + 1] != 0) {
      scan = q + 1;
      continue;
    }
    // A zero just before it, still inside the scan, makes it a 4-byte code found one earlier.
    const size_t code_start = (q > scan && base[q - 1] == 0) ? q - 1 : q;
    if (unit_start) nals.emplace_back(base + *unit_start, code_start - *unit_start);
    unit_start = at_one + 1;
    scan = at_one + 1;
  }
  if (unit_start) nals.emplace_back(base + *unit_start, n - *unit_start);
  return nals;
}

Result<std::vector<uint8_t>> write_clip_mp4(const ClipMuxInput& in) {
  if (in.video.empty()) return Err("no video frames buffered");
  if (!in.video.front().keyframe) return Err("window does not start at a keyframe");

  // Sample entry and the form the samples take in the file.
  std::vector<uint8_t> built_entry;
  std::span<const uint8_t> entry;
  SampleForm form = SampleForm::Unchanged;
  const auto first = bytes_of(in.video.front().data);
  if (const auto* given = std::get_if<VideoEntryGiven>(&in.video_entry)) {
    entry = given->entry;
  } else {
    const auto& from = std::get<VideoEntryFromKeyframe>(in.video_entry);
    auto built = from.h264 ? build_avc_entry(first, in.width, in.height)
                           : build_av1_entry(first, from.ten_bit, in.width, in.height);
    if (!built) return Err(built.error());
    built_entry = std::move(*built);
    entry = built_entry;
    form = from.h264 ? SampleForm::AnnexB : SampleForm::Av1;
  }

  const uint32_t frame_us = clip_frame_interval_us(in.fps);
  const uint64_t last_ts = in.video.back().timestamp_us;
  if (last_ts > std::numeric_limits<uint64_t>::max() - frame_us) {
    return Err(too_large("clip duration in microseconds", last_ts, 64));
  }
  const uint64_t duration_ms64 = (last_ts + frame_us) / 1000;
  if (duration_ms64 > kU32Max) return Err(too_large("clip duration in milliseconds", duration_ms64));
  const uint32_t duration_ms = uint32_t(duration_ms64);

  uint64_t payload = 0;
  for (const auto& s : in.video) payload += bytes_of(s.data).size() + 16;
  for (const auto& t : in.audio_tracks) {
    for (const auto& p : t.packets) payload += bytes_of(p.data).size() + 4;
  }

  std::vector<uint8_t> out;
  out.reserve(size_t(payload + 4096 + entry.size() + in.audio_tracks.size() * 1024));
  BoxWriter w(out);

  const size_t ftyp = w.open("ftyp");
  w.fourcc("isom");
  w.u32(0x200);
  w.fourcc("isom");
  w.fourcc("iso2");
  w.fourcc("mp41");
  w.close(ftyp);

  if (auto moov = write_moov(w, in, entry, frame_us, duration_ms); !moov) return Err(moov.error());

  // Keyframe positions, then the sample count: fragment j is [keys[j], keys[j + 1]).
  std::vector<size_t> keys;
  for (size_t i = 0; i < in.video.size(); ++i) {
    if (in.video[i].keyframe) keys.push_back(i);
  }
  keys.push_back(in.video.size());

  std::vector<size_t> cursors(in.audio_tracks.size(), 0);
  std::vector<PreparedSample> samples;
  std::vector<std::span<const uint8_t>> pieces;
  std::vector<AudioRun> runs;
  std::vector<size_t> offset_fields;  // positions of trun data_offset fields in `out`

  for (size_t frag = 0; frag + 1 < keys.size(); ++frag) {
    const uint64_t sequence = frag + 1;
    if (sequence > kU32Max) return Err(too_large("fragment sequence number", sequence));
    const size_t begin = keys[frag];
    const size_t end = keys[frag + 1];
    const uint64_t end_time =
        end < in.video.size() ? in.video[end].timestamp_us : last_ts + frame_us;

    // Video samples of the fragment.
    samples.clear();
    pieces.clear();
    uint64_t video_bytes = 0;
    for (size_t i = begin; i < end; ++i) {
      const auto& s = in.video[i];
      PreparedSample p;
      const uint64_t next_ts = i + 1 < in.video.size() ? in.video[i + 1].timestamp_us
                                                       : s.timestamp_us + frame_us;
      const uint64_t duration = next_ts > s.timestamp_us ? next_ts - s.timestamp_us : 1;
      if (duration > kU32Max) return Err(too_large("video sample duration", duration));
      p.duration = uint32_t(duration);
      p.flags = s.keyframe ? kSyncSampleFlags : kNonSyncSampleFlags;
      p.first_piece = pieces.size();
      const auto data = bytes_of(s.data);
      switch (form) {
        case SampleForm::Unchanged:
          pieces.push_back(data);
          p.size = data.size();
          break;
        case SampleForm::Av1: {
          const bool td = data.size() >= 2 && (data[0] & 0x7A) == 0x12 && data[1] == 0;
          pieces.push_back(td ? data.subspan(2) : data);
          p.size = pieces.back().size();
          break;
        }
        case SampleForm::AnnexB:
          for (const auto nal : split_annexb_nals(data)) {
            if (nal.empty()) continue;
            const uint8_t type = nal[0] & 0x1F;
            if (type == 7 || type == 8 || type == 9) continue;
            if (nal.size() > kU32Max) return Err(too_large("NAL unit length", nal.size()));
            pieces.push_back(nal);
            p.size += 4 + nal.size();
          }
          break;
      }
      p.piece_count = pieces.size() - p.first_piece;
      if (p.size > kU32Max) return Err(too_large("video sample size", p.size));
      video_bytes += p.size;
      samples.push_back(p);
    }

    // Audio packets earlier than the fragment's end, from each track's cursor on.
    runs.clear();
    uint64_t audio_bytes = 0;
    for (size_t t = 0; t < in.audio_tracks.size(); ++t) {
      const auto& packets = in.audio_tracks[t].packets;
      size_t& cursor = cursors[t];
      if (cursor >= packets.size() || packets[cursor].ts_us >= end_time) continue;
      AudioRun run{t, cursor, 0, 0, audio_decode_time(packets[cursor].ts_us)};
      while (cursor < packets.size() && packets[cursor].ts_us < end_time) {
        run.bytes += bytes_of(packets[cursor].data).size();
        ++cursor;
        ++run.count;
      }
      audio_bytes += run.bytes;
      runs.push_back(run);
    }

    // moof, with the data offsets patched once its size is known.
    const size_t moof = w.size();
    offset_fields.clear();
    w.open("moof");
    const size_t mfhd = w.open_full("mfhd", 0, 0);
    w.u32(uint32_t(sequence));
    w.close(mfhd);
    {
      const size_t traf = w.open("traf");
      const size_t tfhd = w.open_full("tfhd", 0, 0x020000);
      w.u32(1);
      w.close(tfhd);
      const size_t tfdt = w.open_full("tfdt", 1, 0);
      w.u64(in.video[begin].timestamp_us);
      w.close(tfdt);
      const size_t trun = w.open_full("trun", 0, 0x000701);
      w.u32(uint32_t(samples.size()));
      offset_fields.push_back(w.size());
      w.u32(0);
      for (const auto& p : samples) {
        w.u32(p.duration);
        w.u32(uint32_t(p.size));
        w.u32(p.flags);
      }
      w.close(trun);
      w.close(traf);
    }
    for (const auto& run : runs) {
      const auto& packets = in.audio_tracks[run.track].packets;
      const size_t traf = w.open("traf");
      const size_t tfhd = w.open_full("tfhd", 0, 0x020028);
      w.u32(uint32_t(run.track + 2));
      w.u32(kOpusFrameTicks);
      w.u32(kSyncSampleFlags);
      w.close(tfhd);
      const size_t tfdt = w.open_full("tfdt", 1, 0);
      w.u64(run.decode_time);
      w.close(tfdt);
      const size_t trun = w.open_full("trun", 0, 0x000201);
      w.u32(uint32_t(run.count));
      offset_fields.push_back(w.size());
      w.u32(0);
      for (size_t i = run.first; i < run.first + run.count; ++i) {
        const uint64_t size = bytes_of(packets[i].data).size();
        if (size > kU32Max) return Err(too_large("audio packet size", size));
        w.u32(uint32_t(size));
      }
      w.close(trun);
      w.close(traf);
    }
    if (!w.close(moof)) return Err(too_large("moof size", *w.oversized()));
    const uint64_t moof_size = w.size() - moof;

    uint64_t offset = moof_size + 8;
    if (offset > kU32Max) return Err(too_large("data offset", offset));
    w.patch_u32(offset_fields[0], uint32_t(offset));
    offset += video_bytes;
    for (size_t r = 0; r < runs.size(); ++r) {
      if (offset > kU32Max) return Err(too_large("data offset", offset));
      w.patch_u32(offset_fields[r + 1], uint32_t(offset));
      offset += runs[r].bytes;
    }

    const uint64_t mdat_size = 8 + video_bytes + audio_bytes;
    if (mdat_size > kU32Max) return Err(too_large("mdat size", mdat_size));
    w.u32(uint32_t(mdat_size));
    w.fourcc("mdat");
    for (const auto& p : samples) {
      for (size_t k = p.first_piece; k < p.first_piece + p.piece_count; ++k) {
        if (form == SampleForm::AnnexB) w.u32(uint32_t(pieces[k].size()));
        w.bytes(pieces[k]);
      }
    }
    for (const auto& run : runs) {
      const auto& packets = in.audio_tracks[run.track].packets;
      for (size_t i = run.first; i < run.first + run.count; ++i) w.bytes(bytes_of(packets[i].data));
    }
  }
  return out;
}

}  // namespace vedur::capture::clips
