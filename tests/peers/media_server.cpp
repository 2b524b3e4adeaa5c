#include "media_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "av1_depacketiser.h"
#include "dd_reader.h"
#include "frame_stamp.h"
#include "h264_depacketiser.h"
#include "loopback_udp.h"
#include "srtp_peer.h"

namespace vedur_peers {

namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The extended value of a 16-bit number nearest to `reference`.
int64_t unwrap16(uint16_t value, int64_t reference) {
  const auto diff = static_cast<int16_t>(static_cast<uint16_t>(value - static_cast<uint16_t>(reference)));
  return reference + diff;
}

// RFC 5761 4: RTCP packet types 192-223 take the place of RTP payload types 64-95.
bool is_rtcp(const std::vector<uint8_t>& d) {
  return d.size() >= 8 && (d[0] >> 6) == 2 && d[1] >= 192 && d[1] <= 223;
}

// Whether the packet opens a picture a decoder can start from.
bool starts_keyframe(const RtpPacket& p, StreamDecoder::Codec codec) {
  if (p.payload.empty()) return false;
  if (codec == StreamDecoder::Codec::Av1) {
    // AV1 aggregation header: Z clear (not a continuation), N set (a new coded video sequence).
    return (p.payload[0] & 0x80) == 0 && (p.payload[0] & 0x08) != 0;
  }
  // RFC 6184: the first NAL unit of the packet is a sequence parameter set or an IDR slice,
  // carried alone, first in a STAP-A, or at the start of an FU-A.
  const uint8_t type = p.payload[0] & 0x1F;
  auto opens = [](uint8_t t) { return t == 7 || t == 5; };
  if (type == 24) return p.payload.size() > 3 && opens(p.payload[3] & 0x1F);
  if (type == 28) return p.payload.size() > 1 && (p.payload[1] & 0x80) && opens(p.payload[1] & 0x1F);
  return opens(type);
}

// The reader's inbox holds at most this much, as a receive buffer would; the thread takes at
// most this many datagrams from it in one pass.
constexpr size_t kInboxBytes = size_t{8} << 20;
constexpr size_t kTakenPerPass = 256;

int64_t steady_us(std::chrono::steady_clock::time_point epoch) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - epoch)
      .count();
}

}  // namespace

struct MediaServer::Layer {
  MediaServerStream ids;
  rtcp::FeedbackReceiver feedback;
  StreamDecoder decoder;
  DdReader dd;
  bool is_main = false;
  uint8_t payload_type = 0;  // the media payload type, given to repaired packets
  // Packets waiting to be put into frames, by extended sequence number.
  std::map<int64_t, RtpPacket> buffer;
  bool started = false;
  int64_t highest = 0;
  int64_t next = 0;  // the next packet a frame needs, once a keyframe was found
  bool need_keyframe = true;
  int64_t hole_seq = -1;  // the missing packet being waited for, and since when
  int64_t hole_since_us = 0;
  int64_t last_pli_us = INT64_MIN;
  std::optional<DecodedPicture> last_picture;
  // Every packet that reached the server, by extended sequence number.
  struct WirePacket {
    uint32_t timestamp = 0;
    bool marker = false;
  };
  std::map<int64_t, WirePacket> wire;

  Layer(MediaServerStream s, rtcp::FeedbackReceiverConfig fc, StreamDecoder::Codec codec, bool main)
      : ids(s), feedback(fc), decoder(codec), is_main(main) {}
};

MediaServer::MediaServer(MediaServerConfig config) : config_(std::move(config)) {
  epoch_ = std::chrono::steady_clock::now();
  rng_ = config_.loss_seed ? config_.loss_seed : 1;
  const LoopbackUdp udp = open_loopback_udp(config_.ipv6);
  fd_ = udp.fd;
  port_ = udp.port;
  if (config_.media_key.has_value() != config_.feedback_key.has_value()) {
    throw std::invalid_argument("media server: both SRTP keys or neither");
  }
  if (config_.media_key) {
    media_srtp_ = std::make_unique<SrtpPeer>(*config_.media_key, SrtpPeer::Direction::Inbound);
    feedback_srtp_ = std::make_unique<SrtpPeer>(*config_.feedback_key, SrtpPeer::Direction::Outbound);
  }
  auto add_layer = [&](const MediaServerStream& s, bool main) {
    rtcp::FeedbackReceiverConfig fc;
    fc.receiver_ssrc = config_.server_ssrc;
    fc.media_ssrc = s.ssrc;
    fc.rtx_ssrc = s.rtx_ssrc;
    // Only the main stream carries transport-wide numbers.
    fc.twcc_ext_id = main ? config_.twcc_ext_id : 0;
    fc.feedback_interval_us = config_.feedback_interval_us;
    fc.report_interval_us = config_.report_interval_us;
    fc.send_nacks = config_.send_nacks;
    fc.nack_retry_us = config_.nack_retry_us;
    fc.max_nacks_per_packet = config_.max_nacks_per_packet;
    layers_.push_back(std::make_unique<Layer>(s, fc, config_.codec, main));
  };
  add_layer(config_.main, true);
  for (const auto& r : config_.rungs) add_layer(r, false);
  reader_ = std::thread([this] { read_socket(); });
  thread_ = std::thread([this] { run(); });
}

MediaServer::~MediaServer() {
  reader_stop_ = true;
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  inbox_changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string MediaServer::address() const {
  return (config_.ipv6 ? std::string("[::1]:") : std::string("127.0.0.1:")) + std::to_string(port_);
}

void MediaServer::set_loss_percent(double percent, bool also_rtx) {
  std::lock_guard lock(mutex_);
  loss_percent_ = std::clamp(percent, 0.0, 100.0);
  loss_on_rtx_ = also_rtx;
}

void MediaServer::lose_burst(size_t packets) {
  std::lock_guard lock(mutex_);
  burst_left_ += packets;
}

void MediaServer::set_delay(std::chrono::microseconds delay, std::chrono::microseconds ramp_per_second,
                            std::chrono::microseconds max_delay) {
  std::lock_guard lock(mutex_);
  delay_base_us_ = delay.count();
  delay_ramp_us_per_s_ = ramp_per_second.count();
  delay_max_us_ = max_delay.count();
  delay_from_us_ = steady_us(epoch_);
}

void MediaServer::request_keyframe(uint32_t ssrc) {
  std::lock_guard lock(mutex_);
  pli_now_.push_back({ssrc, false});
}

void MediaServer::request_tampered_keyframe(uint32_t ssrc) {
  std::lock_guard lock(mutex_);
  pli_now_.push_back({ssrc, true});
}

void MediaServer::tamper_next_feedback() {
  std::lock_guard lock(mutex_);
  tamper_next_ = true;
}

MediaServerCounts MediaServer::counts() const {
  std::lock_guard lock(mutex_);
  return counts_locked();
}

bool MediaServer::drained() const {
  // Under the lock the thread holds while it handles what it took from the inbox.
  std::lock_guard lock(mutex_);
  return socket_empty_locked();
}

bool MediaServer::socket_empty_locked() const {
  std::lock_guard inbox(inbox_mutex_);
  int waiting = 0;
  return inbox_.empty() && ::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting == 0;
}

WireSummary MediaServer::wire(uint32_t ssrc) const {
  std::lock_guard lock(mutex_);
  WireSummary w;
  for (const auto& l : layers_) {
    if (l->ids.ssrc != ssrc) continue;
    const Layer::WirePacket* last = nullptr;
    int64_t last_seq = 0;
    for (const auto& [seq, p] : l->wire) {
      ++w.packets;
      w.markers += p.marker;
      if (!last) {
        w.frames = 1;
      } else {
        w.missing += static_cast<uint64_t>(seq - last_seq - 1);
        // RTP timestamps compared as 32-bit serial numbers.
        const auto step = static_cast<int32_t>(p.timestamp - last->timestamp);
        const bool next_in_row = seq == last_seq + 1;
        const char* fault = nullptr;
        if (step < 0) {
          fault = "went back";
        } else if (step == 0 && last->marker) {
          fault = "repeated after a frame's last packet";
        } else if (step > 0 && next_in_row && !last->marker) {
          fault = "changed inside a frame";
        }
        if (fault && w.order_faults.size() < 8) {
          w.order_faults.push_back("sequence " + std::to_string(seq) + ": timestamp " + fault + " (" +
                                   std::to_string(last->timestamp) + " then " + std::to_string(p.timestamp) + ")");
        }
        if (step != 0) ++w.frames;
      }
      last = &p;
      last_seq = seq;
    }
  }
  return w;
}

uint64_t MediaServer::dropped_datagrams() const {
  std::lock_guard inbox(inbox_mutex_);
  return inbox_drops_ + loopback_udp_drops(config_.ipv6, port_);
}

MediaServerCounts MediaServer::counts_locked() const {
  MediaServerCounts c = counts_;
  c.main_feedback = layers_.front()->feedback.stats();
  for (const auto& l : layers_) c.waiting_packets += l->buffer.size();
  return c;
}

std::vector<ReceivedFrame> MediaServer::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<ReceivedFrame> MediaServer::frames(uint32_t ssrc) const {
  std::lock_guard lock(mutex_);
  std::vector<ReceivedFrame> out;
  for (const auto& f : frames_) {
    if (f.ssrc == ssrc) out.push_back(f);
  }
  return out;
}

std::optional<DecodedPicture> MediaServer::last_picture(uint32_t ssrc) const {
  std::lock_guard lock(mutex_);
  for (const auto& l : layers_) {
    if (l->ids.ssrc == ssrc) return l->last_picture;
  }
  return std::nullopt;
}

bool MediaServer::wait_until(
    const std::function<bool(const MediaServerCounts&, const std::vector<ReceivedFrame>&)>& done,
    std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (done(counts_locked(), frames_)) return true;
    if (changed_.wait_until(lock, until) == std::cv_status::timeout) return done(counts_locked(), frames_);
  }
}

bool MediaServer::drain(std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // The pass under way may have looked at the socket before this call; the one after it starts
  // later.
  const uint64_t from = passes_ + 2;
  return changed_.wait_until(lock, until, [&] { return passes_ >= from && last_pass_drained_; });
}

// --- the thread -------------------------------------------------------------------------------

void MediaServer::read_socket() {
  std::vector<uint8_t> buf(2048);
  sockaddr_storage from{};
  while (!reader_stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2) <= 0) continue;
    bool took = false;
    {
      std::lock_guard lock(inbox_mutex_);
      // Everything that is waiting, in arrival order.
      for (;;) {
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        if (inbox_bytes_ + size_t(n) > kInboxBytes) {
          ++inbox_drops_;
          continue;
        }
        inbox_bytes_ += size_t(n);
        inbox_.push_back(Arrival{std::vector<uint8_t>(buf.begin(), buf.begin() + n),
                                 std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&from),
                                                      reinterpret_cast<uint8_t*>(&from) + len),
                                 steady_us(epoch_)});
        took = true;
      }
    }
    if (took) inbox_changed_.notify_all();
  }
}

void MediaServer::run() {
  std::vector<Arrival> taken;
  for (;;) {
    {
      std::unique_lock inbox(inbox_mutex_);
      inbox_changed_.wait_for(inbox, std::chrono::milliseconds(2), [&] { return !inbox_.empty(); });
    }
    std::lock_guard lock(mutex_);
    if (stop_) return;
    {
      // A few at a time, so that a long backlog neither keeps the counts from a reader nor the
      // stop from the thread.
      std::lock_guard inbox(inbox_mutex_);
      while (!inbox_.empty() && taken.size() < kTakenPerPass) {
        inbox_bytes_ -= inbox_.front().datagram.size();
        taken.push_back(std::move(inbox_.front()));
        inbox_.pop_front();
      }
    }
    const int64_t now = steady_us(epoch_);
    for (auto& a : taken) {
      peer_addr_ = std::move(a.from);
      ++counts_.datagrams;
      take(std::move(a.datagram), a.at_us);
    }
    taken.clear();
    // Held packets whose delay is over, in the order they came.
    size_t released = 0;
    while (released < held_.size() && held_[released].release_us <= now) ++released;
    if (released > 0) {
      std::vector<Held> due(std::make_move_iterator(held_.begin()),
                            std::make_move_iterator(held_.begin() + static_cast<ptrdiff_t>(released)));
      held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(released));
      for (auto& h : due) process_rtp(std::move(h.datagram), now);
    }
    tick(now);
    ++passes_;
    last_pass_drained_ = socket_empty_locked() && held_.empty();
    changed_.notify_all();
  }
}

bool MediaServer::random_loss() {
  if (loss_percent_ <= 0) return false;
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  return static_cast<double>(rng_ % 1'000'000) < loss_percent_ * 10'000.0;
}

int64_t MediaServer::delay_us(int64_t now_us) const {
  const int64_t ramp = delay_ramp_us_per_s_ * (now_us - delay_from_us_) / 1'000'000;
  return std::min(delay_base_us_ + ramp, std::max(delay_max_us_, delay_base_us_));
}

MediaServer::Layer* MediaServer::layer_for(uint32_t ssrc, bool* is_rtx) {
  for (auto& l : layers_) {
    if (l->ids.ssrc == ssrc) {
      *is_rtx = false;
      return l.get();
    }
    if (l->ids.rtx_ssrc && *l->ids.rtx_ssrc == ssrc) {
      *is_rtx = true;
      return l.get();
    }
  }
  return nullptr;
}

void MediaServer::take(std::vector<uint8_t> datagram, int64_t now_us) {
  if (is_rtcp(datagram)) {
    process_rtcp(std::move(datagram));
    return;
  }
  if (datagram.size() < 12) {
    ++counts_.unknown;
    return;
  }
  // The network's losses, judged on the clear header.
  bool is_rtx = false;
  Layer* layer = layer_for(get32(&datagram[8]), &is_rtx);
  if (layer && !is_rtx) {
    if (layer->is_main && burst_left_ > 0) {
      --burst_left_;
      burst_seqs_.push_back(get16(&datagram[2]));
      ++counts_.dropped_burst;
      return;
    }
    if (random_loss()) {
      ++counts_.dropped_random;
      return;
    }
  } else if (layer && loss_on_rtx_ && random_loss()) {
    ++counts_.dropped_random;
    return;
  }
  const int64_t delay = delay_us(now_us);
  if (delay > 0 || !held_.empty()) {
    held_.push_back(Held{std::move(datagram), now_us + std::max<int64_t>(delay, 0)});
    return;
  }
  process_rtp(std::move(datagram), now_us);
}

void MediaServer::process_rtcp(std::vector<uint8_t> datagram) {
  if (media_srtp_ && media_srtp_->unprotect_rtcp(datagram) != 0) {
    ++counts_.srtcp_failures;
    return;
  }
  // Walk the compound packet.
  size_t off = 0;
  while (off + 4 <= datagram.size()) {
    const size_t len = 4 * (size_t{get16(&datagram[off + 2])} + 1);
    if (off + len > datagram.size()) break;
    if (datagram[off + 1] == 200) ++counts_.sender_reports;
    off += len;
  }
}

void MediaServer::process_rtp(std::vector<uint8_t> datagram, int64_t now_us) {
  if (media_srtp_ && media_srtp_->unprotect_rtp(datagram) != 0) {
    ++counts_.srtp_failures;
    return;
  }
  std::string error;
  auto packet = parse_rtp_packet(datagram, &error);
  bool is_rtx = false;
  Layer* layer = packet ? layer_for(packet->ssrc, &is_rtx) : nullptr;
  if (!layer) {
    ++counts_.unknown;
    return;
  }
  if (is_rtx) {
    // RFC 4588 4: the original sequence number leads the payload.
    if (packet->payload.size() < 2) {
      ++counts_.unknown;
      return;
    }
    const uint16_t osn = get16(packet->payload.data());
    if (layer->is_main && std::find(burst_seqs_.begin(), burst_seqs_.end(), osn) != burst_seqs_.end()) {
      ++counts_.dropped_burst;
      return;
    }
    ++counts_.rtx_packets;
    layer->feedback.on_datagram(datagram, now_us);
    packet->sequence = osn;
    packet->ssrc = layer->ids.ssrc;
    packet->payload_type = layer->payload_type;
    packet->payload.erase(packet->payload.begin(), packet->payload.begin() + 2);
  } else {
    ++counts_.media_packets;
    layer->feedback.on_datagram(datagram, now_us);
    layer->payload_type = packet->payload_type;
  }
  if (!layer->started) {
    layer->started = true;
    layer->highest = packet->sequence;
  }
  const int64_t ext = unwrap16(packet->sequence, layer->highest);
  layer->highest = std::max(layer->highest, ext);
  layer->wire.emplace(ext, Layer::WirePacket{packet->timestamp, packet->marker});
  if (!layer->need_keyframe && ext < layer->next) return;  // already used or given up
  layer->buffer.emplace(ext, std::move(*packet));
  // A stream that stopped making sense is not held for ever.
  while (layer->buffer.size() > 8192) layer->buffer.erase(layer->buffer.begin());
  assemble(*layer, now_us);
}

void MediaServer::assemble(Layer& layer, int64_t now_us) {
  for (;;) {
    if (layer.need_keyframe) {
      auto it = std::find_if(layer.buffer.begin(), layer.buffer.end(),
                             [&](const auto& e) { return starts_keyframe(e.second, config_.codec); });
      if (it == layer.buffer.end()) return;
      layer.buffer.erase(layer.buffer.begin(), it);
      layer.next = it->first;
      layer.need_keyframe = false;
      layer.hole_seq = -1;
    }
    // The packets of the next frame, in a row up to its marker.
    std::vector<int64_t> run;
    int64_t s = layer.next;
    bool complete = false;
    for (auto it = layer.buffer.find(s); it != layer.buffer.end() && it->first == s; ++it, ++s) {
      run.push_back(s);
      if (it->second.marker) {
        complete = true;
        break;
      }
    }
    if (complete) {
      std::vector<RtpPacket> packets;
      for (int64_t k : run) {
        auto node = layer.buffer.extract(k);
        packets.push_back(std::move(node.mapped()));
      }
      layer.next = run.back() + 1;
      layer.hole_seq = -1;
      deliver(layer, packets);
      continue;
    }
    // A packet of the frame is missing: wait for its retransmission, up to the limit.
    const bool later_held = !layer.buffer.empty() && layer.buffer.rbegin()->first > s;
    if (!later_held) return;
    if (layer.hole_seq != s) {
      layer.hole_seq = s;
      layer.hole_since_us = now_us;
      return;
    }
    if (now_us - layer.hole_since_us < config_.give_up_after_us) return;
    lose_for_good(layer, now_us);
  }
}

void MediaServer::lose_for_good(Layer& layer, int64_t now_us) {
  ++counts_.frames_skipped;
  layer.need_keyframe = true;
  layer.hole_seq = -1;
  // Everything up to the gap belongs to frames that cannot be decoded now.
  layer.buffer.erase(layer.buffer.begin(), layer.buffer.lower_bound(layer.next + 1));
  if (layer.last_pli_us == INT64_MIN || now_us - layer.last_pli_us >= config_.pli_retry_us) {
    layer.last_pli_us = now_us;
    ++counts_.plis;
    send_feedback(rtcp::picture_loss(config_.server_ssrc, layer.ids.ssrc));
  }
}

void MediaServer::deliver(Layer& layer, std::vector<RtpPacket>& packets) {
  const bool keyframe = starts_keyframe(packets.front(), config_.codec);
  int temporal_id = -1;
  if (layer.is_main && config_.dd_ext_id != 0) {
    for (const auto& p : packets) {
      const RtpExtensionElement* e = p.extension(config_.dd_ext_id);
      if (!e) {
        ++counts_.descriptor_errors;
        continue;
      }
      std::string why;
      auto d = layer.dd.read(e->data, &why);
      if (!d) {
        ++counts_.descriptor_errors;
        continue;
      }
      ++counts_.descriptors;
      if (&p == &packets.front()) {
        if (!d->start_of_frame) ++counts_.descriptor_errors;
        temporal_id = d->temporal_id;
      }
      if (&p == &packets.back() && !d->end_of_frame) ++counts_.descriptor_errors;
    }
  }
  std::vector<uint8_t> unit;
  std::string error;
  int profile_idc = -1, constraint_flags = -1;
  if (config_.codec == StreamDecoder::Codec::Av1) {
    Av1Depacketiser d;
    for (const auto& p : packets) {
      if (!d.push(p)) break;
    }
    if (!d.error().empty() || d.units().size() != 1) {
      error = d.error().empty() ? "not one temporal unit" : d.error();
    } else {
      unit = d.units().front().low_overhead(&error);
    }
  } else {
    H264Depacketiser d;
    for (const auto& p : packets) {
      if (!d.push(p)) break;
    }
    if (!d.error().empty() || d.units().size() != 1) {
      error = d.error().empty() ? "not one access unit" : d.error();
    } else {
      unit = d.units().front().annex_b();
      // A sequence parameter set: the NAL header, then profile_idc and the constraint flags.
      for (const auto& nal : d.units().front().nals) {
        if (nal.size() >= 3 && (nal[0] & 0x1F) == 7) {
          profile_idc = nal[1];
          constraint_flags = nal[2];
        }
      }
    }
  }
  const int64_t now = steady_us(epoch_);
  if (!error.empty()) {
    ++counts_.depacketise_errors;
    lose_for_good(layer, now);
    return;
  }
  auto out = layer.decoder.decode(unit);
  if (!out.error.empty()) {
    ++counts_.decode_errors;
    layer.decoder.reset();
    lose_for_good(layer, now);
    return;
  }
  for (auto& picture : out.pictures) {
    ReceivedFrame f;
    f.ssrc = layer.ids.ssrc;
    f.rtp_timestamp = packets.front().timestamp;
    f.keyframe = keyframe;
    f.temporal_id = temporal_id;
    f.width = picture.width;
    f.height = picture.height;
    f.hash = picture_hash(picture);
    f.sps_profile_idc = profile_idc;
    f.sps_constraint_flags = constraint_flags;
    auto stamp = read_frame_stamp(picture.y.data(), static_cast<size_t>(picture.width), picture.width,
                                  picture.height);
    f.stamp_ms = stamp.stamp_ms;
    f.stamp_fault = stamp.fault;
    f.at = std::chrono::steady_clock::now();
    frames_.push_back(std::move(f));
    ++counts_.frames_decoded;
    if (keyframe) ++counts_.keyframes_decoded;
    layer.last_picture = std::move(picture);
  }
}

void MediaServer::tick(int64_t now_us) {
  for (const PliRequest& r : pli_now_) {
    ++counts_.plis;
    if (r.tampered) tamper_next_ = true;
    send_feedback(rtcp::picture_loss(config_.server_ssrc, r.ssrc));
  }
  pli_now_.clear();
  for (auto& layer : layers_) {
    assemble(*layer, now_us);
    // Still no keyframe after a loss: ask again.
    if (layer->need_keyframe && layer->last_pli_us != INT64_MIN &&
        now_us - layer->last_pli_us >= config_.pli_retry_us) {
      layer->last_pli_us = now_us;
      ++counts_.plis;
      send_feedback(rtcp::picture_loss(config_.server_ssrc, layer->ids.ssrc));
    }
    for (auto& packet : layer->feedback.poll(now_us)) {
      if (packet.size() >= 13 && packet[1] == 201) {
        ++counts_.receiver_reports;
        if (layer->is_main) counts_.last_fraction_lost = packet[12];
      }
      send_feedback(std::move(packet));
    }
  }
}

void MediaServer::send_feedback(std::vector<uint8_t> packet) {
  if (peer_addr_.empty()) return;
  if (feedback_srtp_) {
    if (feedback_srtp_->protect_rtcp(packet) != 0) return;
    if (tamper_next_) {
      tamper_next_ = false;
      packet.back() ^= 0x5A;  // inside the authentication tag
      ++counts_.tampered;
    }
  }
  (void)::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(peer_addr_.data()),
                 static_cast<socklen_t>(peer_addr_.size()));
}

}  // namespace vedur_peers
