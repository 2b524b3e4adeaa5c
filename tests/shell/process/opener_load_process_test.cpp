// Many opens at once in the real program while the desktop's handler is slow (a fake xdg-open
// that waits until the test releases it): only a few handlers run at a time, other commands are
// answered meanwhile, every open is answered once the handlers have ended, and no handler
// process is left behind, running or ended.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "support/fake_opener.h"
#include "support/wait.h"
#include "os/shell/plugins/opener.h"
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
  // Folders to reveal in one call, one item in each: more than may have handlers at once.
  constexpr int kFolders = 40;
  // Opens one at a time: more than the program's blocking pool has threads (256), so an open
  // that held a pool thread while its handler runs would hold up the clip command below.
  constexpr int kUrls = 300;
  json items = json::array();
  for (int i = 0; i < kFolders; ++i) {
    const auto folder = home.root / "items" / std::to_string(i);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "item.txt") << i;
    items.push_back((folder / "item.txt").string());
  }
  VedurProcess vedur(home, {"--headless"}, {{"PATH", held.bin_path()}});
  ControlClient client(home.control_socket());
  std::set<int> owed;
  owed.insert(client.send("plugin:opener|reveal_item_in_dir", {{"paths", items}}));
  for (int i = 0; i < kUrls; ++i) {
    owed.insert(client.send("plugin:opener|open_url", {{"url", "https://example.test/" + std::to_string(i)}}));
  }
  ASSERT_TRUE(vedur.eventually([&] { return held.started() >= 16; }));
  // The clip commands' pool is not held by the waiting handlers.
  const json clips = client.call("list_local_clips");
  EXPECT_EQ(clips["type"], "resolve") << clips.dump();
  EXPECT_EQ(held.started(), 16u) << "handlers alive at once";

  held.release();
  // The answers come as the handlers end (the reveal's once all of its handlers have): a
  // wait ends when the program ended, or when neither an answer came nor a handler started or
  // ended within the patience.
  size_t resolved = 0;
  size_t progress = held.started() + held.ended();
  auto progressed = std::chrono::steady_clock::now();
  while (!owed.empty()) {
    auto line = client.next_line(std::chrono::seconds(1));
    if (!line) {
      ASSERT_FALSE(vedur.ended()) << *vedur.end_report();
      if (const size_t now = held.started() + held.ended(); now != progress) {
        progress = now;
        progressed = std::chrono::steady_clock::now();
      }
      ASSERT_LT(std::chrono::steady_clock::now() - progressed, vedur::test::kPatience)
          << owed.size() << " calls unanswered, and no handler started or ended";
      continue;
    }
    progressed = std::chrono::steady_clock::now();
    if (!line->contains("id") || !(*line)["id"].is_number()) continue;
    if (owed.erase((*line)["id"].get<int>()) == 0) continue;
    EXPECT_EQ((*line)["type"], "resolve") << line->dump();
    ++resolved;
  }
  EXPECT_EQ(resolved, size_t{kUrls} + 1);
  EXPECT_EQ(held.started(), size_t{kFolders + kUrls}) << "one handler per folder and per URL";
  EXPECT_LE(held.most_alive(), 16u) << "handlers alive at once after the release";
  // Every handler was reaped.
  EXPECT_TRUE(vedur.eventually([&] { return children_of(vedur.pid()) == 0; }));
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}

TEST(VedurProcessOpenerLoad, ATargetTooLongForTheHandlerIsRefusedBeforeItWaitsAndTheLongestOneIsOpened) {
  vedur::test::HeldOpener held;
  VedurHome home;
  VedurProcess vedur(home, {"--headless"}, {{"PATH", held.bin_path()}});
  ControlClient client(home.control_socket());
  // The longest URL a handler takes (with its NUL, 32 pages), and one of 2 MiB.
  const size_t longest = 32 * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) - 1;
  auto url_of = [](size_t bytes) {
    std::string url = "https://example.test/";
    url.resize(bytes, 'a');
    return url;
  };
  const int opened = client.send("plugin:opener|open_url", {{"url", url_of(longest)}});
  ASSERT_TRUE(vedur.eventually([&] { return held.started() == 1; }));
  // While that handler runs, the long one would wait: it is refused at once instead; one past
  // the longest URL a page may ask to open is refused before it reaches the loop.
  for (const size_t bytes : {longest + 1, size_t{2} << 20}) {
    const json reply = client.call("plugin:opener|open_url", {{"url", url_of(bytes)}});
    EXPECT_EQ(reply.value("type", ""), "reject") << reply.dump().substr(0, 300);
    EXPECT_EQ(reply.value("error", json()),
              bytes <= vedur::os::shell::plugins::kMaxOpenUrlBytes
                  ? fmt::format("cannot open a target of {} bytes: the desktop's handler takes one of at most {} "
                                "bytes (Argument list too long)",
                                bytes, longest)
                  : fmt::format("\"url\" is longer than {} bytes", vedur::os::shell::plugins::kMaxOpenUrlBytes));
  }
  EXPECT_EQ(held.started(), 1u);
  held.release();
  for (;;) {
    auto line = client.next_line(vedur::test::kPatience);
    ASSERT_TRUE(line) << "no answer to the open of the longest URL";
    if (line->value("id", json()) != opened) continue;
    EXPECT_EQ((*line)["type"], "resolve") << line->dump().substr(0, 300);
    break;
  }
  EXPECT_EQ(held.started(), 1u);
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}
