#include "shell/dispatch.h"

#include "core/panic.h"
#include "core/runtime.h"

namespace vedur::shell {

namespace {

void answer(os::shell::Responder& responder, Result<Reply> outcome) {
  if (!outcome) {
    responder.reject(nlohmann::json(outcome.error()));
  } else if (outcome->is_bytes()) {
    responder.resolve_bytes(outcome->take_data());
  } else {
    responder.resolve_json(outcome->json_text());
  }
}

}  // namespace

void run_command(const CommandSpec& spec, os::shell::CommandRequest request) {
  os::shell::Responder responder = request.responder;
  Call call(spec.name, spec.params, std::move(request));
  if (auto bound = call.bind(); !bound) {
    responder.reject(nlohmann::json(bound.error()));
    return;
  }
  answer(responder, spec.run(call));
}

bool dispatch_command(os::shell::CommandRequest request) {
  const CommandSpec* spec = find_command(request.name);
  if (!spec) return false;
  if (spec->exec == Exec::Sync) {
    run_command(*spec, std::move(request));
    return true;
  }
  os::shell::Responder responder = request.responder;
  bool queued = core::Runtime::global().spawn([spec, request = std::move(request)]() mutable {
    os::shell::Responder task_responder = request.responder;
    try {
      run_command(*spec, std::move(request));
    } catch (...) {
      // A failing task rejects its own request only.
      std::string text = core::report_caught(std::current_exception(),
                                             core::SourceLocation{std::string(spec->name), 0});
      task_responder.reject(nlohmann::json(text));
    }
  });
  if (!queued) responder.reject(nlohmann::json("the async runtime has shut down"));
  return true;
}

}  // namespace vedur::shell
