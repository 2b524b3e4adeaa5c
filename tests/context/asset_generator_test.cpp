// The build-time side of the asset table: the perfect-hash layout search on key sets of many
// sizes, and the generator program on folders it must accept or refuse.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "context/asset_table.h"
#include "phf_build.h"
#include "support/files.h"

using namespace vedur;
using namespace vedur::context;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> keys_of(size_t n) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) keys.push_back("/assets/chunk-" + std::to_string(i * 7919) + ".js");
  return keys;
}

struct GenRun {
  int status = -1;
  std::string output;  // standard error and output
};

GenRun run_generator(const fs::path& folder, const fs::path& out) {
  const std::string cmd = std::string("'") + VEDUR_ASSET_TABLE_GEN + "' '" + folder.string() + "' '" +
                          out.string() + "' vedur::gen_test::data 2>&1";
  GenRun r;
  if (FILE* p = popen(("exec </dev/null; " + cmd).c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return r;
}

class TempFolder {
 public:
  TempFolder() {
    path_ = fs::temp_directory_path() /
            ("vedur-asset-gen-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << text;
  }

 private:
  fs::path path_;
};

}  // namespace

TEST(PhfBuild, EveryKeyGetsASlotOfItsOwn) {
  for (size_t n : {1, 2, 4, 5, 6, 11, 69, 300, 1500}) {
    const auto keys = keys_of(n);
    const auto layout = tools::build_phf(keys);
    ASSERT_TRUE(layout) << n;
    EXPECT_EQ(layout->pairs.size(), (n + 4) / 5) << n;
    ASSERT_EQ(layout->slot_to_key.size(), n);
    EXPECT_EQ(std::set<size_t>(layout->slot_to_key.begin(), layout->slot_to_key.end()).size(), n);
    // Looked up the way the program does, each key lands where the layout put it.
    std::vector<AssetEntry> entries;
    for (size_t slot = 0; slot < n; ++slot) entries.push_back({keys[layout->slot_to_key[slot]], {}});
    const PhfMap<AssetEntry> map{layout->hash_key, layout->pairs, entries};
    for (size_t slot = 0; slot < n; ++slot) {
      EXPECT_EQ(map.find(entries[slot].key), &entries[slot]) << n << " keys, " << entries[slot].key;
    }
    EXPECT_EQ(map.find("/not-a-key"), nullptr);
  }
}

TEST(PhfBuild, IsDeterministicAndRefusesDuplicates) {
  const auto keys = keys_of(69);
  const auto a = tools::build_phf(keys), b = tools::build_phf(keys);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->hash_key, b->hash_key);
  EXPECT_EQ(a->pairs, b->pairs);
  EXPECT_EQ(a->slot_to_key, b->slot_to_key);

  EXPECT_FALSE(tools::build_phf({"/a", "/b", "/a"}));
  const auto empty = tools::build_phf({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->pairs.empty() && empty->slot_to_key.empty());
}

TEST(AssetTableGenerator, TheSameFolderGivesTheSameSource) {
  TempFolder tmp;
  ASSERT_EQ(run_generator(VEDUR_ASSET_FIXTURE_DIR, tmp.path() / "a.cpp").status, 0);
  ASSERT_EQ(run_generator(VEDUR_ASSET_FIXTURE_DIR, tmp.path() / "b.cpp").status, 0);
  const std::string a = test::slurp(tmp.path() / "a.cpp");
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, test::slurp(tmp.path() / "b.cpp"));
}

TEST(AssetTableGenerator, ScriptsOnlyAtTheTopOrInAssets) {
  struct Case {
    const char* file;
    bool accepted;
  };
  const Case cases[] = {
      {"top.js", true},
      {"assets/chunk.js", true},
      {"assets/notes.json", true},
      {"lib/deep/data.bin", true},
      {"lib/helper.js", false},
      {"assets/workers/w.js", false},
  };
  for (const auto& c : cases) {
    TempFolder tmp;
    const fs::path front = tmp.path() / "front";
    tmp.write("front/index.html", "<!doctype html>");
    tmp.write(std::string("front/") + c.file, "export {};\n");
    const GenRun r = run_generator(front, tmp.path() / "out.cpp");
    EXPECT_EQ(r.status == 0, c.accepted) << c.file << ": " << r.output;
    if (!c.accepted) {
      EXPECT_NE(r.output.find(std::string("script /") + c.file +
                              " is neither at the top level nor in assets/"),
                std::string::npos)
          << r.output;
    }
  }
}

TEST(AssetTableGenerator, AMissingFolderFails) {
  TempFolder tmp;
  const GenRun r = run_generator(tmp.path() / "nothing-here", tmp.path() / "out.cpp");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("not a folder"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(tmp.path() / "out.cpp"));
}
