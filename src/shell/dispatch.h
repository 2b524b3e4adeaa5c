#pragma once
// The command dispatcher: the one handler the IPC bridge calls for each request that names one
// of the program's own commands.

#include "os/shell/app.h"
#include "shell/commands.h"

namespace vedur::shell {

// True when the name is one of the commands (whether the command then succeeds, fails or still
// runs); false otherwise, and the shell rejects with "Command {} not found". A synchronous
// command is bound and run on the calling thread and answered before this returns; an
// asynchronous one moves into a detached task on the async runtime.
bool dispatch_command(os::shell::CommandRequest request);

// Binds and runs one command on the calling thread and answers its request.
void run_command(const CommandSpec& spec, os::shell::CommandRequest request);

}  // namespace vedur::shell
