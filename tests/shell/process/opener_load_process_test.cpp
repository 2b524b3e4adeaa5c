// Many opens at once in the real program while the desktop's handler is slow (a fake xdg-open
// that waits until the test releases it): only a few handlers run at a time, other commands are
// answered meanwhile, every open is answered once the handlers have ended, and no handler
// process is left behind, running or ended.

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "support/fake_opener.h"
#include "support/wait.h"
#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

// The processes whose parent is `parent` (ended ones not yet reaped among them).
size_t children_of(pid_t parent) {
  size_t n = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) ++n;
  }
  ::closedir(proc);
  return n;
}

}  // namespace

TEST(VedurProcessOpenerLoad, ASlowHandlerRunsAFewAtATimeAndHoldsUpNothingElse) {
  vedur::test::HeldOpener held;
  VedurHome home;
  // 600 folders, one item in each, to reveal in one call.
  json items = json::array();
  for (int i = 0; i < 600; ++i) {
    const auto folder = home.root / "items" / std::to_string(i);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "item.txt") << i;
    items.push_back((folder / "item.txt").string());
  }
  VedurProcess vedur(home, {"--headless"}, {{"PATH", held.bin_path()}});
  ControlClient client(home.control_socket());
  std::set<int> owed;
  owed.insert(client.send("plugin:opener|reveal_item_in_dir", {{"paths", items}}));
  for (int i = 0; i < 300; ++i) {
    owed.insert(client.send("plugin:opener|open_url", {{"url", "https://example.test/" + std::to_string(i)}}));
  }
  ASSERT_TRUE(vedur::test::eventually([&] { return held.started() >= 16; }));
  // The clip commands' pool is not held by the waiting handlers.
  const json clips = client.call("list_local_clips");
  EXPECT_EQ(clips["type"], "resolve") << clips.dump();
  EXPECT_EQ(held.started(), 16u) << "handlers alive at once";
  EXPECT_LE(children_of(vedur.pid()), 16u);

  held.release();
  size_t resolved = 0;
  while (!owed.empty()) {
    auto line = client.next_line(vedur::test::kPatience);
    ASSERT_TRUE(line) << owed.size() << " calls unanswered";
    if (!line->contains("id") || !(*line)["id"].is_number()) continue;
    if (owed.erase((*line)["id"].get<int>()) == 0) continue;
    EXPECT_EQ((*line)["type"], "resolve") << line->dump();
    ++resolved;
  }
  EXPECT_EQ(resolved, 301u);
  EXPECT_EQ(held.started(), 900u) << "one handler per folder and per URL";
  // Every handler was reaped.
  EXPECT_TRUE(vedur::test::eventually([&] { return children_of(vedur.pid()) == 0; }));
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}
