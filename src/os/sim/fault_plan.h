#pragma once
// Faults on demand for the stand-ins of the platform layer. A stand-in asks the plan at the
// entry of each named call ("D3D11CreateDevice", "IAudioClient::Initialize", ...) whether that
// call should fail, succeed with nothing, be delayed or hang, so every failure branch of the
// code above it can be reached by a test or a scenario.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.h"
#include "core/result.h"
#include "core/winerr.h"

namespace vedur::os::sim {

enum class FaultKind {
  Fail,   // the call fails with `code` (an HRESULT, status or errno, as the call reports)
  Empty,  // the call reports success but hands back nothing
  Delay,  // the call waits `delay` first, then runs normally
  Hang,   // the call blocks until the plan is cleared (or the fault removed)
};

// The longest delay a fault may ask for (ten minutes).
inline constexpr uint64_t kMaxDelayMs = 600'000;

struct Fault {
  std::string call;
  FaultKind kind = FaultKind::Fail;
  uint32_t code = 0x80004005;  // E_FAIL-style generic failure
  std::string message;         // the system message to attach, if any
  uint64_t nth = 0;            // 0: every call; n: only the n-th call (1-based) of that name
  uint64_t times = 0;          // with nth = 0: how many calls it hits (0: no limit)
  core::Duration delay{};
};

class FaultPlan {
 public:
  // The plan the stand-ins consult. It starts empty; the program adds the faults VEDUR_FAULTS
  // names at start-up (load_global_faults), tests add their own.
  static FaultPlan& global();

  void add(Fault fault);
  // Removes every fault and releases hanging calls; call counts are kept.
  void clear();
  // Forgets call counts too.
  void reset();

  // Counts one call of `call` and answers the fault that applies to it, if any. A Delay is
  // served here (the call waits, then the answer is none); a Hang blocks here until cleared,
  // then answers none.
  std::optional<Fault> check(std::string_view call);

  uint64_t calls(std::string_view call) const;
  // Whether a fault is planned for a call whose name starts with `prefix`.
  bool plans_call_starting_with(std::string_view prefix) const;

  // A JSON array of {"call", "kind": "fail"|"empty"|"delay"|"hang", "code", "message", "nth",
  // "times", "delayMs"}; "code" may be a number or a "0x..." text. Every field is typed and
  // unknown keys are errors; a delay is at most kMaxDelayMs. Nothing is added when any entry
  // is wrong.
  Status load_json(const nlohmann::json& faults);
  // The same from JSON text, with the nesting bounded.
  Status load_text(std::string_view text);

  // Uses this clock for delays (null: the machine's clock, World::global().clock()).
  void set_clock(core::Clock* clock);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cleared_;
  uint64_t generation_ = 0;
  std::vector<Fault> faults_;
  std::map<std::string, uint64_t, std::less<>> counts_;
  core::Clock* clock_ = nullptr;
};

// Adds the faults that VEDUR_FAULTS holds (JSON text) to the global plan, when it is set. A
// malformed text adds nothing and is an error naming the variable. Starting a thread is a call
// of the platform too: when the text plans a fault for "CreateThread(NAME)", every thread start
// asks the plan for that call with the thread's name, and a fail or empty answer refuses the
// thread as a system out of threads does (EAGAIN).
Status load_global_faults();

// Shorthand for stand-ins: the fault for this call, if any.
inline std::optional<Fault> fault(std::string_view call) { return FaultPlan::global().check(call); }

// What the global plan makes of one call, as every stand-in applies it (one rule for all):
//  - fail:  the call fails with `code` the way that call reports failures (its HRESULT, its
//           last error, its errno), with `message` as the system text when one is given;
//  - empty: the call reports success and does nothing: it hands back no object (null), no
//           data and zero counts; a call that has an outcome of its own for "nothing there"
//           (a wait that reports signalled without a signal, a capture buffer that reports
//           "buffer empty") answers that;
//  - nothing planned (a Delay or Hang was served on the way in): the call runs normally.
struct Planned {
  bool fail = false;
  bool empty = false;
  uint32_t code = 0;
  std::string message;
  explicit operator bool() const { return fail || empty; }
  // The failure as a Windows error: the code with the plan's message, else the system's.
  core::WinError error() const {
    return message.empty() ? core::WinError::from(code) : core::WinError{code, message};
  }
};

inline Planned planned(std::string_view call) {
  Planned p;
  auto f = fault(call);
  if (!f) return p;
  p.fail = f->kind == FaultKind::Fail;
  p.empty = f->kind == FaultKind::Empty;
  p.code = f->code;
  p.message = std::move(f->message);
  return p;
}

}  // namespace vedur::os::sim
