#pragma once
// The call's media server, as an independent peer on a real UDP socket on the loopback
// interface. It receives a share's video RTP (the main stream with its RTX stream, and the
// simulcast rungs with theirs), unprotects SRTP with libsrtp2 when keyed, puts the packets of
// each stream back in sequence order, rebuilds frames with the depacketisers written from the
// payload formats, reads the AV1 dependency descriptor, and decodes every frame with dav1d or
// libavcodec as it completes. It plays the server's side of the feedback: generic NACKs for
// missing packets (retransmissions fill them), transport-wide feedback, receiver reports with
// the fraction lost, PLIs on demand and for frames it lost or could not decode, all SRTCP
// protected when keyed. Impairments on demand: random loss, a burst lost for good (its
// retransmissions too), an added delay that can ramp up, and a tampered feedback packet.
// It counts what it received and decoded, so a test can set that against the sender's figures:
// per stream, the packets that reached it (by sequence number, a repair counting for the packet
// it repairs), the frames they belong to (by RTP timestamp and marker), the sequence numbers
// that never came and the datagrams dropped before it took them in. A thread of its own does
// nothing but read the socket into an inbox (bounded as a receive buffer is), so a decode that
// a loaded machine holds up does not leave datagrams to overflow the socket.
// It shares no code with the product.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rtcp_feedback_receiver.h"
#include "rtp_reader.h"
#include "stream_decoder.h"

namespace vedur_peers {

class SrtpPeer;

struct MediaServerStream {
  uint32_t ssrc = 0;
  std::optional<uint32_t> rtx_ssrc;
};

struct MediaServerConfig {
  bool ipv6 = false;
  StreamDecoder::Codec codec = StreamDecoder::Codec::H264;
  MediaServerStream main;
  std::vector<MediaServerStream> rungs;
  uint8_t twcc_ext_id = 0;  // 0: the media carries no transport-wide numbers
  uint8_t dd_ext_id = 0;    // the dependency descriptor of the main AV1 stream; 0: none
  // 30 bytes of master key and salt each: the first unprotects media and the sender's reports,
  // the second protects the feedback. Both or neither.
  std::optional<std::vector<uint8_t>> media_key;
  std::optional<std::vector<uint8_t>> feedback_key;
  uint32_t server_ssrc = 0x53525652;
  int64_t feedback_interval_us = 50'000;
  int64_t report_interval_us = 200'000;
  bool send_nacks = true;
  // A missing packet the server has waited this long for is lost for good: the frames up to the
  // next keyframe are skipped and a PLI asks for one.
  int64_t give_up_after_us = 400'000;
  // While waiting for a keyframe, the PLI is repeated this often.
  int64_t pli_retry_us = 500'000;
  // A missing packet is NACKed again after this wait, at most this many times (then it is left
  // to the give-up above).
  int64_t nack_retry_us = 40'000;
  int max_nacks_per_packet = 10;
  uint32_t loss_seed = 0x1234567;

  // Waits up to `patience` for a lost packet's retransmission, NACKing it again meanwhile,
  // before giving it up: a repair that a loaded machine sends late is still a repair.
  void wait_for_repairs(std::chrono::microseconds patience) {
    give_up_after_us = patience.count();
    max_nacks_per_packet = static_cast<int>(give_up_after_us / nack_retry_us) + 1;
  }
};

// One decoded picture.
struct ReceivedFrame {
  uint32_t ssrc = 0;
  uint32_t rtp_timestamp = 0;
  bool keyframe = false;
  int temporal_id = -1;  // from the dependency descriptor; -1 without one
  int width = 0;
  int height = 0;
  uint64_t hash = 0;  // picture_hash of the decoded picture
  // H.264: profile_idc and the constraint flags byte (constraint_set0_flag in its top bit) of
  // the sequence parameter set the access unit carried; -1 when it carried none.
  int sps_profile_idc = -1;
  int sps_constraint_flags = -1;
  std::optional<uint32_t> stamp_ms;  // the frame stamp of a counter picture, when it reads
  std::string stamp_fault;
  std::chrono::steady_clock::time_point at;
};

// What reached the server of one stream, by sequence number and RTP timestamp: the original
// packets and the repairs of those that were lost on the way.
struct WireSummary {
  uint64_t packets = 0;  // distinct sequence numbers
  uint64_t frames = 0;   // distinct RTP timestamps among them
  uint64_t markers = 0;  // of those packets, the ones with the marker bit
  // Sequence numbers between the first and the last received that never came (nor their repair).
  uint64_t missing = 0;
  // Where, in sequence order, a timestamp went back, or did not grow after a frame's last packet
  // (the marker), or changed inside a frame: the first few, described.
  std::vector<std::string> order_faults;
};

struct MediaServerCounts {
  uint64_t datagrams = 0;
  uint64_t media_packets = 0;  // media packets taken in, every stream
  uint64_t rtx_packets = 0;    // retransmissions taken in, every stream
  uint64_t dropped_random = 0;
  uint64_t dropped_burst = 0;  // burst packets and retransmissions of them
  uint64_t srtp_failures = 0;
  uint64_t srtcp_failures = 0;
  uint64_t sender_reports = 0;
  uint64_t unknown = 0;  // datagrams for no stream of ours, or malformed
  uint64_t plis = 0;
  uint64_t tampered = 0;  // feedback packets sent with a broken tag
  uint64_t receiver_reports = 0;
  uint8_t last_fraction_lost = 0;  // main stream, last receiver report
  uint64_t frames_decoded = 0;     // every stream
  uint64_t keyframes_decoded = 0;
  uint64_t frames_skipped = 0;  // losses for good (gaps or undecodable units)
  uint64_t decode_errors = 0;
  uint64_t depacketise_errors = 0;
  uint64_t waiting_packets = 0;  // packets held for frames not complete yet, every stream
  uint64_t descriptors = 0;  // dependency descriptors read
  uint64_t descriptor_errors = 0;
  rtcp::FeedbackReceiverStats main_feedback;  // NACKs, repairs, transport-wide feedback
};

class MediaServer {
 public:
  // Binds 127.0.0.1 (or ::1) on an ephemeral port and starts its thread.
  explicit MediaServer(MediaServerConfig config);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:port" or "[::1]:port".
  std::string address() const;

  // --- impairments and requests, from any thread ---
  // Loses this share of incoming media packets at random (0-100); retransmissions too when
  // `also_rtx`.
  void set_loss_percent(double percent, bool also_rtx = false);
  // Loses the next `packets` media packets of the main stream and every retransmission of them.
  void lose_burst(size_t packets);
  // Holds every incoming RTP packet `delay` more, growing by `ramp_per_second` for each second
  // from now, up to `max_delay`.
  void set_delay(std::chrono::microseconds delay,
                 std::chrono::microseconds ramp_per_second = std::chrono::microseconds(0),
                 std::chrono::microseconds max_delay = std::chrono::seconds(2));
  // Sends a PLI for the stream at once.
  void request_keyframe(uint32_t ssrc);
  // Sends a PLI for the stream at once with its authentication tag broken (only when keyed): no
  // other feedback packet can take the broken tag in its place.
  void request_tampered_keyframe(uint32_t ssrc);
  // Breaks the authentication tag of the next feedback packet (only when keyed).
  void tamper_next_feedback();

  // --- what arrived ---
  MediaServerCounts counts() const;
  std::vector<ReceivedFrame> frames() const;
  std::vector<ReceivedFrame> frames(uint32_t ssrc) const;
  // The last picture decoded on the stream.
  std::optional<DecodedPicture> last_picture(uint32_t ssrc) const;
  // Whether everything that reached its socket has been taken in (nothing waits there, and no
  // datagram read is still being handled). Over loopback a datagram is in the socket when the
  // sender's call returns.
  bool drained() const;
  // Waits (real time) until `done` holds for the counts and frames, at most `timeout`.
  bool wait_until(const std::function<bool(const MediaServerCounts&, const std::vector<ReceivedFrame>&)>& done,
                  std::chrono::milliseconds timeout) const;
  // Waits (real time, at most `timeout`) until the server has taken in every datagram that had
  // reached its socket when this was called, and holds none back for an added delay. Once the
  // sender has ended, what the server counts after this is all it will ever count.
  bool drain(std::chrono::milliseconds timeout) const;
  // What reached the server of the stream (media or repairs; none of the packets the server's
  // own impairments lost), once it has taken it in.
  WireSummary wire(uint32_t ssrc) const;
  // Datagrams that reached the server's socket and were never taken in: those the kernel dropped
  // because the socket's receive buffer was full, and those its reader dropped because its inbox
  // was (the server decodes slower than they come, on a loaded machine).
  uint64_t dropped_datagrams() const;

 private:
  struct Layer;
  struct Held {
    std::vector<uint8_t> datagram;
    int64_t release_us = 0;
  };

  // A datagram as the reader took it from the socket.
  struct Arrival {
    std::vector<uint8_t> datagram;
    std::vector<uint8_t> from;
    int64_t at_us = 0;
  };

  void read_socket();
  void run();
  bool socket_empty_locked() const;
  MediaServerCounts counts_locked() const;
  void take(std::vector<uint8_t> datagram, int64_t now_us);
  void process_rtp(std::vector<uint8_t> datagram, int64_t now_us);
  void process_rtcp(std::vector<uint8_t> datagram);
  void assemble(Layer& layer, int64_t now_us);
  void deliver(Layer& layer, std::vector<RtpPacket>& packets);
  void lose_for_good(Layer& layer, int64_t now_us);
  void tick(int64_t now_us);
  void send_feedback(std::vector<uint8_t> packet);
  Layer* layer_for(uint32_t ssrc, bool* is_rtx);
  int64_t delay_us(int64_t now_us) const;
  bool random_loss();

  MediaServerConfig config_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<uint8_t> peer_addr_;  // where feedback goes: the sender's address, once known

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::unique_ptr<Layer>> layers_;  // main first
  std::unique_ptr<SrtpPeer> media_srtp_;
  std::unique_ptr<SrtpPeer> feedback_srtp_;
  MediaServerCounts counts_;
  std::vector<ReceivedFrame> frames_;
  std::vector<Held> held_;
  double loss_percent_ = 0;
  bool loss_on_rtx_ = false;
  uint64_t rng_ = 0;
  size_t burst_left_ = 0;
  std::vector<uint16_t> burst_seqs_;
  int64_t delay_base_us_ = 0;
  int64_t delay_ramp_us_per_s_ = 0;
  int64_t delay_max_us_ = 0;
  int64_t delay_from_us_ = 0;
  bool tamper_next_ = false;
  struct PliRequest {
    uint32_t ssrc = 0;
    bool tampered = false;
  };
  std::vector<PliRequest> pli_now_;
  // Passes of the thread's loop, and whether the last one left the socket empty and held nothing.
  uint64_t passes_ = 0;
  bool last_pass_drained_ = false;
  std::chrono::steady_clock::time_point epoch_;

  bool stop_ = false;
  std::thread thread_;

  // The reader's hand-over: it reads the socket only with inbox_mutex_ held, so a datagram is
  // always either in the socket or in the inbox (or taken by the thread, under mutex_).
  mutable std::mutex inbox_mutex_;
  std::condition_variable inbox_changed_;
  std::deque<Arrival> inbox_;
  size_t inbox_bytes_ = 0;
  uint64_t inbox_drops_ = 0;
  std::atomic<bool> reader_stop_{false};
  std::thread reader_;
};

}  // namespace vedur_peers
