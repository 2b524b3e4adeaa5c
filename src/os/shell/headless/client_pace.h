#pragma once
// How a control-socket client is judged: by what it does with what it is sent, never by how
// fast or slow the server writes, nor by the size of the answers.
//
// A ClientPace follows one connection from the instants and byte counts its server gives it:
// what is queued for the client (and whether it is an answer, and whether it holds memory
// others wait for), what has been written into the client's socket, the socket's own figure of
// what it still holds unread, and whether the socket refused more while output waited. No
// socket is in between, so the rules can be read and tested here alone.
//
// What the client takes is seen only through the socket's figure, which is in the socket's own
// units (on a Unix stream socket, the kernel memory of the queued writes: several times the bytes
// for small writes). So it is never compared with byte counts: the client has taken something
// when the figure goes down, and everything written when it is 0.
//
// The rules:
// - Idle: a client that has part of an answer (or channel message, or the greeting) in its socket
//   and takes nothing of it for `idle` is dropped. Its quiet counts from when it last took
//   something, or from when an answer came to wait for it; a client whose socket is empty has
//   taken all it was given, so it is never idle, however long the server takes to write more.
// - A begun line: a client that has begun a line and sends nothing more of it for `idle` (while
//   the server reads it; the server says since when) is dropped.
// - Minimum pace: while a line that holds memory others wait for is not written whole, the client
//   makes room in its socket for at least `min_rate` bytes a second over each `window` of the
//   time it is behind, or the rest of what is queued up to the end of that line. It is behind
//   from an instant its socket refused more until the next look, if it then still holds
//   something: a client that takes everything as fast as the server writes is never behind.
// - Holding the output: when the output the server may hold for all clients together is full
//   and more is asked, a client that has been behind for at least `window` without a break (its
//   socket never seen empty) and made room in that time for less than `min_rate` bytes a second
//   holds its share of that output without taking it, so it may be dropped to make room.

#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"

namespace vedur::os::shell::headless {

struct ClientRules {
  core::Duration idle = std::chrono::seconds(30);
  // Bytes a second; 0: no minimum.
  uint64_t min_rate = 1u << 20;
  core::Duration window = std::chrono::seconds(30);
  // What the minimum pace asks of a whole window.
  uint64_t window_bytes() const;
};

// Why a client is dropped, with what it had done.
struct ClientDrop {
  enum class Rule { BegunLine, Idle, Pace, Output };
  Rule rule = Rule::Idle;
  core::Duration span{};      // the idle limit, the pace's window, or (Output) the time it was behind
  uint64_t min_rate = 0;      // Pace, Output: bytes a second asked
  uint64_t made_room = 0;     // Pace: bytes written into its socket in the span it was behind;
                              // Output: with what its socket held when that span began
  uint64_t asked = 0;         // Pace, Output: what that span asked
  uint64_t written = 0;       // bytes written into its socket in all
  uint64_t taken = 0;         // of them, taken for sure (its socket was seen empty)

  // The text of the error line the client is sent, where its socket can still take one.
  std::string client_text() const;
  // The log's line: the connection, the rule, what it had taken and what was still queued for it (answers and events).
  std::string log_text(uint64_t connection, uint64_t unsent_bytes, size_t unsent_lines) const;
};

class ClientPace {
 public:
  ClientPace(ClientRules rules, core::Instant now);

  // A line queued: `queued_total` counts every byte queued so far, to the end of this line.
  // `answer`: owed to the client (not an event); `held`: it holds memory others wait for.
  void queued(core::Instant now, uint64_t queued_total, bool answer, bool held);
  // What was queued and not written yet was queued anew (cut down at the exit): the last answer
  // now ends at `answers_end` and the last line that holds memory at `held_end` (no more than
  // what was written: none is left).
  void requeued(uint64_t answers_end, uint64_t held_end);
  // Whether the socket may hold something of what was written (a look can tell something).
  bool wants_look() const { return taken_ < written_; }
  // A look at the socket before anything more is written into it: `unsent` is its own figure
  // of what it holds unread, in any units.
  void looked(core::Instant now, uint64_t unsent);
  // After writing: `written_total` counts every byte written so far, `unsent` is the socket's
  // figure after it, and `full` tells that it refused more while output waited.
  void wrote(core::Instant now, uint64_t written_total, uint64_t unsent, bool full);
  // The rule the client has broken by `now`, if any. `line_quiet_since`: since when a begun line
  // of the client has got nothing more while the server reads it (none: no line is begun). A
  // pace window that ends with enough made room for is followed by the next.
  std::optional<ClientDrop> judge(core::Instant now, std::optional<core::Instant> line_quiet_since);

  // Something of an answer is not taken yet (what is queued behind it may wait for that).
  bool answer_waits() const { return taken_ < answers_end_; }
  // Bytes queued up to the end of the last answer.
  uint64_t answers_end() const { return answers_end_; }
  // Its socket refused more at the last write and has not been seen empty since: what waits is
  // waiting for the client, not for the server.
  bool behind() const { return behind_since_.has_value(); }
  // Bytes written that it has not been seen to take (its socket was last seen empty before them).
  uint64_t not_seen_taken() const { return written_ - taken_; }
  // The output the server may hold for all clients is full: the drop, when this client holds its
  // share of it without taking it (see the rules above), as of `now`.
  std::optional<ClientDrop> holds_output(core::Instant now) const;

  // The exit has begun: from `now` on, the time the client is behind is also counted apart, over
  // the whole exit (the windows of the minimum pace go on as before).
  void mark_exit(core::Instant now);
  // The time it has been behind since mark_exit, up to `now` (none before it).
  core::Duration behind_since_exit(core::Instant now) const;

 private:
  // The client has taken something, or everything written (`emptied`), at `now`.
  void took(core::Instant now, bool emptied);

  ClientRules rules_;
  uint64_t written_ = 0;
  uint64_t taken_ = 0;
  uint64_t answers_end_ = 0;
  uint64_t held_end_ = 0;  // bytes queued up to the end of the last line that holds memory
  uint64_t unsent_ = 0;    // the socket's figure at the last look, or after the last write
  // Since when the client has taken nothing while an answer waits.
  core::Instant quiet_since_;
  // The pace: the instant up to which the time it is behind has been counted, while it is
  // behind (its socket refused more then and has not been seen empty since); the time counted
  // in the present window, and what had been written when that window began.
  std::optional<core::Instant> behind_since_;
  core::Duration behind_{};
  uint64_t window_written_ = 0;
  // The time behind counted since mark_exit, up to behind_since_.
  std::optional<core::Duration> exit_behind_;
  // Since when it has been behind without a break, and what had been written then, less what
  // its socket may have held unread (it may have taken that since).
  std::optional<core::Instant> streak_since_;
  uint64_t streak_written_ = 0;

  // Counts the time behind up to `now` (it stays behind from then on).
  void count_behind(core::Instant now);
};

}  // namespace vedur::os::shell::headless
