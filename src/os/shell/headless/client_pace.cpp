#include "os/shell/headless/client_pace.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/duration_text.h"

namespace vedur::os::shell::headless {

uint64_t ClientRules::window_bytes() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
  if (ms <= 0) return 0;
  const uint64_t span = static_cast<uint64_t>(ms);
  if (min_rate > std::numeric_limits<uint64_t>::max() / span) return std::numeric_limits<uint64_t>::max();
  return min_rate * span / 1000;
}

std::string ClientDrop::client_text() const {
  switch (rule) {
    case Rule::BegunLine:
      return fmt::format("no more of the line came for {}; closing this connection", core::debug_duration(span));
    case Rule::Idle:
      return fmt::format("nothing of the answers was taken for {}; closing this connection",
                         core::debug_duration(span));
    case Rule::Pace:
      break;
    case Rule::Output:
      return fmt::format("the answers were taken at less than {} bytes a second over {} while the control socket's "
                         "output was full; closing this connection",
                         min_rate, core::debug_duration(span));
  }
  return fmt::format("the answer was taken at less than {} bytes a second over {}; closing this connection", min_rate,
                     core::debug_duration(span));
}

std::string ClientDrop::log_text(uint64_t connection, uint64_t unsent_bytes, size_t unsent_lines) const {
  std::string why;
  switch (rule) {
    case Rule::BegunLine:
      why = fmt::format("the idle limit: no more of its begun line came for {}", core::debug_duration(span));
      break;
    case Rule::Idle:
      why = fmt::format("the idle limit: it took nothing of its answers for {}", core::debug_duration(span));
      break;
    case Rule::Pace:
      why = fmt::format("the minimum pace: in {} with its socket full {} bytes went into it of the {} asked",
                        core::debug_duration(span), made_room, asked);
      break;
    case Rule::Output:
      why = fmt::format("the full output: more was asked of the control socket's output while it held its share "
                        "of it, and in {} with its socket full it took at most {} bytes of the {} the least pace takes",
                        core::debug_duration(span), made_room, asked);
      break;
  }
  return fmt::format("connection {} dropped by {}; {} bytes had gone into its socket ({} of them taken for sure), and "
                     "{} bytes in {} line{} were still queued for it",
                     connection, why, written, taken, unsent_bytes, unsent_lines, unsent_lines == 1 ? "" : "s");
}

ClientPace::ClientPace(ClientRules rules, core::Instant now) : rules_(rules), quiet_since_(now) {}

void ClientPace::took(core::Instant now, bool emptied) {
  quiet_since_ = now;
  if (emptied) taken_ = written_;
}

void ClientPace::queued(core::Instant now, uint64_t queued_total, bool answer, bool held) {
  if (answer) {
    // The client's quiet counts from now when no answer was waiting for it before.
    if (!answer_waits()) quiet_since_ = now;
    answers_end_ = queued_total;
  }
  if (held) {
    if (held_end_ <= written_) {
      // The first window of the minimum pace.
      behind_ = {};
      window_written_ = written_;
    }
    held_end_ = queued_total;
  }
}

void ClientPace::requeued(uint64_t answers_end, uint64_t held_end) {
  answers_end_ = answers_end;
  held_end_ = held_end;
}

void ClientPace::count_behind(core::Instant now) {
  const core::Duration more = std::max(now - *behind_since_, core::Duration{});
  behind_ += more;
  if (exit_behind_) *exit_behind_ += more;
  behind_since_ = now;
}

void ClientPace::looked(core::Instant now, uint64_t unsent) {
  const bool emptied = unsent == 0;
  if (emptied || unsent < unsent_) took(now, emptied);
  if (behind_since_) {
    if (emptied) {
      // It took everything at some moment since: none of that time counts against it.
      behind_since_.reset();
      streak_since_.reset();
    } else {
      count_behind(now);
    }
  }
  unsent_ = unsent;
}

void ClientPace::mark_exit(core::Instant now) {
  if (exit_behind_) return;
  if (behind_since_) count_behind(now);  // the time before counts for the windows only
  exit_behind_ = core::Duration{};
}

core::Duration ClientPace::behind_since_exit(core::Instant now) const {
  if (!exit_behind_) return {};
  return *exit_behind_ + (behind_since_ ? std::max(now - *behind_since_, core::Duration{}) : core::Duration{});
}

void ClientPace::wrote(core::Instant now, uint64_t written_total, uint64_t unsent, bool full) {
  if (written_total > written_) {
    // Written into an empty socket: an answer's quiet counts from here.
    if (taken_ == written_) quiet_since_ = now;
    written_ = written_total;
    unsent_ = unsent;
    if (unsent == 0) took(now, true);
  }
  if (!full) {
    behind_since_.reset();
    streak_since_.reset();
  } else if (!behind_since_) {
    behind_since_ = now;
    streak_since_ = now;
    // What it takes from now on is what goes into its socket, and at most what that holds now.
    streak_written_ = written_ - std::min(written_ - taken_, unsent_);
  }
}

std::optional<ClientDrop> ClientPace::holds_output(core::Instant now) const {
  if (rules_.min_rate == 0 || !streak_since_ || now - *streak_since_ < rules_.window) return std::nullopt;
  ClientDrop drop;
  drop.rule = ClientDrop::Rule::Output;
  drop.span = now - *streak_since_;
  drop.min_rate = rules_.min_rate;
  drop.made_room = written_ - streak_written_;
  drop.asked = ClientRules{rules_.idle, rules_.min_rate, drop.span}.window_bytes();
  drop.written = written_;
  drop.taken = taken_;
  if (drop.made_room >= drop.asked) return std::nullopt;
  return drop;
}

std::optional<ClientDrop> ClientPace::judge(core::Instant now, std::optional<core::Instant> line_quiet_since) {
  ClientDrop drop;
  drop.written = written_;
  drop.taken = taken_;
  drop.span = rules_.idle;
  if (line_quiet_since && now - *line_quiet_since >= rules_.idle) {
    drop.rule = ClientDrop::Rule::BegunLine;
    return drop;
  }
  if (answer_waits() && wants_look() && now - quiet_since_ >= rules_.idle) {
    drop.rule = ClientDrop::Rule::Idle;
    return drop;
  }
  if (rules_.min_rate == 0 || held_end_ <= written_ || behind_ < rules_.window) return std::nullopt;
  const uint64_t made_room = written_ - window_written_;
  const uint64_t asked = std::min(rules_.window_bytes(), held_end_ - window_written_);
  if (made_room < asked) {
    drop.rule = ClientDrop::Rule::Pace;
    drop.span = rules_.window;
    drop.min_rate = rules_.min_rate;
    drop.made_room = made_room;
    drop.asked = asked;
    return drop;
  }
  behind_ = {};
  window_written_ = written_;
  return std::nullopt;
}

}  // namespace vedur::os::shell::headless
