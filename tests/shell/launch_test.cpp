#include "shell/launch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "shell/run.h"

using namespace vedur::shell;
using launch::LaunchUrl;

// The first start keeps the first launch URL that is valid text; a second launch forwards its
// first launch URL whatever it holds, as text (broken bytes replaced), and looks no further.
TEST(LaunchUrl, FirstArgumentWithTheExactSchemeWins) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> at_start;
    std::optional<std::string> forwarded;
  };
  const Case cases[] = {
      {{"vedur.exe", "--flag", "vedur://a", "vedur://b"}, "vedur://a", "vedur://a"},
      {{"vedur.exe", "VEDUR://x", "vedur:/x"}, std::nullopt, std::nullopt},
      {{"vedur.exe", "vedur://"}, "vedur://", "vedur://"},
      {{"vedur.exe", "vedur:/"}, std::nullopt, std::nullopt},
      {{"vedur://as-program-path"}, "vedur://as-program-path", "vedur://as-program-path"},
      {{"vedur.exe", "vedur://\xFF|x", "vedur://ok"}, "vedur://ok", "vedur://\xEF\xBF\xBD|x"},
      {{"vedur.exe", "vedur://\xE2\x82", "vedur://ok"}, "vedur://ok", "vedur://\xEF\xBF\xBD"},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launch::find_launch_url(c.args), c.at_start) << testing::PrintToString(c.args);
    EXPECT_EQ(launch::forwarded_launch_url(c.args), c.forwarded) << testing::PrintToString(c.args);
  }
}

TEST(LaunchUrl, HoldsUntilTakenThenGoesLive) {
  LaunchUrl state("vedur://first");
  EXPECT_EQ(state.offer("vedur://second"), std::nullopt) << "stored while holding";
  EXPECT_EQ(state.offer("vedur://third"), std::nullopt) << "the last one wins";
  EXPECT_EQ(state.take(), "vedur://third");
  EXPECT_EQ(state.take(), std::nullopt);
  EXPECT_EQ(state.offer("vedur://live"), "vedur://live") << "once taken, every URL is an event";
  EXPECT_EQ(state.take(), std::nullopt) << "a live state stores nothing";

  LaunchUrl empty;
  EXPECT_EQ(empty.take(), std::nullopt);
  EXPECT_TRUE(empty.taken());
  EXPECT_EQ(empty.offer("vedur://x"), "vedur://x");
}

TEST(LaunchUrl, ConcurrentOffersAreDeliveredOnceOrOverwrittenWhileHolding) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  for (int round = 0; round < 20; ++round) {
    LaunchUrl state;
    std::atomic<bool> go{false};
    std::vector<std::vector<std::string>> emitted(kThreads), stored(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) {
        }
        for (int i = 0; i < kPerThread; ++i) {
          std::string url = "vedur://" + std::to_string(t) + "/" + std::to_string(i);
          if (auto e = state.offer(url)) {
            EXPECT_EQ(*e, url);
            emitted[t].push_back(url);
          } else {
            stored[t].push_back(url);
          }
        }
      });
    }
    std::optional<std::string> taken;
    std::thread taker([&] {
      while (!go.load()) {
      }
      std::this_thread::yield();
      taken = state.take();
    });
    go = true;
    for (auto& th : threads) th.join();
    taker.join();

    std::set<std::string> all_emitted, all_stored;
    for (int t = 0; t < kThreads; ++t) {
      all_emitted.insert(emitted[t].begin(), emitted[t].end());
      all_stored.insert(stored[t].begin(), stored[t].end());
      // Per thread, every URL stored comes before every URL emitted: the switch is one-way.
      if (!stored[t].empty() && !emitted[t].empty()) {
        EXPECT_LT(std::stoi(stored[t].back().substr(10)), std::stoi(emitted[t].front().substr(10)));
      }
    }
    EXPECT_EQ(all_emitted.size() + all_stored.size(), size_t{kThreads * kPerThread})
        << "each URL was either stored or emitted, never both";
    if (taken) {
      EXPECT_TRUE(all_stored.count(*taken)) << "the take answers a stored URL";
    } else {
      EXPECT_TRUE(all_stored.empty()) << "nothing was stored before the take";
    }
    EXPECT_EQ(state.take(), std::nullopt) << "nothing is stored after the take";
  }
}

TEST(Startup, FacilitiesAreRegisteredInTheirOrder) {
  auto builder = configure_builder({"vedur"});
  // The ten facilities, then the shell's own command modules.
  EXPECT_EQ(builder.plugin_names(),
            (std::vector<std::string>{"single-instance", "log", "opener", "deep-link",
                                      "window-state", "updater", "global-shortcut", "dialog",
                                      "process", "autostart", "window", "event", "app", "webview", "path",
                                      "image", "menu", "tray", "resources"}));
}
