#include "os/shell/headless/line_turns.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using vedur::os::shell::headless::LineTurns;

namespace {

// A line is its connection's letter and its number there ("a3": connection a's third line).
using Turns = LineTurns<std::string>;
uint64_t key_of(const std::string& line) { return static_cast<uint64_t>(line[0]); }

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Runs `threads` threads over what is queued: each free thread takes a line, and the line taken
// first is done first. Answers the lines in the order they were taken.
std::string run(Turns& turns, size_t threads) {
  std::deque<Turns::Taken> at_work;
  std::string order;
  for (;;) {
    while (at_work.size() < threads) {
      auto taken = turns.take();
      if (!taken) break;
      order += (order.empty() ? "" : " ") + taken->item;
      at_work.push_back(std::move(*taken));
    }
    if (at_work.empty()) return order;
    turns.done(at_work.front().key);
    at_work.pop_front();
  }
}

}  // namespace

// What the lines of some connections, queued at once, are taken in: each connection's in its
// order, one at a time, and the connections in turn, one line each, so a connection with one
// line waits for at most one of each other's, however many they have.
TEST(LineTurns, ConnectionsTakeTurnsOneLineEach) {
  struct Case {
    const char* what;
    const char* queued;
    size_t threads;
    const char* taken;
  } cases[] = {
      {"one connection: its order", "a1 a2 a3", 1, "a1 a2 a3"},
      {"one connection never has two lines at work", "a1 a2 a3", 3, "a1 a2 a3"},
      {"a flood's second line waits for the one line of another", "a1 a2 a3 a4 a5 b1", 1, "a1 b1 a2 a3 a4 a5"},
      {"three connections in turn", "a1 a2 a3 a4 a5 b1 c1 c2", 1, "a1 b1 c1 a2 c2 a3 a4 a5"},
      {"with two threads a second connection goes at once", "a1 a2 a3 b1 b2", 2, "a1 b1 a2 b2 a3"},
      {"lines queued in any mix keep each connection's order", "b1 a1 b2 a2 b3 a3", 1, "b1 a1 b2 a2 b3 a3"},
  };
  for (const auto& c : cases) {
    Turns turns;
    for (const auto& line : words(c.queued)) turns.push(key_of(line), line);
    EXPECT_EQ(run(turns, c.threads), c.taken) << c.what;
    EXPECT_EQ(turns.waiting(), 0u) << c.what;
    EXPECT_EQ(turns.connections(), 0u) << c.what << ": a connection with nothing left is forgotten";
  }
}

// A connection whose line comes while another's flood is at work goes next: the flood's next
// line joins the turns behind it when the line at work is done.
TEST(LineTurns, ALineThatComesLaterWaitsForOneLineOfTheFlood) {
  Turns turns;
  for (int i = 1; i <= 100; ++i) turns.push('a', "a" + std::to_string(i));
  auto first = turns.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->item, "a1");
  EXPECT_FALSE(turns.take()) << "the flood's next line waits while its line is at work";
  turns.push('b', "b1");
  auto second = turns.take();
  ASSERT_TRUE(second) << "another connection's line is taken by a free thread at once";
  EXPECT_EQ(second->item, "b1");
  turns.done('b');
  turns.push('b', "b2");
  turns.done('a');
  EXPECT_EQ(turns.take()->item, "b2") << "b2 came before a's line at work was done";
  turns.done('b');
  EXPECT_EQ(turns.take()->item, "a2");
}

// Lines pushed and threads finishing in a random mix: every line is taken once, each
// connection's in order and one at a time, and once a connection waits for its turn, no other
// connection has more than one line taken before it.
TEST(LineTurns, NoConnectionIsTakenTwiceWhileAnotherWaits) {
  for (size_t threads : {1u, 2u, 3u}) {
    std::mt19937 random(7 + threads);
    Turns turns;
    std::map<uint64_t, int> pushed, next_taken;
    std::map<uint64_t, bool> working;
    std::vector<Turns::Taken> at_work;
    // For each connection waiting its turn: the lines each other connection has had taken since.
    std::map<uint64_t, std::map<uint64_t, int>> since_waiting;
    auto waits = [&](uint64_t key) { return !working[key] && next_taken[key] < pushed[key]; };
    size_t taken_lines = 0;
    for (int step = 0; step < 20000; ++step) {
      const int action = static_cast<int>(random() % 10);
      if (action < 5) {
        // Connection 0 floods; the others send now and then.
        const uint64_t key = action < 3 ? 0 : 1 + random() % 5;
        const bool waited = waits(key);
        turns.push(key, std::to_string(key) + ":" + std::to_string(++pushed[key]));
        if (!waited && waits(key)) since_waiting[key].clear();
      } else if (action < 8 && at_work.size() < threads) {
        auto taken = turns.take();
        if (!taken) {
          for (const auto& [key, n] : pushed) ASSERT_FALSE(waits(key)) << "a line waits with a thread free";
          continue;
        }
        const uint64_t key = taken->key;
        ASSERT_FALSE(working[key]) << "two lines of one connection at work";
        ASSERT_EQ(taken->item, std::to_string(key) + ":" + std::to_string(++next_taken[key])) << "out of order";
        working[key] = true;
        since_waiting.erase(key);
        for (auto& [waiting, counts] : since_waiting) {
          ASSERT_LE(++counts[key], 1) << "connection " << key << " went twice while " << waiting << " waited";
        }
        at_work.push_back(std::move(*taken));
        ++taken_lines;
      } else if (!at_work.empty()) {
        const size_t which = random() % at_work.size();
        const uint64_t key = at_work[which].key;
        at_work.erase(at_work.begin() + static_cast<ptrdiff_t>(which));
        working[key] = false;
        turns.done(key);
        if (waits(key)) since_waiting[key].clear();
      }
    }
    EXPECT_GT(taken_lines, 1000u);
  }
}

// At the exit the lines waiting are taken out all at once, each connection's in its order; what
// is at work stays so until it is done, and the connection takes turns again afterwards.
TEST(LineTurns, TakeAllTakesEveryWaitingLineInEachConnectionsOrder) {
  Turns turns;
  for (const auto& line : words("a1 a2 b1 a3 c1 b2")) turns.push(key_of(line), line);
  auto at_work = turns.take();
  ASSERT_EQ(at_work->item, "a1");
  std::map<uint64_t, std::string> order;
  for (auto& taken : turns.take_all()) order[taken.key] += taken.item;
  EXPECT_EQ(order, (std::map<uint64_t, std::string>{{'a', "a2a3"}, {'b', "b1b2"}, {'c', "c1"}}));
  EXPECT_EQ(turns.waiting(), 0u);
  EXPECT_FALSE(turns.take());
  EXPECT_EQ(turns.at_work(), 1u) << "the line at work is still a's";
  turns.push('a', "a4");
  EXPECT_FALSE(turns.take()) << "a's next line still waits for the one at work";
  turns.done('a');
  EXPECT_EQ(turns.take()->item, "a4");
  turns.done('a');
  turns.done('z');  // nothing of it at work: let be
  EXPECT_EQ(turns.connections(), 0u);
}
