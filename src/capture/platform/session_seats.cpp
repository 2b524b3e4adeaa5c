#include "capture/platform/session_seats.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace vedur::capture::platform {

namespace {

// One started thread's seat: given back once, when its body has returned or, for a thread that
// never started, when the last hold on it goes.
class SeatTicket {
 public:
  explicit SeatTicket(std::shared_ptr<SeatedSessions::State> state) : state_(std::move(state)) {}
  ~SeatTicket() { give_back(); }
  SeatTicket(const SeatTicket&) = delete;
  SeatTicket& operator=(const SeatTicket&) = delete;
  void give_back();

 private:
  std::shared_ptr<SeatedSessions::State> state_;
  std::atomic<bool> given_back_{false};
};

// Gives the seat back when the thread's body returns, however it returns.
struct SeatHeld {
  std::shared_ptr<SeatTicket> ticket;
  ~SeatHeld() { ticket->give_back(); }
};

}  // namespace

struct SeatedSessions::State : std::enable_shared_from_this<State> {
  State(size_t n, core::Slot<std::optional<SessionHandle>>& s) : seats(n < 1 ? 1 : n), slot(s) {}

  const size_t seats;
  core::Slot<std::optional<SessionHandle>>& slot;
  mutable std::mutex mutex;
  size_t taken = 0;
  std::deque<SessionStart> held;

  // Moves the held starts whose session was stopped out of the queue (mutex held).
  void take_given_up_locked(std::vector<SessionStart>& out) {
    for (auto it = held.begin(); it != held.end();) {
      if (core::stop_requested(it->stop)) {
        out.push_back(std::move(*it));
        it = held.erase(it);
      } else {
        ++it;
      }
    }
  }

  static void tell_given_up(std::vector<SessionStart>& given_up) {
    for (auto& start : given_up) start.answer.done(Ok());
  }

  void give_up_stopped() {
    std::vector<SessionStart> given_up;
    {
      std::lock_guard lock(mutex);
      take_given_up_locked(given_up);
    }
    tell_given_up(given_up);
  }

  // A seat came free: the next held start gets it.
  void give_back() {
    std::vector<SessionStart> given_up;
    std::optional<SessionStart> next;
    {
      std::lock_guard lock(mutex);
      --taken;
      take_given_up_locked(given_up);
      if (!held.empty() && taken < seats) {
        next.emplace(std::move(held.front()));
        held.pop_front();
        ++taken;
      }
    }
    tell_given_up(given_up);
    if (next) launch_later(std::move(*next));
  }

  // Takes the session's handle out of the slot when it is still there without a thread: its
  // thread will never start.
  void forget(const core::StopFlag& stop) {
    std::optional<SessionHandle> gone;
    slot.with([&](std::optional<SessionHandle>& h) {
      if (h && h->stop == stop && !h->thread) gone = std::exchange(h, std::nullopt);
    });
  }

  // Starts the session's thread with the seat `ticket` stands for, unless the session left the
  // slot (it was stopped) first. Under the slot's lock, so that a stop sees either no thread
  // and a raised flag the thread will never start with, or the thread to stop and join.
  void launch(SessionStart& start, std::shared_ptr<SeatTicket> ticket) {
    std::optional<std::string> refused;
    std::optional<SessionHandle> never_ran;
    bool started = false;
    slot.with([&](std::optional<SessionHandle>& h) {
      if (!h || h->stop != start.stop || h->thread) return;  // stopped: it never runs
      auto thread = core::Thread::spawn(
          start.thread_name,
          [ticket, body = std::move(start.body)] {
            SeatHeld seat{ticket};
            body();
          },
          core::ThreadOptions{0, start.stop});
      if (thread) {
        h->thread = std::move(*thread);
        started = true;
        return;
      }
      refused = thread.error();
      never_ran = std::exchange(h, std::nullopt);
    });
    never_ran.reset();
    // A thread that never started gives its seat back here, outside the slot's lock (a copy of
    // the ticket may outlive this call in the runtime's task).
    if (!started) ticket->give_back();
    ticket.reset();
    start.answer.done(refused ? Status(tl::unexpected(*refused)) : Ok());
  }

  // A held start got a seat: its thread starts on the runtime, in its caller's turn.
  void launch_later(SessionStart start) {
    auto ticket = std::make_shared<SeatTicket>(shared_from_this());
    auto job = std::make_shared<SessionStart>(std::move(start));
    core::Runtime& runtime = job->answer.runtime ? *job->answer.runtime : core::Runtime::global();
    const core::Lane lane = job->answer.lane;
    auto self = shared_from_this();
    auto not_run = [self, job, ticket](std::string why) {
      ticket->give_back();
      self->forget(job->stop);
      job->answer.done(tl::unexpected(std::move(why)));
    };
    Status queued = runtime.spawn(
        [self, job, ticket]() mutable {
          const core::ThreadActivity doing("a session's start");
          self->launch(*job, std::move(ticket));
        },
                                  [not_run] { not_run("the async runtime shut down before it ran"); }, lane);
    if (!queued) not_run(queued.error());
  }
};

void SeatTicket::give_back() {
  if (!given_back_.exchange(true)) state_->give_back();
}

StartAnswer answer_start_later(command::Call& call) {
  command::LaterAnswer answer = call.answer_later();
  auto done = [answer](Status started) mutable {
    if (!started) return answer(tl::unexpected(started.error()));
    answer(command::Reply::null());
  };
  // Most starts never need the runtime: the process's is taken only once one is held.
  return StartAnswer{std::move(done), call.given_runtime(), call.lane()};
}

SeatedSessions::SeatedSessions(size_t seats, core::Slot<std::optional<SessionHandle>>& slot)
    : state_(std::make_shared<State>(seats, slot)) {}

void SeatedSessions::start(SessionStart start) {
  // A handle a concurrent start stored meanwhile is dropped outside the lock, which stops it.
  std::optional<SessionHandle> replaced = state_->slot.replace(SessionHandle(start.stop));
  if (replaced) core::request_stop(replaced->stop);
  std::vector<SessionStart> given_up;
  bool now = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->take_given_up_locked(given_up);
    if (core::stop_requested(start.stop)) {
      // A concurrent start replaced this one before it got here: it never runs.
      given_up.push_back(std::move(start));
    } else if (state_->taken < state_->seats && state_->held.empty()) {
      ++state_->taken;
      now = true;
    } else {
      state_->held.push_back(std::move(start));
    }
  }
  replaced.reset();
  State::tell_given_up(given_up);
  if (now) state_->launch(start, std::make_shared<SeatTicket>(state_));
}

std::optional<SessionHandle> SeatedSessions::take() {
  std::optional<SessionHandle> handle = state_->slot.take();
  if (handle) core::request_stop(handle->stop);
  state_->give_up_stopped();
  return handle;
}

size_t SeatedSessions::seats_taken() const {
  std::lock_guard lock(state_->mutex);
  return state_->taken;
}

size_t SeatedSessions::starts_held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held.size();
}

}  // namespace vedur::capture::platform
