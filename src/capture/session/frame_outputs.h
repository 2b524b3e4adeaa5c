#pragma once
// The outputs of a share's per-frame step: encoded packets onto the frame channel to the net
// sender, the simulcast rungs' gating, parking and per-frame work, the preview messages to the
// web page and the AV1 bitstream recording.
//
// Everything here runs on the share's capture thread and never waits. The operations take the
// pieces of the share they touch as arguments (small structs of references where there are
// several), so the per-frame step calls them with its own fields.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/encode/ivf.h"
#include "capture/encode/keyframe_budget.h"
#include "capture/encode/sim_rungs.h"
#include "capture/pipeline/net_sender.h"
#include "capture/session/slots.h"
#include "capture/wire/encoded_packet.h"
#include "capture/wire/reference_hold.h"
#include "core/clock.h"
#include "os/gpu/device.h"

namespace vedur::capture::session {

// --- statistics ----------------------------------------------------------------------------------

// The capture statistics fields written here (the share wires them to its statistics record).
// `net_dropped_backlog` is the process-wide CaptureCounters field; `sim_rung` is the encoder
// statistics' field.
struct OutputStats {
  std::atomic<uint64_t>& bytes_sent;  // encoded bytes of the rungs (the main encoder's are the step's)
  std::atomic<uint64_t>& idr_switch;  // keyframes forced on a rung for its own stream
  std::atomic<bool>& rungs_idle;      // all rungs idled for lack of watchers
  std::atomic<bool>& mid_idle;        // the mid rung has no demand
};

// --- the frame channel -------------------------------------------------------------------------

// Per-share state of the frame channel: by layer (0 main, 1 low rung, 2 mid rung), the frames
// held back after a frame they may reference was dropped, so the receiver never decodes
// against a reference it did not get, and the capture instant of the frame last queued.
struct FrameChannelState {
  std::array<wire::ReferenceHold, 3> holds{};
  std::array<std::optional<core::Instant>, 3> last_captured_at{};
};

// The shortest step between the capture instants of two frames of one stream: one tick of the
// 90 kHz RTP clock, rounded up, so that the later frame's RTP timestamp is the larger.
inline constexpr core::Duration kMinFrameStampStep = std::chrono::nanoseconds(11'112);
static_assert(kMinFrameStampStep * 90'000 >= std::chrono::seconds(1));

// What send_encoded_frame needs of the share.
struct FrameLink {
  pipeline::FrameSender& frames;  // the net sender's frame channel (capacity 8)
  core::Clock& clock;
  core::Duration frame_interval;
  encode::KeyframeBudget& keyframe_budget;      // the main stream's
  std::vector<encode::SimRung>& rungs;  // a broken rung layer asks its rung's own budget
  FrameChannelState& state;
  wire::ShareFrameCounts* frame_counts = nullptr;  // the share's own (null: none kept)
};

// The send deadline of a frame queued at `now`: now + max(2 x frame interval, 100 ms).
core::Instant frame_send_deadline(core::Instant now, core::Duration frame_interval);

// Queues one packet as an OutgoingFrame (its capture instant, its send deadline, its layer)
// without waiting. A layer's capture instants only grow: a frame captured no later than the
// frame its layer queued before it (a picture composed before a refresh encode and delivered
// after it) is stamped kMinFrameStampStep after that frame, so its RTP timestamp neither goes
// back nor repeats (a receiver takes frames of one timestamp for one picture). A full or closed channel drops it: `net_dropped_backlog` + 1, the
// share's frames behind a full queue + 1 and the process-wide drop counter + 1 (warned at the
// 1st and every 30th drop). A dropped frame of the base temporal layer breaks its layer: a
// repair keyframe is asked of the layer's keyframe budget, and the layer's frames are held back
// (counted in `net_dropped_backlog`, and in the share's frames held back) until a
// keyframe of it is queued. A dropped frame of an upper temporal layer holds back the layer's
// frames of the temporal layers above it until a frame of its temporal layer or below is queued.
void send_encoded_frame(FrameLink& link, uint8_t layer, wire::EncodedPacket packet,
                        core::Instant captured_at);

// Frames dropped because the frame channel was full or closed, since the process started.
uint64_t frame_channel_drop_count();

// --- the simulcast rungs -------------------------------------------------------------------------

// One output of a rung encoder, on its way to the frame channel.
struct RungOutput {
  wire::EncodedPacket packet;
  uint8_t layer = 0;  // 1 low, 2 mid
  core::Instant captured_at{};
};

// The audience as the web page last reported it (kUnknownWatchers: unknown), read once per step.
struct WatcherCounts {
  uint32_t count = kUnknownWatchers;
  uint32_t mid_demand = kUnknownWatchers;
  uint32_t low_demand = kUnknownWatchers;
};

// Per-share gating state of the rungs.
struct RungGating {
  bool rungs_idle = false;  // nobody watches: no rung works
  std::optional<core::Instant> rungs_idled_at;
  bool low_parked = false;
  std::optional<core::Instant> low_parked_at;
  std::optional<core::Instant> low_demand_seen_at;
  bool mid_demand_idle = false;  // no mid demand for 3 s, or never any
  bool mid_parked = false;
  std::optional<core::Instant> mid_parked_at;
  std::optional<core::Instant> mid_demand_seen_at;
};

// Gates the rungs for this frame by audience and demand: idles or resumes all rungs on the
// watcher count, parks or wakes the low rung on its demand and the mid rung on its demand and
// on `mid_pressure_park` (the bitrate controller's wish). Waking after at least a second asks
// the woken rungs for a keyframe. Does nothing without rungs.
void gate_sim_rungs(RungGating& gating, std::vector<encode::SimRung>& rungs, WatcherCounts watchers,
                    bool mid_pressure_park, core::Clock& clock, OutputStats& stats);

struct RungPrepareContext {
  bool mid_parked = false;
  bool low_parked = false;
  bool keyframe_forced = false;  // a keyframe was forced on the main encoder for this frame
  os::gpu::Ref<os::gpu::Texture2D> converted_input;  // the main encoder's converted input
  core::Clock& clock;
  OutputStats& stats;
};

// Decides whether the rung works on this frame (half-rate phase, parking), serves its
// keyframe requests and converts the main encoder's input to the rung's size. False: the
// conversion failed and the rung is to be dropped (logged).
bool prepare_rung_frame(RungPrepareContext& context, encode::SimRung& rung);

struct RungEncodeContext {
  core::Instant captured_at{};
  bool is_h264 = true;
  core::Instant fallback_captured_at{};  // the start of the step
  std::vector<RungOutput>& outputs;
  OutputStats& stats;
};

// Encodes the rung's converted frame when this frame is due for it and appends its packets
// to the outputs. False: the encode failed and the rung is to be dropped (logged).
bool encode_rung_frame(RungEncodeContext& context, encode::SimRung& rung);

// Hands the rung outputs to send_encoded_frame, leaving out those captured before all rungs
// were idled or before their rung was parked. A rung whose output was left out goes on from a
// keyframe (asked of its encoder at once, so it is the first picture it makes after it
// resumes), and its frames before that keyframe are held back.
void send_rung_outputs(FrameLink& link, const RungGating& gating, std::vector<RungOutput> outputs);

// The step's rung work around the main encode, on the share's rung list. Each removes the
// rungs whose work failed (publishing `sim_rung` as none when none remains).
// Before the main encode: clears every rung's frame when all rungs idle, else prepares each.
void prepare_sim_rungs(std::vector<encode::SimRung>& rungs, const RungGating& gating, bool keyframe_forced,
                       const os::gpu::Ref<os::gpu::Texture2D>& converted_input, core::Clock& clock,
                       OutputStats& stats);
// After the main encode: encodes each rung's frame and sends the outputs.
void encode_sim_rungs(FrameLink& link, const RungGating& gating, core::Instant captured_at, bool is_h264,
                      core::Instant fallback_captured_at, OutputStats& stats);
// After the main drain: takes what each rung has finished (no waiting) and sends it.
void drain_sim_rungs(FrameLink& link, const RungGating& gating, bool is_h264, core::Instant fallback_captured_at,
                     OutputStats& stats);

// --- the preview ---------------------------------------------------------------------------------

inline constexpr size_t kPreviewHeaderSize = 12;

// One preview message: codec (1 AV1, 0 H.264), keyframe, 10-bit, 0, the timestamp in
// microseconds (64-bit little-endian), then the packet's bytes.
std::vector<uint8_t> preview_frame(const wire::EncodedPacket& packet, bool is_h264, bool ten_bit,
                                   uint64_t timestamp_us);

// Sends each main-encoder packet to the web page while the preview is on (`preview_on` and the
// preview channel slot), numbering them with the share's preview packet counter (advanced per
// packet). The first failed send turns the preview off and ends the call.
void send_preview_frames(const std::vector<wire::EncodedPacket>& packets, bool is_h264, uint32_t fps,
                         bool ten_bit, uint64_t& counter);

// --- the bitstream recording ------------------------------------------------------------------

// The share's open recording.
struct RecordingOutput {
  std::optional<encode::IvfRecorder> recorder;
  uint64_t epoch = 0;  // the arming it records for
};

// The step's recording duty before each frame, on the armed flag and target: an armed AV1 share
// opens the armed target (never truncating a file that holds data; a new arming closes the open
// file first) and raises the join request of `budget` so the recording starts at a keyframe; an
// H.264 share disarms with a warning; a cleared flag closes the file.
void update_recording(RecordingOutput& output, encode::KeyframeBudget& budget, bool is_h264, uint32_t encode_width,
                      uint32_t encode_height, uint32_t fps);
// Writes one main-encoder packet when a recording is open.
void record_packet(RecordingOutput& output, const wire::EncodedPacket& packet);
// Closes an open recording (share end).
void close_recording(RecordingOutput& output);

}  // namespace vedur::capture::session
