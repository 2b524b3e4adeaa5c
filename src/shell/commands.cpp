#include "shell/commands.h"

#include <array>

#include "capture/clips/clip_edit_commands.h"
#include "capture/clips/clip_list.h"
#include "capture/clips/clip_save.h"
#include "capture/clips/clips_folder.h"
#include "capture/clips/clips_move.h"
#include "capture/clips/replay_session.h"
#include "capture/clips/staged_access.h"
#include "capture/encode/commands.h"
#include "capture/games/game_commands.h"
#include "capture/platform/commands.h"
#include "capture/platform/wasapi_commands.h"
#include "capture/session/capture_session.h"
#include "capture/session/commands.h"
#include "capture/session/stats_commands.h"
#include "core/base64.h"
#include "core/panic.h"
#include "notify/badge.h"
#include "notify/toast.h"
#include "notify/toast_commands.h"
#include "os/com/com.h"
#include "os/win/taskbar.h"
#include "shell/logging.h"
#include "shell/shell_commands.h"
#include "shell/window.h"
#include "system/hotkeys_commands.h"
#include "system/keep_awake.h"
#include "system/now_playing.h"

namespace vedur::shell {

namespace {

using K = ParamKind;
using command::cut_past;
using command::list_of;
using command::up_to;

// What each text a command takes may hold: what the command can use, checked before the call
// goes to its thread (command::check_call), so that no call brings the event loop more than its
// work needs.
// A word the command looks up among a few: a log or keep-awake level, a voice action, a codec.
constexpr size_t kWordBytes = 64;
// A key bind: a few modifiers and a key ("Control+Shift+Alt+Numpad9").
constexpr size_t kBindBytes = 256;
// A capture target ("monitor:65537", "hwnd:655910") and a streaming channel ("__CHANNEL__:7").
constexpr size_t kIdBytes = 64;
// A destination address: an IPv4 or IPv6 address, with a zone.
constexpr size_t kAddressBytes = 64;
// An SRTP key text: the base64 of a 30-byte master key and salt is 40 bytes.
constexpr size_t kSrtpKeyBytes = 256;
// A menu label of the tray.
constexpr size_t kLabelBytes = 256;
// A name: a toast's tag or picture key, a microphone, a game's executable.
constexpr size_t kNameBytes = 1024;
// What a toast shows: its title and its body, and the deep link's query it opens.
constexpr size_t kToastTitleBytes = 1024;
constexpr size_t kToastBodyBytes = 4096;
constexpr size_t kToastContextBytes = 4096;
// A toast's picture: a data URL of the largest picture it takes, in base64, with its header.
constexpr size_t kToastPictureBytes = core::base64_length(notify::kMaxAvatarBytes) + 256;
// A clip's path (the system's longest path), and the clips folder the setting keeps.
constexpr size_t kClipPathBytes = 4096;
constexpr size_t kClipsDirBytes = capture::clips::kLargestClipsDirSetting;
// The games one resolve_games call asks about.
constexpr size_t kGameKeys = 4096;

// How to wire a command to its operation:
//   1. Write the operation as `Result<Reply> f(Call& call)` in the subsystem's own folder
//      (for example `capture::platform::list_capture_targets_command` in
//      capture/platform/commands.cpp). It reads its arguments with the typed getters
//      (`call.text("targetId")`, `call.opt_u32("midDemand")`, `call.app()`, ...) under the keys
//      listed here, and answers `Reply::null()`, `Reply::json(value)`,
//      `Reply::record(ordered_json)` (keeps a record's field order), `Reply::bytes(data)`, or the
//      error text the call rejects with. A Blocking command runs on the runtime's blocking
//      pool and does its blocking work itself; an Async one runs on a worker and computes. A
//      command that waits for what another thread does (a share of clip memory, a move that
//      runs one at a time) answers `Reply::later()` and hands its rest on (to
//      `call.runtime()` in `call.lane()`, or to whoever gives what it waits for), so that no
//      thread waits meanwhile: it never waits on a Future.
//   2. Include its header below and put the function in place of `not_available` in its row.
// Nothing else changes: the names, parameters, binding rules and execution kinds stay here.
const std::vector<CommandSpec>& table() {
  static const std::vector<CommandSpec>* commands = new std::vector<CommandSpec>{
      // Shell commands.
      {"quit_now", {}, Exec::Sync, cmd_quit_now},
      {"frontend_log", {{"level", K::Text, up_to(kWordBytes)}, {"message", K::Text, cut_past(kFrontendMessageRoom)}}, Exec::Sync, cmd_frontend_log},
      {"take_launch_url", {{"", K::LaunchUrlState}}, Exec::Sync, cmd_take_launch_url},
      {"set_close_to_tray", {{"enabled", K::Bool}}, Exec::Sync, cmd_set_close_to_tray},
      {"set_shell_labels", {{"", K::App}, {"labels", K::Labels, up_to(kLabelBytes)}}, Exec::Sync, cmd_set_shell_labels},
      {"set_window_rounded", {{"", K::App}, {"rounded", K::Bool}}, Exec::Sync, cmd_set_window_rounded},
      {"get_system_idle_ms", {}, Exec::Sync, cmd_get_system_idle_ms},

      // Desktop commands.
      {"set_unread_badge",
       {{"", K::App}, {"count", K::U32}},
       Exec::Sync,
       [](command::Call& call) -> Result<command::Reply> {
         const os::shell::AppHandle& app = call.app();
         // The user interface's thread lives in a single-threaded apartment, as the desktop's
         // windowing sets it up; enter it once here.
         if (!os::com::apartment_entered())
           (void)os::com::co_initialize_ex(nullptr, os::com::Concurrency::ApartmentThreaded);
         notify::BadgeHost host;
         host.tray = [&app]() -> std::shared_ptr<os::shell::Tray> {
           auto items = app.state<TrayItems>();
           return items ? items->tray : nullptr;
         };
         host.native_handle = [](os::shell::Window& w) -> Result<os::win::Hwnd> {
           return os::win::own_window_handle(w.label());
         };
         if (auto r = notify::set_unread_badge(app, call.u32("count"), host); !r) return Err(r.error());
         return command::Reply::null();
       }},
      {"show_notification",
       {{"title", K::Text, up_to(kToastTitleBytes)},
        {"body", K::Text, up_to(kToastBodyBytes)},
        {"context", K::OptText, up_to(kToastContextBytes)},
        {"iconData", K::OptText, up_to(kToastPictureBytes)},
        {"iconKey", K::OptText, up_to(kNameBytes)},
        {"tag", K::OptText, up_to(kNameBytes)},
        {"suppressPopup", K::Bool},
        {"count", K::U32}},
       Exec::Sync,
       notify::show_notification_command},
      {"clear_notification", {{"tag", K::Text, up_to(kNameBytes)}}, Exec::Sync, notify::clear_notification_command},
      {"set_keep_awake", {{"level", K::Text, up_to(kWordBytes)}}, Exec::Sync, system::set_keep_awake_command},
      {"sync_clip_hotkey", {{"", K::App}, {"bind", K::OptText, up_to(kBindBytes)}}, Exec::Sync,
       system::sync_clip_hotkey_command},
      {"sync_voice_hotkey",
       {{"", K::App}, {"action", K::Text, up_to(kWordBytes)}, {"bind", K::OptText, up_to(kBindBytes)}},
       Exec::Sync,
       system::sync_voice_hotkey_command},
      {"start_activity_watcher", {{"", K::App}}, Exec::Sync, system::start_activity_watcher_command},
      {"get_current_activity", {}, Exec::Blocking, system::get_current_activity_command},

      // Capture commands.
      {"start_native_capture",
       {{"", K::App},
        {"targetId", K::Text, up_to(kIdBytes)},
        {"ip", K::Text, up_to(kAddressBytes)},
        {"port", K::U16},
        {"ssrc", K::U32},
        {"payloadType", K::U8},
        {"bitrateBps", K::U32},
        {"maxWidth", K::U32},
        {"maxHeight", K::U32},
        {"fps", K::U32},
        {"codec", K::Text, up_to(kWordBytes)},
        {"h264Baseline", K::Bool},
        {"svc", K::Bool},
        {"ssrcLo", K::OptU32},
        {"ssrcMid", K::OptU32},
        {"rtxSsrc", K::OptU32},
        {"rtxPt", K::OptU8},
        {"rtxSsrcLo", K::OptU32},
        {"rtxSsrcMid", K::OptU32},
        {"srtpSendKey", K::OptText, up_to(kSrtpKeyBytes)},
        {"srtpRecvKey", K::OptText, up_to(kSrtpKeyBytes)}},
       Exec::Sync,
       capture::session::start_native_capture_command},
      {"stop_native_capture", {}, Exec::Sync, capture::session::stop_native_capture_command},
      {"stop_native_capture_sync", {}, Exec::Blocking,
       capture::session::stop_native_capture_sync_command},
      {"switch_capture_target", {{"targetId", K::Text, up_to(kIdBytes)}}, Exec::Sync,
       capture::session::switch_capture_target_command},
      {"set_stream_watchers",
       {{"count", K::U32}, {"midDemand", K::OptU32}, {"lowDemand", K::OptU32}},
       Exec::Sync,
       capture::session::set_stream_watchers_command},
      {"notify_viewer_joined", {}, Exec::Sync, capture::session::notify_viewer_joined_command},
      {"enable_native_capture_preview", {{"channel", K::Channel, up_to(kIdBytes)}}, Exec::Sync,
       capture::session::enable_native_capture_preview_command},
      {"disable_native_capture_preview", {}, Exec::Sync,
       capture::session::disable_native_capture_preview_command},
      {"native_capture_waiting_for_source", {}, Exec::Sync,
       capture::platform::native_capture_waiting_for_source_command},
      {"get_native_capture_error", {}, Exec::Sync,
       capture::session::get_native_capture_error_command},
      {"get_backends_passed_over", {}, Exec::Sync,
       capture::session::get_backends_passed_over_command},
      {"get_native_capture_stats", {}, Exec::Sync, capture::session::get_native_capture_stats_command},
      {"take_encode_window_stats", {}, Exec::Sync, capture::session::take_encode_window_stats_command},
      {"start_bitstream_recording", {{"", K::App}}, Exec::Sync,
       capture::session::start_bitstream_recording_command},
      {"stop_bitstream_recording", {}, Exec::Sync,
       capture::session::stop_bitstream_recording_command},
      {"detect_hw_video_codec", {{"share", K::OptBool}}, Exec::Blocking,
       capture::encode::detect_hw_video_codec_command},
      {"encoder_simulcast_enabled", {}, Exec::Sync, cmd_encoder_simulcast_enabled},
      {"encoder_temporal_svc_enabled", {}, Exec::Blocking,
       capture::encode::encoder_temporal_svc_enabled_command},

      // Capture-source and audio commands.
      {"list_capture_targets", {}, Exec::Blocking, capture::platform::list_capture_targets_command},
      {"get_capture_thumbnail", {{"targetId", K::Text, up_to(kIdBytes)}}, Exec::Blocking,
       capture::platform::get_capture_thumbnail_command},
      {"start_native_audio",
       {{"targetId", K::Text, up_to(kIdBytes)},
        {"ip", K::Text, up_to(kAddressBytes)},
        {"port", K::U16},
        {"ssrc", K::U32},
        {"payloadType", K::U8},
        {"srtpKey", K::OptText, up_to(kSrtpKeyBytes)}},
       Exec::Sync,
       capture::platform::start_native_audio_command},
      {"stop_native_audio", {}, Exec::Sync, capture::platform::stop_native_audio_command},
      {"get_native_audio_error", {}, Exec::Sync,
       capture::platform::get_native_audio_error_command},
      {"set_clip_mic", {{"label", K::OptText, up_to(kNameBytes)}}, Exec::Sync,
       capture::platform::set_clip_mic_command},

      // Game commands.
      {"detect_running_games", {{"", K::App}}, Exec::Blocking,
       capture::games::detect_running_games_command},
      {"resolve_games", {{"", K::App}, {"keys", K::TextList, list_of(kGameKeys, kNameBytes)}}, Exec::Blocking,
       capture::games::resolve_games_command},

      // Replay and clip commands.
      {"start_instant_replay",
       {{"", K::App},
        {"width", K::U32},
        {"height", K::U32},
        {"fps", K::U32},
        {"bitrateKbps", K::U32},
        {"codec", K::Text, up_to(kWordBytes)},
        {"gameOnly", K::Bool},
        {"windowSeconds", K::U32}},
       Exec::Sync,
       capture::clips::start_instant_replay_command},
      {"stop_instant_replay", {}, Exec::Blocking, capture::clips::stop_instant_replay_command},
      {"stop_instant_replay_sync", {}, Exec::Blocking, capture::clips::stop_instant_replay_sync_command},
      {"save_instant_replay_clip", {{"", K::App}}, Exec::Blocking,
       capture::clips::save_instant_replay_clip_command},
      {"list_local_clips", {{"", K::App}}, Exec::Blocking, capture::clips::list_local_clips_command},
      {"read_local_clip", {{"", K::App}, {"path", K::Text, up_to(kClipPathBytes)}}, Exec::Blocking,
       capture::clips::read_local_clip_command},
      {"delete_local_clip", {{"", K::App}, {"path", K::Text, up_to(kClipPathBytes)}}, Exec::Blocking,
       capture::clips::delete_local_clip_command},
      {"get_clips_dir", {{"", K::App}}, Exec::Sync, capture::clips::get_clips_dir_command},
      {"set_clips_dir", {{"", K::App}, {"path", K::OptText, up_to(kClipsDirBytes)}}, Exec::Blocking,
       capture::clips::set_clips_dir_command},
      {"trim_clip", {{"", K::Request, up_to(os::shell::kMaxHeaderBytes)}}, Exec::Async, capture::clips::trim_clip_command},
      {"mix_clip_audio", {{"", K::Request, up_to(os::shell::kMaxHeaderBytes)}}, Exec::Async, capture::clips::mix_clip_audio_command},
  };
  return *commands;
}

// Names grouped by length: a name of a length no command has is declined without looking at
// its bytes; otherwise it is compared with the few names of its length.
constexpr size_t kMaxNameLength = 40;

struct LengthIndex {
  std::array<std::vector<const CommandSpec*>, kMaxNameLength + 1> by_length;
  LengthIndex() {
    for (const auto& spec : table()) {
      if (spec.name.size() > kMaxNameLength) core::panic("command name too long for the index");
      by_length[spec.name.size()].push_back(&spec);
      // Every text a command takes has its bound: a table that leaves one out does not start.
      for (const auto& param : spec.params) {
        if (auto problem = command::bound_problem(param)) {
          core::panic(fmt::format("command {}: {}", spec.name, *problem));
        }
      }
    }
  }
};

}  // namespace

std::span<const CommandSpec> command_table() { return table(); }

const CommandSpec* find_command(std::string_view name) {
  static const LengthIndex* index = new LengthIndex();
  if (name.size() > kMaxNameLength) return nullptr;
  for (const CommandSpec* spec : index->by_length[name.size()]) {
    if (spec->name == name) return spec;
  }
  return nullptr;
}

Status check_request(os::shell::CommandRequest& request) {
  const CommandSpec* spec = find_command(request.name);
  if (!spec) return Err(os::shell::command_not_found(request.name));
  return command::check_call(spec->name, spec->params, request);
}

Result<Reply> not_available(Call& call) {
  return Errf("{} is not available in this build yet", call.name());
}

}  // namespace vedur::shell
