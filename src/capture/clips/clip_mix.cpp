#include "capture/clips/clip_mix.h"

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include <opus/opus.h>

#include "capture/clips/clip_request.h"
#include "capture/clips/mp4_boxes.h"
#include "core/log.h"

namespace vedur::capture::clips {

namespace {

using u128 = ClipU128;

constexpr int kMixFrame = 960;  // samples per channel in 20 ms at 48 kHz
constexpr size_t kMixValues = 2 * kMixFrame;
constexpr int kMixMaxPacket = 4096;

struct MixDecoderFree {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};
struct MixEncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};


std::string_view mix_trim(std::string_view piece) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!piece.empty() && space(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && space(piece.back())) piece.remove_suffix(1);
  return piece;
}

// Reads consecutive big-endian 32-bit fields, failing with the reader's text.
struct MixCursor {
  Bytes data;
  uint64_t pos;
  Result<uint32_t> next() {
    auto v = read_be_u32(data, pos);
    if (v) pos += 4;
    return v;
  }
};

// The samples of every traf of one moof, appended to the video list or an audio track.
struct MixSink {
  const std::vector<MoovTrack>& tracks;
  const MoovTrack& video_track;
  std::vector<ClipVideoSample>& video;
  std::vector<ClipAudioTrack>& audio;  // one per non-video track, in track order
  uint64_t budget;                    // bytes of body not yet spent on samples
};

Status mix_read_traf(Bytes data, const BoxHeader& moof, const BoxHeader& traf, MixSink& sink) {
  const uint64_t size = data.size();
  auto tfhd = find_required_child(data, traf, "tfhd", "traf missing tfhd");
  if (!tfhd) return Err(tfhd.error());
  if (tfhd->payload_start > size || size - tfhd->payload_start < 8) return Err("unexpected end of file");
  const uint32_t tf = *read_be_u32(data, tfhd->payload_start) & 0xFFFFFF;
  if (!(tf & 0x020000) || (tf & 0x000001)) return Err("unsupported tfhd data base");
  const uint32_t track_id = *read_be_u32(data, tfhd->payload_start + 4);
  size_t index = sink.tracks.size();
  for (size_t i = 0; i < sink.tracks.size(); ++i) {
    if (sink.tracks[i].track_id == track_id) {
      index = i;
      break;
    }
  }
  if (index == sink.tracks.size()) return Err("traf for unknown track");
  const MoovTrack& track = sink.tracks[index];
  uint32_t def_duration = track.default_sample_duration;
  uint32_t def_size = 0;
  uint32_t def_flags = track.default_sample_flags;
  MixCursor tc{data, tfhd->payload_start + 8};
  if (tf & 0x000002) tc.pos += 4;
  for (auto [bit, slot] : {std::pair{0x000008u, &def_duration}, std::pair{0x000010u, &def_size},
                           std::pair{0x000020u, &def_flags}}) {
    if (!(tf & bit)) continue;
    auto v = tc.next();
    if (!v) return Err(v.error());
    *slot = *v;
  }

  auto tfdt = find_required_child(data, traf, "tfdt", "traf missing tfdt");
  if (!tfdt) return Err(tfdt.error());
  if (tfdt->payload_start >= size) return Err("truncated tfdt");
  u128 decode = 0;
  if (data[tfdt->payload_start] == 1) {
    auto t = read_be_u64(data, tfdt->payload_start + 4);
    if (!t) return Err(t.error());
    decode = *t;
  } else {
    auto t = read_be_u32(data, tfdt->payload_start + 4);
    if (!t) return Err(t.error());
    decode = *t;
  }

  auto trun = find_required_child(data, traf, "trun", "traf missing trun");
  if (!trun) return Err(trun.error());
  MixCursor rc{data, trun->payload_start};
  auto word = rc.next();
  if (!word) return Err(word.error());
  const uint32_t f = *word & 0xFFFFFF;
  auto count = rc.next();
  if (!count) return Err(count.error());
  if (!(f & 0x000001)) return Err("trun without data offset");
  auto offset_word = rc.next();
  if (!offset_word) return Err(offset_word.error());
  const auto data_offset = static_cast<int32_t>(*offset_word);
  uint32_t first_flags = def_flags;
  if (f & 0x000004) {
    auto v = rc.next();
    if (!v) return Err(v.error());
    first_flags = *v;
  }
  if (data_offset < 0 && moof.start < static_cast<uint64_t>(-static_cast<int64_t>(data_offset))) {
    return Err("negative data offset");
  }
  uint64_t at = data_offset < 0 ? moof.start - static_cast<uint64_t>(-static_cast<int64_t>(data_offset))
                                : moof.start + static_cast<uint64_t>(data_offset);
  const bool is_video = &track == &sink.video_track;
  ClipAudioTrack* audio = nullptr;
  if (!is_video) {
    size_t audio_index = 0;
    for (size_t i = 0; i < index; ++i) {
      if (&sink.tracks[i] != &sink.video_track) ++audio_index;
    }
    audio = &sink.audio[audio_index];
  }
  const uint32_t timescale = std::max<uint32_t>(1, track.timescale);
  for (uint32_t s = 0; s < *count; ++s) {
    uint32_t duration = def_duration, sample_size = def_size, flags = s == 0 ? first_flags : def_flags;
    for (auto [bit, slot] : {std::pair{0x000100u, &duration}, std::pair{0x000200u, &sample_size},
                             std::pair{0x000400u, &flags}}) {
      if (!(f & bit)) continue;
      auto v = rc.next();
      if (!v) return Err(v.error());
      *slot = *v;
    }
    if (f & 0x000800) {
      auto v = rc.next();
      if (!v) return Err(v.error());
    }
    if (at > size || size - at < sample_size) return Err("sample overruns file");
    // Every sample spends at least one byte of the body, so a count cannot outgrow it.
    const uint64_t cost = std::max<uint64_t>(1, sample_size);
    if (cost > sink.budget) return Err("sample overruns file");
    sink.budget -= cost;
    const u128 ts = (decode * 1000000 + timescale / 2) / timescale;
    if (ts > UINT64_MAX) return Err("sample time overflow");
    // An empty sample shares no buffer.
    SharedBytes bytes = sample_size == 0 ? SharedBytes{}
                                         : share_bytes(std::vector<uint8_t>(
                                               data.begin() + static_cast<std::ptrdiff_t>(at),
                                               data.begin() + static_cast<std::ptrdiff_t>(at + sample_size)));
    if (is_video) {
      sink.video.push_back({std::move(bytes), static_cast<uint64_t>(ts), !(flags & 0x00010000)});
    } else {
      audio->packets.push_back({std::move(bytes), static_cast<uint64_t>(ts)});
    }
    decode += duration;
    at += sample_size;
  }
  return Ok();
}

// The writer declares every audio track as 20 ms Opus at 48 kHz (its own Opus sample entry,
// 960 ticks a packet), and the mix decodes 20 ms frames: a kept track must be just that.
// Anything else would come out relabelled (AAC under an Opus entry) or retimed (a 60 ms packet
// stamped 20 ms after the one before), so it is refused with the reason.
Status mix_check_opus_track(const MoovTrack& track, const ClipAudioTrack& audio, size_t number) {
  auto refuse = [&](const std::string& why) -> Status {
    return Errf("kept audio track {} (\"{}\") is not 20 ms Opus: {}", number, track.name, why);
  };
  Bytes entry = track.sample_entry;
  auto header = read_box_header(entry, 0, entry.size());
  if (!header || !*header) return refuse("it has no sample entry");
  if (!(*header)->is("Opus")) {
    std::string type;
    for (char c : (*header)->box_type) type += (c >= 0x20 && c < 0x7F) ? c : '?';
    return refuse(fmt::format("its samples are \"{}\"", type));
  }
  // The audio sample entry's own fields take 28 bytes; its boxes follow.
  auto dops = find_child_box(entry, (*header)->payload_start + 28, (*header)->end, "dOps");
  if (!dops || !*dops) return refuse("its sample entry has no dOps box");
  const uint64_t p = (*dops)->payload_start;
  if ((*dops)->end < p + 11) return refuse("its dOps box is cut short");
  if (const uint8_t family = entry[p + 10]; family != 0) {
    return refuse(fmt::format("its channels are mapped with family {}", family));
  }
  for (size_t k = 0; k < audio.packets.size(); ++k) {
    const auto bytes = bytes_of(audio.packets[k].data);
    if (bytes.empty()) continue;  // a slot with nothing to say
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) return refuse(fmt::format("packet {} is too large", k));
    const int samples = opus_packet_get_nb_samples(bytes.data(), static_cast<opus_int32>(bytes.size()), 48000);
    if (samples < 0) return refuse(fmt::format("packet {} is not an Opus packet ({})", k, opus_strerror(samples)));
    if (samples != kMixFrame) {
      return refuse(fmt::format("packet {} lasts {} ms", k, fmt::to_string(samples / 48.0)));
    }
  }
  return Ok();
}

Result<ClipAudioTrack> mix_decode_sum_encode(const std::vector<const ClipAudioTrack*>& kept) {
  size_t n = 0;
  for (const auto* t : kept) n = std::max(n, t->packets.size());
  std::vector<std::unique_ptr<OpusDecoder, MixDecoderFree>> decoders;
  for (size_t i = 0; i < kept.size(); ++i) {
    int err = OPUS_OK;
    OpusDecoder* d = opus_decoder_create(48000, 2, &err);
    if (d == nullptr || err != OPUS_OK) {
      if (d != nullptr) opus_decoder_destroy(d);
      return Errf("Opus decoder: {}", opus_strerror(err));
    }
    decoders.emplace_back(d);
  }
  int err = OPUS_OK;
  std::unique_ptr<OpusEncoder, MixEncoderFree> encoder(
      opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err));
  if (!encoder || err != OPUS_OK) return Errf("Opus encoder: {}", opus_strerror(err));
  opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(128000));

  std::vector<float> decoded(kMixValues), mix(kMixValues);
  std::vector<uint8_t> packet(kMixMaxPacket);
  ClipAudioTrack out{std::string(kMixedTrackName), {}};
  out.packets.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    std::fill(mix.begin(), mix.end(), 0.0f);
    std::optional<uint64_t> ts;
    for (size_t t = 0; t < kept.size(); ++t) {
      if (k >= kept[t]->packets.size()) continue;
      const ClipAudioPacket& in = kept[t]->packets[k];
      const auto in_bytes = bytes_of(in.data);
      if (!ts) ts = in.ts_us;
      if (in_bytes.empty()) continue;
      if (in_bytes.size() > static_cast<size_t>(INT32_MAX)) return Err("Opus decode: packet too large");
      const int got = opus_decode_float(decoders[t].get(), in_bytes.data(), static_cast<opus_int32>(in_bytes.size()),
                                        decoded.data(), kMixFrame, 0);
      if (got < 0) return Errf("Opus decode: {}", opus_strerror(got));
      const size_t values = std::min(static_cast<size_t>(got) * 2, kMixValues);
      for (size_t i = 0; i < values; ++i) mix[i] += decoded[i];
    }
    for (float& v : mix) v = std::clamp(v, -1.0f, 1.0f);
    const int bytes = opus_encode_float(encoder.get(), mix.data(), kMixFrame, packet.data(), kMixMaxPacket);
    if (bytes < 0) return Errf("Opus encode: {}", opus_strerror(bytes));
    out.packets.push_back({share_bytes(std::vector<uint8_t>(packet.begin(), packet.begin() + bytes)), ts.value_or(0)});
  }
  return out;
}

}  // namespace

Result<std::vector<bool>> parse_keep_header(const os::shell::Headers& headers) {
  auto value = clip_printable_header(headers, "x-keep");
  if (!value) return Err("missing x-keep header");
  std::vector<bool> flags;
  std::string_view rest = *value;
  while (true) {
    const size_t comma = rest.find(',');
    flags.push_back(mix_trim(rest.substr(0, comma)) == "1");
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return flags;
}

Result<MixedClip> mix_clip_content(std::span<const uint8_t> data, const os::shell::Headers& headers) {
  auto keep = parse_keep_header(headers);
  if (!keep) return Err(keep.error());
  auto moov = find_moov(data);
  if (!moov) return Err(moov.error());

  std::vector<BoxHeader> moofs;
  for (uint64_t pos = 0;;) {
    auto box = read_box_header(data, pos, data.size());
    if (!box) return Err(box.error());
    if (!*box) break;
    if ((*box)->is("moof")) moofs.push_back(**box);
    pos = (*box)->end;
  }

  auto tracks = parse_moov(data, moov->payload_start, moov->end);
  if (!tracks) return Err(tracks.error());
  const MoovTrack* video_track = nullptr;
  for (const auto& t : *tracks) {
    if (t.is_video) {
      video_track = &t;
      break;
    }
  }
  if (video_track == nullptr) return Err("no video track");
  std::vector<ClipAudioTrack> audio;
  std::vector<const MoovTrack*> audio_meta;
  for (const auto& t : *tracks) {
    if (&t == video_track) continue;
    audio.push_back({t.name, {}});
    audio_meta.push_back(&t);
  }

  MixedClip clip;
  clip.keep = *keep;
  MixSink sink{*tracks, *video_track, clip.input.video, audio, data.size()};
  for (const auto& moof : moofs) {
    for (uint64_t pos = moof.payload_start;;) {
      auto box = read_box_header(data, pos, moof.end);
      if (!box) return Err(box.error());
      if (!*box) break;
      pos = (*box)->end;
      if (!(*box)->is("traf")) continue;
      if (auto s = mix_read_traf(data, moof, **box, sink); !s) return Err(s.error());
    }
  }
  if (clip.input.video.empty()) return Err("no video samples");

  clip.input.video_entry = VideoEntryGiven{video_track->sample_entry};
  clip.input.width = video_track->width;
  clip.input.height = video_track->height;
  const uint64_t d = video_track->default_sample_duration;
  clip.input.fps = d == 0 ? 30 : std::max<uint32_t>(1, static_cast<uint32_t>((1000000 + d / 2) / d));

  std::vector<const ClipAudioTrack*> kept;
  for (size_t i = 0; i < audio.size(); ++i) {
    if (i >= keep->size() || !(*keep)[i]) continue;
    if (auto opus = mix_check_opus_track(*audio_meta[i], audio[i], i + 1); !opus) return Err(opus.error());
    kept.push_back(&audio[i]);
  }
  if (kept.size() == 1) {
    clip.input.audio_tracks.push_back(
        {std::string(kMixedTrackName), std::move(audio[static_cast<size_t>(kept[0] - audio.data())].packets)});
  } else if (kept.size() >= 2) {
    auto mixed = mix_decode_sum_encode(kept);
    if (!mixed) return Err(mixed.error());
    clip.input.audio_tracks.push_back(std::move(*mixed));
  }
  return clip;
}

Result<std::vector<uint8_t>> mix_kept_audio_tracks(const os::shell::Payload& body,
                                                   const os::shell::Headers& headers) {
  auto raw = clip_raw_body(body);
  if (!raw) return Err(raw.error());
  return mix_kept_audio_tracks_bytes(*raw, headers);
}

Result<std::vector<uint8_t>> mix_kept_audio_tracks_bytes(std::span<const uint8_t> body,
                                                         const os::shell::Headers& headers) {
  auto clip = mix_clip_content(body, headers);
  if (!clip) return Err(clip.error());
  auto file = write_clip_mp4(clip->input);
  if (!file) return Err(file.error());
  std::string keep;
  for (size_t i = 0; i < clip->keep.size(); ++i) keep += fmt::format("{}{}", i ? ", " : "", clip->keep[i] ? "true" : "false");
  LOG_INFO(kClipMixLogTarget, "[ClipMix] {} bytes \xe2\x86\x92 {} bytes (keep [{}])", body.size(), file->size(), keep);
  return file;
}

}  // namespace vedur::capture::clips
