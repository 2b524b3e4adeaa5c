// What the exit writes to one control-socket client, on instants and byte counts alone: which
// lines go whole and which go short, that a client taking at exactly the least pace takes all of
// it by the exit's end of answers, and on whose side the log says it waited when it did not.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "os/shell/headless/control_line.h"
#include "os/shell/headless/wind_down.h"

using namespace vedur;
using namespace vedur::os::shell::headless;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kLeastPace = 1u << 20;
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

const char* fate_name(LineFate fate) {
  switch (fate) {
    case LineFate::Whole:
      return "whole";
    case LineFate::Short:
      return "short";
    case LineFate::LeftOut:
      return "left out";
  }
  return "?";
}

}  // namespace

// At the exit's first cut, with 5 s (5 MiB at the least pace) to write what is owed: what must be
// written in any case (the socket's unread bytes, the rest of the line begun, lines without a
// short form, the short forms, the room kept for short answers still owed) comes first, then the
// lines with a short form go whole in the order queued while the rest of the budget takes them.
TEST(WindDown, TheFirstCutLetsGoWholeWhatTheClientsBudgetTakesAfterWhatMustBeWritten) {
  struct Row {
    const char* name;
    ClientHeld held;
    uint64_t begun_rest;
    std::vector<QueuedLine> lines;
    std::vector<LineFate> fates;
  };
  using F = LineFate;
  const std::vector<Row> rows = {
      {"everything fits", {200 * kKiB, 0}, 0, {{1 * kMiB, 80}, {2 * kMiB, 80}, {100, 0}}, {F::Whole, F::Whole, F::Whole}},
      {"in the order queued, a later shorter line still fits",
       {0, 0},
       0,
       {{3 * kMiB, 80}, {3 * kMiB, 80}, {1 * kMiB, 80}},
       {F::Whole, F::Short, F::Whole}},
      {"the rest of the line begun comes first", {0, 0}, 4 * kMiB, {{2 * kMiB, 80}, {512 * kKiB, 80}}, {F::Short, F::Whole}},
      {"a begun line longer than the budget leaves only short forms", {0, 0}, 6 * kMiB, {{4 * kKiB, 80}, {300, 0}},
       {F::Short, F::Whole}},
      {"the socket's unread bytes and the room kept for short answers owed come first",
       {2 * kMiB, 2 * kMiB},
       0,
       {{1200 * kKiB, 80}},
       {F::Short}},
      {"lines without a short form count whole, wherever they are queued",
       {0, 0},
       0,
       {{3 * kMiB + kKiB, 80}, {2 * kMiB, 0}},
       {F::Short, F::Whole}},
      {"events and channel messages are left out and cost nothing",
       {0, 0},
       0,
       {{4 * kMiB, 0, true}, {5 * kMiB - 100, 80}},
       {F::LeftOut, F::Whole}},
      {"a short form as long as its line is no short form", {0, 0}, 0, {{6 * kMiB, 6 * kMiB}}, {F::Whole}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const core::Instant t0{};
    WindDown wind_down(kLeastPace, t0 + 5s, 0, row.held.socket);
    ASSERT_EQ(wind_down.budget(t0), 5 * kMiB);
    const std::vector<LineFate> got = wind_down.cut(t0, row.held, row.begun_rest, row.lines);
    ASSERT_EQ(got.size(), row.fates.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(fate_name(got[i]), std::string(fate_name(row.fates[i]))) << "line " << i;
    }
  }
}

// A client that takes what it is sent at exactly the least pace has taken everything the exit
// wrote to it by the exit's end of answers, however many answers are made during the exit and
// whatever was queued, begun or held in its socket when the exit began; and the budget is used:
// some of the answers made during the exit go whole. Those answers are owed when the exit begins
// (no line is read after it), each keeping room for its short form until it is made. The client
// takes the least pace's bytes of each millisecond, in the order queued; the server writes what
// is queued into its socket at once (what the socket holds and what waits behind it are one
// stream to the client).
TEST(WindDown, AClientAtExactlyTheLeastPaceHasEveryAnswerMadeDuringTheExitInTime) {
  struct Row {
    const char* name;
    uint64_t socket;      // unread in its socket at the exit
    uint64_t begun_rest;  // of a line begun
    std::vector<QueuedLine> queued;
    uint64_t answer;   // each answer made during the exit (it has a short form of 80 bytes)
    int every_ms;      // made every so many milliseconds
  };
  const std::vector<Row> rows = {
      {"nothing owed at the exit, answers of 256 KiB every 50 ms", 0, 0, {}, 256 * kKiB, 50},
      {"its socket full and a begun answer, answers of 64 KiB every 10 ms", 200 * kKiB, 3 * kMiB, {}, 64 * kKiB, 10},
      {"lines queued before the exit, answers of 1 MiB every 300 ms",
       100 * kKiB,
       0,
       {{2 * kMiB, 80}, {3 * kMiB, 80}, {700 * kKiB, 80}},
       1 * kMiB,
       300},
      {"answers of 4 KiB every millisecond", 0, 0, {}, 4 * kKiB, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const core::Instant t0{};
    const core::Instant by = t0 + 5s;
    WindDown wind_down(kLeastPace, by, 1000, row.socket);
    // What was queued for it, and what it has taken of that, since the exit began.
    uint64_t queued = row.socket + row.begun_rest;
    const auto every = std::chrono::milliseconds(row.every_ms);
    uint64_t owed_room = 80 * static_cast<uint64_t>((by - t0 - 1ns) / every);
    const std::vector<LineFate> fates =
        wind_down.cut(t0, ClientHeld{row.socket, owed_room}, row.begun_rest, row.queued);
    for (size_t i = 0; i < fates.size(); ++i) {
      queued += fates[i] == LineFate::Whole ? row.queued[i].bytes : row.queued[i].short_bytes;
    }
    uint64_t taken = 0;
    auto take_until = [&](core::Instant now) {
      const uint64_t may = kLeastPace * static_cast<uint64_t>((now - t0) / 1ms) / 1000;
      taken = std::max(taken, std::min(may, queued));
    };
    int whole = 0, made = 0;
    for (core::Instant now = t0 + every; now < by; now += every) {
      take_until(now);
      // The socket holds up to 200 KiB of it; the rest waits in the queue.
      const uint64_t unread = queued - taken;
      const uint64_t socket = std::min<uint64_t>(unread, 200 * kKiB);
      const bool goes_whole = wind_down.takes_whole(now, ClientHeld{socket, owed_room}, unread - socket, row.answer);
      queued += goes_whole ? row.answer : 80;
      owed_room -= 80;
      whole += goes_whole;
      ++made;
    }
    take_until(by);
    EXPECT_EQ(taken, queued) << queued - taken << " bytes were still to take at the exit's end of answers ("
                             << whole << " of " << made << " answers went whole)";
    EXPECT_GT(whole, 0) << "none of the " << made << " answers went whole";
    EXPECT_EQ(owed_room, 0u);
  }
}

// Thousands of lines read and not handled when the exit begins, beside a long answer with a
// short form: the exit keeps room for each line's short answer (its id, in its frame), so the long
// answer goes whole only where the client at the least pace also takes every one of those answers
// (made as the exit makes them for lines it gives up) by the exit's end of answers. The long
// answer's size is tried in steps up to the whole budget; some sizes go whole.
TEST(WindDown, TheRoomKeptForWaitingLinesHoldsTheirAnswersBesideALongAnswer) {
  struct Row {
    const char* name;
    size_t lines;
    size_t id_bytes;  // 0: a number
  };
  const Row rows[] = {
      {"5000 lines with numbers for ids", 5000, 0},
      {"40 lines with ids of 40 KiB", 40, 40u << 10},
      {"30 lines with ids longer than the exit keeps", 30, kLongestIdAtExit + 100},
  };
  const std::atomic<bool> given_up{true};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint64_t room = 0, answers = 0;
    for (size_t i = 0; i < row.lines; ++i) {
      const std::string id = row.id_bytes == 0 ? std::to_string(100000 + i) : "\"" + std::string(row.id_bytes, 'i') + "\"";
      const std::string line = "{\"id\":" + id + ",\"cmd\":\"get_clips_dir\"}";
      room += answer_room(line.size());
      const std::string answer = given_up_line(line, scan_line(line, 64, given_up));
      ASSERT_EQ(answer.find("the application is shutting down"), answer.find("\"error\":\"") + 9) << answer.substr(0, 200);
      answers += answer.size() + 1;
    }
    const core::Instant t0{};
    const uint64_t budget = 5 * kMiB;
    int whole = 0;
    for (uint64_t long_answer = 64 * kKiB; long_answer <= budget; long_answer += 4 * kKiB) {
      WindDown wind_down(kLeastPace, t0 + 5s, 0, 0);
      const QueuedLine line{long_answer, 80};
      const std::vector<LineFate> fate = wind_down.cut(t0, ClientHeld{0, room}, 0, {&line, 1});
      ASSERT_EQ(fate.size(), 1u);
      if (fate[0] != LineFate::Whole) continue;
      ++whole;
      ASSERT_LE(long_answer + answers, budget)
          << "an answer of " << long_answer << " bytes went whole, and with the " << row.lines
          << " short answers the client at the least pace cannot take it all in time";
    }
    EXPECT_GT(whole, 0);
  }
}

// When the exit's time for answers ends with output unwritten, the log tells on whose side it
// waited. A client is told of as the side that was slow only when what went into its socket
// since the exit (with what it held then) falls short of the least pace over the time it was
// behind by more than four of the server's writes: what it takes is seen a write at a time, and
// its time behind a round of the server at a time, so a client at the pace may seem short by
// that much. Here a begun answer was more than the budget: a client at the pace is told of as
// having taken at that pace, with that answer's figures.
TEST(WindDown, TheLogBlamesAClientOnlyWhenItFellShortOfTheLeastPaceByMoreThanItsSlack) {
  const core::Instant t0{};
  const uint64_t written_at_exit = 1'000'000;
  const uint64_t socket_at_exit = 200 * kKiB;
  const uint64_t asked = 5 * kMiB;  // the least pace over 5 s behind
  struct Row {
    const char* name;
    bool behind;
    uint64_t taken_most;  // what went into its socket since the exit, with what it held then
    const char* said;
  };
  const std::string at_pace =
      "its client took what its socket held at the least pace (1048576 bytes a second), but the exit had 16986112 "
      "bytes to write to it in any case, the rest of the answer it had begun (16777216 bytes) among them, more than "
      "that pace takes by then (5242880 bytes)";
  const Row rows[] = {
      {"all the pace asked", true, asked, at_pace.c_str()},
      {"short by 40 KiB", true, asked - 40 * kKiB, at_pace.c_str()},
      {"short by exactly the slack", true, asked - kPaceSlack, at_pace.c_str()},
      {"short by 96 KiB", true, asked - 96 * kKiB,
       "its client had not taken what its socket held: in 5000 ms with its socket full, at most 5144576 bytes of it "
       "were taken, of the 5242880 the least pace (1048576 bytes a second) takes"},
      {"half the pace", true, asked / 2,
       "its client had not taken what its socket held: in 5000 ms with its socket full, at most 2621440 bytes of it "
       "were taken, of the 5242880 the least pace (1048576 bytes a second) takes"},
      {"never behind", false, 0, "its socket had room for more (the program had not written it yet)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WindDown wind_down(kLeastPace, t0 + 5s, written_at_exit, socket_at_exit);
    (void)wind_down.cut(t0, ClientHeld{socket_at_exit, 4 * kKiB}, 16 * kMiB, {});
    const uint64_t written = written_at_exit + row.taken_most - socket_at_exit;
    EXPECT_EQ(wind_down.unwritten(row.behind, 5s, written), row.said);
  }
  // Nothing had to be written beyond the budget: more was queued than the pace takes.
  WindDown queued_more(kLeastPace, t0 + 5s, written_at_exit, 0);
  (void)queued_more.cut(t0, ClientHeld{0, 0}, 0, {});
  EXPECT_EQ(queued_more.unwritten(true, 5s, written_at_exit + asked),
            "its client took what its socket held at the least pace (1048576 bytes a second), and more was queued "
            "for it than that pace takes by then");
}

// The budget is what the least pace takes from now until the exit's end of answers, none once
// that has passed, and no bound without a least pace.
TEST(WindDown, TheBudgetIsWhatTheLeastPaceTakesUntilTheEndOfAnswers) {
  const core::Instant t0{};
  EXPECT_EQ(exit_budget(kLeastPace, t0, t0 + 5s), 5 * kMiB);
  EXPECT_EQ(exit_budget(kLeastPace, t0 + 4500ms, t0 + 5s), kMiB / 2);
  EXPECT_EQ(exit_budget(kLeastPace, t0 + 5s, t0 + 5s), 0u);
  EXPECT_EQ(exit_budget(kLeastPace, t0 + 6s, t0 + 5s), 0u);
  EXPECT_EQ(exit_budget(0, t0 + 6s, t0 + 5s), ~uint64_t{0});
}
