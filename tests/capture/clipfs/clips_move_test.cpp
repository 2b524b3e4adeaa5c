// Choosing and moving the clips folder on real trees: the setting file, the move of the staged
// clips, clashes, moves across file systems and failed copies.

#include "capture/clips/clips_move.h"

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "capture/clipfs/clipfs_fixture.h"
#include "core/runtime.h"
#include "support/log_capture.h"

namespace vedur::capture::clips {
namespace {

namespace stdfs = std::filesystem;

class ClipsMove : public test::ClipTree {
 protected:
  Result<std::string> choose(std::optional<std::string> path) {
    return set_clips_dir(app_data(), std::move(path), runtime_);
  }
  // The names of a folder's entries, sorted ("" entries: none).
  static std::vector<std::string> names(const stdfs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static void plan(std::string call, uint32_t code, uint64_t nth = 0) {
    os::sim::Fault f;
    f.call = std::move(call);
    f.code = code;
    f.nth = nth;
    os::sim::FaultPlan::global().add(f);
  }

  core::Runtime runtime_{1, 2};
};

TEST_F(ClipsMove, TheSettingFileNamesTheFolderOnlyWhenItHoldsText) {
  struct Row {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string expected;                // "": the default folder
  };
  const std::vector<Row> rows = {
      {"missing", std::nullopt, ""},
      {"empty", "", ""},
      {"blank", " \t\r\n\u3000", ""},
      {"not UTF-8", "/clips/\xff\xfe", ""},
      {"spaces and line end", "  /media/clips folder \r\n", "/media/clips folder"},
      {"plain", "/srv/clips", "/srv/clips"},
      {"relative kept as written", "rel/clips", "rel/clips"},
  };
  for (const Row& r : rows) {
    std::error_code ec;
    stdfs::remove(setting_file(), ec);
    if (r.content) put(setting_file(), *r.content);
    auto dir = resolve_clips_dir(app_data());
    ASSERT_TRUE(dir) << r.name;
    EXPECT_EQ(*dir, r.expected.empty() ? default_clips() : stdfs::path(r.expected)) << r.name;
  }
  auto failing = [] { return Result<stdfs::path>(Err("app data dir: no home")); };
  EXPECT_EQ(resolve_clips_dir(failing).error(), "app data dir: no home");
}

TEST_F(ClipsMove, TheStagedClipsOfGameFoldersMoveAndTheRestStays) {
  const stdfs::path old = default_clips();
  put(old / "G1/clip-1.mp4", "one");
  put(old / "G1/notes.txt", "notes");
  put(old / "G1/sub/clip-2.mp4", "two");
  put(old / "G1/clip-.mp4", "no digits");
  put(old / "G1/Clip-5.mp4", "capital");
  put(old / "G1/clip-5a.mp4", "letter");
  put(old / "G2/clip-3.mp4", "three");
  put(old / "clip-4.mp4", "loose");
  const stdfs::path fresh = root() / "new";
  test::LogCapture logs(core::log::Level::Warn);

  auto answer = choose(fresh.string());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, fresh.string());
  EXPECT_EQ(test::slurp(setting_file()), fresh.string()) << "no line end, no mark";

  EXPECT_EQ(names(fresh), (std::vector<std::string>{"G1", "G2"}));
  EXPECT_EQ(names(fresh / "G1"), (std::vector<std::string>{"clip-1.mp4"}));
  EXPECT_EQ(test::slurp(fresh / "G1/clip-1.mp4"), "one");
  EXPECT_EQ(test::slurp(fresh / "G2/clip-3.mp4"), "three");
  EXPECT_EQ(names(old), (std::vector<std::string>{"G1", "clip-4.mp4"}));
  EXPECT_EQ(names(old / "G1"),
            (std::vector<std::string>{"Clip-5.mp4", "clip-.mp4", "clip-5a.mp4", "notes.txt", "sub"}));
  EXPECT_EQ(names(old / "G1/sub"), (std::vector<std::string>{"clip-2.mp4"}));
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(*resolve_clips_dir(app_data()), fresh);
}

TEST_F(ClipsMove, ATakenDestinationKeepsBothFiles) {
  const stdfs::path old = default_clips();
  const stdfs::path fresh = root() / "new";
  put(old / "G/clip-1.mp4", "source");
  put(old / "G/clip-2.mp4", "moves");
  put(fresh / "G/clip-1.mp4", "already there");
  test::LogCapture logs(core::log::Level::Warn);
  ASSERT_TRUE(choose(fresh.string()));
  EXPECT_EQ(test::slurp(old / "G/clip-1.mp4"), "source");
  EXPECT_EQ(test::slurp(fresh / "G/clip-1.mp4"), "already there");
  EXPECT_EQ(test::slurp(fresh / "G/clip-2.mp4"), "moves");
  EXPECT_EQ(names(fresh / "G"), (std::vector<std::string>{"clip-1.mp4", "clip-2.mp4"}));
  auto lines = logs.messages(kStagedLogTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[Replay] couldn't move " + (old / "G/clip-1.mp4").string() + ": ", 0), 0u)
      << lines[0];
}

// A tmpfs mounted for one test (where mounting is allowed), unmounted when it ends.
class TmpfsMount {
 public:
  explicit TmpfsMount(const stdfs::path& at) : at_(at) {
    stdfs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16m") == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  stdfs::path at_;
  bool mounted_ = false;
};

// Across two file systems the rename fails and the clip is copied: onto a tmpfs mounted for
// the test where mounting works, else with a rename that the plan fails with EXDEV.
TEST_F(ClipsMove, AMoveAcrossFileSystemsCopiesAndRemovesTheSource) {
  TmpfsMount tmpfs(root() / "tmpfs");
  if (!tmpfs.mounted()) plan("MoveFileExW", EXDEV);
  const stdfs::path old = default_clips();
  std::string bytes(2 << 20, 'v');
  bytes[12345] = 'w';
  put(old / "G/clip-1.mp4", bytes);
  put(old / "G/clip-2.mp4", "second");
  const stdfs::path fresh = root() / "tmpfs/clips";
  test::LogCapture logs(core::log::Level::Warn);
  auto answer = choose(fresh.string());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(test::slurp(fresh / "G/clip-1.mp4"), bytes);
  EXPECT_EQ(test::slurp(fresh / "G/clip-2.mp4"), "second");
  EXPECT_EQ(names(fresh / "G"), (std::vector<std::string>{"clip-1.mp4", "clip-2.mp4"}))
      << "no temporary file left";
  EXPECT_FALSE(exists(old)) << "emptied folders go";
}

TEST_F(ClipsMove, AFailedCopyLeavesTheSourceAndNoPartialFile) {
  const stdfs::path old = default_clips();
  const stdfs::path fresh = root() / "new";
  put(old / "G/clip-1.mp4", std::string(3 << 20, 'c'));
  plan("MoveFileExW", EXDEV);
  plan("WriteFile", ENOSPC, 2);  // the copy's second chunk
  test::LogCapture logs(core::log::Level::Warn);
  ASSERT_TRUE(choose(fresh.string()));
  EXPECT_EQ(test::slurp(old / "G/clip-1.mp4").size(), size_t(3 << 20));
  EXPECT_TRUE(names(fresh / "G").empty()) << "no partial or temporary file";
  auto lines = logs.messages(kStagedLogTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[Replay] couldn't move " + (old / "G/clip-1.mp4").string() + ": ", 0), 0u);
  EXPECT_NE(lines[0].find(std::strerror(ENOSPC)), std::string::npos) << lines[0];
}

TEST_F(ClipsMove, TheSameFolderThroughALinkMovesNothing) {
  const stdfs::path old = default_clips();
  put(old / "G/clip-1.mp4", "stays");
  link(old, root() / "alias");
  test::LogCapture logs(core::log::Level::Warn);
  auto answer = choose("  " + (root() / "alias").string() + "\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (root() / "alias").string()) << "the trimmed argument";
  EXPECT_EQ(test::slurp(old / "G/clip-1.mp4"), "stays");
  EXPECT_EQ(test::slurp(setting_file()), (root() / "alias").string());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ClipsMove, TheDefaultFolderIsWrittenOutInFull) {
  put(setting_file(), (root() / "chosen").string());
  put(root() / "chosen/G/clip-1.mp4", "back home");
  for (std::optional<std::string> arg : {std::optional<std::string>(), std::optional<std::string>(""),
                                         std::optional<std::string>(" \t ")}) {
    auto answer = choose(arg);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, default_clips().string());
    EXPECT_EQ(test::slurp(setting_file()), default_clips().string());
  }
  EXPECT_EQ(test::slurp(default_clips() / "G/clip-1.mp4"), "back home");
  EXPECT_FALSE(exists(root() / "chosen"));
}

TEST_F(ClipsMove, AnOldFolderThatDoesNotExistIsNoMoveAndNoWarning) {
  put(setting_file(), (root() / "never-made").string());
  test::LogCapture logs(core::log::Level::Warn);
  ASSERT_TRUE(choose((root() / "a/b/c").string()));
  EXPECT_TRUE(stdfs::is_directory(root() / "a/b/c"));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ClipsMove, FailuresRejectInStepOrderAndKeepTheSetting) {
  put(setting_file(), "/old/setting");
  put(root() / "afile", "x");
  struct Row {
    std::string path;
    const char* fault;  // a call the plan fails with EACCES, or none
    std::string prefix;
  };
  const std::vector<Row> rows = {
      {"relative/clips", nullptr, "create clips dir: "},
      {(root() / "afile/clips").string(), nullptr, "create clips dir: "},
      {(root() / "nul").string() + std::string(1, '\0') + "x", nullptr, "create clips dir: "},
      {(root() / "x").string(), "CreateDirectoryW", "create clips dir: "},
      {(root() / "y").string(), "GetFinalPathNameByHandleW", "resolve clips dir: "},
      {(root() / "z").string(), "ReplaceFileW", "save clips dir setting: "},
  };
  for (const Row& r : rows) {
    os::sim::FaultPlan::global().reset();
    if (r.fault) plan(r.fault, EACCES);
    auto answer = choose(r.path);
    ASSERT_FALSE(answer) << r.path;
    EXPECT_EQ(answer.error().rfind(r.prefix, 0), 0u) << answer.error();
    EXPECT_EQ(test::slurp(setting_file()), "/old/setting") << r.path;
  }
  os::sim::FaultPlan::global().reset();
  EXPECT_FALSE(exists(stdfs::current_path() / "relative")) << "nothing made against the current folder";
  auto failing = [] { return Result<stdfs::path>(Err("app data dir: no home")); };
  EXPECT_EQ(set_clips_dir(failing, std::nullopt, runtime_).error(), "app data dir: no home");
}

}  // namespace
}  // namespace vedur::capture::clips
