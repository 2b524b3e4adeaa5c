#include "os/media/media.h"

#include <atomic>

#include "os/media/simulated.h"
#include "os/sim/fault_plan.h"

namespace vedur::os::media {

namespace {

std::atomic<Backend> g_backend{Backend::Simulated};

class ReadyManager final : public AsyncOperation<Ref<SessionManager>> {
 public:
  explicit ReadyManager(WinResult<Ref<SessionManager>> result) : result_(std::move(result)) {}
  WinResult<Ref<SessionManager>> get() override { return result_; }

 private:
  WinResult<Ref<SessionManager>> result_;
};

}  // namespace

void set_backend(Backend backend) { g_backend.store(backend); }
Backend backend() { return g_backend.load(); }

Result<Backend> parse_backend(std::string_view text) {
  if (text == "sim") return Backend::Simulated;
  if (text == "mpris") return Backend::Mpris;
  return Errf("unknown media backend \"{}\" (expected sim or mpris)", text);
}

WinResult<Ref<AsyncOperation<Ref<SessionManager>>>> request_session_manager() {
  if (backend() == Backend::Mpris) return request_mpris_session_manager();
  auto planned = os::sim::planned("MediaSessionManager::RequestAsync");
  if (planned.fail) return WinErr(planned.error());
  WinResult<Ref<SessionManager>> result = sim::MediaSessions::global().manager();
  // The operation itself completes with an error.
  if (auto completed = os::sim::planned("MediaSessionManager::RequestAsync.Completed"); completed.fail) {
    result = WinErr(completed.error());
  }
  return Ref<AsyncOperation<Ref<SessionManager>>>(std::make_shared<ReadyManager>(std::move(result)));
}

}  // namespace vedur::os::media
