// The clips folder's rules (setting file, game folder names, staged clip names) and the clip
// record's JSON form.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "capture/clips/clip_record.h"
#include "capture/clips/clips_folder.h"
#include "replay_clips_support.h"

namespace vedur::capture::clips {
namespace {

TEST(ClipFolderName, Table) {
  struct Row {
    std::string label, want;
  };
  const Row rows[] = {
      {"game.exe", "game.exe"},
      {"", "Desktop"},
      {"   ", "Desktop"},
      {"...", "Desktop"},
      {". . .", "Desktop"},
      {"a: b", "a  b"},
      {"what?", "what"},
      {"a/b\\c", "a b c"},
      {"name.", "name"},
      {"na.me.", "na.me"},
      {"tab\there\nline", "tab here line"},
      {"x\x01y\x1fz", "x y z"},
      {"<|\"*>", "Desktop"},
      {"  padded  ", "padded"},
      {"dots and spaces. . ", "dots and spaces"},
      {"keep\x7f", "keep\x7f"},
      {"caf\xc3\xa9.exe", "caf\xc3\xa9.exe"},
      // No-break space: trimmed at both ends as white space, but it stops the full-stop strip.
      {"\xc2\xa0game\xc2\xa0", "game"},
      {"game\xc2\xa0.", "game\xc2\xa0"},
      {"a  b", "a  b"},
      {"CON", "CON"},
  };
  for (const Row& r : rows) EXPECT_EQ(clip_folder_name(r.label), r.want) << "label: " << r.label;
}

TEST(StagedClipName, Table) {
  struct Row {
    std::string path;
    bool staged;
  };
  const Row rows[] = {
      {"clip-1.mp4", true},
      {"clip-123.mp4", true},
      {"clip-17000000000001234567890.mp4", true},
      {"/some/folder/clip-42.mp4", true},
      {"clip-.mp4", false},
      {"Clip-1.mp4", false},
      {"clip-1.MP4", false},
      {"clip-12a.mp4", false},
      {"clip- 1.mp4", false},
      {"clip-1.mp4.tmp", false},
      {".clip-1.mp4", false},
      {"clip-1.mp", false},
      {"clip-\xd9\xa1.mp4", false},  // an Arabic-Indic digit is no ASCII digit
      {"clip-1\xff.mp4", false},
      {"/", false},
      {"", false},
      {"folder/..", false},
      {"folder/clip-1.mp4/", false},
  };
  for (const Row& r : rows) EXPECT_EQ(is_staged_clip_name(r.path), r.staged) << r.path;
}

class ClipsDirTest : public ::testing::Test {
 protected:
  replay_test::TempDir tmp_;
  std::filesystem::path app_ = tmp_.path() / "app";
  int resolver_calls_ = 0;
  AppDataDirFn resolver() {
    return [this]() -> Result<std::filesystem::path> {
      ++resolver_calls_;
      return app_;
    };
  }
  void write_setting(const std::string& text) {
    std::filesystem::create_directories(app_);
    std::ofstream(app_ / "clips_dir.txt", std::ios::binary) << text;
  }
};

TEST_F(ClipsDirTest, SettingFileTable) {
  struct Row {
    std::optional<std::string> setting;  // none: no file
    std::string want;                    // "" = the default folder
  };
  const Row rows[] = {
      {std::nullopt, ""},
      {std::string(""), ""},
      {std::string(" \t\r\n"), ""},
      {std::string("\xff\xfe/bad"), ""},
      {std::string("/elsewhere/clips"), "/elsewhere/clips"},
      {std::string("  /with spaces/clips \r\n"), "/with spaces/clips"},
      {std::string("\xe3\x80\x80/ideographic\xe3\x80\x80"), "/ideographic"},
      {std::string("relative/dir"), ""},
      {std::string("/does/not/exist"), "/does/not/exist"},
  };
  for (const Row& r : rows) {
    std::filesystem::remove_all(app_);
    if (r.setting) write_setting(*r.setting);
    auto dir = resolve_clips_dir(resolver());
    ASSERT_TRUE(dir) << dir.error();
    std::filesystem::path want = r.want.empty() ? app_ / "clips" : std::filesystem::path(r.want);
    EXPECT_EQ(*dir, want) << (r.setting ? *r.setting : "<none>");
  }
  // Resolving never creates anything.
  EXPECT_FALSE(std::filesystem::exists(app_ / "clips"));
  EXPECT_FALSE(std::filesystem::exists("/does/not/exist"));
}

TEST_F(ClipsDirTest, ResolverFailureIsTheOnlyError) {
  AppDataDirFn failing = []() -> Result<std::filesystem::path> {
    return Err("app data dir: no known folder");
  };
  auto dir = resolve_clips_dir(failing);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "app data dir: no known folder");

  // A resolver that works once then fails (the default folder is asked for again).
  int n = 0;
  AppDataDirFn flaky = [&]() -> Result<std::filesystem::path> {
    if (n++ == 0) return app_;
    return Err("app data dir: gone");
  };
  auto second = resolve_clips_dir(flaky);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "app data dir: gone");
}

TEST(ClipRecordJson, Table) {
  struct Row {
    ClipRecord record;
    std::string want;
  };
  const Row rows[] = {
      {{"/c/Desktop/clip-1.mp4", "Desktop", 30000, 1700000000123, 4096, {"Game", "Friends", "Mic"}},
       R"({"path":"/c/Desktop/clip-1.mp4","game":"Desktop","durationMs":30000,)"
       R"("createdMs":1700000000123,"sizeBytes":4096,"audioTracks":["Game","Friends","Mic"]})"},
      {{"C:\\Users\\me\\clip-2.mp4", "a\"b", 0, 0, 0, {}},
       R"({"path":"C:\\Users\\me\\clip-2.mp4","game":"a\"b","durationMs":0,"createdMs":0,)"
       R"("sizeBytes":0,"audioTracks":[]})"},
      {{"x\n\t\x01", "caf\xc3\xa9", UINT64_MAX, UINT64_MAX, UINT64_MAX, {"Vedur Audio"}},
       "{\"path\":\"x\\n\\t\\u0001\",\"game\":\"caf\xc3\xa9\",\"durationMs\":18446744073709551615,"
       "\"createdMs\":18446744073709551615,\"sizeBytes\":18446744073709551615,"
       "\"audioTracks\":[\"Vedur Audio\"]}"},
  };
  for (const Row& r : rows) {
    std::string got = serialize_clip_record(r.record);
    EXPECT_EQ(got, r.want);
    // An independent parser reads back the same values, keys in order.
    auto j = nlohmann::ordered_json::parse(got);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "game", "durationMs", "createdMs", "sizeBytes",
                                              "audioTracks"}));
    EXPECT_EQ(j["path"].get<std::string>(), r.record.path);
    EXPECT_EQ(j["game"].get<std::string>(), r.record.game);
    EXPECT_EQ(j["durationMs"].get<uint64_t>(), r.record.duration_ms);
    EXPECT_EQ(j["audioTracks"].get<std::vector<std::string>>(), r.record.audio_tracks);
  }
  EXPECT_EQ(serialize_clip_records({}), "[]");
  EXPECT_EQ(serialize_clip_records({rows[1].record, rows[1].record}),
            "[" + rows[1].want + "," + rows[1].want + "]");
}

}  // namespace
}  // namespace vedur::capture::clips
