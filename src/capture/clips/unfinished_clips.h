#pragma once
// The files saves cut short leave behind. A save writes its clip under a temporary name
// (staging_clip_name) and holds that file's lock until the clip has its name, so a file of such
// a name whose lock can be taken belongs to no running save, in this process or another: one
// that a crash, a kill or a power loss stopped. The start removes those from the game folders of
// the clips folder in force.

#include "capture/clips/clips_folder.h"
#include "core/thread.h"

namespace vedur::capture::clips {

// Removes every ".clip-{ms}-{n}.part" file in a game folder of the clips folder in force (real
// folders, no link followed) that no running save holds, and logs the files removed, or why one
// could not be. `stop` ends it between two files.
void remove_unfinished_clip_files(const AppDataDirFn& app_data, const core::StopFlag& stop = {});

}  // namespace vedur::capture::clips
