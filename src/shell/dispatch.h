#pragma once
// The command dispatcher: the one handler the IPC bridge calls for each request that names one
// of the program's own commands.
//
// Every request it accepts is answered exactly once, and always by an explicit step: the
// command's outcome (or, for a command that answers later, the step it answers from); the
// rejection of a binding failure; for an asynchronous command, the task itself when it ends
// without having answered, or the runtime's drop step when the runtime shuts down before the
// task ran, or the dispatcher when the task cannot be queued.

#include "core/runtime.h"
#include "os/shell/app.h"
#include "shell/commands.h"

namespace vedur::shell {

// True when the name is one of the commands (whether the command then succeeds, fails or still
// runs); false otherwise, and the shell rejects with "Command {} not found". A synchronous
// command is bound and run on the calling thread and answered before this returns, unless it
// leaves its answer for later (Reply::later); an asynchronous one moves into a job on the
// process's runtime (its workers or its blocking pool, as the command's kind says), queued in
// its caller's lane.
bool dispatch_command(os::shell::CommandRequest request);

// The same, with the asynchronous commands on `runtime`.
bool dispatch_command_on(core::Runtime& runtime, os::shell::CommandRequest request);

// Runs one command as its execution kind says: synchronous ones through run_command on the
// calling thread, asynchronous ones in a task on `runtime` (null: the process's runtime, which
// only an asynchronous command starts).
void start_command(const CommandSpec& spec, os::shell::CommandRequest request,
                   core::Runtime* runtime);

// Binds and runs one command on the calling thread and answers its request; false when the
// command left its answer for later (Reply::later).
bool run_command(const CommandSpec& spec, os::shell::CommandRequest request,
                 core::Runtime* runtime = nullptr);

}  // namespace vedur::shell
