#pragma once
// The net sender: the one thread of a share that touches the network for video. It owns the
// share's video RTP streams (main, and with simulcast a low and a mid rung), sends the encoded
// frames the capture session hands it, drains the media server's RTCP (SRTCP when a receive key
// is set), answers NACKs over RTX, runs the delay-based estimator and probe clusters, sends
// sender reports, and reports what the encoder side must react to as RtcpEvent messages.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "capture/wire/bwe.h"
#include "capture/wire/counters.h"
#include "capture/wire/encoded_packet.h"
#include "capture/wire/reference_hold.h"
#include "capture/wire/rtcp.h"
#include "capture/wire/rtp.h"
#include "capture/wire/video_packetiser.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/thread.h"

namespace vedur::capture::pipeline {

using core::Instant;

// --- Channel messages -------------------------------------------------------------------------

// Session to net sender: one encoded frame.
struct OutgoingFrame {
  wire::EncodedPacket packet;
  Instant captured_at{};  // the RTP timestamp counts from here
  Instant deadline{};     // later than this, the frame is dropped instead of sent
  uint8_t layer = 0;      // 0 main, 1 low rung, 2 mid rung
};

// Session to net sender: control messages, in tag order.
struct SetRtxBudget {
  uint8_t layer = 0;
  uint32_t bps = 0;  // over a 1 s window; 0 = unlimited
};
struct SetPacingRate {
  uint32_t bps = 0;
};
struct StartProbe {
  uint32_t target_bps = 0;
  uint64_t cluster_id = 0;
};
struct Finish {};
using SenderControl = std::variant<SetRtxBudget, SetPacingRate, StartProbe, Finish>;

// Net sender to session: feedback events, in tag order.
struct FractionLost {
  uint8_t fraction = 0;  // 0-255
};
struct Estimate {
  uint32_t bps = 0;
};
struct KeyframeRequest {
  uint32_t ssrc = 0;  // the main SSRC or a rung's
};
struct Invalidate {
  std::vector<uint64_t> frame_timestamps;  // encoder timestamps of frames that lost a packet
};
struct ProbeResult {
  std::optional<uint32_t> delivered_bps;  // absent: refused or not measurable
  uint64_t cluster_id = 0;
};
using RtcpEvent = std::variant<FractionLost, Estimate, KeyframeRequest, Invalidate, ProbeResult>;

// The log target of the net sender and its parts.
inline constexpr std::string_view kNetSenderLog = "app_lib::capture::pipeline::net_sender";

inline constexpr size_t kFrameChannelCapacity = 8;
inline constexpr size_t kControlChannelCapacity = 64;
inline constexpr size_t kEventChannelCapacity = 256;

using FrameSender = core::Sender<OutgoingFrame>;
using FrameReceiver = core::Receiver<OutgoingFrame>;
using ControlSender = core::Sender<SenderControl>;
using ControlReceiver = core::Receiver<SenderControl>;
using EventSender = core::Sender<RtcpEvent>;
using EventReceiver = core::Receiver<RtcpEvent>;

// What start_net_sender gives the share.
struct NetSenderHandle {
  FrameSender frames;
  ControlSender control;
  EventReceiver events;
  uint32_t main_ssrc = 0;
  core::Thread thread;

  // Ends the net sender: sends Finish (without waiting for room), closes the frame and control
  // channels, so the frames already queued still go out and the thread then ends, and waits for
  // the thread at most `bound`. None when it is still running then (it stays joinable);
  // otherwise what the join answered. The events stay readable.
  std::optional<Status> finish(core::Duration bound);
};

// --- Streams ----------------------------------------------------------------------------------

// A video stream as the session builds it: the RTP stream and the packetiser of its codec.
struct VideoStream {
  wire::RtpStream rtp;
  wire::VideoPacketiser packetiser;
};

// One entry of the net sender's stream list.
struct StreamSlot {
  wire::RtpStream stream;
  wire::VideoPacketiser packetiser;
  // Set once a frame went out on this stream; only such streams get sender reports from the
  // tick.
  bool carried_frame = false;
  uint8_t layer = 0;
  // Frames dropped unsent that later frames of this stream reference: those frames are held
  // back, so the receiver never decodes against a picture it did not get.
  wire::ReferenceHold hold;
  // The extended sequence number of the stream's first packet, once it carried a frame.
  std::optional<uint64_t> first_seq;
};

// Removes from a NACK list the sequence numbers the stream has not sent yet: the next ones
// (a receiver may ask for a packet it expects before it was sent) and those before its first
// packet. A number counts as sent when it lies less than half the number space behind the
// stream's next one and not before its first. Answers how many it removed.
size_t drop_unsent_nacks(std::vector<uint16_t>& list, const StreamSlot& slot);

// NACK counts per packet, keyed by the packet's extended sequence number (so a packet that
// reuses a 16-bit number 65,536 packets later starts from nothing), under hash keys drawn at
// random per map.
struct SeededSeqHash {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
  size_t operator()(uint64_t ext_seq) const;
};
using NackCounts = std::unordered_map<uint64_t, uint8_t, SeededSeqHash>;
NackCounts make_nack_counts();

inline constexpr size_t kNackCountsLimit = 2048;
inline constexpr size_t kRtcpReceiveBuffer = 1500;
// Datagrams one tick reads from the RTCP socket; the rest wait for the next tick.
inline constexpr size_t kMaxRtcpDatagramsPerTick = 32;

// The state the net-sender thread owns.
struct NetSender {
  wire::DelayEstimator estimator;
  // The main stream (layer 0) first, then the low rung, then the mid rung.
  std::vector<StreamSlot> streams;
  std::vector<wire::FeedbackSample> joined_scratch;
  // Frames reported as invalid in the last 2 seconds, with when they were added.
  std::vector<std::pair<uint64_t, Instant>> recent_invalidations;
  // Frame timestamps for this tick's Invalidate event.
  std::vector<uint64_t> pending_invalidations;
  // SSRCs whose stream needs a repair keyframe after a dropped frame, for the next events.
  std::vector<uint32_t> pending_repairs;
  NackCounts nack_counts;
  std::optional<wire::ProbeCluster> probe;
  Instant window_start{};
  Instant last_frame_at{};
  uint64_t rtx_dropped_total = 0;  // main-stream NACKs not served, since start
  uint64_t nacks_unsent = 0;       // NACKed numbers not sent yet when asked for, since start
  uint64_t events_dropped = 0;     // events that could not be queued, since start
  uint64_t window_frames = 0;      // frames sent in the current statistics window
  uint64_t window_bytes = 0;       // their encoded bytes
  uint32_t main_ssrc = 0;
  // The share's own counts of its frames, for its end line (null: none kept).
  std::shared_ptr<wire::ShareFrameCounts> frame_counts;

  // The clock of the streams (pacing, reports, windows).
  core::Clock* clock = nullptr;
  // Reused receive and SRTCP work buffers of the RTCP drain.
  std::vector<uint8_t> rx_buffer;
  std::vector<uint8_t> rx_work;
};

// The first stream of layer 0, or null.
StreamSlot* main_slot(NetSender& state);

// --- Set-up, on the session's thread before the net sender starts -------------------------------

// Everything the main stream is set up with, given in one piece, so that no part can be
// installed in an order that leaves another without its state (RTX after SRTP would have no
// RTX send state).
struct MainStreamSetup {
  uint8_t twcc_ext_id = 0;             // 0: no transport-wide sequence numbers
  std::optional<wire::RtxConfig> rtx;  // RTX SSRC, first RTX sequence number, payload type
  // Protects media, RTX and sender reports. Needs `srtcp_receive`: feedback that could not be
  // verified must not steer encrypted media.
  wire::SrtpContextPtr srtp_send;
  wire::SrtpContextPtr srtcp_receive;  // verifies the media server's feedback
  // The AV1 dependency descriptor: its extension id (0: none) and template structure.
  uint8_t dd_ext_id = 0;
  std::vector<uint8_t> dd_structure;
};

// Sets up the main stream: extension ids, RTX, the SRTP send context with fresh send states for
// the media and RTX SSRCs, the SRTCP receive context with a new replay window, and the
// descriptor state of its AV1 packetiser. Errors (nothing is changed then): "srtp send key
// without a receive key", "rtx ssrc {} is the media ssrc", "dependency descriptor needs an AV1
// stream", "dependency descriptor without a structure", "extension id {} used twice".
Status configure_main_stream(VideoStream& main, const MainStreamSetup& setup);
// Sets the pacer for `bps` (0 counts as 1 bit/s); tokens above the new burst are cut.
void set_stream_pacing_rate(wire::RtpStream& stream, uint32_t bps);
// The stream of a simulcast rung: derived from the base (same socket, pacing, SRTP context and
// time origin), with an empty packetiser of the base's codec.
VideoStream build_layer_stream(const VideoStream& base, uint32_t ssrc, uint8_t payload_type,
                               std::optional<uint32_t> rtx_ssrc);

// Builds the net sender's state and the three channels and starts the "net-sender" thread,
// which runs run_net_sender and, when that fails unexpectedly, logs the failure, hands its text
// to `on_failure` (the session records it as its error and stop reason) and raises `stop`.
// The streams are checked first: two streams (media or RTX SSRCs) never share an SSRC, since
// two send states under one key would reuse keystream, and a main stream that encrypts has a
// context to verify feedback with. Errors: "net-sender: ssrc {} is used twice", "net-sender:
// srtp send key without a receive key", "net-sender thread: {}".
// `frame_counts` is the share's own count of what became of its frames (null: none kept).
Result<NetSenderHandle> start_net_sender(VideoStream main, std::optional<VideoStream> low,
                                         std::optional<VideoStream> mid,
                                         wire::DelayEstimator estimator, uint32_t main_ssrc,
                                         core::StopFlag stop,
                                         std::function<void(const std::string&)> on_failure = {},
                                         std::shared_ptr<wire::ShareFrameCounts> frame_counts = {});

// The state start_net_sender builds (exposed so tests can drive the loop's duties directly).
NetSender make_net_sender(VideoStream main, std::optional<VideoStream> low,
                          std::optional<VideoStream> mid, wire::DelayEstimator estimator,
                          uint32_t main_ssrc);

// --- On the net-sender thread ----------------------------------------------------------------------

// Checks the streams as start_net_sender does.
Status check_net_sender_streams(const VideoStream& main, const std::optional<VideoStream>& low,
                                const std::optional<VideoStream>& mid);

// The thread's loop, on the streams' clock: frames, control messages and a 10 ms tick until
// Finish or until the frame channel closes; after Finish (or the control channel closing) only
// the frames still queued are sent. A raised `stop` (seen within a tick) ends the loop as Finish
// does; when the frame channel is still open a second after, the thread closes it, sends what
// was queued and ends. Every frame taken in is sent or counted as dropped.
void run_net_sender(NetSender state, FrameReceiver frames, ControlReceiver control,
                    EventSender events, const core::StopFlag& stop = {});

// The thread's body: run_net_sender, with an unexpected failure logged ("[NativeCapture]
// Network thread PANICKED: {}"), handed to `on_failure` as "Network thread panicked: {}" and
// turned into a raised stop flag.
void run_network_thread(NetSender state, FrameReceiver frames, ControlReceiver control,
                        EventSender events, core::StopFlag stop,
                        const std::function<void(const std::string&)>& on_failure);

// One control message.
void apply_control(NetSender& state, EventSender& events, const SenderControl& message);

// The 10 ms duties: statistics line, RTCP drain, keyframe requests, NACKs and invalidations,
// estimator and probe, fraction lost, sender reports.
void net_sender_tick(NetSender& state, EventSender& events);

// Queues an event without waiting; a full or closed channel drops and counts it.
void forward_rtcp_event(NetSender& state, EventSender& events, RtcpEvent event);

// Reports a KeyframeRequest for each stream that lost a referenced frame to the deadline since
// the last call (the session turns it into a budgeted repair keyframe of that stream).
void forward_repair_requests(NetSender& state, EventSender& events);

// --- Defined with the packetisers --------------------------------------------------------------

// Drops a frame past its deadline, or packetises, protects, paces and sends it on the stream of
// its layer. When the dropped frame is one that later frames of its stream reference (any H.264
// frame, an AV1 frame of the base temporal layer), the stream asks for a repair keyframe (see
// forward_repair_requests) and holds back its other frames until a keyframe; a dropped AV1
// upper-layer frame holds back only the layers above it until the next frame of its layer or
// below. Held frames are neither sent nor counted in the statistics window.
void send_frame_packets(NetSender& state, OutgoingFrame frame);
// Frames dropped past their deadline since the process started.
uint64_t late_frame_count();

// --- Defined with the bandwidth estimation ---------------------------------------------------------

// Joins the tick's transport-wide feedback with the main stream's send history, updates the
// estimator, forwards an Estimate when anything joined.
void update_delay_estimate(NetSender& state, EventSender& events,
                           const std::vector<wire::TwccArrival>& twcc);
// Records what the tick's feedback says of the probe's packets.
void mark_probe_packets(NetSender& state, const std::vector<wire::TwccArrival>& twcc);
// Measures the probe in flight once it is complete or timed out.
void evaluate_probe(NetSender& state, EventSender& events);
// Sends a probe cluster, or answers a refusing ProbeResult at once.
void start_probe(NetSender& state, EventSender& events, uint32_t target_bps, uint64_t cluster_id);

}  // namespace vedur::capture::pipeline
