// The calls that change the clips folder (a save names its clip, a delete removes one, a move
// writes the setting) race the program's exit for their answer: the exit answers a call still
// running at its point "the application is shutting down", and the call claims its answer just
// before its change. Here the exit's steps are put by hand on either side of the claim (and, for
// a move, after the setting names the new folder, while the move has still to tidy up): in every
// order the call gets exactly one answer, and it tells what is on the disk.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/clipfs/clipfs_fixture.h"
#include "capture/clips/clip_save.h"
#include "capture/clips/clips_move.h"
#include "capture/clips/staged_access.h"
#include "command/call.h"
#include "os/shell/exit_text.h"

namespace vedur::capture::clips {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using os::shell::Answer;

// Where the exit's answering falls in the call's steps.
enum class ExitAt {
  BeforeClaim,   // the exit answers before the call claims: the call makes no change
  AfterClaim,    // the call claimed first: the exit leaves the answer to it
  AfterCommit,   // a move: the setting names the new folder, the tidying up is still to come
};

// Every answer a call was given, in order.
class Answers {
 public:
  os::shell::Responder responder() {
    return os::shell::Responder("probe", [this](Answer a) {
      std::lock_guard lock(mutex_);
      got_.push_back(std::move(a));
    });
  }
  std::vector<Answer> got() {
    std::lock_guard lock(mutex_);
    return got_;
  }

 private:
  std::mutex mutex_;
  std::vector<Answer> got_;
};

// What a call tells its command: its hook for the claim and for the answer it commits.
struct CallHooks {
  std::function<bool()> claim;
  std::function<void(const std::string& dir)> committed;
};

class ExitClaim : public test::ClipTree {
 public:
  stdfs::path moved_to() const { return root() / "moved"; }
  std::map<std::string, std::string> clips() const { return tree_of(default_clips()); }
  std::map<std::string, std::string> moved() const { return tree_of(moved_to()); }
  bool setting_names(const stdfs::path& dir) const {
    return exists(setting_file()) && test::slurp(setting_file()) == dir.string();
  }
  using test::ClipTree::app_data;
  using test::ClipTree::default_clips;
  using test::ClipTree::exists;
  using test::ClipTree::put;
  using test::ClipTree::setting_file;
};

using Tree = std::map<std::string, std::string>;

// One call that changes the clips folder, run on the tree: `changed` tells whether the tree is as
// the call's success leaves it (its answer `json` among it), `unchanged` whether it is as it was.
struct ClipCall {
  const char* name;
  std::function<void(ExitClaim& tree)> plant;
  std::function<Result<command::Reply>(ExitClaim& tree, const CallHooks& hooks)> run;
  std::function<bool(ExitClaim& tree, const std::string& json)> changed;
  std::function<bool(ExitClaim& tree)> unchanged;
  bool commits;  // fixes its answer before it tidies up (a move)
};

std::vector<ClipCall> clip_calls() {
  constexpr uint64_t kSavedMs = 1'700'000'000'000;
  const std::string saved_name = fmt::format("G/clip-{}.mp4", kSavedMs);
  return {
      ClipCall{
          "save",
          [](ExitClaim&) {},
          [](ExitClaim& tree, const CallHooks& hooks) -> Result<command::Reply> {
            auto staged = stage_clip_file(tree.default_clips(), "G", [] { return kSavedMs; }, "clip bytes",
                                          tree.app_data(), hooks.claim);
            if (!staged) return Err(staged.error());
            return command::Reply::json(staged->path.string());
          },
          [saved_name](ExitClaim& tree, const std::string& answer) {
            return answer == json((tree.default_clips() / saved_name).string()).dump() &&
                   tree.clips() == Tree{{saved_name, "clip bytes"}};
          },
          [](ExitClaim& tree) { return tree.clips().empty(); },
          false},
      ClipCall{
          "delete",
          [](ExitClaim& tree) {
            tree.put(tree.default_clips() / "G/clip-1.mp4", "one");
            tree.put(tree.default_clips() / "G/clip-2.mp4", "two");
          },
          [](ExitClaim& tree, const CallHooks& hooks) -> Result<command::Reply> {
            auto entry = check_staged_entry(tree.app_data(), (tree.default_clips() / "G/clip-1.mp4").string());
            if (!entry) return Err(entry.error());
            if (auto deleted = delete_clip_task(*entry, hooks.claim); !deleted) return Err(deleted.error());
            return command::Reply::null();
          },
          [](ExitClaim& tree, const std::string& answer) {
            return answer == "null" && tree.clips() == Tree{{"G/clip-2.mp4", "two"}};
          },
          [](ExitClaim& tree) { return tree.clips() == Tree{{"G/clip-1.mp4", "one"}, {"G/clip-2.mp4", "two"}}; },
          false},
      ClipCall{
          "move",
          [](ExitClaim& tree) { tree.put(tree.default_clips() / "G/clip-1.mp4", "one"); },
          [](ExitClaim& tree, const CallHooks& hooks) -> Result<command::Reply> {
            auto moved = migrate_clips_dir_task(tree.moved_to(), tree.default_clips(), tree.setting_file(), {},
                                                MoveCall{hooks.claim, hooks.committed});
            if (!moved) return Err(moved.error());
            return command::Reply::json(*moved);
          },
          [](ExitClaim& tree, const std::string& answer) {
            return answer == json(tree.moved_to().string()).dump() && tree.setting_names(tree.moved_to()) &&
                   tree.moved() == Tree{{"G/clip-1.mp4", "one"}} && tree.clips().empty();
          },
          [](ExitClaim& tree) {
            return !tree.exists(tree.setting_file()) && tree.clips() == Tree{{"G/clip-1.mp4", "one"}} &&
                   tree.moved().empty();
          },
          true},
  };
}

const char* name_of(ExitAt at) {
  switch (at) {
    case ExitAt::BeforeClaim: return "the exit answers before the claim";
    case ExitAt::AfterClaim: return "the exit answers after the claim";
    case ExitAt::AfterCommit: return "the exit answers after the commit";
  }
  return "";
}

TEST_F(ExitClaim, EachOrderEndsWithOneAnswerThatTellsWhatIsOnTheDisk) {
  for (const ClipCall& call : clip_calls()) {
    for (const ExitAt at : {ExitAt::BeforeClaim, ExitAt::AfterClaim, ExitAt::AfterCommit}) {
      if (at == ExitAt::AfterCommit && !call.commits) continue;
      SCOPED_TRACE(std::string(call.name) + ": " + name_of(at));
      std::error_code ec;
      stdfs::remove_all(default_clips(), ec);
      stdfs::remove_all(moved_to(), ec);
      stdfs::remove(setting_file(), ec);
      call.plant(*this);

      Answers answers;
      os::shell::Responder responder = answers.responder();
      // The exit's first step, as at its point for calls: a call that has not claimed its answer
      // is answered that it did not run; a claimed one is left to its call (its committed answer
      // given where it has one).
      std::optional<size_t> answers_at_exit;  // the answers given by the end of its step
      auto exit_step = [&] {
        (void)responder.overtake(json(os::shell::kShuttingDownText));
        answers_at_exit = answers.got().size();
      };
      CallHooks hooks;
      hooks.claim = [&] {
        if (at == ExitAt::BeforeClaim) exit_step();
        const bool mine = responder.claim();
        if (at == ExitAt::AfterClaim) exit_step();
        return mine;
      };
      hooks.committed = [&](const std::string& dir) {
        command::LaterAnswer(responder).commit(command::Reply::json(dir));
        if (at == ExitAt::AfterCommit) exit_step();
      };
      Result<command::Reply> outcome = call.run(*this, hooks);
      // The call's own answer, as the dispatcher gives it; then the exit's last step for a call
      // it left to its call.
      command::answer_call(responder, std::move(outcome));
      responder.finish_claimed(json(os::shell::kRanUnfinishedText));
      ASSERT_TRUE(answers_at_exit) << "the exit's step was not taken";
      // The exit answers at once a call that did not claim, and one that committed its answer;
      // it leaves one that claimed and committed nothing to its call.
      EXPECT_EQ(*answers_at_exit, at == ExitAt::AfterClaim ? 0u : 1u);

      const std::vector<Answer> got = answers.got();
      ASSERT_EQ(got.size(), 1u) << "one answer";
      if (at == ExitAt::BeforeClaim) {
        EXPECT_EQ(got[0].kind, Answer::Kind::Reject);
        EXPECT_EQ(got[0].json, json(os::shell::kShuttingDownText).dump());
        EXPECT_TRUE(call.unchanged(*this)) << "answered as not run, and the tree changed";
      } else {
        EXPECT_EQ(got[0].kind, Answer::Kind::Json) << got[0].json;
        EXPECT_TRUE(call.changed(*this, got[0].json)) << "answered " << got[0].json << ", and the tree is not so";
      }
    }
  }
}

}  // namespace
}  // namespace vedur::capture::clips
