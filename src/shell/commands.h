#pragma once
// The command table: the 52 commands the page may call, each with its parameters in
// declaration order (every text among them with its bound), its execution kind and the
// operation that carries it out.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/call.h"
#include "core/result.h"

namespace vedur::shell {

enum class Exec {
  Sync,      // bound and run on the event-loop thread
  Async,     // a task on the runtime's workers (work that computes)
  Blocking,  // a job on the runtime's blocking pool (work that waits on files or the system)
};
// Async and Blocking commands take their turns in their caller's lane (core/runtime.h).

// The command-call types, named here as the table's own.
using command::Call;
using command::CommandFn;
using command::ParamKind;
using command::ParamSpec;
using command::Reply;
using command::ShellLabels;

struct CommandSpec {
  std::string_view name;
  std::vector<ParamSpec> params;
  Exec exec;
  CommandFn run;
};

// Every command, in the table's order.
std::span<const CommandSpec> command_table();

// The command of that exact name (byte equality), found among the names of the same length.
const CommandSpec* find_command(std::string_view name);

// The check a call to one of the program's own commands passes before it goes to the event loop
// (installed as the builder's request check): an unknown name is answered not found, and the
// call's arguments are checked against its command's parameters and their bounds
// (command::check_call).
Status check_request(os::shell::CommandRequest& request);

// The answer of a command whose subsystem is not part of this build yet.
Result<Reply> not_available(Call& call);

}  // namespace vedur::shell
