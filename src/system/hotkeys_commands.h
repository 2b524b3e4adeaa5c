#pragma once
// The bind commands: sync_clip_hotkey (the clip bind, on raw input and as a system-wide
// shortcut) and sync_voice_hotkey (mute, deafen, push-to-talk, on raw input). Both run on the
// event loop and never wait there: a bind that is set is answered later (Reply::later), once
// its paths have told whether they hear it.

#include "command/call.h"

namespace vedur::system {

// bind: optional text -> true (armed on at least one path), false (cleared), or an error.
Result<command::Reply> sync_clip_hotkey_command(command::Call& call);
// action: text, bind: optional text -> true (armed), false (cleared), or an error.
Result<command::Reply> sync_voice_hotkey_command(command::Call& call);

}  // namespace vedur::system
