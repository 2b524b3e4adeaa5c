#pragma once
// Choosing another clips folder: the new folder is created, the staged clips of the old
// folder's game folders are moved into game folders of the same names, and the choice (the
// folder the path leads to, every link resolved) is written to the setting file. A move is whole
// or undone: it answers success only when every staged clip lies in the new folder, which is
// then the one in force; otherwise every clip it moved goes back, the old folder stays in force,
// and the answer says which clip could not be moved and why. Moves run one at a time; one that
// the program's exit interrupts is undone the same way, and a copy cut short leaves no part of a
// file behind. Before anything moves, the move records what it is going to move beside the
// setting file (clips_move_record.h): a move that a crash, a power loss or a kill cut short is
// settled from that record at the next start (finished when the setting names the new folder,
// undone when it names the old one), so that every clip lies in the folder in force. A clip saved
// into the old folder while the move runs goes along with it (clips_folder_gate.h).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/clips/clips_folder.h"
#include "command/call.h"
#include "core/result.h"
#include "core/runtime.h"
#include "core/thread.h"

namespace vedur::capture::clips {

// Refuses a folder no clips can be kept in: a relative path, one holding a control character
// (C0, DEL or C1), and one inside /proc, /sys or /dev (also through a link), each with a
// "create clips dir: ..." text.
Status check_clips_dir_choice(const std::filesystem::path& dir);

// How the call that asked for a move takes its answer for itself and fixes it, as the program's
// exit, which answers the calls still running at its point, may answer it too
// (os::shell::Responder). `claim` is asked just before the setting is written: false tells that
// the call was answered already that the move did not happen, and then it does not (it is undone).
// `committed` hears the answer, the new folder, as soon as the setting names it: the move is kept
// from then on, whatever of its tidying up (the old copies, links and folders it leaves) is still
// to come. Empty members: nobody else answers the call.
struct MoveCall {
  std::function<bool()> claim;
  std::function<void(const std::string& dir)> committed;
};

// Checks `new_dir` (check_clips_dir_choice), creates it where the checked path leads ("create
// clips dir: {}"), opens it and takes the path of the folder opened ("resolve clips dir: {}"; a
// "create clips dir: ..." refusal when the path, walked again after the open, passes through a
// kernel tree or leads to another folder), moves the staged clips when `old_dir` exists and is
// another folder
// ("move clips: {why}; nothing was moved, every clip stays in {old}"), and writes the resolved
// path into `setting_file` in one step ("save clips dir setting: {}", the move then undone).
// The clips to move are listed first, into the record beside `setting_file` (a record kept there
// is replaced, and logged with the clips it names outside the old folder): a clip whose name is
// taken in the new folder fails the move before anything moves. Each clip is renamed without
// replacing; across file systems it is copied (the source is removed once the new folder is in
// force); the folders are flushed before the setting names the new one. The clips saved into the
// old folder meanwhile are recorded and moved the same way before the setting is written, which
// holds the clips folder's gate. The links the list shows clips through (a link named like a
// clip that leads to a clip the move takes, a game folder that is a link to one it takes) are made
// again in the new folder before the setting is written and go from the old one after; the
// others stay, named in one log line with why. The folder left is removed once empty only when it
// is the default folder. Raising `stop` ends the move between two clips or inside a copy and
// undoes it. `call`: see MoveCall. Answers the resolved path as text.
Result<std::string> migrate_clips_dir_task(const std::filesystem::path& new_dir,
                                           const std::filesystem::path& old_dir,
                                           const std::filesystem::path& setting_file,
                                           const core::StopFlag& stop = {}, const MoveCall& call = {});

// Settles the move whose record an earlier run left beside the setting file, if there is one,
// and then the records of clips saves kept outside the folder in force (kept_clip_records):
// each finished when the folder in force (as the setting names it; a setting that cannot be read
// settles nothing) is its new folder, else undone; a record goes once every clip is where it
// belongs. Logs what was done, or why a record is left as it is with the clips it names outside
// the folder in force. `stop` ends it between clips (the record stays). Answers false when a
// record stays. The caller holds the move lock.
bool settle_unfinished_clips_move(const AppDataDirFn& app_data, const core::StopFlag& stop = {});
// At the program's start, on the thread "clips-recover" (whose stop flag the program's exit
// raises): settles such records when there are any, before any move begins, and then removes
// the files saves cut short left in the clips folder in force (remove_unfinished_clip_files).
void tidy_clips_folder_at_start(const AppDataDirFn& app_data);

// Makes `path` (none, or only white space: the default folder) the clips folder; `done` gets the
// new folder's path as text, or why not. The moves run one after another on one thread,
// "clips-move" (whose stop flag the program's exit raises), each after the settling of one an
// earlier run left unfinished, from the folder in force then; one asked for while another runs
// waits in a queue, holding no thread. The waiting moves take turns by `lane`, their caller's:
// the next to run is the first of the caller whose move began longest ago (a caller that comes
// with nothing queued or running as if its move began just before the last one), each caller's
// moves in the order asked. `done` is called on
// that thread (or here, for a failure found at once). `calls`: those of the application that
// asks; a move still waiting for its turn once they are closed (the application's exit has gone
// ahead) never runs, and `done` gets the text they were closed with. `call`: see MoveCall.
void set_clips_dir_later(const AppDataDirFn& app_data, std::optional<std::string> path,
                         std::function<void(Result<std::string>)> done,
                         std::shared_ptr<core::CallGroup> calls = nullptr, MoveCall call = {},
                         core::Lane lane = core::kProgramLane);
// The same, waiting on the calling thread for the answer.
Result<std::string> set_clips_dir(const AppDataDirFn& app_data, std::optional<std::string> path);

// Command `set_clips_dir`: the new folder's path as a JSON string, answered once the move ran.
Result<command::Reply> set_clips_dir_command(command::Call& call);

}  // namespace vedur::capture::clips
