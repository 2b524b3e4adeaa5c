#include "shell/dispatch.h"

#include "core/panic.h"
#include "core/thread.h"

namespace vedur::shell {

namespace {

// The body of an asynchronous command's task: it answers its request whatever happens inside.
void run_task(const CommandSpec& spec, os::shell::CommandRequest request, core::Runtime* runtime) {
  os::shell::Responder responder = request.responder;
  // A call answered while it waited for its turn (the exit answers what is still owed) does not
  // run: its answer is given.
  if (responder.answered()) return;
  const core::ThreadActivity doing("command", spec.name);
  bool answered_here = true;
  try {
    answered_here = run_command(spec, std::move(request), runtime);
  } catch (...) {
    // A failing task rejects its own request only.
    std::string text = core::report_caught(std::current_exception(),
                                           core::SourceLocation{std::string(spec.name), 0});
    responder.reject(nlohmann::json(text));
  }
  if (answered_here && !responder.answered()) {
    responder.reject(nlohmann::json(fmt::format("command {} ended without an answer", spec.name)));
  }
}

bool dispatch(os::shell::CommandRequest request, core::Runtime* runtime) {
  const CommandSpec* spec = find_command(request.name);
  if (!spec) return false;
  start_command(*spec, std::move(request), runtime);
  return true;
}

}  // namespace

bool run_command(const CommandSpec& spec, os::shell::CommandRequest request,
                 core::Runtime* runtime) {
  os::shell::Responder responder = request.responder;
  Call call(spec.name, spec.params, std::move(request), runtime);
  if (auto bound = call.bind(); !bound) {
    responder.reject(nlohmann::json(bound.error()));
    return true;
  }
  Result<Reply> outcome = spec.run(call);
  // What the call carried (a clip's raw body, perhaps) is let go before its answer is made.
  call.release_request();
  const bool later = outcome && outcome->is_later();
  command::answer_call(responder, std::move(outcome));
  return !later;
}

void start_command(const CommandSpec& spec, os::shell::CommandRequest request,
                   core::Runtime* runtime) {
  if (spec.exec == Exec::Sync) {
    run_command(spec, std::move(request), runtime);
    return;
  }
  core::Runtime& rt = runtime ? *runtime : core::Runtime::global();
  os::shell::Responder responder = request.responder;
  const core::Lane lane = request.caller;
  std::shared_ptr<core::CallGroup> request_calls = request.app.calls();
  auto task = [&spec, &rt, request = std::move(request)]() mutable { run_task(spec, std::move(request), &rt); };
  auto dropped = [responder, &spec]() mutable {
    responder.reject(nlohmann::json(fmt::format(
        "command {} ended without an answer: the async runtime shut down before it ran", spec.name)));
  };
  // A call the exit overtakes before a thread takes it is answered with the exit's text, and so
  // is one queued once the exit has gone ahead; any other that cannot be queued with why.
  auto refused = [responder](const std::string& why) mutable { responder.reject(nlohmann::json(why)); };
  // A caller that has gone waits for no answer: its calls go after those of callers still there.
  auto gone = [responder] { return responder.gone(); };
  const auto pool = spec.exec == Exec::Async ? core::Runtime::PoolKind::Workers : core::Runtime::PoolKind::Blocking;
  Status queued = rt.queue_call(pool, std::move(task), request_calls, std::move(refused), std::move(dropped), lane,
                                std::move(gone));
  if (!queued) responder.reject(nlohmann::json(queued.error()));
}

bool dispatch_command_on(core::Runtime& runtime, os::shell::CommandRequest request) {
  return dispatch(std::move(request), &runtime);
}

bool dispatch_command(os::shell::CommandRequest request) {
  return dispatch(std::move(request), nullptr);
}

}  // namespace vedur::shell
