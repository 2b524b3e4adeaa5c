// The control actions run off the control socket's line thread: each connection's one at a time
// in the order sent, a long one in parts between which other lanes take their turns, and at the
// exit (or when the runtime shuts down) every action not through is answered with why.
#include "os/shell/headless/action_turns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "os/shell/exit_text.h"
#include "support/gate.h"
#include "support/quiet.h"
#include "support/wait.h"

using namespace vedur;
using vedur::os::shell::headless::ActionTurns;
using vedur::test::Gate;
using vedur::test::OpenOnExit;

namespace {

// What the actions did, in order: "name.part" for each part run.
class PartJournal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// How one action ended: through, or given up with why (each counted, to see it ends once).
struct ActionEnd {
  std::atomic<int> through{0};
  std::atomic<int> given_up{0};
  std::mutex mutex;
  std::string why;
  int ends() const { return through.load() + given_up.load(); }
  std::string reason() {
    std::lock_guard lock(mutex);
    return why;
  }
};

// An action of `parts` parts, each noted in `journal`; the first waits in `gate` when one is
// given, and a part that `throws_at` names throws.
ActionTurns::Action journaled_action(PartJournal& journal, std::string name, int parts, std::shared_ptr<ActionEnd> outcome,
                           std::shared_ptr<Gate> gate = nullptr, int throws_at = 0) {
  auto done = std::make_shared<int>(0);
  return ActionTurns::Action{
      [&journal, name, parts, outcome, gate, throws_at, done] {
        const int part = ++*done;
        journal.add(name + "." + std::to_string(part));
        if (part == 1 && gate) gate->enter();
        if (part == throws_at) throw std::runtime_error("the part broke");
        if (part < parts) return false;
        ++outcome->through;
        return true;
      },
      [outcome](const std::string& why) {
        {
          std::lock_guard lock(outcome->mutex);
          outcome->why = why;
        }
        ++outcome->given_up;
      }};
}

bool actions_ended(const std::vector<std::shared_ptr<ActionEnd>>& outcomes) {
  return test::eventually([&] {
    for (auto& o : outcomes) {
      if (o->ends() == 0) return false;
    }
    return true;
  });
}

}  // namespace

// One worker: the order of the parts is the order of the turns. The long action's lane gives its
// turn up after each part, so the other lane's action, queued while the first part ran, runs
// before the second; the lane's next action waits until the long one is through.
TEST(ActionTurns, AnotherLanesActionRunsBetweenTheLongOnesPartsAndEachLaneKeepsItsOrder) {
  core::Runtime runtime(1, 1);
  auto turns = ActionTurns::make(runtime);
  PartJournal journal;
  auto gate = std::make_shared<Gate>();
  OpenOnExit open_on_exit(*gate);
  auto long_one = std::make_shared<ActionEnd>(), next = std::make_shared<ActionEnd>(), other = std::make_shared<ActionEnd>();
  turns->queue(1, journaled_action(journal, "long", 4, long_one, gate), nullptr);
  turns->queue(1, journaled_action(journal, "next", 1, next), nullptr);
  ASSERT_TRUE(gate->wait_inside(1));
  turns->queue(2, journaled_action(journal, "other", 1, other), nullptr);
  gate->open();
  ASSERT_TRUE(actions_ended({long_one, next, other}));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"long.1", "other.1", "long.2", "long.3", "long.4", "next.1"}));
  for (auto& o : {long_one, next, other}) EXPECT_EQ(o->through.load(), 1);
  EXPECT_TRUE(test::eventually([&] { return turns->lanes_at_work() == 0; }));
}

// Workers enough for two jobs of one lane at once: a connection's actions still run one at a
// time, the second only once the first is through.
TEST(ActionTurns, ALanesActionsRunOneAtATimeWhateverTheWorkersAllow) {
  core::Runtime runtime(4, 4);
  auto turns = ActionTurns::make(runtime);
  PartJournal journal;
  auto gate = std::make_shared<Gate>();
  OpenOnExit open_on_exit(*gate);
  auto first = std::make_shared<ActionEnd>(), second = std::make_shared<ActionEnd>();
  turns->queue(7, journaled_action(journal, "first", 2, first, gate), nullptr);
  turns->queue(7, journaled_action(journal, "second", 1, second), nullptr);
  ASSERT_TRUE(gate->wait_inside(1));
  ASSERT_TRUE(test::settle());
  EXPECT_EQ(journal.entries(), std::vector<std::string>{"first.1"}) << "the second waits for the first";
  gate->open();
  ASSERT_TRUE(actions_ended({first, second}));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"first.1", "first.2", "second.1"}));
}

// At the stop (the exit), the actions waiting are given up at once with its reason, the one at
// work as soon as its part ends, and no part runs from then on; an action queued later is given
// up at once. A part that throws gives its action up with what it threw, and its lane goes on.
TEST(ActionTurns, AtTheStopEveryActionNotThroughIsGivenUpAndNoPartRunsAfter) {
  core::Runtime runtime(2, 2);
  auto turns = ActionTurns::make(runtime);
  PartJournal journal;
  auto gate = std::make_shared<Gate>();
  OpenOnExit open_on_exit(*gate);
  auto broken = std::make_shared<ActionEnd>(), after_it = std::make_shared<ActionEnd>();
  turns->queue(3, journaled_action(journal, "broken", 3, broken, nullptr, 2), nullptr);
  turns->queue(3, journaled_action(journal, "after", 1, after_it), nullptr);
  ASSERT_TRUE(actions_ended({broken, after_it}));
  EXPECT_EQ(broken->given_up.load(), 1);
  EXPECT_NE(broken->reason().find("the part broke"), std::string::npos) << broken->reason();
  EXPECT_EQ(after_it->through.load(), 1) << "the lane goes on after an action that threw";

  auto playing = std::make_shared<ActionEnd>(), waiting = std::make_shared<ActionEnd>();
  turns->queue(1, journaled_action(journal, "playing", 3, playing, gate), nullptr);
  turns->queue(1, journaled_action(journal, "waiting", 1, waiting), nullptr);
  ASSERT_TRUE(gate->wait_inside(1));
  const std::string why(os::shell::kShuttingDownText);
  turns->stop(why);
  EXPECT_EQ(waiting->given_up.load(), 1) << "an action waiting is given up at once";
  EXPECT_EQ(waiting->reason(), why);
  EXPECT_EQ(playing->ends(), 0) << "the one at work ends its part first";
  auto late = std::make_shared<ActionEnd>();
  turns->queue(2, journaled_action(journal, "late", 1, late), nullptr);
  EXPECT_EQ(late->given_up.load(), 1) << "an action queued after the stop is given up at once";
  gate->open();
  ASSERT_TRUE(actions_ended({playing}));
  EXPECT_EQ(playing->given_up.load(), 1);
  EXPECT_EQ(playing->reason(), why);
  ASSERT_TRUE(test::settle());
  const auto entries = journal.entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "playing.2"), 0) << "no part runs after the stop";
  for (auto& o : {playing, waiting, late}) EXPECT_EQ(o->ends(), 1) << "each ends once";
}

// The runtime shuts down with an action's part queued: the action is answered that the
// application is shutting down; one whose next part finds the runtime gone is given up too.
TEST(ActionTurns, AnActionWhosePartTheRuntimeDropsIsGivenUp) {
  auto runtime = std::make_unique<core::Runtime>(1, 1);
  auto turns = ActionTurns::make(*runtime);
  PartJournal journal;
  auto gate = std::make_shared<Gate>();
  OpenOnExit open_on_exit(*gate);
  auto at_work = std::make_shared<ActionEnd>(), queued = std::make_shared<ActionEnd>();
  turns->queue(1, journaled_action(journal, "at-work", 2, at_work, gate), nullptr);
  ASSERT_TRUE(gate->wait_inside(1));
  turns->queue(2, journaled_action(journal, "queued", 1, queued), nullptr);
  EXPECT_FALSE(runtime->shutdown(core::Duration::zero())) << "the part at work still runs";
  EXPECT_EQ(queued->given_up.load(), 1);
  EXPECT_EQ(queued->reason(), std::string(os::shell::kShuttingDownText));
  gate->open();
  ASSERT_TRUE(actions_ended({at_work}));
  EXPECT_EQ(at_work->given_up.load(), 1) << "its next part has no runtime to run on";
  EXPECT_FALSE(at_work->reason().empty());
  EXPECT_TRUE(test::eventually([&] { return turns->lanes_at_work() == 0; }));
  const auto entries = journal.entries();
  EXPECT_EQ(entries, std::vector<std::string>{"at-work.1"});
}
