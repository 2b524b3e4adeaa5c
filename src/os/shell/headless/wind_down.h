#pragma once
// What the exit writes to one control-socket client, and on whose side it waited when that was
// not all written: the exit's rules for one connection, fed byte counts and instants, with no
// socket in between (the server gives them; client_pace.h follows what the client takes).
//
// The exit fixes one instant by which its output must be written (`written_by`), and makes its
// promise to a client that takes what it is sent at the least pace the limits ask of a client
// (`min_rate`): such a client has the one answer of every call read before its connection closes,
// whatever the other clients do. So what the exit lets go to a client is counted against that
// client alone, never against what the program writes to others: another client's long answer,
// its begun answer or the room kept for its answers cost this one nothing. The rules:
// - The budget: the bytes the least pace takes from now until `written_by` (none after it; no
//   bound when there is no least pace).
// - What must be written in any case comes first in it: what the client's socket holds unread
//   (it takes that first), the rest of the line it has begun, every line that has no short form
//   (a short answer, a refusal), the short form of every other line, and the room kept for the
//   short answers still owed to it: for a call waiting for its answer, that answer's short form;
//   for a line read and not yet handled, its id (of at most kLongestIdAtExit bytes: a line given
//   up at the exit with a longer id is answered without it) in a frame of kAnswerFrame bytes.
// - Then, in the order queued, each line with a short form goes whole where what is left of the
//   budget takes the rest of it, and as its short form where it does not. Events and channel
//   messages that none of has been written are left out: no call waits for them.
// - A line queued once the exit has begun goes whole on the same terms: where the budget takes
//   it beside all that is queued for the client, what its socket holds and the room kept.
// So a client at the least pace takes all it is owed in time, unless what must be written to it
// in any case is more than its budget: above all, an answer it had begun with more left of it.
//
// When the output is not all written by `written_by`, the log says on whose side it waited:
// - its client took less of what its socket held than the least pace takes in the time it was
//   the slow side since the exit began (what it took is seen one write of the server at a time,
//   and its time behind one round of the server at a time, so it is told so only when it is short
//   by more than kPaceSlack);
// - or it took at that pace, and what had to be written to it in any case was more than its
//   budget (the rest of an answer begun, above all), or more was queued than that pace takes;
// - or its socket had room for more: the program had not written it yet.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"

namespace vedur::os::shell::headless {

// The longest id a line given up at the exit is answered under (a longer one gets an error line
// without it), and so the most of a line read that the exit's answer to it holds.
inline constexpr size_t kLongestIdAtExit = 64u << 10;
// The bytes of the short answer to a line read and not handled yet, besides its id: the frame of
// `{"type":"reject","id":…,"error":"the application is shutting down"}` and its line feed.
inline constexpr uint64_t kAnswerFrame = 128;
// What a client may fall short of the least pace at the exit and not be told of as the side that
// was slow: four of the server's writes (16 KiB each), one of which may be half taken and the
// others waiting on a round of the server.
inline constexpr uint64_t kPaceSlack = 64u << 10;

// The room the exit keeps for the short answer of a line of `line_bytes` read and not handled.
uint64_t answer_room(size_t line_bytes);

// The bytes `min_rate` a second takes from `now` until `by` (0: no least pace, no bound).
uint64_t exit_budget(uint64_t min_rate, core::Instant now, core::Instant by);

// One line queued for a client that none of has been written, as the exit sees it.
struct QueuedLine {
  uint64_t bytes = 0;        // the line, its line feed with it
  uint64_t short_bytes = 0;  // its short form with its line feed; 0: it has none (it goes whole)
  bool left_out = false;     // no call waits for it (an event, a channel message)
};

// What becomes of a queued line that none of has been written.
enum class LineFate { Whole, Short, LeftOut };

// What the client must take, at an instant of the exit, besides the lines queued.
struct ClientHeld {
  uint64_t socket = 0;     // what its socket may hold unread of what was written into it
  uint64_t owed_room = 0;  // the room kept for the short answers still owed to it
};

// One client's wind-down, from the instant the exit first cuts its queue down.
class WindDown {
 public:
  // `written`: the bytes written into its socket by then, of which `socket` may be unread.
  WindDown(uint64_t min_rate, core::Instant written_by, uint64_t written, uint64_t socket);

  uint64_t budget(core::Instant now) const { return exit_budget(min_rate_, now, written_by_); }

  // Cuts the queue down at `now`: `begun_rest` is what is left of the line begun (0: none),
  // `lines` what follows it. Answers each line's fate, in order.
  std::vector<LineFate> cut(core::Instant now, const ClientHeld& held, uint64_t begun_rest,
                            std::span<const QueuedLine> lines);

  // Whether a line of `bytes` with a short form, queued at `now`, goes whole: `queued` is what
  // is queued for the client and not written yet.
  bool takes_whole(core::Instant now, const ClientHeld& held, uint64_t queued, uint64_t bytes) const;

  // Once the exit's time for output has ended with some of it unwritten: on whose side it waited.
  // `behind`: its socket refused more at the last write and was not seen empty since; `behind_time`:
  // the time it was so since the exit began; `written`: the bytes written into its socket by now.
  std::string unwritten(bool behind, core::Duration behind_time, uint64_t written) const;

 private:
  uint64_t min_rate_;
  core::Instant written_by_;
  // At the first cut: the bytes written, and what of them its socket may have held unread.
  uint64_t written_at_exit_;
  uint64_t socket_at_exit_;
  // At the last cut: what had to be written in any case, the rest of the line begun, the budget.
  uint64_t least_ = 0;
  uint64_t begun_rest_ = 0;
  uint64_t budget_ = 0;
};

}  // namespace vedur::os::shell::headless
