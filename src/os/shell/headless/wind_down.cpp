#include "os/shell/headless/wind_down.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "os/shell/headless/client_pace.h"

namespace vedur::os::shell::headless {

namespace {

// The bytes `rate` a second takes in `span` (none for a span that has ended).
uint64_t taken_at(uint64_t rate, core::Duration span) { return ClientRules{.min_rate = rate, .window = span}.window_bytes(); }

// What a line comes to at the least: its short form where it has one, nothing when it is left out.
uint64_t least_bytes(const QueuedLine& line) {
  if (line.left_out) return 0;
  return line.short_bytes > 0 && line.short_bytes < line.bytes ? line.short_bytes : line.bytes;
}

// Whether `more` bytes fit in `budget` beside `need`.
bool fits(uint64_t need, uint64_t more, uint64_t budget) { return need <= budget && more <= budget - need; }

}  // namespace

uint64_t answer_room(size_t line_bytes) { return std::min<uint64_t>(line_bytes, kLongestIdAtExit) + kAnswerFrame; }

uint64_t exit_budget(uint64_t min_rate, core::Instant now, core::Instant by) {
  if (min_rate == 0) return std::numeric_limits<uint64_t>::max();
  return taken_at(min_rate, by - now);
}

WindDown::WindDown(uint64_t min_rate, core::Instant written_by, uint64_t written, uint64_t socket)
    : min_rate_(min_rate), written_by_(written_by), written_at_exit_(written), socket_at_exit_(socket) {}

std::vector<LineFate> WindDown::cut(core::Instant now, const ClientHeld& held, uint64_t begun_rest,
                                    std::span<const QueuedLine> lines) {
  // What the client must take in any case; it grows by each line let go whole.
  uint64_t client = held.socket + held.owed_room + begun_rest;
  for (const QueuedLine& line : lines) client += least_bytes(line);
  least_ = client;
  begun_rest_ = begun_rest;
  budget_ = budget(now);
  std::vector<LineFate> fates;
  fates.reserve(lines.size());
  for (const QueuedLine& line : lines) {
    if (line.left_out) {
      fates.push_back(LineFate::LeftOut);
      continue;
    }
    const uint64_t least = least_bytes(line);
    if (least == line.bytes) {
      fates.push_back(LineFate::Whole);
      continue;
    }
    const uint64_t more = line.bytes - least;
    if (fits(client, more, budget_)) {
      client += more;
      fates.push_back(LineFate::Whole);
    } else {
      fates.push_back(LineFate::Short);
    }
  }
  return fates;
}

bool WindDown::takes_whole(core::Instant now, const ClientHeld& held, uint64_t queued, uint64_t bytes) const {
  return fits(held.socket + held.owed_room + queued, bytes, budget(now));
}

std::string WindDown::unwritten(bool behind, core::Duration behind_time, uint64_t written) const {
  const char* kRoom = "its socket had room for more (the program had not written it yet)";
  const char* kClient = "its client had not taken what its socket held";
  if (!behind) return kRoom;
  if (min_rate_ == 0) return kClient;
  // What the client took since the exit began is at most what went into its socket since, with
  // what the socket may have held unread then; the least pace takes `asked` in the time it was
  // behind.
  const uint64_t taken_most = written - written_at_exit_ + socket_at_exit_;
  const uint64_t asked = taken_at(min_rate_, behind_time);
  if (taken_most + kPaceSlack < asked) {
    return fmt::format("{}: in {} ms with its socket full, at most {} bytes of it were taken, of the {} the least "
                       "pace ({} bytes a second) takes",
                       kClient, std::chrono::duration_cast<std::chrono::milliseconds>(behind_time).count(), taken_most,
                       asked, min_rate_);
  }
  if (least_ > budget_) {
    return fmt::format("its client took what its socket held at the least pace ({} bytes a second), but the exit had "
                       "{} bytes to write to it in any case, the rest of the answer it had begun ({} bytes) among "
                       "them, more than that pace takes by then ({} bytes)",
                       min_rate_, least_, begun_rest_, budget_);
  }
  return fmt::format("its client took what its socket held at the least pace ({} bytes a second), and more was "
                     "queued for it than that pace takes by then",
                     min_rate_);
}

}  // namespace vedur::os::shell::headless
