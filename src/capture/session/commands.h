#pragma once
// The capture commands: starting and stopping the one share, queueing a target switch, the
// audience and viewer-join signals, the preview channel, the bitstream recording and the
// share's error texts. The share's thread body itself (set-up, loop, teardown) is
// run_native_capture_thread, given to spawn_capture_session by whoever wires the start command.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "capture/platform/session_handle.h"
#include "capture/platform/session_seats.h"
#include "capture/wire/video_codec.h"
#include "command/call.h"
#include "core/result.h"
#include "core/thread.h"
#include "os/shell/app.h"

namespace vedur::capture::session {

// The 20 keyed arguments of start_native_capture, in the order the page sends them.
struct CaptureStartParams {
  std::string target_id;
  std::string ip;
  uint16_t port = 0;
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  uint32_t bitrate_bps = 0;
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  uint32_t fps = 0;
  std::string codec;
  bool h264_baseline = false;
  bool svc = false;
  std::optional<uint32_t> ssrc_lo;
  std::optional<uint32_t> ssrc_mid;
  std::optional<uint32_t> rtx_ssrc;
  std::optional<uint8_t> rtx_pt;
  std::optional<uint32_t> rtx_ssrc_lo;
  std::optional<uint32_t> rtx_ssrc_mid;
  std::optional<std::string> srtp_send_key;
  std::optional<std::string> srtp_recv_key;
};

// The arguments of a bound start_native_capture call. The keys are moved out of the call (its
// copies wiped).
CaptureStartParams start_params_from_call(command::Call& call);

// What the share's thread is started with: the start arguments normalised (codec, frame rate,
// simulcast), the share's stop flag and its generation.
struct ShareStart {
  os::shell::AppHandle app;
  std::string target_id;
  std::string ip;
  uint16_t port = 0;
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  uint32_t bitrate_bps = 0;
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  uint32_t fps = 60;  // 30 or 60
  wire::VideoCodec codec = wire::VideoCodec::H264;
  bool svc = false;
  bool h264_baseline = false;  // false for AV1
  std::optional<uint32_t> ssrc_lo;   // none for AV1
  std::optional<uint32_t> ssrc_mid;  // none for AV1
  std::optional<uint32_t> rtx_ssrc;
  std::optional<uint8_t> rtx_pt;
  std::optional<uint32_t> rtx_ssrc_lo;
  std::optional<uint32_t> rtx_ssrc_mid;
  // Secret: never logged; configure_session_network wipes them once the contexts exist.
  std::optional<std::string> srtp_send_key;
  std::optional<std::string> srtp_recv_key;
  core::StopFlag stop;
  uint64_t generation = 0;
};

// The body of the "wgc-capture" thread.
using CaptureThreadBody = std::function<void(ShareStart)>;

// The share's thread body: set-up, run loop and teardown. Defined with the share's set-up,
// where start_native_capture is wired to start_native_capture_with(call,
// run_native_capture_thread).
void run_native_capture_thread(ShareStart start);

// Arguments a share could never run with, refused before anything is touched: exactly one
// SRTP key ("SRTP needs both keys"), a payload type above 127 ("payloadType {} is above 127",
// "rtxPt {} is above 127"), port 0 ("port 0 is not a destination port"), and an unspecified,
// broadcast or multicast destination ("destination {} is unspecified" / "... is a broadcast
// address" / "... is a multicast address"). An address that does not parse passes here; the
// share then fails with "Invalid dest addr: {}".
Status check_start_params(const CaptureStartParams& params);

// Normalises the arguments (codec "av1" exactly selects AV1, which drops h264Baseline and both
// rung SSRCs; a frame rate other than 30 becomes 60).
ShareStart normalise_start(const os::shell::AppHandle& app, CaptureStartParams params);

// The threads of the running share and of the shares stopped before it that are still ending
// hold at most this many shares (see SeatedSessions): a start that finds them all taken has its
// thread started once one of those shares has ended, and is answered then.
inline constexpr size_t kShareSeats = 3;
// The shares' seats and the session slot they fill.
platform::SeatedSessions& share_sessions();

// Starts a share: refuses bad arguments (check_start_params, nothing touched), stops the
// running share, takes the next generation, clears the error, stop reason, passed-over list
// and pending switch, writes the statistics' baseline value, puts the share into the session
// slot and starts "wgc-capture" running `body`, at once when a seat is free, else once a share
// stopped earlier has ended (meanwhile the share counts as running: a stop or a newer start
// stops it, and then its thread never starts). Never waits for a share. `answer.done` is told
// Ok once the thread runs (or the share was stopped before it could), the refusal, or "Failed
// to spawn capture thread: {}", after which the generation is given back.
void spawn_capture_session(const os::shell::AppHandle& app, CaptureStartParams params,
                           CaptureThreadBody body, platform::StartAnswer answer);

// Turns the preview off and stops the running share without waiting for it (a start still
// waiting for its seat is answered at once, its thread never started). Never fails.
void stop_native_capture_session();
// Stops `handle` and joins its thread on the calling thread.
void stop_and_join_capture(platform::SessionHandle handle);
// The blocking work of stop_native_capture_sync: stops the share and the live audio stream
// and waits for both threads.
void stop_capture_task();

// Queues a switch of the running share to `target_id` (and of the live audio stream).
// "no native capture running" when no share runs.
Status switch_capture_target(std::string target_id);

// --- command bodies ---------------------------------------------------------------------------

// stop_native_capture, stop_native_capture_sync.
Result<command::Reply> stop_native_capture_command(command::Call& call);
Result<command::Reply> stop_native_capture_sync_command(command::Call& call);
// switch_capture_target: `targetId`.
Result<command::Reply> switch_capture_target_command(command::Call& call);
// set_stream_watchers: `count`, `midDemand`, `lowDemand`.
Result<command::Reply> set_stream_watchers_command(command::Call& call);
Result<command::Reply> notify_viewer_joined_command(command::Call& call);
Result<command::Reply> get_native_capture_error_command(command::Call& call);
Result<command::Reply> get_backends_passed_over_command(command::Call& call);
// enable_native_capture_preview: `channel`.
Result<command::Reply> enable_native_capture_preview_command(command::Call& call);
Result<command::Reply> disable_native_capture_preview_command(command::Call& call);
// start_bitstream_recording (the application handle), stop_bitstream_recording.
Result<command::Reply> start_bitstream_recording_command(command::Call& call);
Result<command::Reply> stop_bitstream_recording_command(command::Call& call);

// The start command for a given thread body: binds the start arguments and calls
// spawn_capture_session; the call is answered when its outcome is known, holding no thread
// meanwhile. The command table wires it once the body exists.
Result<command::Reply> start_native_capture_with(command::Call& call,
                                                 const CaptureThreadBody& body);

// The path of a new recording under `downloads` ("zerad-ozurudaz/vedur-{ms}.ivf"), with the
// folder created. "create dir failed: {}" when it cannot be.
Result<std::string> prepare_recording_path(const std::filesystem::path& downloads,
                                           uint64_t unix_ms);

}  // namespace vedur::capture::session
