#include "capture/session/commands.h"

#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include "capture/encode/encoder.h"
#include "capture/platform/wasapi_audio.h"
#include "capture/session/network_setup.h"
#include "capture/session/share_end.h"
#include "capture/session/slots.h"
#include "core/log.h"
#include "core/runtime.h"

namespace vedur::capture::session {

namespace {

constexpr std::string_view kSessionCommandsLog = "app_lib::capture::commands";

}  // namespace

CaptureStartParams start_params_from_call(command::Call& call) {
  CaptureStartParams p;
  p.target_id = call.text("targetId");
  p.ip = call.text("ip");
  p.port = call.u16("port");
  p.ssrc = call.u32("ssrc");
  p.payload_type = call.u8("payloadType");
  p.bitrate_bps = call.u32("bitrateBps");
  p.max_width = call.u32("maxWidth");
  p.max_height = call.u32("maxHeight");
  p.fps = call.u32("fps");
  p.codec = call.text("codec");
  p.h264_baseline = call.boolean("h264Baseline");
  p.svc = call.boolean("svc");
  p.ssrc_lo = call.opt_u32("ssrcLo");
  p.ssrc_mid = call.opt_u32("ssrcMid");
  p.rtx_ssrc = call.opt_u32("rtxSsrc");
  p.rtx_pt = call.opt_u8("rtxPt");
  p.rtx_ssrc_lo = call.opt_u32("rtxSsrcLo");
  p.rtx_ssrc_mid = call.opt_u32("rtxSsrcMid");
  p.srtp_send_key = call.take_secret_text("srtpSendKey");
  p.srtp_recv_key = call.take_secret_text("srtpRecvKey");
  return p;
}

Status check_start_params(const CaptureStartParams& p) {
  return check_network_params(p.ip, p.port, p.payload_type, p.rtx_pt, p.srtp_send_key.has_value(),
                              p.srtp_recv_key.has_value());
}

ShareStart normalise_start(const os::shell::AppHandle& app, CaptureStartParams p) {
  ShareStart s;
  s.app = app;
  s.target_id = std::move(p.target_id);
  s.ip = std::move(p.ip);
  s.port = p.port;
  s.ssrc = p.ssrc;
  s.payload_type = p.payload_type;
  s.bitrate_bps = p.bitrate_bps;
  s.max_width = p.max_width;
  s.max_height = p.max_height;
  s.fps = p.fps == 30 ? 30 : 60;
  s.codec = p.codec == "av1" ? wire::VideoCodec::Av1 : wire::VideoCodec::H264;
  s.svc = p.svc;
  if (s.codec == wire::VideoCodec::H264) {
    s.h264_baseline = p.h264_baseline;
    s.ssrc_lo = p.ssrc_lo;
    s.ssrc_mid = p.ssrc_mid;
  }
  s.rtx_ssrc = p.rtx_ssrc;
  s.rtx_pt = p.rtx_pt;
  s.rtx_ssrc_lo = p.rtx_ssrc_lo;
  s.rtx_ssrc_mid = p.rtx_ssrc_mid;
  s.srtp_send_key = std::move(p.srtp_send_key);
  s.srtp_recv_key = std::move(p.srtp_recv_key);
  return s;
}

platform::SeatedSessions& share_sessions() {
  static auto* sessions = new platform::SeatedSessions(kShareSeats, session_slot());
  return *sessions;
}

void spawn_capture_session(const os::shell::AppHandle& app, CaptureStartParams params, CaptureThreadBody body,
                           platform::StartAnswer answer) {
  if (auto ok = check_start_params(params); !ok) {
    wipe_secret(params.srtp_send_key);
    wipe_secret(params.srtp_recv_key);
    return answer.done(ok);
  }
  stop_native_capture_session();
  const uint64_t generation = advance_share_generation();
  clear_share_reports();
  encode::clear_backends_passed_over();
  clear_pending_target_switch();

  core::StopFlag stop = core::make_stop_flag();
  // Held by shared ownership so the thread's copy is the only one once it runs, and the keys
  // inside live nowhere else; a start whose thread never runs wipes them as it goes.
  std::shared_ptr<ShareStart> start(new ShareStart(normalise_start(app, std::move(params))), [](ShareStart* s) {
    wipe_secret(s->srtp_send_key);
    wipe_secret(s->srtp_recv_key);
    delete s;
  });
  start->stop = stop;
  start->generation = generation;
  share_h264_baseline.store(start->h264_baseline);

  // A start whose thread never runs says so in the log once the last of these goes.
  auto unrun = std::make_shared<UnrunStart>();
  platform::SessionStart session;
  session.thread_name = "wgc-capture";
  session.body = [start, unrun, body = std::move(body)]() mutable {
    unrun->ran();
    unrun.reset();
    ShareStart taken = std::move(*start);
    start.reset();
    body(std::move(taken));
  };
  session.stop = std::move(stop);
  session.answer = std::move(answer);
  session.answer.done = [generation, unrun, done = std::move(session.answer.done)](Status started) {
    if (started) return done(Ok());
    withdraw_share_generation(generation);
    std::string error = fmt::format("Failed to spawn capture thread: {}", started.error());
    unrun->refused(error);
    done(tl::unexpected(std::move(error)));
  };
  share_sessions().start(std::move(session));
}

void stop_native_capture_session() {
  turn_preview_off();
  if (auto handle = share_sessions().take()) spawn_capture_stop(std::move(*handle));
}

void stop_and_join_capture(platform::SessionHandle handle) {
  core::request_stop(handle.stop);
  if (handle.thread) {
    (void)handle.thread->join();
    handle.thread.reset();
  }
}

void stop_capture_task() {
  turn_preview_off();
  if (auto handle = share_sessions().take()) stop_and_join_capture(std::move(*handle));
  if (auto audio = platform::take_native_audio_session()) stop_and_join_capture(std::move(*audio));
}

Status switch_capture_target(std::string target_id) {
  const bool running = session_slot().with([](const auto& handle) { return handle.has_value(); });
  if (!running) return Err("no native capture running");
  platform::pending_audio_target().set(target_id);
  set_pending_target_switch(std::move(target_id));
  return {};
}

Result<std::string> prepare_recording_path(const std::filesystem::path& downloads,
                                           uint64_t unix_ms) {
  const std::filesystem::path dir = downloads / "zerad-ozurudaz";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errf("create dir failed: {}", ec.message());
  return recording_file_for((dir / fmt::format("vedur-{}.ivf", unix_ms)).string());
}

// --- command bodies ---------------------------------------------------------------------------

Result<command::Reply> start_native_capture_with(command::Call& call,
                                                 const CaptureThreadBody& body) {
  // Bound before the answer is taken: the keys leave the call first.
  CaptureStartParams params = start_params_from_call(call);
  spawn_capture_session(call.app(), std::move(params), body, platform::answer_start_later(call));
  return command::Reply::later();
}

Result<command::Reply> stop_native_capture_command(command::Call&) {
  stop_native_capture_session();
  return command::Reply::null();
}

Result<command::Reply> stop_native_capture_sync_command(command::Call&) {
  // On the blocking pool: the join of the one share waits here.
  auto done = core::run_caught([] { stop_capture_task(); });
  if (!done) return tl::unexpected(done.error());
  return command::Reply::null();
}

Result<command::Reply> switch_capture_target_command(command::Call& call) {
  if (auto ok = switch_capture_target(call.text("targetId")); !ok) {
    return tl::unexpected(ok.error());
  }
  return command::Reply::null();
}

Result<command::Reply> set_stream_watchers_command(command::Call& call) {
  stream_watchers.count.store(call.u32("count"));
  stream_watchers.mid_demand.store(call.opt_u32("midDemand").value_or(kUnknownWatchers));
  stream_watchers.low_demand.store(call.opt_u32("lowDemand").value_or(kUnknownWatchers));
  return command::Reply::null();
}

Result<command::Reply> notify_viewer_joined_command(command::Call&) {
  viewer_joined.store(true);
  return command::Reply::null();
}

Result<command::Reply> get_native_capture_error_command(command::Call&) {
  auto error = capture_error();
  return error ? command::Reply::json(*error) : command::Reply::null();
}

Result<command::Reply> get_backends_passed_over_command(command::Call&) {
  return command::Reply::json(encode::backends_passed_over());
}

Result<command::Reply> enable_native_capture_preview_command(command::Call& call) {
  preview_channel().set(call.channel("channel"));
  preview_keyframe_request.store(true);
  preview_on.store(true);
  return command::Reply::null();
}

Result<command::Reply> disable_native_capture_preview_command(command::Call&) {
  preview_on.store(false);
  preview_channel().set(std::nullopt);
  return command::Reply::null();
}

Result<command::Reply> start_bitstream_recording_command(command::Call& call) {
  const auto since_epoch = core::system_clock().wall_now().time_since_epoch();
  const uint64_t unix_ms =
      since_epoch.count() < 0
          ? 0
          : static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  auto downloads = call.app().paths().download_dir();
  if (!downloads) return Errf("no Downloads dir: {}", downloads.error());
  auto path = prepare_recording_path(*downloads, unix_ms);
  if (!path) return tl::unexpected(path.error());
  arm_recording(*path);
  LOG_INFO(kSessionCommandsLog, "[NativeCapture] Bitstream recording armed \u2192 {}", *path);
  return command::Reply::json(*path);
}

Result<command::Reply> stop_bitstream_recording_command(command::Call&) {
  recording_armed.store(false);
  return command::Reply::null();
}

}  // namespace vedur::capture::session
