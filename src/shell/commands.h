#pragma once
// The command table: the 52 commands the page may call, each with its parameters in
// declaration order, its execution kind and the operation that carries it out.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "os/shell/ipc.h"
#include "shell/binding.h"

namespace vedur::shell {

enum class Exec {
  Sync,       // bound and run on the event-loop thread
  Async,      // a task on the async runtime
  AsyncPool,  // a task that hands its blocking work to the runtime's blocking pool
};

// A command's successful answer: a JSON text or raw bytes.
class Reply {
 public:
  static Reply null() { return Reply(std::string("null")); }
  static Reply json(const nlohmann::json& value) { return Reply(os::shell::dump_json(value)); }
  // A record: its keys stay in field order.
  static Reply record(const nlohmann::ordered_json& value) {
    return Reply(os::shell::dump_json(value));
  }
  static Reply bytes(os::shell::Bytes data) { return Reply(std::move(data)); }

  bool is_bytes() const { return std::holds_alternative<os::shell::Bytes>(value_); }
  const std::string& json_text() const { return std::get<std::string>(value_); }
  const os::shell::Bytes& data() const { return std::get<os::shell::Bytes>(value_); }
  os::shell::Bytes take_data() { return std::move(std::get<os::shell::Bytes>(value_)); }

 private:
  explicit Reply(std::string json_text) : value_(std::move(json_text)) {}
  explicit Reply(os::shell::Bytes data) : value_(std::move(data)) {}
  std::variant<std::string, os::shell::Bytes> value_;
};

// A command's operation. It reads its bound arguments from the call and answers a Reply or
// the error text the call rejects with. Async commands run it on a runtime worker, where it
// may hand blocking work to call.runtime().spawn_blocking and wait for it.
using CommandFn = Result<Reply> (*)(Call& call);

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

// The answer of a command whose subsystem is not part of this build yet.
Result<Reply> not_available(Call& call);

}  // namespace vedur::shell
