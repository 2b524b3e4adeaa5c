// The games database: the seed, the two lookups, normalised titles, and publishing while
// readers work.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "capture/games/database.h"
#include "capture/games/detectables.h"
#include "capture/games/normalize.h"

namespace vedur::capture::games {
namespace {

TEST(GamesSeed, HoldsTheTwentyRowsWithoutIds) {
  GamesDb db = seed_games_db();
  EXPECT_EQ(db.by_exe.size(), 20u);
  EXPECT_TRUE(db.by_name.empty());
  for (const auto& [exe, entries] : db.by_exe) {
    ASSERT_EQ(entries.size(), 1u) << exe;
    EXPECT_FALSE(entries[0].id || entries[0].icon_hash || entries[0].path_suffix) << exe;
    EXPECT_EQ(entries[0].is_launcher, exe == "leagueclientux.exe") << exe;
  }
  const GameEntry* ux = lookup_game_by_exe(db, "leagueclientux.exe");
  ASSERT_NE(ux, nullptr);
  EXPECT_EQ(ux->name, "League of Legends");
  EXPECT_TRUE(ux->is_launcher);
  auto lol = match_game_by_exe_path(db, "league of legends.exe", "C:\\Riot\\Game\\League of Legends.exe");
  ASSERT_TRUE(lol.has_value());
  EXPECT_FALSE(lol->is_launcher);
  EXPECT_EQ(lol->entry->name, "League of Legends");
  EXPECT_EQ(lookup_game_by_exe(db, "bg3_dx11.exe")->name, "Baldur's Gate 3");
  EXPECT_EQ(lookup_game_by_exe(db, "CS2.EXE"), nullptr);  // byte-for-byte keys
  // The seed's names skip the deny list and normalisation: they are stored as they stand.
  EXPECT_TRUE(db.by_exe.count("league of legends.exe"));
}

GameEntry games_entry(std::string name, std::optional<std::string> suffix, bool launcher) {
  GameEntry e;
  e.name = std::move(name);
  e.path_suffix = std::move(suffix);
  e.is_launcher = launcher;
  return e;
}

struct MatchCase {
  const char* label;
  std::vector<GameEntry> entries;  // all under "foo.exe"
  std::optional<std::string> path;
  const char* want;  // the chosen entry's name; nullptr: no match
};

class GamesMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(GamesMatch, ChoosesTheBestCandidate) {
  const MatchCase& c = GetParam();
  GamesDb db;
  db.by_exe["foo.exe"] = c.entries;
  std::optional<std::string_view> path;
  if (c.path) path = *c.path;
  auto m = match_game_by_exe_path(db, "foo.exe", path);
  if (!c.want) {
    EXPECT_FALSE(m.has_value());
    return;
  }
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->entry->name, c.want);
  EXPECT_EQ(m->is_launcher, m->entry->is_launcher);
}

const std::optional<std::string> kNone;

const MatchCase kMatchCases[] = {
    {"launcher_suffix_loses_to_plain_game",
     {games_entry("A", "bin/foo.exe", true), games_entry("B", kNone, false)},
     "C:\\Games\\Foo\\Bin\\foo.exe", "B"},
    {"matched_suffix_beats_plain_when_first",
     {games_entry("A", "bin/foo.exe", false), games_entry("B", kNone, false)},
     "C:\\Games\\Foo\\Bin\\foo.exe", "A"},
    {"matched_suffix_beats_plain_when_second",
     {games_entry("B", kNone, false), games_entry("A", "bin/foo.exe", false)},
     "C:\\Games\\Foo\\Bin\\foo.exe", "A"},
    {"no_path_skips_suffixed",
     {games_entry("A", "bin/foo.exe", false), games_entry("B", kNone, false)}, kNone, "B"},
    {"suffix_needs_folder_boundary",
     {games_entry("A", "bin/foo.exe", false)}, "c:/x/xbin/foo.exe", nullptr},
    {"suffix_equal_to_path", {games_entry("A", "bin/foo.exe", false)}, "BIN\\FOO.EXE", "A"},
    {"leading_slash_suffix_not_at_single_slash",
     {games_entry("A", "/foo.exe", false)}, "c:/a/foo.exe", nullptr},
    {"leading_slash_suffix_after_double_slash",
     {games_entry("A", "/foo.exe", false)}, "c:/a//foo.exe", "A"},
    {"only_launchers_first_stays",
     {games_entry("L1", kNone, true), games_entry("L2", kNone, true)}, kNone, "L1"},
    {"launcher_with_suffix_beats_plain_launcher",
     {games_entry("L1", kNone, true), games_entry("L2", "bin/foo.exe", true)},
     "d:/bin/foo.exe", "L2"},
    {"earlier_equal_entry_stays",
     {games_entry("G1", kNone, false), games_entry("G2", kNone, false)}, "d:/foo.exe", "G1"},
    {"game_beats_earlier_matched_launcher",
     {games_entry("L", "bin/foo.exe", true), games_entry("G", kNone, false)}, "d:/bin/foo.exe",
     "G"},
    {"non_ascii_capitals_not_lowered",
     {games_entry("A", "\u00e9/foo.exe", false)}, "d:/\u00c9/foo.exe", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, GamesMatch, ::testing::ValuesIn(kMatchCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(GamesLookup, PrefersTheFirstNonLauncher) {
  GamesDb db;
  db.by_exe["a.exe"] = {games_entry("L", kNone, true), games_entry("G1", "x/a.exe", false),
                        games_entry("G2", kNone, false)};
  db.by_exe["b.exe"] = {games_entry("L1", kNone, true), games_entry("L2", kNone, true)};
  EXPECT_EQ(lookup_game_by_exe(db, "a.exe")->name, "G1");  // path suffix plays no part
  EXPECT_EQ(lookup_game_by_exe(db, "b.exe")->name, "L1");
  EXPECT_EQ(lookup_game_by_exe(db, "c.exe"), nullptr);
  EXPECT_FALSE(match_game_by_exe_path(db, "c.exe", std::nullopt).has_value());
}

struct NormalizeCase {
  const char* in;
  const char* out;
};

class GamesNormalize : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(GamesNormalize, KeepsLettersAndDigitsLowerCased) {
  EXPECT_EQ(normalize_game_name(GetParam().in), GetParam().out);
}

const NormalizeCase kNormalizeCases[] = {
    {"Baldur's Gate 3", "baldursgate3"},
    {"Counter-Strike 2", "counterstrike2"},
    {"HELLDIVERS 2", "helldivers2"},
    {"\u00dcber", "\u00fcber"},
    {"?!: -", ""},
    {"", ""},
    {"\u0130stanbul", "i\u0307stanbul"},  // full mapping: the dot above stays
    {"\u039f\u0394\u03a3", "\u03bf\u03b4\u03c3"},  // final capital sigma: no context rule
    {"Caf\u00e9\u0301", "caf\u00e9"},   // a combining mark is dropped
    {"\u2167 Pro\u00b2", "\u2177pro\u00b2"},  // Nl and No are kept (Roman eight, superscript two)
    {"\u0661\u0662", "\u0661\u0662"},   // Arabic-Indic digits (Nd)
    {"\u6f22\u5b57 Game", "\u6f22\u5b57game"},
    {"A\U0001F3AEB", "ab"},               // an emoji is a symbol
    {"x\xC3(y", "xy"},                  // ill-formed UTF-8 is dropped
    {"\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBD\x81\xEF\xBD\x82"},  // full-width letters
    {"Area 0: 9/10", "area0910"},       // the digits at both ends of the range, not ':' or '/'
    {"@A[Z`a{z", "azaz"},               // the letters at both ends of each range, not their neighbours
};

INSTANTIATE_TEST_SUITE_P(Table, GamesNormalize, ::testing::ValuesIn(kNormalizeCases));

// A reader keeps the value it copied while newer ones are published; every value a reader
// sees is whole. Under the sanitizers this also checks that swaps and the last release race
// with nothing.
TEST(GamesSlot, ReadersKeepTheirSnapshotWhilePublishesRun) {
  auto first = current_games_db();  // the slot seeds itself on first use
  ASSERT_NE(first, nullptr);
  const size_t first_size = first->by_exe.size();

  auto make_db = [](int generation) {
    GamesDb db;
    for (int i = 0; i < 50; ++i) {
      GameEntry e;
      e.name = "gen" + std::to_string(generation);
      db.by_exe["g" + std::to_string(i) + ".exe"].push_back(e);
    }
    return db;
  };

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto db = current_games_db();
        if (db->by_exe.size() != 50 && db->by_exe.size() != 20) ++torn;
        // All entries of one value carry one generation.
        if (db->by_exe.size() == 50) {
          const std::string& gen = db->by_exe.at("g0.exe")[0].name;
          for (const auto& [k, v] : db->by_exe) {
            if (v[0].name != gen) ++torn;
          }
        }
        ++reads;
      }
    });
  }
  for (int g = 1; g <= 300; ++g) publish_games_db(make_db(g));
  while (reads.load() < 1000) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);

  // The snapshot taken first is still the value it was.
  EXPECT_EQ(first->by_exe.size(), first_size);
  auto last = current_games_db();
  EXPECT_EQ(last->by_exe.at("g0.exe")[0].name, "gen300");
  EXPECT_NE(last.get(), first.get());
}

}  // namespace
}  // namespace vedur::capture::games
