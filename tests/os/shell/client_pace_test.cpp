// The rules a control-socket client is judged by, on the virtual clock and with no socket: a
// model of a Unix stream socket (its figure of what it holds counts kernel memory, several times
// the bytes for small writes, and goes down only as the client finishes a whole write) between a
// server that looks and writes at a pace of its own and a client that takes at a pace of its own.

#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "os/shell/headless/client_pace.h"

using namespace vedur;
using namespace vedur::os::shell::headless;
using namespace std::chrono_literals;

namespace {

// A Unix stream socket as its writer sees it: each write is one buffer whose memory counts until
// the reader has taken all of it; a write goes in while the memory is below the capacity.
class PaceSocket {
 public:
  // The memory of a write of `bytes`: its bytes and a fixed overhead (a 900-byte write takes
  // about 2.3 KiB, as on Linux).
  static uint64_t memory(uint64_t bytes) { return bytes + 1400; }
  static constexpr uint64_t kCapacity = 212992;

  uint64_t unsent() const { return memory_; }
  bool full() const { return memory_ >= kCapacity; }
  bool empty() const { return writes_.empty(); }
  void write(uint64_t bytes) {
    writes_.push_back(bytes);
    memory_ += memory(bytes);
  }
  // Takes up to `bytes`; answers what was taken.
  uint64_t take(uint64_t bytes) {
    uint64_t got = 0;
    while (got < bytes && !writes_.empty()) {
      const uint64_t n = std::min(bytes - got, writes_.front() - front_taken_);
      got += n;
      front_taken_ += n;
      if (front_taken_ == writes_.front()) {
        memory_ -= memory(writes_.front());
        writes_.pop_front();
        front_taken_ = 0;
      }
    }
    return got;
  }

 private:
  std::deque<uint64_t> writes_;
  uint64_t front_taken_ = 0;
  uint64_t memory_ = 0;
};

struct PaceRow {
  const char* name;
  uint64_t line;                 // bytes of each line queued at the start
  int lines;                     // how many
  bool held;                     // they hold memory others wait for
  core::Duration server_every;   // how often the server looks and writes
  core::Duration client_every;   // how often the client takes
  uint64_t take;                 // what it takes then (0: nothing; all: everything there is)
  std::optional<ClientDrop::Rule> rule;  // the rule it is dropped by, none: it takes everything
  core::Duration dropped_from{}, dropped_by{};  // when, on the virtual clock
};

constexpr uint64_t kAll = ~uint64_t{0};
constexpr uint64_t kSendStep = 16u << 10;

struct PaceOutcome {
  std::optional<ClientDrop> drop;
  core::Duration at{};
  uint64_t taken = 0;
};

// Runs a row for at most `run` of the virtual clock: the server looks at the socket and writes
// what it takes (a write at most 16 KiB, none past a line's end) every server_every, the client
// takes every client_every.
PaceOutcome run_pace(const PaceRow& r, core::Duration run) {
  const core::Instant start{};
  ClientPace pace(ClientRules{30s, 1u << 20, 30s}, start);
  PaceSocket socket;
  std::deque<uint64_t> out;  // what is left of each line queued
  uint64_t queued = 0, written = 0;
  for (int i = 0; i < r.lines; ++i) {
    out.push_back(r.line);
    queued += r.line;
    pace.queued(start, queued, true, r.held);
  }
  PaceOutcome outcome;
  core::Duration next_server{}, next_client = r.client_every;
  while (next_server <= run || next_client <= run) {
    if (next_client < next_server) {
      outcome.taken += socket.take(r.take);
      next_client += r.client_every;
      continue;
    }
    const core::Instant now = start + next_server;
    if (pace.wants_look()) pace.looked(now, socket.unsent());
    const uint64_t before = written;
    while (!out.empty() && !socket.full()) {
      const uint64_t n = std::min(out.front(), kSendStep);
      socket.write(n);
      written += n;
      if ((out.front() -= n) == 0) out.pop_front();
    }
    pace.wrote(now, written, written > before ? socket.unsent() : 0, !out.empty());
    if (auto drop = pace.judge(now, std::nullopt)) {
      outcome.drop = drop;
      outcome.at = next_server;
      return outcome;
    }
    if (out.empty() && socket.empty()) return outcome;  // all taken
    next_server += r.server_every;
  }
  return outcome;
}

}  // namespace

// Whatever the size of the answers, a client taking 16 KiB every 20 s is taking (each write of
// the server is at most 16 KiB, and the socket gives back its memory a write at a time): its
// socket's figure goes down, though it never comes near the bytes written. One taking nothing is
// idle after 30 s; one whose socket is empty has taken all it was given, however slowly the
// server writes. And the minimum pace counts only the time the client is the slow side: its
// socket full, and not found empty when the server next looks.
TEST(ClientPace, AClientIsJudgedByWhatItTakesNeverByTheServersPaceOrTheSizeOfItsAnswers) {
  const PaceRow rows[] = {
      {"1000 answers of 900 bytes, 16 KiB taken every 20 s", 900, 1000, false, 200ms, 20s, 16u << 10, {}},
      {"one answer of 4 MiB, 16 KiB taken every 20 s", 4u << 20, 1, false, 200ms, 20s, 16u << 10, {}},
      {"1000 answers of 900 bytes, none taken", 900, 1000, false, 200ms, 1s, 0, ClientDrop::Rule::Idle, 30s, 30s},
      {"one answer of 4 MiB, none taken", 4u << 20, 1, false, 200ms, 1s, 0, ClientDrop::Rule::Idle, 30s, 30s},
      {"a held answer written slowly, the client taking all there is", 64u << 20, 1, true, 2s, 100ms, kAll, {}},
      {"a held answer, the client taking all there is every 7 s", 64u << 20, 1, true, 2s, 7s, kAll,
       ClientDrop::Rule::Pace, 30s, 45s},
      {"a held answer taken at 2 MiB/s", 64u << 20, 1, true, 200ms, 100ms, 200u << 10, {}},
      {"a held answer trickled, 4 KiB every half second", 64u << 20, 1, true, 200ms, 500ms, 4u << 10,
       ClientDrop::Rule::Pace, 30s, 31s},
      {"a held answer taken at 512 KiB/s", 64u << 20, 1, true, 200ms, 100ms, 50u << 10, ClientDrop::Rule::Pace, 30s,
       31s},
      {"a held answer written slowly, the client taking half of what there is", 64u << 20, 1, true, 2s, 2s, 100u << 10,
       ClientDrop::Rule::Pace, 30s, 32s},
  };
  for (const PaceRow& r : rows) {
    SCOPED_TRACE(r.name);
    const PaceOutcome got = run_pace(r, 300s);
    if (!r.rule) {
      EXPECT_FALSE(got.drop) << "dropped at " << got.at.count() / 1'000'000 << " ms by rule "
                             << static_cast<int>(got.drop->rule) << " after taking " << got.taken;
      continue;
    }
    ASSERT_TRUE(got.drop) << "never dropped; it took " << got.taken;
    EXPECT_EQ(got.drop->rule, *r.rule);
    EXPECT_GE(got.at, r.dropped_from);
    EXPECT_LE(got.at, r.dropped_by);
  }
}

// A held answer's pace is counted over the time the client is behind only: spans in which it took
// everything it had do not count, those in which it left something do; a window that ends with
// enough made room for is followed by the next.
TEST(ClientPace, ThePacesWindowCountsOnlyTheTimeTheClientIsBehind) {
  const core::Instant t0{};
  ClientPace pace(ClientRules{30s, 1u << 20, 30s}, t0);
  pace.queued(t0, 100u << 20, true, true);
  uint64_t written = 200u << 10;
  pace.wrote(t0, written, 250'000, true);
  // Twenty spans of 2 s: the odd ones end with the socket empty (not counted), the even ones
  // with something left; each time the server fills the socket again.
  core::Instant now = t0;
  for (int span = 1; span <= 20; ++span) {
    now += 2s;
    pace.looked(now, span % 2 == 1 ? 0 : 100'000);
    written += 200u << 10;
    pace.wrote(now, written, 250'000, true);
    EXPECT_FALSE(pace.judge(now, std::nullopt)) << "dropped after " << span * 2 << " s, 20 s of them behind";
  }
  // 40 s of the clock, 20 s of it behind. Then it stops taking: dropped 10 s on, when the window
  // of 30 s behind ends with 4.1 MB made room for (the first write and the twenty after), short
  // of the 30 MiB asked.
  for (int s = 1; s <= 10; ++s) {
    now += 1s;
    pace.looked(now, 250'000);
    pace.wrote(now, written, 250'000, true);
    const auto drop = pace.judge(now, std::nullopt);
    if (s < 10) {
      EXPECT_FALSE(drop) << s;
      continue;
    }
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->rule, ClientDrop::Rule::Pace);
    EXPECT_EQ(drop->made_room, 21u * (200u << 10));
    EXPECT_EQ(drop->asked, 30u << 20);
    EXPECT_EQ(drop->client_text(),
              "the answer was taken at less than 1048576 bytes a second over 30s; closing this connection");
    EXPECT_EQ(drop->log_text(7, 5, 1),
              "connection 7 dropped by the minimum pace: in 30s with its socket full 4300800 bytes went into it "
              "of the 31457280 asked; 4300800 bytes had gone into its socket (3891200 of them taken for sure), and "
              "5 bytes in 1 line were still queued for it");
  }
}

// The exit's account of the time a client is behind starts when the exit marks it: time behind
// before the mark (here 20 s) does not count, spans that end with its socket seen empty do not
// either, and the span it is still behind in counts up to the instant asked about.
TEST(ClientPace, TheExitCountsTheTimeBehindFromItsMarkOnly) {
  const core::Instant t0{};
  ClientPace pace(ClientRules{30s, 1u << 20, 30s}, t0);
  pace.queued(t0, 100u << 20, true, false);
  uint64_t written = 200u << 10;
  pace.wrote(t0, written, 250'000, true);
  core::Instant now = t0 + 20s;
  EXPECT_EQ(pace.behind_since_exit(now), 0s) << "before the mark";
  pace.mark_exit(now);  // no look since it fell behind
  now += 2s;
  pace.looked(now, 100'000);  // behind all along: counts
  written += 200u << 10;
  pace.wrote(now, written, 250'000, true);
  now += 2s;
  pace.looked(now, 0);  // it took everything at some moment: none of this span counts
  written += 200u << 10;
  pace.wrote(now, written, 250'000, true);
  now += 1s;
  EXPECT_EQ(pace.behind_since_exit(now), 3s) << "2 s, none, and the second of the span it is in";
  pace.mark_exit(now);  // a second mark keeps the first
  EXPECT_EQ(pace.behind_since_exit(now), 3s);
}

// When the output of all clients is full, a client holds its share of it without taking it once
// it has been behind for a whole window (its socket never seen empty) and taken less than the
// least pace in that time: judged by what it takes, not by the size of what waits for it, nor by
// when the server last wrote. One answer of 256 MiB that holds nothing waits; the server looks and
// writes in rounds (every 100 ms, 200 ms or 2 s), and more output may be asked at any instant: the
// client is judged after each of its steps too, as a look shows it then (a client at exactly the
// least pace has taken more by then than the server has written since the round before, and made
// room in that time for what its socket held when it fell behind).
TEST(ClientPace, AClientHoldsTheFullOutputOnlyWhenItTakesBelowTheLeastPaceForAWholeWindow) {
  struct Row {
    const char* name;
    core::Duration server_every, client_every;
    uint64_t take;
    std::optional<core::Duration> judged_from, judged_by;  // none: never
  };
  // 16 KiB every 15.625 ms: 1 MiB/s, the least pace exactly.
  constexpr core::Duration kLeastPaceStep = std::chrono::microseconds(15'625);
  const Row rows[] = {
      {"takes 2 MiB/s", 200ms, 100ms, 200u << 10, {}, {}},
      {"takes 1.1 MiB/s", 200ms, 100ms, 110u << 10, {}, {}},
      {"takes exactly the least pace, the server writing every 100 ms", 100ms, kLeastPaceStep, 16u << 10, {}, {}},
      {"takes exactly the least pace, the server writing every 150 ms", 150ms, kLeastPaceStep, 16u << 10, {}, {}},
      {"takes 512 KiB/s", 200ms, 100ms, 50u << 10, 30s, 31s},
      {"takes 16 KiB every 10 s", 200ms, 10s, 16u << 10, 30s, 31s},
      {"takes nothing", 200ms, 1s, 0, 30s, 31s},
      {"takes all there is every 7 s (seen empty meanwhile)", 2s, 7s, kAll, {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const core::Instant start{};
    ClientPace pace(ClientRules{30s, 1u << 20, 30s}, start);
    PaceSocket socket;
    uint64_t left = 256u << 20, written = 0;
    pace.queued(start, left, true, false);
    std::optional<core::Duration> judged;
    auto judge = [&](core::Duration at) {
      if (auto drop = pace.holds_output(start + at)) {
        judged = at;
        EXPECT_EQ(drop->rule, ClientDrop::Rule::Output);
        EXPECT_LT(drop->made_room, drop->asked);
        EXPECT_EQ(drop->span, at) << "behind from the first write on";
      }
    };
    core::Duration next_server{}, next_client = r.client_every;
    while (!judged && next_server <= 120s) {
      if (next_client < next_server) {
        socket.take(r.take);
        // More output is asked now: the server looks, and judges.
        if (pace.wants_look()) pace.looked(start + next_client, socket.unsent());
        judge(next_client);
        next_client += r.client_every;
        continue;
      }
      const core::Instant now = start + next_server;
      if (pace.wants_look()) pace.looked(now, socket.unsent());
      const uint64_t before = written;
      while (left > 0 && !socket.full()) {
        const uint64_t n = std::min(left, kSendStep);
        socket.write(n);
        written += n;
        left -= n;
      }
      pace.wrote(now, written, written > before ? socket.unsent() : 0, left > 0);
      judge(next_server);
      next_server += r.server_every;
    }
    if (!r.judged_from) {
      EXPECT_FALSE(judged) << "judged at " << judged->count() / 1'000'000 << " ms";
      continue;
    }
    ASSERT_TRUE(judged) << "never judged";
    EXPECT_GE(*judged, *r.judged_from);
    EXPECT_LE(*judged, *r.judged_by);
  }
}
